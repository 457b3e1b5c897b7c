/*
 * Table-driven tests of the command-line parsers. They cover whole IMAP lines through ImapInput,
 * the IMAP token splitter, literal markers, the small IMAP helpers and flag filtering. SMTP lines
 * go through SmtpLine::After and ByteTokens. Each row holds its input and the full expected
 * outcome, and SCOPED_TRACE labels every failure with that input.
 */
#include <gtest/gtest.h>

#include "mailengine/parsers/imap_parser.h"
#include "mailengine/parsers/parser_tools.h"
#include "mailengine/parsers/parsers.h"

namespace mailengine::parsers {
namespace {

using Map = std::map<std::string, std::string>;

// One IMAP row. A rejected line gives only its text and ok=false, and its other fields keep
// defaults that are never compared.
struct ImapCase {
  std::string line;
  bool ok = false;
  std::string cmd = {};
  bool uid = false;
  // Compared against the whole Params map, so a row lists every key the parser sets. That includes
  // "tag" and, for UID commands, a "uid" key whose value is "uid ".
  Map params = {};
};

TEST(ImapInput, Shapes) {
  // The rejected rows cover extra arguments, UID on a command without it, a missing command word,
  // an unknown command, and a stray ")" outside quotes. They also cover an APPEND with no literal
  // marker and a marker ending in "+".
  const ImapCase cases[] = {
      {"a1 NOOP", true, "noop", false, {{"tag", "a1"}}},
      {"a1 NOOP now", false},
      {"a1 uid fetch 1:* (FLAGS)", true, "fetch", true,
       {{"tag", "a1"}, {"uid", "uid "}, {"msg_set", "1:*"}, {"query", "(FLAGS)"}}},
      {"a1 UID SELECT INBOX", false},
      {"a1 UID", false},
      {"a1", false},
      {"", false},
      {"a1 FROB x", false},
      {R"(a1 LOGIN "john doe" "pa\"ss")", true, "login", false,
       {{"tag", "a1"}, {"user", "\"john doe\""}, {"passwd", "\"pa\"ss\""}}},
      {"a1 LOGIN john secret)", false},
      {R"x(a1 LOGIN john "secret)")x", true, "login", false,
       {{"tag", "a1"}, {"user", "john"}, {"passwd", "\"secret)\""}}},
      // Quoted strings keep their white space; outside quotes runs collapse.
      {"a1   SELECT\t\"two  spaces\"  ", true, "select", false,
       {{"tag", "a1"}, {"mbname", "\"two  spaces\""}}},
      {R"(a1 APPEND INBOX (\Seen) {12})", true, "append", false,
       {{"tag", "a1"}, {"mbname", "INBOX"}, {"flags", "\\Seen"}, {"size", "12"}}},
      {R"(a1 APPEND INBOX (\Seen) "14-Jul-2026 10:00:00 +0000" {3})", true, "append", false,
       {{"tag", "a1"}, {"mbname", "INBOX"}, {"flags", "\\Seen"},
        {"date", "14-Jul-2026 10:00:00 +0000"}, {"size", "3"}}},
      {R"(a1 APPEND INBOX (\Seen))", false},
      {R"(a1 APPEND INBOX "14-Jul-2026 10:00:00 +0000")", false},
      {"a1 APPEND INBOX {}", true, "append", false, {{"tag", "a1"}, {"mbname", "INBOX"}, {"size", ""}}},
      {"a1 APPEND INBOX {3+}", false},
      {R"(a1 STORE 1:3 +FLAGS.SILENT (\Seen))", true, "store", false,
       {{"tag", "a1"}, {"msg_set", "1:3"}, {"op", "+"}, {"data_part", "FLAGS.SILENT"},
        {"flags", "\\Seen"}}},
      {R"(a1 UID STORE 5 FLAGS \Deleted)", true, "store", true,
       {{"tag", "a1"}, {"uid", "uid "}, {"msg_set", "5"}, {"op", ""}, {"data_part", "FLAGS"},
        {"flags", "\\Deleted"}}},
      {R"(a1 STORE 1 X-GM-LABELS (\Seen))", false},
      {"a1 STORE a:b FLAGS x", false},
      {"a1 SEARCH CHARSET UTF-8 TEXT hello", true, "search", false,
       {{"tag", "a1"}, {"charset", "UTF-8"}, {"query", "TEXT hello"}}},
      {"a1 SEARCH CHARSET UTF-8", false},
      {"a1 SEARCH", false},
      {"a1 STATUS INBOX ()", false},
      {"a1 STATUS INBOX (MESSAGES UNSEEN)", true, "status", false,
       {{"tag", "a1"}, {"mbname", "INBOX"}, {"elements", "MESSAGES UNSEEN"}}},
      {"a1 id nil", true, "id", false, {{"tag", "a1"}, {"params", "nil"}}},
      {R"(a1 ID ("name" "x"))", true, "id", false, {{"tag", "a1"}, {"params", R"(("name" "x"))"}}},
      {"a1 ID word", false},
      {"a1 AUTHENTICATE plain AGJvYgBwdw==", true, "authenticate", false,
       {{"tag", "a1"}, {"mech", "plain"}, {"creds", "AGJvYgBwdw=="}}},
      {"a1 AUTHENTICATE plain a b", false},
      {"a1 COPY 2,4 Trash", true, "copy", false, {{"tag", "a1"}, {"msg_set", "2,4"}, {"mbname", "Trash"}}},
      {"a1 GETQUOTA \"\"", false},
      {"a1 GETQUOTA \"\" x", false},
      {"a1 GETQUOTA ROOT", true, "getquota", false, {{"tag", "a1"}, {"quotaroot", "ROOT"}}},
      {"a1 LIST \"\" *", true, "list", false, {{"tag", "a1"}, {"base", "\"\""}, {"f", "*"}}},
      {"a1 RENAME a b", true, "rename", false, {{"tag", "a1"}, {"oldname", "a"}, {"newname", "b"}}},
      {"a1 FETCH 1 BODY[HEADER.FIELDS (FROM TO)]", true, "fetch", false,
       {{"tag", "a1"}, {"msg_set", "1"}, {"query", "BODY[HEADER.FIELDS (FROM TO)]"}}},
      {"a1 FETCH 1 BODY[", false},
      {"a1 FETCH 1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    auto r = ImapInput(tc.line);
    // ASSERT ends the test at the first wrong accept or reject, so the checks below never compare
    // against a rejected row's empty defaults; the rows after it are then not run.
    ASSERT_EQ(r.has_value(), tc.ok);
    if (!r) continue;
    EXPECT_EQ(r->Cmd, tc.cmd);
    EXPECT_EQ(r->Uid, tc.uid);
    EXPECT_EQ(r->Params, tc.params);
  }
}

TEST(ImapTokens, SplitterRules) {
  using parser_tools::ImapTokenSplitter;
  // One case for each way to get none: blank text, a closer with no opener, an open quote and an
  // open bracket.
  EXPECT_FALSE(ImapTokenSplitter("   "));
  EXPECT_FALSE(ImapTokenSplitter("a ]"));
  EXPECT_FALSE(ImapTokenSplitter("\"open"));
  EXPECT_FALSE(ImapTokenSplitter("(a"));
  // Brackets are counted per kind, not matched against each other.
  EXPECT_EQ(*ImapTokenSplitter("x(a[b)c] y"), (std::vector<std::string>{"x(a[b)c]", "y"}));
  // Escaping backslashes inside quotes are dropped and a doubled one leaves one, while a backslash
  // outside quotes is kept.
  EXPECT_EQ(*ImapTokenSplitter(R"("a\"b" "c\\d" e\f)"),
            (std::vector<std::string>{"\"a\"b\"", "\"c\\d\"", "e\\f"}));
  // A ")" inside quotes neither closes a bracket nor rejects the text, and the literal marker is a
  // token of its own.
  EXPECT_EQ(*ImapTokenSplitter("\"a )\" {5}"), (std::vector<std::string>{"\"a )\"", "{5}"}));
}

TEST(ImapLiterals, FindAndDelete) {
  using imap_parser::DeleteLiteral;
  using imap_parser::FindLiteral;
  // FindLiteral gives the size in the line's last brace group, and an earlier group does not
  // count.
  EXPECT_EQ(FindLiteral("a SEARCH TEXT {5}"), "5");
  EXPECT_EQ(FindLiteral("a SEARCH {2} TEXT {15}"), "15");
  // A marker inside quotes gives "", and so does a last group that is malformed or unclosed, even
  // when a good one comes earlier.
  EXPECT_EQ(FindLiteral("a SEARCH TEXT \"{5}\""), "");
  EXPECT_EQ(FindLiteral("a SEARCH {5} TEXT {3x"), "");
  EXPECT_EQ(FindLiteral("a SEARCH {5"), "");
  // DeleteLiteral removes only the marker's bytes, so the spaces on both sides of it stay.
  EXPECT_EQ(DeleteLiteral("a X {5} y"), "a X  y");
  // Quoted and malformed groups stay, and only the final well-formed one is removed.
  EXPECT_EQ(DeleteLiteral("a X \"{5}\" {3x} {4}"), "a X \"{5}\" {3x} ");
}

TEST(ImapTools, UnquoteAndTrim) {
  using parser_tools::UnquoteMboxName;
  EXPECT_EQ(UnquoteMboxName("\"a b\""), "a b");
  // Only the leading quote is needed, and a lone trailing quote is kept.
  EXPECT_EQ(UnquoteMboxName("\"a b"), "a b");
  EXPECT_EQ(UnquoteMboxName("a b\""), "a b\"");
  EXPECT_EQ(UnquoteMboxName(""), "");
  // The UID word between tag and command is skipped too, though only the tag and the command are
  // passed.
  EXPECT_EQ(imap_parser::TrimTagCmd(" t1 UID fetch 1 x", "t1", "fetch"), "1 x");
  // Repeated ranges and empty list items are accepted; empty text and a "-" range are not.
  EXPECT_TRUE(imap_parser::isMsgSet("1:2:3"));
  EXPECT_TRUE(imap_parser::isMsgSet("*,,"));
  EXPECT_FALSE(imap_parser::isMsgSet(""));
  EXPECT_FALSE(imap_parser::isMsgSet("1-2"));
  EXPECT_EQ(ReadableTag("a1 FROB"), "a1");
  // Blank text, control bytes and a tag cut short by "{" all give "*".
  EXPECT_EQ(ReadableTag("  "), "*");
  EXPECT_EQ(ReadableTag("\x16\x03\x01 junk"), "*");
  EXPECT_EQ(ReadableTag("a{1 x"), "*");
}

TEST(ImapTools, SettableFlags) {
  struct Case {
    const char* flags;
    const char* want;
  } cases[] = {
      {"\\Seen \\Answered \\Flagged \\Deleted \\Draft",
       "\\Seen \\Answered \\Flagged \\Deleted \\Draft"},
      {"\\Recent \\* \\Bogus", ""},
      {" \\seen  $Label1\tjunk \\RECENT ", "\\seen $Label1 junk"},
      {"", ""},
  };
  // System flags keep their case. \Recent, \* and unknown backslash flags are dropped, and tabs or
  // runs of spaces become single spaces.
  for (const auto& tc : cases)
    EXPECT_EQ(parser_tools::SettableFlags(tc.flags), tc.want) << tc.flags;
}

TEST(SmtpLine, After) {
  using Words = std::vector<std::string_view>;
  // The words are lower-case because After lowers only the tokens before comparing.
  const Words mail = {"mail", "from", ":"}, rcpt = {"rcpt", "to", ":"}, quit = {"quit"},
              data = {"data"};
  struct Case {
    std::string line;
    Words words;
    std::optional<std::string> params;
  };
  // The rows show that spacing around ":" does not matter, and that "QUIT." splits into two tokens
  // while "QUITE" stays one. They also show that a bare verb gives "" rather than none, and that
  // an unterminated quote keeps the rest of the line.
  const Case cases[] = {
      {"MAIL FROM:<a@b.c> SIZE=10", mail, "<a@b.c> SIZE=10"},
      {"mail from : <a@b.c> SIZE=10", mail, "<a@b.c> SIZE=10"},
      {"  RcPt   To:<x@y.z>   ", rcpt, "<x@y.z>"},
      {"MAIL TO:<a@b.c>", mail, std::nullopt},
      {"MAIL", mail, std::nullopt},
      {"QUIT.", quit, "."},
      {"QUITE", quit, std::nullopt},
      {"DATA", data, ""},
      {"", data, std::nullopt},
      {"DATA", {}, std::nullopt},
      {"MAIL FROM:<\"unterminated@b.c>", mail, "<\"unterminated@b.c>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(SmtpLine(tc.line).After(tc.words), tc.params);
  }
  // The "//" comment is dropped, and a "." between letters is a token of its own because no digit
  // follows it.
  EXPECT_EQ(parser_tools::ByteTokens("MAIL FROM:<a.b@c> // x"),
            (std::vector<std::string>{"MAIL", "FROM", ":", "<", "a", ".", "b", "@", "c", ">"}));
}

}  // namespace
}  // namespace mailengine::parsers
