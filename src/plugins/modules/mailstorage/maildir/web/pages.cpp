// The page table and its pages. Every path is built from MailDirRoot, the page's domain
// and a local part, and each of those must be one safe path element first.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/maildirexport/maildirexport.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/plaztk/tk/menu.h"
#include "plugins/modules/mailstorage/maildir/web/export_copy.h"
#include "plugins/modules/mailstorage/maildir/web/web.h"

namespace plugins::modules::mailstorage::maildir::web {

namespace e = plaztk::elements;
namespace fs = std::filesystem;
namespace tk = plaztk::tk;
namespace mexp = helpers::maildirexport;
using commerr::Err;
using Params = osteltypes::FormValues;
using Page = commerr::Result<tk::Result>;
using plaztk::elements::El;

// The handlers below wrap these errors with a message that names the rejected value.
const commerr::Error ErrInvalidEmail = commerr::New("invalid email");
const commerr::Error ErrUnknownEmailFormat = commerr::New("unknown email format");
const commerr::Error ErrNoExporter = commerr::New("expected maildirStorage plugin");
const commerr::Error ErrInvalidTarget = commerr::New("invalid target folder");
const commerr::Error ErrInvalidMailDirRoot = commerr::New("invalid MailDirRoot");

namespace {

// Every menu item and back action posts to this URI with this action, and the page to show goes in
// sub_action.
constexpr const char* kCtlURI = "/ctl";
constexpr const char* kCtlAction = "mailstor_ctl";

// A posted value for a log line, control characters replaced.
std::string Printable(std::string text) {
  // Bytes below 0x20 and DEL become "?", so a posted value cannot break a log line. Bytes from
  // 0x80 up, as in UTF-8 text, are kept.
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return text;
}

// A missing key reads as the empty string.
std::string Value(const Params& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

Params Frame(Params params, const std::string& domain, std::string_view action,
             const Params& page) {
  // These three keys overwrite any keys of the same name in params, so every item carries the
  // page's plugin name and domain.
  params["sub_action"] = std::string(action);
  params["PluginName"] = Value(page, "PluginName");
  params["MailDomain"] = domain;
  return params;
}

El menuItem(const Params& page, const std::string& domain, std::string_view action,
            std::string_view label, Params params, std::string_view cls) {
  return tk::NewMenu(kCtlURI).Item(kCtlAction, label, cls,
                                   Frame(std::move(params), domain, action, page));
}

El menuConfirmItem(const Params& page, const std::string& domain, std::string_view action,
                   std::string_view label, std::string_view warn, Params params,
                   std::string_view cls) {
  return tk::NewMenu(kCtlURI).ConfirmedMenuItem(kCtlAction, label, cls, warn,
                                                Frame(std::move(params), domain, action, page));
}

tk::BackAction Back(const Params& page, const std::string& domain, std::string_view action,
                    Params params = {}) {
  return {kCtlAction, Frame(std::move(params), domain, action, page)};
}

// The domain's MailDirRoot: set, absolute and without "..", and the domain one element.
commerr::Result<std::string> MailDirRoot(const ctx::Context& c, const std::string& domain,
                                         const Params& p) {
  // The domain is checked first because it goes into both the settings key and the mailbox path.
  if (!ostelfuncs::IsSafeKeyPart(domain)) return Err(ostelfuncs::ErrUnsafeKeyPart);
  auto cv = ctx_funcs::FindCtxValues(c);
  if (!cv || !cv->Settings) return Err(commerr::New("no settings database"));
  // The key's prefix is the posted sdb_plugin_root, so every page that reaches here must carry
  // that parameter.
  auto root = cv->Settings->GetString(
      c, fmt::format("{}|{}|MailDirRoot", Value(p, "sdb_plugin_root"), domain));
  if (!root) return Err(root.error());
  if (!mexp::IsAllowedTarget(*root))
    return Err(commerr::Wrap(ErrInvalidMailDirRoot, fmt::format("invalid MailDirRoot: {}", *root)));
  return *root;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Splits at every separator. "a@b@c" gives three parts, "" gives one empty part, and "a@" gives
  // "a" and "".
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

// The local part of an address for export: exactly one "@" with a safe element on both
// sides. The mailbox is always the page domain's, so the address is rebuilt with it.
commerr::Result<std::pair<std::string, std::string>> ExportAddress(const Params& p,
                                                                   const std::string& domain) {
  const std::string email = Value(p, "email");
  auto parts = Split(email, '@');
  if (parts.size() != 2 || !ostelfuncs::IsSafeKeyPart(parts[0]) ||
      !ostelfuncs::IsSafeKeyPart(parts[1]))
    return Err(commerr::Wrap(ErrUnknownEmailFormat,
                             fmt::format("unknown email format: {}", Printable(email))));
  return std::pair{parts[0], parts[0] + "@" + domain};
}

commerr::Result<std::shared_ptr<mexp::Exporter>> Exporter(const ctx::Context& c) {
  const std::any* v = c.Value(kExporterKey);
  // The pointer form of any_cast yields null when the stored type is anything other than
  // shared_ptr<Exporter>. A value that is set but holds an empty pointer is refused as well.
  const auto* e = v ? std::any_cast<std::shared_ptr<mexp::Exporter>>(v) : nullptr;
  if (!e || !*e) return Err(ErrNoExporter);
  return *e;
}

// A decimal integer with an optional sign.
commerr::Result<int64_t> ParsePage(const std::string& s) {
  // At most 18 digits are accepted, so v stays below 10^18 and cannot overflow int64_t. "", "+"
  // and "-" fail because no digit follows. "-3" yields -3 and "+5" yields 5.
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  bool ok = i < s.size() && s.size() - i <= 18;
  int64_t v = 0;
  for (size_t k = i; ok && k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9')
      ok = false;
    else
      v = v * 10 + (s[k] - '0');
  }
  if (!ok) return Err(commerr::New(fmt::format("invalid page: {}", Printable(s))));
  return s[0] == '-' ? -v : v;
}

commerr::Result<std::vector<std::string>> Mailboxes(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> out;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st;
    // Only real directories count as mailboxes. Links and plain files in the domain directory are
    // skipped.
    if (it->symlink_status(st).type() == fs::file_type::directory)
      out.push_back(it->path().filename().string());
  }
  if (ec) return Err(commerr::New(fmt::format("open {}: {}", dir, ec.message())));
  std::sort(out.begin(), out.end());
  return out;
}

Page pageMain(const ctx::Context&, const std::string& domain, Params& p) {
  tk::Result r;
  r.Title = "Панель управления почтовым хранилищем";
  r.Block = e::Ul(
      {{"class", "list-group"}},
      e::Li({{"class", "list-group-item list-group-item-action"}},
            menuItem(p, domain, "mailboxes", "Почтовые ящики", {{"page", "1"}}, "btn btn-link")));
  return r;
}

Page pageMailboxes(const ctx::Context& c, const std::string& domain, Params& p) {
  // The clamp keeps the page at 1 or above, and at most INT_MAX so it fits the int that Paginator
  // takes.
  auto asked = ParsePage(Value(p, "page"));
  if (!asked) return Err(asked.error());
  // Below the first page is the first page.
  const int64_t page = std::clamp<int64_t>(*asked, 1, INT_MAX);
  auto root = MailDirRoot(c, domain, p);
  if (!root) return Err(root.error());
  auto boxes = Mailboxes(*root + "/" + domain);
  if (!boxes) return Err(boxes.error());
  const int64_t count = static_cast<int64_t>(boxes->size());
  // This is ceiling division, so a partial last page counts as a page. No mailboxes means zero
  // pages and an empty table.
  const int64_t pages = (count + kPageSize - 1) / kPageSize;
  e::Els rows;
  if (pages >= 1) {
    // A page past the last one starts at count, so it shows no rows instead of reading out of
    // range.
    const int64_t first = std::min((page - 1) * kPageSize, count);
    const int64_t end = std::min(first + kPageSize, count);
    for (int64_t i = first; i < end; ++i) {
      const std::string address = (*boxes)[i] + "@" + domain;
      auto group = [](El button) {
        return e::Div({{"class", "btn-group"}, {"role", "group"}}, std::move(button));
      };
      rows.push_back(e::Tr(
          e::Td(e::Text(address)),
          e::Td(e::Div({{"role", "toolbar"}, {"class", "btn-toolbar"}},
                       group(menuItem(p, domain, "page_export_mailbox", "Экспорт ящика",
                                      {{"email", address}}, "btn btn-outline-primary")),
                       group(menuConfirmItem(p, domain, "delete_mailbox", "Удалить",
                                             fmt::format("Удалить ящик {}?", address),
                                             {{"email", address}}, "btn btn-outline-danger"))))));
    }
  }
  El selector;
  // A single page gets no paginator, and selector stays default-built.
  if (pages > 1) {
    selector = tk::Paginator(static_cast<int>(pages), static_cast<int>(page),
                             [&](int n, const std::string& cls) {
                               return menuItem(p, domain, "mailboxes", std::to_string(n),
                                               {{"page", std::to_string(n)}}, cls);
                             });
  }
  tk::Result r;
  r.Title = fmt::format("Почтовые ящики домена {}", domain);
  r.Block = e::Group({e::P({}, e::Text(fmt::format("Всего ящиков: {}", count))),
                      e::Table({{"class", "table"}},
                               e::Thead(e::Tr(e::Th({{"scope", "col"}}, e::Text("email ящика")),
                                              e::Th({{"scope", "col"}}, e::Text("Действие")))),
                               e::Tbody(std::move(rows))),
                      selector});
  r.BackAction = Back(p, domain, "main");
  return r;
}

Page handleDeleteMailbox(const ctx::Context& c, const std::string& domain, Params& p) {
  auto root = MailDirRoot(c, domain, p);
  if (!root) return Err(root.error());
  const std::string email = Value(p, "email");
  auto parts = Split(email, '@');
  // Only the text before the first "@" is used, and it must be one safe element.
  if (parts.size() < 2 || !ostelfuncs::IsSafeKeyPart(parts[0]))
    return Err(commerr::Wrap(ErrInvalidEmail, fmt::format("invalid email: {}", Printable(email))));
  // The page's domain, never the address's.
  const std::string dir = *root + "/" + domain + "/" + parts[0];
  struct stat st {};
  // lstat is used rather than stat, so a link named like a mailbox is seen as a link.
  if (::lstat(dir.c_str(), &st) == 0) {
    // A link is no mailbox; remove_all would not follow links below it either.
    if (!S_ISDIR(st.st_mode)) return Err(commerr::New(fmt::format("not a mailbox: {}", dir)));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return Err(commerr::New(fmt::format("remove {}: {}", dir, ec.message())));
  } else if (errno != ENOENT) {
    // Reached only when lstat failed with something other than ENOENT. A missing mailbox counts as
    // already deleted, and the list is shown.
    return Err(commerr::New(fmt::format("lstat {}: {}", dir, std::strerror(errno))));
  }
  // The list is rebuilt from a fresh parameter set on page 1 that carries only what pageMailboxes
  // and its menus need, so the deleted address is not passed on.
  Params first = {{"page", "1"},
                  {"PluginName", Value(p, "PluginName")},
                  {"sdb_plugin_root", Value(p, "sdb_plugin_root")}};
  return pageMailboxes(c, domain, first);
}

Page pageExportMailbox(const ctx::Context& c, const std::string& domain, Params& p) {
  auto exporter = Exporter(c);
  if (!exporter) return Err(exporter.error());
  auto address = ExportAddress(p, domain);
  if (!address) return Err(address.error());
  auto block = mexp::GetWebPage(c, **exporter, address->second, p, Value(p, "sdb_plugin_root"),
                                "export_mailbox", kCtlURI, kCtlAction);
  if (!block) return Err(block.error());
  tk::Result r;
  r.Title = fmt::format("Экспорт ящика {}", address->second);
  r.Block = std::move(*block);
  r.BackAction = Back(p, domain, "mailboxes", {{"page", "1"}});
  return r;
}

Page handleExportMailbox(const ctx::Context& c, const std::string& domain, Params& p) {
  // Every check runs before the tracker starts, so a bad root, address, exporter or target leaves
  // nothing running.
  auto root = MailDirRoot(c, domain, p);
  if (!root) return Err(root.error());
  auto address = ExportAddress(p, domain);
  if (!address) return Err(address.error());
  auto exporter = Exporter(c);
  if (!exporter) return Err(exporter.error());
  const std::string target = Value(p, "target_folder");
  if (!mexp::IsAllowedTarget(target))
    return Err(commerr::Wrap(ErrInvalidTarget,
                             fmt::format("invalid target folder: {}", Printable(target))));
  const std::string userDir = *root + "/" + domain + "/" + address->first;
  const std::string pluginRoot = Value(p, "sdb_plugin_root");
  const std::string email = address->second;
  // The tracker owns and joins the copy task, so the task may keep a plain pointer to it.
  mexp::Exporter* tracker = exporter->get();
  // Both tasks capture copies of the strings because they may run after this handler returns. They
  // use the task's own context tc for cancellation and logging.
  auto estimate = [userDir](const ctx::Context& tc) { return ExportSize(tc, userDir); };
  auto work = [tracker, userDir, target, pluginRoot, email](const ctx::Context& tc) {
    // A failed progress update is only logged, and the copy goes on.
    return CopyMailbox(tc, userDir, target, [&](double percent) {
      if (auto err = tracker->SetProgress(pluginRoot, email, percent))
        journal::Debug(tc, commerr::Trace(err));
    });
  };
  if (auto err = tracker->Start(pluginRoot, email, target, estimate, work)) return Err(err);
  // The export page is shown next, with the parameters GetExportParams builds for this address.
  Params next = mexp::GetExportParams(p, email);
  return pageExportMailbox(c, domain, next);
}

}  // namespace

const std::unordered_map<std::string_view, WebActionFunc>& WebActions() {
  // The keys are the posted sub_action values. String literals have static storage, so the
  // string_view keys stay valid.
  static const std::unordered_map<std::string_view, WebActionFunc> table = {
      {"main", pageMain},
      {"mailboxes", pageMailboxes},
      {"delete_mailbox", handleDeleteMailbox},
      {"page_export_mailbox", pageExportMailbox},
      {"export_mailbox", handleExportMailbox},
  };
  return table;
}

}  // namespace plugins::modules::mailstorage::maildir::web
