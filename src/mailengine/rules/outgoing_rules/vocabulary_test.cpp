#include "mailengine/rules/outgoing_rules/vocabulary.h"

#include <gtest/gtest.h>

#include "mailengine/rules/outgoing_rules/testing/rules_env.h"

namespace mailengine::rules::outgoing_rules {
namespace {

using testing::Rows;

// "Квартальный ОТЧЁТ ready" as an encoded word.
const std::string kMessage =
    "From: Bob <bob@a.test>\r\n"
    "To: Carol <carol@a.test>, dave@far.test\r\n"
    "Cc: erin@a.test\r\n"
    "Subject: =?utf-8?B?0JrQstCw0YDRgtCw0LvRjNC90YvQuSDQntCi0KfQgdCiIHJlYWR5?=\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Please see the Quarterly Report, attached.\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=x.txt\r\n"
    "\r\n"
    "secret word\r\n"
    "--b\r\n"
    "Content-Type: multipart/alternative; boundary=\"c\"\r\n"
    "\r\n"
    "--c\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "nested phrase\r\n"
    "--c--\r\n"
    "--b--\r\n";

// A row holds a keyword, then a field name if the keyword is header, then an operator and a value.
// For to and to_group the cases show that a condition holds when either recipient qualifies, so
// "!" with "carol" holds because dave lacks it, and "!" with "@" fails because both hold it. A
// negated header row instead tests the field as a whole. The body rows show that the attachment
// and the part nested in multipart/alternative are not searched.
TEST(RuleConditions, Table) {
  struct Case {
    const char* name;
    std::string op;
    Rows rows;
    int want;  // 1 holds, 0 does not, -1 fails with err
    commerr::Error err;
  };
  // Combination words and keywords compare without case ("AND", "Or", "FROM", "ALL"), while group
  // names compare exactly. With no rows "and" holds and "or" does not, and an empty row is
  // skipped.
  const std::vector<Case> cases = {
      {"to contains", "and", {{"to", "=", "carol"}}, 1, {}},
      {"to value lowered", "and", {{"to", "==", "CAROL@A.test"}}, 1, {}},
      {"to: one recipient lacks it", "and", {{"to", "!", "carol"}}, 1, {}},
      {"to: every recipient has it", "and", {{"to", "!", "@"}}, 0, {}},
      {"to: one recipient differs", "and", {{"to", "!=", "carol@a.test"}}, 1, {}},
      {"to starts", "and", {{"to", "^", "dave@"}}, 1, {}},
      {"to ends", "and", {{"to", "$", "far.test"}}, 1, {}},
      {"to: no such operator", "and", {{"to", "~", "x"}}, -1, errRulesUnknownCompareOp},
      {"from equals, value lowered", "and", {{"from", "==", "Bob@A.TEST"}}, 1, {}},
      {"from not equal", "and", {{"from", "!=", "bob@a.test"}}, 0, {}},
      {"from does not contain", "and", {{"from", "!", "zed"}}, 1, {}},
      {"header To negated: the field has it", "and", {{"header", "to", "!", "carol"}}, 0, {}},
      {"header To contains", "and", {{"header", "TO", "=", "dave@far"}}, 1, {}},
      {"header Subject decoded and lowered", "and", {{"header", "Subject", "=", "ОТЧЁТ"}}, 1, {}},
      {"header Subject starts", "and", {{"header", "subject", "^", "квартальный"}}, 1, {}},
      {"header Cc equals", "and", {{"header", "cc", "==", "erin@a.test"}}, 1, {}},
      {"header From ends", "and", {{"header", "From", "$", "a.test>"}}, 1, {}},
      {"header Subject differs", "and", {{"header", "subject", "!=", "x"}}, 1, {}},
      {"header outside the four", "and", {{"header", "X-Spam", "=", "x"}}, -1, errRulesUnknownCond},
      {"header bad operator", "and", {{"header", "to", "<", "x"}}, -1, errRulesUnknownCompareOp},
      {"body: a direct text part", "and", {{"body", "=", "quarterly report"}}, 1, {}},
      {"body: attachments are not read", "and", {{"body", "=", "secret word"}}, 0, {}},
      {"body: nested parts are not read", "and", {{"body", "=", "nested phrase"}}, 0, {}},
      {"body negated", "and", {{"body", "!", "report*"}}, 0, {}},
      {"body twice on one message",
       "and",
       {{"body", "=", "see"}, {"body", "=", "attached"}},
       1,
       {}},
      {"body takes = and ! only", "and", {{"body", "==", "x"}}, -1, errRulesUnknownCompareOp},
      {"from_group in", "and", {{"from_group", "==", "staff"}}, 1, {}},
      {"from_group not in", "and", {{"from_group", "!=", "sales"}}, 1, {}},
      {"from_group names compare exactly", "and", {{"from_group", "==", "Staff"}}, 0, {}},
      {"from_group takes == and != only",
       "and",
       {{"from_group", "=", "staff"}},
       -1,
       errRulesUnknownCompareOp},
      {"to_group: one recipient in", "and", {{"to_group", "==", "sales"}}, 1, {}},
      {"to_group: a foreign recipient has no groups", "and", {{"to_group", "!=", "staff"}}, 1, {}},
      {"to_group: nobody in", "and", {{"to_group", "==", "board"}}, 0, {}},
      {"all", "and", {{"all"}}, 1, {}},
      {"ALL with an argument", "and", {{"ALL", "whatever"}}, 1, {}},
      {"keyword case ignored", "and", {{"FROM", "==", "bob@a.test"}}, 1, {}},
      {"and without rows holds", "and", {}, 1, {}},
      {"or without rows does not", "or", {}, 0, {}},
      {"empty rows are skipped", "or", {{}, {"all"}}, 1, {}},
      {"and: one false", "AND", {{"all"}, {"from", "==", "x"}}, 0, {}},
      {"or: one true", "Or", {{"from", "==", "x"}, {"all"}}, 1, {}},
      {"unknown combination", "xor", {{"all"}}, -1, errRulesUnknownCondOp},
      {"unknown keyword", "and", {{"size", ">", "1"}}, -1, errRulesUnknownCond},
      {"to without its value", "and", {{"to", "="}}, -1, errRulesMissingArgs},
      {"header without its value", "and", {{"header", "to", "="}}, -1, errRulesMissingArgs},
      {"group without its name", "and", {{"to_group", "=="}}, -1, errRulesMissingArgs},
  };
  // One environment serves every case, but each case builds its own view of the message.
  testing::RulesEnv env;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto view = env.View(kMessage);
    // Every case uses the same sender and recipients; only the rows and the combination word
    // change.
    RuleSubject s{"bob@a.test", {"carol@a.test", "dave@far.test"}, view.get(), std::nullopt};
    osteltypes::RuleConditionStruct cond{tc.op, tc.rows};
    // Every failing case fails here, when the rule is built, so a bad rule is refused before any
    // message is seen. Evaluating a built rule must then succeed, as the assertion on holds
    // requires.
    auto built = rulesProcessConditions(env.c, cond);
    if (tc.want < 0) {
      ASSERT_FALSE(built);
      EXPECT_TRUE(commerr::Is(built.error(), tc.err)) << built.error().Text();
      continue;
    }
    ASSERT_TRUE(built) << built.error().Text();
    auto holds = (*built)(env.c, s);
    ASSERT_TRUE(holds) << holds.error().Text();
    EXPECT_EQ(*holds, tc.want == 1);
  }
}

// A negated header condition holds when the message has no such field at all, for both "!" and
// "!=". The plain message also shows that body text is lowered before matching, so "BODY" finds
// "body".
TEST(RuleConditions, HeaderNegationHoldsWithoutTheField) {
  testing::RulesEnv env;
  auto view = env.View("Subject: s\r\n\r\nbody\r\n");
  RuleSubject s{"bob@a.test", {"carol@a.test"}, view.get(), std::nullopt};
  for (const char* op : {"!", "!="}) {
    auto built = rulesProcessConditions(env.c, {"and", {{"header", "cc", op, "x"}}});
    ASSERT_TRUE(built);
    EXPECT_TRUE(*(*built)(env.c, s)) << op;
  }
  // A plain message is one text part.
  auto body = rulesProcessConditions(env.c, {"and", {{"body", "=", "BODY"}}});
  EXPECT_TRUE(*(*body)(env.c, s));
}

TEST(RewritePattern, Table) {
  struct Case {
    const char* argument;
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"*@(a.test) => b.test", "bob@a.test", "bob@b.test"},
      {"*@(a.test) => b.test", "bob@c.test", "bob@c.test"},
      {"*@a.test => b.test", "bob@a.test", "b.test"},
      {"a.test => b.test", "bob@a.test", "bob@b.test"},
      {"a.test => b.test", "bob@aXtest", "bob@aXtest"},
      {"*@(mail.test) => b.test", "mail.test@mail.test", "b.test@b.test"},
      {"(a).test => x", "bob@a.test.org", "bob@x.org"},
      {"a => b => c", "a@a.test", "a@a.test"},
      {"a.test b.test", "bob@a.test", "bob@a.test"},
      {"*@A.TEST => b.test", "bob@a.test", "bob@a.test"},
      {"  a.test \t=>   b.test  ", "bob@a.test", "bob@b.test"},
      {"a.test => $1\\0", "bob@a.test", "bob@$1\\0"},
      {" => x", "bob@a.test", "bob@a.test"},
      {"bob => ", "bob@a.test", "@a.test"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.argument);
    auto r = Rewrite(tc.argument, tc.address);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, tc.want) << tc.address;
  }
  // An unbalanced parenthesis is the one case shown that fails, with errRulesBadPattern, rather
  // than leaving the address unchanged.
  auto bad = Rewrite("(*@a.test => b.test", "bob@a.test");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(commerr::Is(bad.error(), errRulesBadPattern));
}

}  // namespace
}  // namespace mailengine::rules::outgoing_rules
