/*
 * Tests the YAML writer: FloatText and NaturalLess against fixed tables, text styles and layout
 * against exact expected documents, the printed Config record, and a seeded random run of texts.
 * Most tests then load the output with yaml-cpp. A document that matches by eye but reads back
 * differently therefore still fails.
 */
#include "cmd/ostelctl/common/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "cmd/ostelctl/common/common.h"

namespace ostelctl::common {
namespace {

// The cases sit on the edges of FloatText's rules. 999999 and 1e6 lie on either side of the
// exponent switch, and 0.0001 and 0.00001 at the low end. -0 keeps its sign, 0.1 + 0.2 needs all
// 17 digits, and the largest double needs a three-digit exponent.
TEST(FloatTextTest, ShortestFormWithExponentFromAMillion) {
  const std::pair<double, const char*> cases[] = {
      {5432, "5432"},
      {1e6, "1e+06"},
      {999999, "999999"},
      {1234567, "1.234567e+06"},
      {0.5, "0.5"},
      {1.5, "1.5"},
      {100, "100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.25, "-2.25"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {123456.5, "123456.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(FloatText(v), want) << want;
}

// sorted is in the expected order. The double loop checks every ordered pair, including each text
// against itself, which must not be less.
TEST(NaturalLessTest, DigitRunsByValue) {
  const std::vector<std::string> sorted = {"1", "2",    "10",    "a",      "a1",   "a2", "a10",
                                           "b", "host", "host2", "host10", "pass", "x",  "z"};
  for (size_t i = 0; i < sorted.size(); ++i)
    for (size_t j = 0; j < sorted.size(); ++j)
      EXPECT_EQ(NaturalLess(sorted[i], sorted[j]), i < j) << sorted[i] << " vs " << sorted[j];
  EXPECT_TRUE(NaturalLess("Host", "host"));  // upper case first, by code point
  // 'a' is below 'b' at the second character, so length plays no part.
  EXPECT_TRUE(NaturalLess("DatabaseDir", "Db"));
}

// Scalars: how each text is written, and that a YAML reader gets the same text back.
TEST(YamlTextTest, PlainWhereItReadsBackAsText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each case holds the input text and the way it must appear after "k: "; literal bodies sit at 8
  // blanks, which is the nesting under "K" plus kIndent.
  const Case cases[] = {
      {"mail.ostel.invalid", "mail.ostel.invalid"},
      {"Входящие", "Входящие"},
      {"*", "'*'"},
      {".", "."},
      {"", "\"\""},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"25", "\"25\""},
      {"-1.5", "\"-1.5\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"1_000", "\"1_000\""},
      {"1:20", "\"1:20\""},
      {"2001-12-14", "\"2001-12-14\""},
      {".5", "\".5\""},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {":", "':'"},
      {"a:", "'a:'"},
      {"b: colon", "'b: colon'"},
      {"a:b", "a:b"},
      {"a #b", "'a #b'"},
      {"a#b", "a#b"},
      {"- x", "'- x'"},
      {"-x", "-x"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"it's", "it's"},
      {"'q'", "'''q'''"},
      {"\"q\"", "'\"q\"'"},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\a\""},
      {"\xF0\x9F\x98\x80", "\"\\U0001F600\""},
      {"a\nb", "|-\n        a\n        b"},
      {"a\n", "|\n        a"},
      {"\nx", "|4-\n\n        x"},
      {"a \nb", "\"a \\nb\""},
  };
  for (const auto& c : cases) {
    // Nesting the value one level down tests the indentation of literal bodies below the top
    // level.
    auto node = YamlNode::Map({{"K", YamlNode::Map({{"k", YamlNode::Text(c.in)}})}});
    std::string doc = EmitYaml(node);
    std::string want = "K:\n    k: " + c.want + "\n";
    EXPECT_EQ(doc, want) << "[" << c.in << "]";
    // Reading back shows that the chosen style keeps the text, for example that the quoted "yes"
    // stays a text rather than becoming a boolean.
    YAML::Node back = YAML::Load(doc);
    EXPECT_EQ(back["K"]["k"].as<std::string>(), c.in) << doc;
    // Quoted and block texts carry the non-specific tag "!": always texts.
    if (c.want != c.in) {
      EXPECT_EQ(back["K"]["k"].Tag(), "!") << doc;
    }
  }
}

// One document covering the layout rules. Lists are indented under their key, and maps inside list
// items continue two columns after "- ". Their children round up to the next multiple of four (8,
// then 12). Empty list and map print as [] and {}, and the key "n" is quoted as a boolean.
TEST(YamlLayoutTest, BlocksListsAndEmptyValues) {
  auto doc = EmitYaml(YamlNode::Map({
      {"A", YamlNode::Text("x")},
      {"L", YamlNode::List({YamlNode::Int(300), YamlNode::Int(600)})},
      {"E", YamlNode::List()},
      {"Nil", YamlNode::Null()},
      {"n", YamlNode::Bool(false)},
      {"R", YamlNode::List(
                {YamlNode::Map(
                     {{"Name", YamlNode::Text("a")},
                      {"Config",
                       YamlNode::Map({{"Dir", YamlNode::Text("/d")},
                                      {"Deep", YamlNode::Map({{"x", YamlNode::Bool(true)}})}})},
                      {"Tags", YamlNode::List({YamlNode::Text("t")})}}),
                 YamlNode::Map({{"Name", YamlNode::Text("b")}, {"Config", YamlNode::Map()}}),
                 YamlNode::List({YamlNode::Float(1), YamlNode::Float(2)})})},
  }));
  EXPECT_EQ(doc,
            "A: x\n"
            "L:\n"
            "    - 300\n"
            "    - 600\n"
            "E: []\n"
            "Nil: null\n"
            "\"n\": false\n"
            "R:\n"
            "    - Name: a\n"
            "      Config:\n"
            "        Dir: /d\n"
            "        Deep:\n"
            "            x: true\n"
            "      Tags:\n"
            "        - t\n"
            "    - Name: b\n"
            "      Config: {}\n"
            "    - - 1\n"
            "      - 2\n");
  // The read-back shows that a reader sees the same nesting: the list inside a list, the null and
  // the empty list.
  YAML::Node back = YAML::Load(doc);
  EXPECT_EQ(back["R"][0]["Config"]["Deep"]["x"].as<bool>(), true);
  EXPECT_EQ(back["R"][2][1].as<int>(), 2);
  EXPECT_TRUE(back["Nil"].IsNull());
  EXPECT_EQ(back["E"].size(), 0u);
}

// Integers in the JSON come out as floats (1000000 as 1e+06). Keys sort naturally, with capitals
// first and host2 before host10, and the nested object is sorted as well.
TEST(YamlFromJsonTest, SortedKeysAndFloats) {
  auto j = nlohmann::ordered_json::parse(
      R"({"Port":5432,"Host":"db","MaxConn":1000000,"host10":1,"host2":2,"Nested":{"b":null,"a":[1.5,"x",false]}})");
  EXPECT_EQ(EmitYaml(YamlNode::FromJson(j)),
            "Host: db\n"
            "MaxConn: 1e+06\n"
            "Nested:\n"
            "    a:\n"
            "        - 1.5\n"
            "        - x\n"
            "        - false\n"
            "    b: null\n"
            "Port: 5432\n"
            "host2: 2\n"
            "host10: 1\n");
}

// Prints a partly filled Config through ToYaml and looks for fragments rather than the whole
// document. This checks member order, the values of unset fields, and the quoting of '*' against
// the plain '.' and '::1'.
TEST(ConfigYamlTest, TheRecordAsPrinted) {
  structs::Config c;
  c.ServerVersion = "v0.1.0";
  c.General.ServerName = "mail.ostel.invalid";
  c.General.SMTPRetryStrategy = {300, 600};
  c.General.IMAPPathSep = ".";
  c.General.MasterUserSep = "*";
  c.General.FailedAuthWhitelist = {"127.0.0.1", "::1"};
  c.General.CheckGreylist = true;
  c.SettingsDb = structs::PluginConfig{
      "sqliteSettingsDB", "sqliteSettingsDB", "SQLite settings", "", {{"DatabaseDir", "/var/db"}}};
  // A nullptr Config must print as "Config: null".
  c.MailStorages =
      std::vector<structs::PluginConfig>{{"maildir", "maildir", "Maildir", "", nullptr}};
  std::string y = ToYaml(c);
  // rfind with position 0 can only match at the start, so this asserts that the document begins
  // with these lines.
  EXPECT_EQ(y.rfind("ServerVersion: v0.1.0\nGeneral:\n    ServerName: mail.ostel.invalid\n", 0), 0u)
      << y;
  for (const char* part :
       {"\n    SMTPRetryStrategy:\n        - 300\n        - 600\n    SMTPMaxClients: 0\n",
        "\n    IMAPPathSep: .\n", "\n    WebInboxCn: \"\"\n", "\n    FullallowedHosts: []\n",
        "\n    MasterUserSep: '*'\n",
        "\n    FailedAuthWhitelist:\n        - 127.0.0.1\n        - ::1\n",
        "\n    CheckGreylist: true\n    CheckWhitelist: false\n",
        "\n    MigrationMode: false\nSettingsDb:\n    Name: sqliteSettingsDB\n"
        "    PluginName: sqliteSettingsDB\n    Description: SQLite settings\n"
        "    Config:\n        DatabaseDir: /var/db\n",
        "\nMailStorages:\n    - Name: maildir\n      PluginName: maildir\n"
        "      Description: Maildir\n      Config: null\n"
        "UserDatabases: []\nSMTPQueue: null\n"}) {
    // Each fragment starts and ends with a line end, so it cannot match inside another line.
    EXPECT_NE(y.find(part), std::string::npos) << part << "\n---\n" << y;
  }
  EXPECT_EQ(y.find("MailDomain"), std::string::npos);  // empty, so left out
  YAML::Node back = YAML::Load(y);
  // The reader's count of General's keys, so a member left out of the printed record fails here.
  EXPECT_EQ(back["General"].size(), 49u);
  EXPECT_EQ(back["General"]["SMTPRetryStrategy"][1].as<int>(), 600);
}

}  // namespace
}  // namespace ostelctl::common

namespace ostelctl::common {
namespace {

// Texts made of the characters that decide quoting come back unchanged through a YAML
// reader, as values and as keys.
TEST(YamlTextTest, RandomTextsRoundTrip) {
  // Each entry triggers some quoting rule: indicators, blanks, tab, CR and LF, both quotes,
  // backslash, a non-breaking space, a Cyrillic letter and a 4-byte emoji. "e", "+", "." and the
  // digits build number-like texts.
  const std::vector<std::string> alphabet = {
      "a",  "Z",  "0",  "7",  " ",  ":", "-",        "#",
      "'",  "\"", "\\", "\n", "\t", ".", "?",        "!",
      "[",  "}",  ",",  "&",  "*",  "|", ">",        "%",
      "@",  "`",  "_",  "e",  "+",  "ж", "\xC2\xA0", "\xF0\x9F\x98\x80",
      "\r", "~"};
  // A fixed seed with a linear congruential step makes every run test the same 3000 texts.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    // Takes bits 16 to 30 of the state, a value from 0 to 32767.
    return (seed >> 16) & 0x7FFF;
  };
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    // Lengths run from 0 to 6, so the empty text is among the cases.
    const int len = int(next() % 7);
    for (int i = 0; i < len; ++i) s += alphabet[next() % alphabet.size()];
    // The same text goes in both as a value and as a key, covering both ValueScalar and Key.
    std::string doc = EmitYaml(YamlNode::Map({{"k", YamlNode::Text(s)}, {s, YamlNode::Int(1)}}));
    YAML::Node back;
    // A parse error is recorded and the loop moves on, so one bad text does not hide the others.
    try {
      back = YAML::Load(doc);
    } catch (const YAML::Exception& e) {
      ADD_FAILURE() << "[" << s << "] " << e.what() << "\n" << doc;
      continue;
    }
    EXPECT_EQ(back["k"].as<std::string>(), s) << doc;
    // The text "k" would collide with the fixed first key, so the key check is skipped for it.
    if (s != "k") {
      EXPECT_TRUE(back[s].IsDefined()) << "[" << s << "]\n" << doc;
    }
  }
}

}  // namespace
}  // namespace ostelctl::common
