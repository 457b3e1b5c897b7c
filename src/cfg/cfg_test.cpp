/*
 * Tests the INI loader and the node config file. ParseIni is run on default, malformed and
 * edge-case text. ListenPort and the [Ports] overrides are checked with their warnings, along with
 * the /etc-then-home search with and without file creation. SystemConfig is checked for its JSON
 * encoding and lenient decoding, and LoadCfg/SaveCfg are run against temporary directories.
 * Warnings go to a journal::ScopedCapture, so a test can assert their exact text or their absence.
 * Tests that touch process-wide state restore it afterwards with SetIni or ResetCfgForTest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "cfg/ini.h"
#include "cfg/node_config.h"
#include "libs/journal/journal.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exactly as written, so the result can be compared with kDefaultIni
// character for character.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A unique directory made by mkdtemp, which fills in the six X's of the template in place; the
// destructor removes it with everything inside.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ostel-cfg-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The built-in text must parse by itself to the same values ParseIni falls back to for the three
// web ports (8888, 9999, 8899).
TEST(Ini, DefaultContentParsesToDefaults) {
  auto ini = cfg::ParseIni(cfg::kDefaultIni);
  ASSERT_TRUE(ini) << ini.error().Text();
  EXPECT_EQ(ini->Global.DataDir, "/opt/ostel/data");
  EXPECT_FALSE(ini->Log.Debug);
  EXPECT_EQ(ini->WEB.AdminPassword, "");
  EXPECT_EQ(ini->WEB.HttpPort, 8888);
  EXPECT_EQ(ini->WEB.HttpsPort, 9999);
  EXPECT_EQ(ini->WEB.CtlPort, 8899);
}

// Each case puts one line into [WEB]. A port that parses to 0, fails to parse or lies outside
// 1-65535 must give the 8888 default. Prefixed numbers use their base, and a bare leading zero is
// not octal: "010" is 10.
TEST(Ini, ValuesKeysAndComments) {
  journal::ScopedCapture quiet;  // the warnings about ports out of range
  std::string long_pw(300, 'p');
  struct Case {
    std::string web;
    int64_t http_port;
    bool debug;
    std::string password;
  } cases[] = {
      {"httpPort = 0", 8888, false, ""},
      {"", 8888, false, ""},
      {"httpPort = abc", 8888, false, ""},
      {"HTTPPORT = 81", 81, false, ""},
      {"httpPort = 0x50", 80, false, ""},
      {"httpPort = 0o17", 15, false, ""},
      {"httpPort = 0b101", 5, false, ""},
      {"httpPort = 010", 10, false, ""},
      {"httpPort = 65535", 65535, false, ""},
      // Outside 1-65535: as if no number were there, never cut to another port.
      {"httpPort = 4295008436", 8888, false, ""},
      {"httpPort = 65536", 8888, false, ""},
      {"httpPort = -1", 8888, false, ""},
      {"; httpPort = 81\n# httpPort = 82", 8888, false, ""},
      {"adminPassword =  s3cret  ", 8888, false, "s3cret"},
      {"adminPassword = a=b;c", 8888, false, "a=b;c"},
      {"adminPassword = " + long_pw, 8888, false, long_pw},
  };
  for (const auto& c : cases) {
    // Every case has debug false, so "F" checks that a spelling outside ParseBool's list reads as
    // false.
    std::string text = "[global]\ndataDir = /d\n[Log]\ndebug = " + std::string(c.debug ? "t" : "F") +
                       "\n[WEB]\n" + c.web + "\n";
    auto ini = cfg::ParseIni(text);
    ASSERT_TRUE(ini) << c.web;
    EXPECT_EQ(ini->WEB.HttpPort, c.http_port) << c.web;
    EXPECT_EQ(ini->Log.Debug, c.debug) << c.web;
    EXPECT_EQ(ini->WEB.AdminPassword, c.password) << c.web;
  }
  // The byte-order mark must be dropped, or the first line would not be recognised as the [global]
  // header; ctlPort 1 checks that the lowest port is kept.
  auto bom = cfg::ParseIni("\xEF\xBB\xBF[global]\ndataDir = /d\n[Log]\n[WEB]\nctlPort = 1\n");
  ASSERT_TRUE(bom) << bom.error().Text();
  EXPECT_EQ(bom->Global.DataDir, "/d");
  EXPECT_EQ(bom->WEB.CtlPort, 1);
  // Each spelling ParseBool accepts as true; all others, in any case, read as false.
  for (const char* b : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto ini = cfg::ParseIni(std::string("[global]\n[Log]\ndebug=") + b + "\n[WEB]\n");
    EXPECT_TRUE(ini->Log.Debug) << b;
  }
}

// Only a nonzero value outside the range is warned about; 0 silently means unset, and 1 is kept as
// is.
TEST(Ini, PortOutsideRangeIsWarnedAbout) {
  journal::ScopedCapture cap;
  EXPECT_EQ(cfg::ListenPort("DAVPortHTTP", 70000, 8808), 8808);
  EXPECT_TRUE(cap.sink().Has(journal::kWarning,
                             "[SYSTEM] DAVPortHTTP 70000 is not a port (1-65535), 8808 is used"));
  // Cleared so the next two calls can be checked for adding no entry at all.
  cap.sink().Clear();
  EXPECT_EQ(cfg::ListenPort("DAVPortHTTP", 0, 8808), 8808);
  EXPECT_EQ(cfg::ListenPort("DAVPortHTTP", 1, 8808), 1);
  EXPECT_TRUE(cap.sink().Entries().empty());
}

// [Ports] may override only the keys of kNodePortKeys. Keys match without regard to case but are
// stored under their canonical spelling, so "smtplistenport" becomes "SMTPListenPort". An empty
// value is skipped silently. An invalid one is skipped with a warning quoting the raw text.
TEST(Ini, NodePortsReplaceOnlyTheSharedSettingsNamed) {
  struct Case {
    std::string ports;
    std::map<std::string, int64_t, std::less<>> want;
    std::string warning;
  } cases[] = {
      {"", {}, ""},
      {"[Ports]\n", {}, ""},
      {"[Ports]\nsmtplistenport = 2535\nIMAPListenPort=1153\nDAVPortHTTP = 8818\n",
       {{"SMTPListenPort", 2535}, {"IMAPListenPort", 1153}, {"DAVPortHTTP", 8818}},
       ""},
      {"[Ports]\nSMTPSListenPort = 1465\nIMAPSListenPort = 1993\nDAVPortHTTPS = 0x2260\n",
       {{"SMTPSListenPort", 1465}, {"IMAPSListenPort", 1993}, {"DAVPortHTTPS", 8800}},
       ""},
      // A section given again adds to the first; a key's first value holds.
      {"[Ports]\nSMTPListenPort = 2535\n[WEB]\n[Ports]\nSMTPListenPort = 1\nIMAPSListenPort = "
       "1003\n",
       {{"SMTPListenPort", 2535}, {"IMAPSListenPort", 1003}},
       ""},
      // Keys that are no listener port, and ports in other sections, change nothing.
      {"[Ports]\nhttpPort = 1\nSMTPMaxClients = 5\n[WEB]\nIMAPListenPort = 7\n", {}, ""},
      {"[Ports]\nIMAPListenPort =\n", {}, ""},
      {"[Ports]\nIMAPListenPort = 70000\nSMTPListenPort = 25\n",
       {{"SMTPListenPort", 25}},
       "[SYSTEM] IMAPListenPort 70000 in [Ports] is not a port (1-65535), the setting is used"},
      {"[Ports]\nDAVPortHTTP = eighty\n",
       {},
       "[SYSTEM] DAVPortHTTP eighty in [Ports] is not a port (1-65535), the setting is used"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so each case's warnings are checked on their own.
    journal::ScopedCapture cap;
    auto ini = cfg::ParseIni("[global]\n[Log]\n[WEB]\n" + c.ports);
    ASSERT_TRUE(ini) << c.ports;
    EXPECT_EQ(ini->Ports, c.want) << c.ports;
    if (c.warning.empty())
      EXPECT_TRUE(cap.sink().Entries().empty()) << c.ports;
    else
      EXPECT_TRUE(cap.sink().Has(journal::kWarning, c.warning)) << c.ports;
  }

  // NodePort reads the process-wide record, so auto copies the current one here and SetIni
  // restores it at the end.
  auto saved = cfg::Ini();
  auto ini = cfg::ParseIni("[global]\n[Log]\n[WEB]\n[Ports]\nIMAPListenPort = 1153\n");
  ASSERT_TRUE(ini);
  cfg::SetIni(*ini);
  // 1153 comes from [Ports]; SMTPListenPort has no entry there, so the shared value 25 passed in
  // is returned.
  EXPECT_EQ(cfg::NodePort("IMAPListenPort", 143), 1153);
  EXPECT_EQ(cfg::NodePort("SMTPListenPort", 25), 25);
  cfg::SetIni(saved);
}

// The sections are checked in the order global, Log, WEB, and the first absent one is reported;
// names are case-sensitive, so [web] does not satisfy WEB.
TEST(Ini, MissingSectionsAreReportedInOrder) {
  struct Case {
    const char* text;
    const char* missing;
  } cases[] = {
      {"[global]\n[Log]\n", "WEB"},
      {"[Log]\n", "global"},
      {"[global]\n[Log]\n[web]\n", "WEB"},
      {"", "global"},
  };
  for (const auto& c : cases) {
    auto ini = cfg::ParseIni(c.text);
    ASSERT_FALSE(ini) << c.text;
    // The error matches the sentinel through Unwrap and still yields the section name.
    EXPECT_TRUE(commerr::Is(ini.error(), cfg::ErrInvalidIniSection));
    EXPECT_EQ(cfg::MissingSection(ini.error()), c.missing);
  }
}

// With neither file present, the home file is created with the default text and mode 0600. Once
// the etc directory has a file, that file wins and nothing is created in home.
TEST(Ini, FoundInEtcFirstThenCreatedInHome) {
  TempDir etc, home;
  auto p = cfg::FindOrCreateIni(etc.path(), home.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (home.path() / "ostel.conf").string());
  EXPECT_EQ(ReadFile(*p), cfg::kDefaultIni);
  struct stat st;
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file will hold the administrator password";

  // The home file is removed so the second search can succeed only through the etc directory.
  std::ofstream(etc.path() / "ostel.conf") << "[global]\n";
  fs::remove(home.path() / "ostel.conf");
  p = cfg::FindOrCreateIni(etc.path(), home.path());
  EXPECT_EQ(*p, (etc.path() / "ostel.conf").string());
  EXPECT_FALSE(fs::exists(home.path() / "ostel.conf")) << "nothing is written when /etc has one";
}

// FindIni fails naming the home path when neither file exists. It finds the home file when only
// that exists, and prefers the etc file once both do.
TEST(Ini, FindIniMakesNoFile) {
  TempDir etc, home;
  auto p = cfg::FindIni(etc.path(), home.path());
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Text().find((home.path() / "ostel.conf").string()), std::string::npos)
      << p.error().Text();
  EXPECT_FALSE(fs::exists(home.path() / "ostel.conf"));

  std::ofstream(home.path() / "ostel.conf") << "[global]\n";
  EXPECT_EQ(cfg::FindIni(etc.path(), home.path()).value(), (home.path() / "ostel.conf").string());
  std::ofstream(etc.path() / "ostel.conf") << "[global]\n";
  EXPECT_EQ(cfg::FindIni(etc.path(), home.path()).value(), (etc.path() / "ostel.conf").string());
}

// Output is tab-indented with NodeID before SettingsDB, an absent SettingsDB written as null, and
// Params sorted by key whatever the insertion order. Decoding the output gives the params back.
TEST(NodeConfig, EncodesTabIndentedSortedParams) {
  cfg::SystemConfig c;
  c.NodeID = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(cfg::EncodeCfg(c),
            "{\n\t\"NodeID\": \"0123456789abcdef0123456789abcdef\",\n\t\"SettingsDB\": null\n}\n");
  c.SettingsDB = cfg::SettingsDB{"sqliteSettingsDB", {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(cfg::EncodeCfg(c),
            "{\n\t\"NodeID\": \"0123456789abcdef0123456789abcdef\",\n\t\"SettingsDB\": {\n"
            "\t\t\"PluginName\": \"sqliteSettingsDB\",\n\t\t\"Params\": {\n\t\t\t\"a\": \"1\",\n"
            "\t\t\t\"b\": \"2\"\n\t\t}\n\t}\n}\n");
  auto back = cfg::DecodeCfg(cfg::EncodeCfg(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SettingsDB->Params.at("b"), "2");
}

// Field names match without regard to case and unknown fields are ignored. Invalid JSON, wrongly
// typed values (a number for NodeID or for a param) and a top-level array are rejected.
TEST(NodeConfig, DecodeIsLenientOnNamesStrictOnShape) {
  auto c = cfg::DecodeCfg(R"({"nodeid":"x","settingsdb":{"pluginname":"p","params":{"k":"v"}},"Extra":1})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->NodeID, "x");
  EXPECT_EQ(c->SettingsDB->PluginName, "p");
  EXPECT_FALSE(cfg::DecodeCfg("{not json"));
  EXPECT_FALSE(cfg::DecodeCfg(R"({"NodeID": 5})"));
  EXPECT_FALSE(cfg::DecodeCfg(R"({"SettingsDB": {"Params": {"k": 1}}})"));
  EXPECT_FALSE(cfg::DecodeCfg("[]"));
}

// LoadCfg on a path that does not exist yet creates it, including the missing "sub" parent, with
// mode 0700. It writes cfg.gob with mode 0600 holding a fresh 32-hex-digit ID. A false Error means
// success, and reloading must give the same ID.
TEST(NodeConfig, FirstLoadCreatesFileWithNodeIdThatSurvives) {
  TempDir data;
  fs::path dir = data.path() / "sub" / "data";
  cfg::ResetCfgForTest();
  ASSERT_FALSE(cfg::LoadCfg(dir));
  std::string id = cfg::Cfg().NodeID;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  // In a UUID written as 32 hex digits, index 12 is the version digit, which is '4' for a random
  // UUID.
  EXPECT_EQ(id[12], '4') << "version 4 UUID";
  struct stat st;
  ASSERT_EQ(::stat((dir / "cfg.gob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(cfg::Cfg().SettingsDB);

  cfg::ResetCfgForTest();
  ASSERT_FALSE(cfg::LoadCfg(dir));
  EXPECT_EQ(cfg::Cfg().NodeID, id);

  // The change is saved, the in-memory state is reset and the file reloaded, so the param can only
  // come from disk. Afterwards only cfg.gob may remain in the directory.
  cfg::SetSettingsDB(cfg::SettingsDB{"sqliteSettingsDB", {{"Path", "/x"}}});
  ASSERT_FALSE(cfg::SaveCfg());
  cfg::ResetCfgForTest();
  ASSERT_FALSE(cfg::LoadCfg(dir));
  EXPECT_EQ(cfg::Cfg().SettingsDB->Params.at("Path"), "/x");
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename(), "cfg.gob") << "no temporary file is left";
}

// Unparsable content and a directory named cfg.gob both make LoadCfg return an error. The second
// message carries the read path and the system error text, and SaveCfg over the directory fails
// too.
TEST(NodeConfig, BrokenOrDirectoryFileFails) {
  TempDir data;
  std::ofstream(data.path() / "cfg.gob") << "{broken";
  cfg::ResetCfgForTest();
  EXPECT_TRUE(cfg::LoadCfg(data.path()));

  TempDir d2;
  fs::create_directory(d2.path() / "cfg.gob");
  cfg::ResetCfgForTest();
  commerr::Error load = cfg::LoadCfg(d2.path());
  ASSERT_TRUE(load);
  EXPECT_NE(load.Text().find("read " + (d2.path() / "cfg.gob").string() + ": Is a directory"),
            std::string::npos)
      << load.Text();
  commerr::Error e = cfg::SaveCfg();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("is a directory"), std::string::npos) << e.Text();
  // Resets again so later tests start with no config loaded.
  cfg::ResetCfgForTest();
}

}  // namespace
