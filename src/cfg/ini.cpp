/*
 * Reads, parses and holds the process's INI record. ParseIni turns text into IniStruct, using
 * ParseInt and ListenPort to turn port values into numbers or defaults with warnings. FindIni and
 * FindOrCreateIni look in the etc directory and then the home directory. Load ties search, read
 * and parse together and exits the process on any failure. The record lives in g_ini under g_mu,
 * and g_loaded makes GetIni and ReadIni return the stored record without loading again; SetIni
 * installs a record directly and marks it loaded.
 */
#include "cfg/ini.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "cfg/read_file.h"
#include "libs/helpers/utf8/utf8.h"
#include "logutils/logutils.h"

namespace cfg {

// Written into a newly created file; it parses to the same values ParseIni falls back to.
const std::string_view kDefaultIni =
    "[global]\n"
    "dataDir = /opt/ostel/data\n"
    "\n"
    "[Log]\n"
    "debug = false\n"
    "\n"
    "[WEB]\n"
    "adminPassword =\n"
    "httpPort = 8888\n"
    "httpsPort = 9999\n"
    "ctlPort = 8899\n";

const commerr::Error ErrInvalidIniSection = commerr::New("invalid INI section");

namespace {

// Unwrap returns ErrInvalidIniSection, so commerr::Is matches the sentinel, while MissingSection
// can still recover the section name by downcasting.
class MissingSectionError final : public commerr::ErrorImpl {
 public:
  explicit MissingSectionError(std::string s) : section(std::move(s)) {}
  std::string Text() const override { return fmt::format("invalid INI section ({})", section); }
  commerr::Error Unwrap() const override { return ErrInvalidIniSection; }
  std::string section;
};

// Whitespace-only input gives the empty string, since b reaches e.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Exact spellings only: "yes", "on" or "tRue" read as false.
bool ParseBool(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

// Decimal, or 0x / 0o / 0b prefixed; anything else gives 0.
int64_t ParseInt(const std::string& v) {
  std::string s = v;
  bool neg = false;
  // One sign is taken before the prefix, so "-0x10" gives -16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // The size above 2 requires a digit after the prefix, so a bare "0x" stays decimal and then
  // fails on the 'x'. "010" keeps base 10 and gives 10.
  if (s.size() > 2 && s[0] == '0') {
    char p = helpers::utf8::AsciiLower(s[1]);
    if (p == 'x')
      base = 16;
    else if (p == 'o')
      base = 8;
    else if (p == 'b')
      base = 2;
    if (base != 10) s.erase(0, 2);
  }
  if (s.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, base);
  // strtoll would skip spaces and accept a second sign, so the first character must be
  // alphanumeric. Trailing text or ERANGE also give 0, e.g. "99999999999999999999", which
  // ListenPort then treats as unset.
  if (errno != 0 || *end != '\0' || !std::isalnum(static_cast<unsigned char>(s[0]))) return 0;
  return neg ? -n : n;
}

using Section = std::map<std::string, std::string>;  // lower-cased key -> value

// Guards g_ini and g_loaded; every accessor below locks it.
std::mutex g_mu;
IniStruct g_ini;
bool g_loaded = false;

}  // namespace

// Walks the wrap chain, stripping trace wrappers at each level, and returns the name from the
// first MissingSectionError; it returns empty when there is none.
std::string MissingSection(const commerr::Error& err) {
  for (commerr::Error cur = commerr::UnTrace(err); cur;
       cur = commerr::UnTrace(cur.impl()->Unwrap()))
    if (auto* m = dynamic_cast<const MissingSectionError*>(cur.impl())) return m->section;
  return {};
}

commerr::Result<IniStruct> ParseIni(std::string_view text) {
  // Editors on some systems start UTF-8 files with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::map<std::string, Section> sections;
  Section* cur = nullptr;
  size_t pos = 0;
  // The <= lets text after the last newline be processed. With no newline left, pos jumps past the
  // end to stop. Input "a" takes one pass, and "" takes one pass with an empty line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // A header points cur at that section's map, created on first sight. A repeated header returns
    // to the same map, so its keys add to the earlier ones. Section names keep their case.
    if (line.front() == '[' && line.back() == ']') {
      cur = &sections[Trim(std::string_view(line).substr(1, line.size() - 2))];
      continue;
    }
    size_t eq = line.find('=');
    // Lines without '=' and key lines before any header are dropped.
    if (eq == std::string::npos || !cur) continue;
    std::string key = helpers::utf8::AsciiLower(Trim(std::string_view(line).substr(0, eq)));
    // The first value of a key wins. Splitting at the first '=' keeps "a=b;c" whole, so ';' inside
    // a value is not a comment.
    if (!cur->contains(key)) (*cur)[key] = Trim(std::string_view(line).substr(eq + 1));
  }

  IniStruct ini;
  // Checked in this order, so the earliest missing section is the one reported.
  for (const char* name : {"global", "Log", "WEB"}) {
    if (!sections.contains(name))
      return commerr::Err(commerr::Error(std::make_shared<MissingSectionError>(name)));
  }
  auto get = [&](const char* sec, const char* key) -> std::string {
    const Section& s = sections[sec];
    auto it = s.find(key);
    return it == s.end() ? std::string() : it->second;
  };
  ini.Global.DataDir = get("global", "datadir");
  ini.Log.Debug = ParseBool(get("Log", "debug"));
  ini.WEB.AdminPassword = get("WEB", "adminpassword");
  // Empty or invalid text gives 0 from ParseInt, which ListenPort turns into the default without a
  // warning.
  ini.WEB.HttpPort = ListenPort("httpPort", ParseInt(get("WEB", "httpport")), 8888);
  ini.WEB.HttpsPort = ListenPort("httpsPort", ParseInt(get("WEB", "httpsport")), 9999);
  ini.WEB.CtlPort = ListenPort("ctlPort", ParseInt(get("WEB", "ctlport")), 8899);
  // operator[] inserts an empty section when [Ports] is absent, so the loop below just finds
  // nothing.
  const Section& ports = sections["Ports"];
  for (std::string_view key : kNodePortKeys) {
    // Looked up lower-cased, as the parser stored it, but emplaced under the canonical spelling
    // from kNodePortKeys.
    auto it = ports.find(helpers::utf8::AsciiLower(std::string(key)));
    if (it == ports.end() || it->second.empty()) continue;
    int64_t port = ParseInt(it->second);
    if (port < 1 || port > 65535) {
      logutils::ServiceWarning(
          "SYSTEM", fmt::format("{} {} in [Ports] is not a port (1-65535), the setting is used",
                                key, it->second));
      continue;
    }
    ini.Ports.emplace(key, port);
  }
  return ini;
}

int ListenPort(std::string_view key, int64_t value, int fallback) {
  // Example: 0 gives fallback silently, 70000 gives fallback with a warning, and 8080 is returned
  // as int.
  if (value == 0) return fallback;
  if (value < 1 || value > 65535) {
    logutils::ServiceWarning(
        "SYSTEM", fmt::format("{} {} is not a port (1-65535), {} is used", key, value, fallback));
    return fallback;
  }
  return static_cast<int>(value);
}

int64_t NodePort(std::string_view key, int64_t shared) {
  std::lock_guard lk(g_mu);
  // The map's std::less<> comparator lets a string_view be looked up without building a string.
  auto it = g_ini.Ports.find(key);
  return it == g_ini.Ports.end() ? shared : it->second;
}

std::string HomeDir() {
  // An empty HOME counts as unset, so the password database is consulted.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

namespace {

std::string HomeIni(const std::string& home) {
  // With no home known, the name is relative and resolves against the working directory.
  return home.empty() ? std::string("ostel.conf") : home + "/ostel.conf";
}

// The path of the first of the two files that exists; empty when neither does.
commerr::Result<std::string> ExistingIni(const std::string& etc_dir, const std::string& home) {
  // Any stat failure other than ENOENT, such as a permission error, is returned instead of falling
  // through to the next path.
  for (const std::string& path : {etc_dir + "/ostel.conf", HomeIni(home)}) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
    if (errno != ENOENT)
      return commerr::Err(commerr::New(fmt::format("stat {}: {}", path, std::strerror(errno))));
  }
  return std::string();
}

}  // namespace

commerr::Result<std::string> FindIni(const std::string& etc_dir, const std::string& home) {
  auto path = ExistingIni(etc_dir, home);
  // Errors and found paths pass through; only the empty "neither exists" result becomes an error
  // naming both places.
  if (!path || !path->empty()) return path;
  return commerr::Err(commerr::New(
      fmt::format("no settings file: neither {}/ostel.conf nor {} exists; run with HOME set "
                  "to the home directory of the server whose ostel.conf is meant",
                  etc_dir, HomeIni(home))));
}

commerr::Result<std::string> FindOrCreateIni(const std::string& etc_dir, const std::string& home) {
  auto found = ExistingIni(etc_dir, home);
  if (!found || !found->empty()) return found;
  const std::string path = HomeIni(home);
  // The file will hold the administrator password: only the owner may read it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return commerr::Err(commerr::New(fmt::format("create {}: {}", path, std::strerror(errno))));
  // Write errors are not reported: the file is then parsed with whatever it holds.
  [[maybe_unused]] ssize_t n = ::write(fd, kDefaultIni.data(), kDefaultIni.size());
  ::close(fd);
  return path;
}

namespace {

const IniStruct& Load(bool create) {
  std::lock_guard lk(g_mu);
  // The whole load runs under g_mu, so concurrent first callers wait and then receive the stored
  // record.
  if (g_loaded) return g_ini;
  auto fail = [](const commerr::Error& e, int status = 2) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    std::exit(status);
  };
  auto path = create ? FindOrCreateIni("/etc", HomeDir()) : FindIni("/etc", HomeDir());
  // With create false, a missing file exits with status 1; other failures use fail's default of 2.
  if (!path) fail(path.error(), create ? 2 : 1);
  auto text = ReadConfigFile(*path);
  if (!text) fail(text.error());
  auto ini = ParseIni(*text);
  if (!ini) {
    // A missing section is reported through logutils and exits with 1 instead of the generic
    // message and status.
    if (commerr::Is(ini.error(), ErrInvalidIniSection)) {
      logutils::InvalidIniSection(MissingSection(ini.error()));
      std::exit(1);
    }
    fail(ini.error());
  }
  g_ini = *ini;
  g_loaded = true;
  return g_ini;
}

}  // namespace

const IniStruct& GetIni() { return Load(true); }
const IniStruct& ReadIni() { return Load(false); }

// Returns g_ini as it stands; before any load or SetIni its fields hold their default-constructed
// values.
const IniStruct& Ini() {
  std::lock_guard lk(g_mu);
  return g_ini;
}

void SetIni(const IniStruct& ini) {
  std::lock_guard lk(g_mu);
  g_ini = ini;
  // Marking it loaded makes later GetIni/ReadIni calls return this record without reading any
  // file.
  g_loaded = true;
}

}  // namespace cfg
