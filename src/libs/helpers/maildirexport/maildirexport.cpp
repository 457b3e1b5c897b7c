/*
 * Keeps one export record per mailbox as JSON in the settings database, runs the exports on
 * background threads and builds the console form that starts them and shows their results. Start
 * checks the record, validates and creates the target folder, compares the estimated size with the
 * free space, stores an Active record and then runs the copying on a jthread. That thread stores
 * Finished or Error with the time it took. Every change reads, edits and rewrites the whole JSON
 * of one domain while holding the recursive mu_. GetWebPage shows a finished or failed record once
 * and then removes it with Finish.
 */
#include "libs/helpers/maildirexport/maildirexport.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/errors.h"

namespace helpers::maildirexport {

using commerr::Err;
using commerr::Trace;
using Infos = std::map<std::string, ExportInfo>;

const commerr::Error ErrInvalidEmail = commerr::New("invalid email");

namespace {

// An Active record whose LastUpdate is older than this is treated as abandoned. SetProgress
// refreshes LastUpdate, so work has to report progress more often than once a minute to stay
// Active.
constexpr auto kSilence = std::chrono::seconds(60);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatTime(TimePoint t) {
  // For negative times the split is moved to floor division: -1 ns gives secs -1 and frac
  // 999999999. A time of 1.5 s prints ".5", and a whole second prints no point at all.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  return out + "Z";
}

// Takes "YYYY-MM-DDTHH:MM:SS", then an optional fraction, then Z, z or ±HH:MM. %n records how many
// characters the date and time used, and timegm reads the fields as UTC.
commerr::Result<TimePoint> ParseTime(const std::string& s) {
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return Err(commerr::New("invalid time: " + s));
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t secs = timegm(&tm);
  size_t i = static_cast<size_t>(consumed);
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    // Digits beyond the ninth are dropped and shorter fractions are padded: ".5" becomes 500000000
    // ns.
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++digits)
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
    for (; digits < 9; ++digits) frac *= 10;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int h = 0, m = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &h, &m) != 2)
      return Err(commerr::New("invalid time: " + s));
    int64_t off = (h * 60 + m) * 60;
    // The offset is removed to get UTC: "+03:00" subtracts 10800 s and "-03:00" adds it.
    secs -= s[i] == '+' ? off : -off;
  } else if (i >= s.size() || (s[i] != 'Z' && s[i] != 'z')) {
    return Err(commerr::New("invalid time: " + s));
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(frac)));
}

std::string Hostname() {
  char buf[256] = {};
  // The buffer starts zeroed and gethostname is given one byte less, so the result always ends in
  // a zero. On failure the name is empty, and GetWebPage then leaves out the host row.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

commerr::Result<uint64_t> StatvfsFree(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Err(commerr::New(std::strerror(errno)));
  // Counts the blocks available to unprivileged users, multiplied by the fragment size. On failure
  // the errno text becomes the error.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Creates the folder and its missing parents, each 0700.
commerr::Error MakeFolders(const std::string& path) {
  // Creates every prefix that ends before a '/': "/a/b" tries "", "/a" and "/a/b", and the empty
  // first prefix is skipped. EEXIST is not an error, because parents often exist already.
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return commerr::New(fmt::format("mkdir {}: {}", cur, std::strerror(errno)));
    pos = next + 1;
  }
  // An existing plain file also gives EEXIST, so the last stat checks that the path really is a
  // directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return commerr::New(fmt::format("mkdir {}: not a directory", path));
  return {};
}

commerr::Result<std::string> DomainKey(const std::string& root, const std::string& email) {
  // The domain is the text between the first '@' and the next '@' or the end, so "a@b@c" uses "b".
  // It must pass IsSafeKeyPart because it becomes part of the '|'-separated key.
  size_t at = email.find('@');
  if (at == std::string::npos) return Err(ErrInvalidEmail);
  std::string rest = email.substr(at + 1);
  std::string domain = rest.substr(0, rest.find('@'));
  if (!ostelfuncs::IsSafeKeyPart(domain)) return Err(ErrInvalidEmail);
  return fmt::format("{}|{}|ExportInfos", root, domain);
}

// An address that may stand in a path: one safe element with an "@".
bool SafeAddress(const std::string& email) {
  return email.find('@') != std::string::npos && ostelfuncs::IsSafeKeyPart(email);
}

}  // namespace

std::string GoDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The magnitude is computed as -(ns+1)+1 so that the most negative int64 does not overflow when
  // negated.
  uint64_t u = neg ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  auto frac = [](uint64_t v, int digits) {
    // v with `digits` decimals, trailing zeros (and a bare point) dropped.
    uint64_t p = 1;
    for (int i = 0; i < digits; ++i) p *= 10;
    std::string s = std::to_string(v / p);
    uint64_t r = v % p;
    if (r) {
      std::string f = fmt::format("{:0{}}", r, digits);
      f.erase(f.find_last_not_of('0') + 1);
      s += "." + f;
    }
    return s;
  };
  std::string out;
  // Examples: 1500 ns gives "1.5µs" and 2500000 ns gives "2.5ms". 62.5 s gives "1m2.5s" and 3600 s
  // gives "1h0m0s", because minutes are written whenever hours are.
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = frac(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000, rem = u % 1000000000;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (h) out += std::to_string(h) + "h";
    if (h || m) out += std::to_string(m) + "m";
    out += frac(s * 1000000000 + rem, 9) + "s";
  }
  return neg ? "-" + out : out;
}

bool IsAllowedTarget(const std::string& folder) {
  // Empty elements, as in "//", pass; only "." and ".." elements are rejected.
  if (folder.empty() || folder[0] != '/') return false;
  for (unsigned char ch : folder)
    if (ch < 0x20 || ch == 0x7f) return false;
  size_t pos = 0;
  while (pos < folder.size()) {
    size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    std::string part = folder.substr(pos, next - pos);
    if (part == "." || part == "..") return false;
    pos = next + 1;
  }
  return true;
}

std::string EncodeInfos(const Infos& infos) {
  // ordered_json keeps the fields in the order they are set. PercentComplete is null when unknown,
  // Duration is whole nanoseconds and LastUpdate is RFC 3339.
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [email, i] : infos) {  // std::map: ascending addresses
    nlohmann::ordered_json r;
    r["Status"] = i.Status;
    r["Error"] = i.Error;
    r["PercentComplete"] =
        i.PercentComplete ? nlohmann::ordered_json(*i.PercentComplete) : nlohmann::ordered_json();
    r["Duration"] = static_cast<int64_t>(i.Duration.count());
    r["LastUpdate"] = FormatTime(i.LastUpdate);
    r["TargetFolder"] = i.TargetFolder;
    r["Hostname"] = i.Hostname;
    all[email] = std::move(r);
  }
  return all.dump();
}

commerr::Result<Infos> DecodeInfos(const std::string& text) {
  Infos out;
  // Empty text and a JSON null both mean no records. Parsing runs without exceptions, so bad JSON
  // shows up as a discarded value.
  if (text.empty()) return out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null()))
    return Err(commerr::New("invalid export records"));
  if (j.is_null()) return out;
  for (const auto& [email, r] : j.items()) {
    if (!r.is_object()) return Err(commerr::New("invalid export record"));
    ExportInfo i;
    // A missing field takes its default. A field of the wrong type makes nlohmann throw, and that
    // fails the whole decode, not just this one record.
    try {
      i.Status = r.value("Status", int64_t{0});
      i.Error = r.value("Error", std::string());
      if (r.contains("PercentComplete") && !r["PercentComplete"].is_null())
        i.PercentComplete = r["PercentComplete"].get<int64_t>();
      i.Duration = std::chrono::nanoseconds(r.value("Duration", int64_t{0}));
      // A missing LastUpdate parses as the year-one default, which is always far older than
      // kSilence.
      auto t = ParseTime(r.value("LastUpdate", std::string("0001-01-01T00:00:00Z")));
      if (!t) return Err(t.error());
      i.LastUpdate = *t;
      i.TargetFolder = r.value("TargetFolder", std::string());
      i.Hostname = r.value("Hostname", std::string());
    } catch (const nlohmann::json::exception& e) {
      return Err(commerr::New(std::string("invalid export record: ") + e.what()));
    }
    out[email] = std::move(i);
  }
  return out;
}

Exporter::Exporter(const ctx::Context& c, Clock clock, FreeSpace free_space)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      free_space_(free_space ? std::move(free_space) : FreeSpace(StatvfsFree)) {
  std::tie(c_, cancel_) = ctx::WithCancel(c);
}

Exporter::~Exporter() {
  // Cancelling comes first so that work watching c_ can end. Clearing the list then destroys each
  // jthread, and each one joins.
  cancel_();
  std::lock_guard lk(tasks_mu_);
  tasks_.clear();  // jthread joins
}

void Exporter::Wait() {
  // The lock is held only for the swap, so Start can add tasks while the taken ones are being
  // joined. Every taken task is joined, whether finished or still running.
  std::list<std::jthread> done;
  {
    std::lock_guard lk(tasks_mu_);
    done.swap(tasks_);
  }
  done.clear();
}

commerr::Result<Infos> Exporter::ReadAll(const std::string& key) {
  auto cv = ctx_funcs::GetCtxValues(c_);
  // Without context values or a settings database there is nowhere to keep records, and that is
  // reported as ErrPluginsNoSuchPlugin.
  if (!cv || !cv->Settings) return Err(osteltypes::ErrPluginsNoSuchPlugin);
  auto text = cv->Settings->GetString(c_, key);
  if (!text) return Err(text.error());
  auto infos = DecodeInfos(*text);
  if (!infos) return Err(infos.error());
  return infos;
}

commerr::Error Exporter::WriteAll(const std::string& key, const Infos& m) {
  auto cv = ctx_funcs::GetCtxValues(c_);
  if (!cv || !cv->Settings) return Trace(osteltypes::ErrPluginsNoSuchPlugin);
  if (commerr::Error err = cv->Settings->SetString(c_, key, EncodeInfos(m))) return Trace(err);
  return {};
}

commerr::Error Exporter::WriteOne(const std::string& root, const std::string& email,
                                  const ExportInfo* info) {
  // Rewrites the whole domain JSON with one address changed; a null info removes that address. mu_
  // is recursive because GetInfoLocked, SetProgress and Start call this while they already hold
  // it.
  std::lock_guard lk(mu_);
  auto key = DomainKey(root, email);
  if (!key) return Trace(key.error());
  auto all = ReadAll(*key);
  if (!all) return Trace(all.error());
  if (info)
    (*all)[email] = *info;
  else
    all->erase(email);
  return WriteAll(*key, *all);
}

// The caller holds mu_. A missing address gives a default record, whose Status is NotFound.
commerr::Result<ExportInfo> Exporter::GetInfoLocked(const std::string& root,
                                                    const std::string& email) {
  auto key = DomainKey(root, email);
  if (!key) return Err(key.error());
  auto all = ReadAll(*key);
  if (!all) return Err(all.error());
  auto it = all->find(email);
  if (it == all->end()) return ExportInfo{};
  // Example: a LastUpdate 61 s before clock_() exceeds kSilence, so the record is removed and a
  // new one returned. Finish locks mu_ again, which works only because mu_ is recursive.
  if (it->second.Status == Active && clock_() - it->second.LastUpdate > kSilence) {
    if (commerr::Error err = Finish(root, email)) return Err(err);
    return ExportInfo{};
  }
  return it->second;
}

commerr::Result<ExportInfo> Exporter::GetInfo(const std::string& root, const std::string& email) {
  std::lock_guard lk(mu_);
  return GetInfoLocked(root, email);
}

commerr::Error Exporter::SetProgress(const std::string& root, const std::string& email,
                                     double percent) {
  std::lock_guard lk(mu_);
  auto info = GetInfoLocked(root, email);
  if (!info) return Trace(info.error());
  if (info->Status != Active) return {};
  // 42.9 is stored as 42 and -0.5 as 0. A record that is not Active is left alone, without an
  // error.
  info->PercentComplete = static_cast<int64_t>(std::trunc(percent));
  info->LastUpdate = clock_();
  return WriteOne(root, email, &*info);
}

commerr::Error Exporter::Finish(const std::string& root, const std::string& email) {
  return WriteOne(root, email, nullptr);
}

commerr::Error Exporter::Start(const std::string& root, const std::string& email,
                               const std::string& target_folder, EstimateFunc estimate,
                               WorkFunc work) {
  ExportInfo info;
  {
    std::lock_guard lk(mu_);
    auto cur = GetInfoLocked(root, email);
    if (!cur) return Trace(cur.error());
    // Any stored record stops the start, whether Active, Finished or Error. A new export is
    // possible only after GetWebPage has shown the old result and removed it.
    if (cur->Status != NotFound) return {};
    info.Status = Active;
    info.LastUpdate = clock_();
    info.TargetFolder = target_folder;
    info.Hostname = Hostname();
    // Stores the failure as an Error record for the form to show. A failed store is only logged,
    // and the call itself reports no error.
    auto fail = [&](std::string text) {
      info.Status = Error;
      info.Error = std::move(text);
      if (commerr::Error err = WriteOne(root, email, &info)) journal::Debug(c_, Trace(err));
      return commerr::Error();
    };
    // The folder comes from a console form: only a plain absolute path is created.
    if (!IsAllowedTarget(target_folder))
      return fail(fmt::format("Не получилось создать папку: {}", "invalid target folder"));
    if (commerr::Error err = MakeFolders(target_folder))
      return fail(fmt::format("Не получилось создать папку: {}", err.Text()));
    auto size = estimate(c_);
    if (!size) {
      journal::Debug(c_, Trace(size.error()));
      return fail("");
    }
    auto free = free_space_(target_folder);
    // A 10% margin is kept: an estimate of 1000 bytes needs 1100 free. If the free-space query
    // fails it counts as 0 bytes.
    double need = static_cast<double>(*size) * 1.1;
    if (need > static_cast<double>(free ? *free : 0))
      return fail("Недостаточно места в целевой папке");
    // If the Active record cannot be stored, no task is started.
    if (commerr::Error err = WriteOne(root, email, &info)) {
      journal::Debug(c_, Trace(err));
      return {};
    }
  }
  std::lock_guard lk(tasks_mu_);
  // The task gets its own copies of root, email and info. It uses this, which stays valid because
  // the destructor and Wait join every task.
  tasks_.emplace_back([this, root, email, info, work = std::move(work)]() mutable {
    // The steady clock measures the duration, so changes to the wall clock do not affect it.
    auto started = std::chrono::steady_clock::now();
    commerr::Error err = work(c_);
    if (err) {
      journal::Debug(c_, Trace(err));
      info.Status = Error;
    } else {
      info.Status = Finished;
    }
    info.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    // The task's own copy goes back; a failed store is logged and dropped (the silence rule
    // ends the Active record).
    if (commerr::Error stored = WriteOne(root, email, &info)) journal::Debug(c_, Trace(stored));
  });
  return {};
}

std::shared_ptr<Exporter> NewExporter(const ctx::Context& c) {
  return std::make_shared<Exporter>(c);
}

osteltypes::FormValues GetExportParams(const osteltypes::FormValues& params,
                                       const std::string& email) {
  osteltypes::FormValues out;
  // Each of the five keys is copied, with an empty string when it is absent, and then the address
  // is added.
  for (const char* k :
       {"sdbPluginRoot", "sdb_plugin_root", "PluginName", "MailDomain", "target_folder"}) {
    auto it = params.find(k);
    out[k] = it == params.end() ? std::string() : it->second;
  }
  out["email"] = email;
  return out;
}

std::pair<std::string, std::string> GetExportData(const osteltypes::FormValues& params) {
  auto get = [&](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  };
  return {get("email"), get("target_folder")};
}

commerr::Result<htmlbuilder::El> GetWebPage(
    const ctx::Context&, Exporter& exporter, const std::string& email,
    const osteltypes::FormValues& params, const std::string& root, const std::string& export_action,
    const std::string& ctl_uri, const std::string& mailstor_ctl_uri) {
  using htmlbuilder::Children;
  using htmlbuilder::El;
  using htmlbuilder::Tag;
  auto info = exporter.GetInfo(root, email);
  if (!info) return Err(info.error());
  auto param = [&](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  };
  std::string posted_folder = param("target_folder");
  std::string folder = posted_folder;
  // The folder shown is the posted one if there is one, else the stored one, else
  // "/var/export/<email>", else empty.
  if (folder.empty()) folder = info->TargetFolder;
  // The default names the mailbox only when the address can stand as one path element.
  if (folder.empty() && SafeAddress(email)) folder = "/var/export/" + email;
  // While an export is Active, the folder input and the submit button are disabled.
  bool active = info->Status == Active;

  auto cell = [](Children children) { return Tag("td", {}, children); };
  Children rows;
  if (!info->Hostname.empty()) {
    rows.push_back(Tag("tr", {},
                       {cell({htmlbuilder::Text("Хост выгрузки")}),
                        cell({htmlbuilder::Input({{"type", "text"},
                                                  {"class", "form-control"},
                                                  {"style", "width: 300px;"},
                                                  {"name", "hostname"},
                                                  {"value", info->Hostname},
                                                  {"disabled", ""}})})}));
  }
  htmlbuilder::Params folder_input{{"type", "text"},
                                   {"class", "form-control"},
                                   {"style", "width: 300px;"},
                                   {"name", "target_folder"},
                                   {"value", folder}};
  if (active) folder_input["disabled"] = "";
  rows.push_back(Tag(
      "tr", {},
      {cell({htmlbuilder::Text("Каталог выгрузки")}), cell({htmlbuilder::Input(folder_input)})}));
  std::string label = "Начать выгрузку";
  std::string cls = "btn btn-outline-success btn-block";
  if (active) {
    label = info->PercentComplete
                ? fmt::format("{}: {}%", "Выгрузка запущена", *info->PercentComplete)
                : std::string("Выгрузка запущена");
    cls = "btn btn-outline-info btn-block disabled";
  }
  rows.push_back(Tag(
      "tr", {},
      {cell({}), htmlbuilder::Hidden("email", email),
       htmlbuilder::Hidden("target_folder", posted_folder),
       htmlbuilder::Hidden("MailDomain", param("MailDomain")),
       htmlbuilder::Hidden("PluginName", param("PluginName")),
       htmlbuilder::Hidden("sub_action", export_action),
       htmlbuilder::Hidden("action", mailstor_ctl_uri), cell({htmlbuilder::Submit(label, cls)})}));
  El table = Tag("table",
                 {{"class", "table w-auto "},
                  {"style", "margin-left: auto; margin-right: auto; min-width: 400px;"}},
                 {Tag("tbody", {}, rows)});
  El message;
  // A result is shown only once: after the message is built the record is removed. If that removal
  // fails, the whole page is an error.
  if (info->Status == Finished || info->Status == Error) {
    std::string text =
        info->Status == Finished
            ? fmt::format("Выгрузка завершена за {}", GoDuration(info->Duration))
            : (info->Error.empty() ? std::string("Возникла ошибка в процессе выгрузки")
                                   : info->Error);
    message = htmlbuilder::CompactTag(
        "div",
        {{"class", info->Status == Finished ? "alert alert-success" : "alert alert-danger"},
         {"role", "alert"}},
        {htmlbuilder::Text(text)});
    if (commerr::Error err = exporter.Finish(root, email)) return Err(err);
  }
  Children children;
  if (message) children.push_back(message);
  children.push_back(table);
  return Tag("form",
             {{"method", "post"},
              {"accept-charset", "utf-8"},
              {"enctype", "application/x-www-form-urlencoded"},
              {"action", ctl_uri}},
             children);
}

}  // namespace helpers::maildirexport
