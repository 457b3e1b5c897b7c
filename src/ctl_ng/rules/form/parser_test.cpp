/*
 * Tests Parse on posts built the way the rule form names its fields. The fixture's Post starts
 * from the fixed fields (operator, name, rule number, mail domain). For each row it adds a keyword
 * field plus the operator and value fields that the options' schema places in that row, all named
 * by encodeName. Cases cover cleaning the name, the disabled flag, a missing operator, rebuilding
 * and sorting rows, each editing step and the order of validation messages.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "ctl_ng/rules/form/form.h"
#include "ctl_ng/rules/form/names.h"
#include "ctl_ng/rules/rules_options/rules_options.h"
#include "ctl_ng/rules/structs/inputs.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/uc/uc.h"
#include "libs/journal/journal.h"

namespace ctl_ng::rules::form {
namespace {

using Rows = std::vector<StrList>;

class ParserTest : public ::testing::Test {
 protected:
  ParserTest() {
    auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
    // Debug is on so that journal::Debug lines reach the captures that some tests check.
    cv->Debug = true;
    c_ = ctx_funcs::SetCtxValues(ctx::Background(), cv);
  }
  // The fields of a shown form: one keyword field per row plus the posted operator and
  // value fields, named as the builder names them.
  Params Post(const Rows& conds, const Rows& acts, Params extra = {}) {
    // These fixed fields are always posted; entries in extra override them or add a step field.
    Params p{{"cond_op", "and"}, {"rule_name", "r"}, {"rule_num", "0"}, {"mail_domain", "d.test"}};
    for (size_t i = 0; i < conds.size(); ++i) AddCond(p, int(i), conds[i]);
    for (size_t j = 0; j < acts.size(); ++j) AddAct(p, int(j), acts[j]);
    for (auto& [k, v] : extra) p[k] = v;
    return p;
  }
  // A condition row shown at row number i; the operator and value are posted as they
  // stand in l.
  void AddCond(Params& p, int i, const StrList& l) {
    // The posted value is the first keyword, as a select would post it. Parse reads the row's list
    // from the name, not from this value.
    p[encodeName(c_, i, 1, l)] = l.empty() ? "" : l[0];
    auto s = l.empty() ? o_.Schema.Conditions.end() : o_.Schema.Conditions.find(l[0]);
    // A keyword the schema lacks gets only its keyword field, so Parse drops the row.
    if (s == o_.Schema.Conditions.end()) return;
    if (s->second.OpIdx >= 0 && size_t(s->second.OpIdx) < l.size())
      p[encodeName(c_, i, 2, l)] = l[size_t(s->second.OpIdx)];
    if (s->second.ValIdx >= 0 && size_t(s->second.ValIdx) < l.size())
      p[encodeName(c_, i, 3, l)] = l[size_t(s->second.ValIdx)];
  }
  void AddAct(Params& p, int j, const StrList& a) {
    p[encodeName(c_, j, 4, a)] = a.empty() ? "" : a[0];
    // A bare keyword such as {"stop"} posts no value field, so Parse keeps it as one element.
    if (a.size() > 1) p[encodeName(c_, j, 5, a)] = a[1];
  }
  Parsed Run(Params p) { return Parse(c_, p, o_); }

  ctx::Context c_;
  // The options come from a fixed clock value, so their choices are the same whenever the test
  // runs.
  Options o_ = rules_options::GetOptions(
      {}, [] { return std::chrono::system_clock::from_time_t(1700000000); });
  // The first condition choice's keyword list, which an add-condition step appends.
  const StrList today_ = o_.Selections.Conditions.front().Args;
};

TEST_F(ParserTest, TheNameKeepsOnlyItsWords) {
  // Runs of blanks, tabs and punctuation collapse to one blank, and leading and trailing ones
  // vanish. In "x²·ǅ ٣" the superscript two is a number but not a decimal digit and the dot is
  // punctuation, so "x" is cut off from the titlecase "ǅ".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Папка   для\tписем!! от-босса ", "Папка для писем от босса"},
      {"only_letters_and_42", "only_letters_and_42"},
      {"Правило_1", "Правило_1"},
      {"x²·ǅ ٣", "x ǅ ٣"},
      {"!!! ... ---", ""},
  };
  for (const auto& [posted, want] : cases) {
    auto r = Run(Post({}, {{"stop"}}, {{"rule_name", posted}}));
    ASSERT_TRUE(r.Rule);
    EXPECT_EQ(r.Rule->Name, want) << posted;
    // An empty cleaned name is reported as kMsgBadName and blocks storing.
    EXPECT_EQ(r.Storable, !want.empty());
    EXPECT_EQ(r.Message, want.empty() ? kMsgBadName : "");
  }
}

// The name rule takes the Unicode general categories L* and Nd (not "alphabetic", which
// also holds numbers such as Roman numerals and combining marks).
TEST_F(ParserTest, NameCharactersAreLettersDecimalDigitsAndUnderscore) {
  // Every assigned code point in order, as one posted name; ICU cuts the expected words.
  std::u32string all;
  // Surrogate code points are skipped, since they are no characters of their own and UTF-8 cannot
  // encode them.
  for (char32_t ch = 1; ch < 0x30000; ++ch) {
    if (ch >= 0xD800 && ch < 0xE000) continue;
    UVersionInfo age;
    u_charAge(UChar32(ch), age);
    // Characters newer than the server's tables are left out.
    if (age[0] > 14 || u_charType(UChar32(ch)) == U_UNASSIGNED) continue;
    all += ch;
  }
  auto word = [](char32_t ch) {
    const int8_t t = u_charType(UChar32(ch));
    // The expected rule: "_" plus the general categories Lu, Ll, Lt, Lm, Lo and Nd.
    return ch == U'_' || t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER ||
           t == U_TITLECASE_LETTER || t == U_MODIFIER_LETTER || t == U_OTHER_LETTER ||
           t == U_DECIMAL_DIGIT_NUMBER;
  };
  std::u32string want;
  bool inWord = false;
  for (char32_t ch : all) {
    if (word(ch)) {
      // A blank is added only at the start of a word that follows an earlier word, which gives
      // single blanks between words and none at either end.
      if (!inWord && !want.empty()) want += U' ';
      want += ch;
    }
    inWord = word(ch);
  }
  auto r = Run(Post({}, {{"stop"}}, {{"rule_name", helpers::uc::EncodeRunes(all)}}));
  EXPECT_TRUE(r.Rule->Name == helpers::uc::EncodeRunes(want));
}

TEST_F(ParserTest, OnlyTrueDisables) {
  for (const auto& [value, disabled] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"TRUE", false}, {"1", false}, {"on", false}, {"", false}}) {
    auto r = Run(Post({}, {{"stop"}}, {{"rule_disabled", value}}));
    EXPECT_EQ(r.Rule->Disabled, disabled) << value;
  }
  // A post without the field is enabled as well.
  EXPECT_FALSE(Run(Post({}, {{"stop"}})).Rule->Disabled);
}

TEST_F(ParserTest, APostWithoutTheOperatorIsAFormError) {
  journal::ScopedCapture log;
  Params p = Post({{"to", "=", "a"}}, {{"stop"}});
  // Removing cond_op alone turns the whole post into a form error.
  p.erase("cond_op");
  auto r = Parse(c_, p, o_);
  EXPECT_FALSE(r.Rule);
  EXPECT_FALSE(r.Storable);
  // This is the text of kMsgFormError.
  EXPECT_EQ(r.Message, "Ошибка формы");
  EXPECT_TRUE(log.sink().HasSubstr("invalid condition operator: "));
  // Any other operator is kept as posted.
  auto kept = Run(Post({{"to", "=", "a"}}, {{"stop"}}, {{"cond_op", "xor"}}));
  // An operator outside the usual set is stored unchanged and does not block saving.
  EXPECT_EQ(kept.Rule->Condition->Op, "xor");
  EXPECT_TRUE(kept.Storable);
}

TEST_F(ParserTest, RowsAreSortedRenumberedAndTheUnknownDropped) {
  Params p = Post({}, {});
  // Rows are posted with gaps and out of order: conditions at 7, 2, 4 and 5, and actions at 3, 0,
  // 1 and 2.
  AddCond(p, 7, {"size", ">", "1M"});
  AddCond(p, 2, {"header", "X-Spam", "=", "yes"});
  // "nope" is no condition keyword and row 5 has an empty list, so neither appears in the result.
  AddCond(p, 4, {"nope", "=", "x"});
  AddCond(p, 5, {});
  AddAct(p, 3, {"copy_to", "b@example.com"});
  AddAct(p, 0, {"to_folder", "INBOX"});
  AddAct(p, 1, {"gone", "x"});
  // The empty action list is dropped while the unknown "gone" stays, and the rule is still
  // storable.
  AddAct(p, 2, {});
  auto r = Run(p);
  ASSERT_TRUE(r.Rule);
  EXPECT_EQ(r.Rule->Condition->Conditions,
            (Rows{{"header", "X-Spam", "=", "yes"}, {"size", ">", "1M"}}));
  // An action the vocabulary lacks stays as posted; the builder will not show it again.
  EXPECT_EQ(r.Rule->Action->Actions,
            (Rows{{"to_folder", "INBOX"}, {"gone", "x"}, {"copy_to", "b@example.com"}}));
  EXPECT_TRUE(r.Storable);
}

TEST_F(ParserTest, PostedValuesReplaceOnlyTheirPositions) {
  Params p = Post({}, {});
  // These field names are built by hand so that the keyword list can hold more than the schema's
  // positions, and "extra" must come through untouched.
  p[encodeName(c_, 0, 1, {"header", "Subject", "=", "old", "extra"})] = "Subject";
  p[encodeName(c_, 0, 2, {"header", "Subject", "=", "old", "extra"})] = "^";
  p[encodeName(c_, 0, 3, {"header", "Subject", "=", "old", "extra"})] = "new";
  // A value control that posts nothing leaves the keyword and an empty value.
  p[encodeName(c_, 0, 4, {"mark_as_seen", ""})] = "mark_as_seen";
  p[encodeName(c_, 1, 4, {"reject"})] = "reject";
  auto r = Parse(c_, p, o_);
  EXPECT_EQ(r.Rule->Condition->Conditions, (Rows{{"header", "Subject", "^", "new", "extra"}}));
  EXPECT_EQ(r.Rule->Action->Actions, (Rows{{"mark_as_seen", ""}, {"reject"}}));
  // Parse removes rule_name from the caller's map and leaves the other fixed fields in place.
  EXPECT_EQ(p.count("rule_name"), 0u);
  EXPECT_EQ(p.count("rule_num"), 1u);
  EXPECT_EQ(p.count("mail_domain"), 1u);
}

TEST_F(ParserTest, EditingSteps) {
  // The first condition has an empty value, which would fail validation. Every step still returns
  // no message, because a step is never validated.
  const Rows conds{{"to", "=", ""}, {"size", ">", "1M"}, {"body", "=", "x"}};
  const Rows acts{{"to_folder", "INBOX"}, {"copy_to", ""}};
  struct Case {
    const char* name;
    Params step;
    Rows conds, acts;
  };
  // Deletes past the end or at a negative row change nothing. A change to "Subject" gives that
  // choice's list with its starting value. A changed action takes its default value, "INBOX" for
  // copy_to_folder, and "stop" gets an empty second element.
  const std::vector<Case> cases = {
      {"add a condition",
       {{"add_condition", "Добавить условие"}},
       {conds[0], conds[1], conds[2], today_},
       acts},
      {"add an action after the shortest list",
       {{"add_action", "Добавить действие"}},
       conds,
       {acts[0], acts[1], {"copy_to", ""}}},
      {"delete a condition", {{"delete_cond_1", "Удалить"}}, {conds[0], conds[2]}, acts},
      {"delete the first condition", {{"delete_cond_0", "Удалить"}}, {conds[1], conds[2]}, acts},
      {"delete past the end", {{"delete_cond_3", "Удалить"}}, conds, acts},
      {"delete a negative row", {{"delete_cond_-1", "Удалить"}}, conds, acts},
      {"delete an action", {{"delete_act_1", "Удалить"}}, conds, {acts[0]}},
      {"change a condition to a header entry",
       {{"change_cond_2", "Subject"}},
       {conds[0], conds[1], {"header", "Subject", "=", "some subject"}},
       acts},
      {"change a condition to all",
       {{"change_cond_0", "all"}},
       {{"all"}, conds[1], conds[2]},
       acts},
      {"change to an unknown entry", {{"change_cond_0", "nope"}}, conds, acts},
      {"change past the end", {{"change_cond_9", "all"}}, conds, acts},
      {"change an action",
       {{"change_act_1", "copy_to_folder"}},
       conds,
       {acts[0], {"copy_to_folder", "INBOX"}}},
      {"change an action to one without a value",
       {{"change_act_1", "stop"}},
       conds,
       {acts[0], {"stop", ""}}},
      {"change an action to an unknown one", {{"change_act_0", "gone"}}, conds, acts},
      {"change an action past the end", {{"change_act_2", "stop"}}, conds, acts},
      {"a row number that is no number", {{"change_cond_x", "all"}}, conds, acts},
  };
  // Captures the debug line written for the unreadable row number.
  journal::ScopedCapture log;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Params p = Post(conds, acts, tc.step);
    auto r = Parse(c_, p, o_);
    ASSERT_TRUE(r.Rule);
    EXPECT_FALSE(r.Storable);
    EXPECT_EQ(r.Message, "") << "an editing step is not validated";
    EXPECT_EQ(r.Rule->Condition->Conditions, tc.conds);
    EXPECT_EQ(r.Rule->Action->Actions, tc.acts);
    // The step's field is taken away unless its number could not be read.
    const std::string field = tc.step.begin()->first;
    // Only "change_cond_x" stays in the map, because checkSvc erases a step field only after its
    // number is read.
    EXPECT_EQ(p.count(field), field == "change_cond_x" ? 1u : 0u);
  }
  // The logged message names the offending field.
  EXPECT_TRUE(log.sink().HasSubstr("change_cond_x"));
}

TEST_F(ParserTest, AddActionAppendsTheFirstAllowedKeyword) {
  struct Case {
    Rows acts;
    Rows want;
  };
  // The added keyword depends on the existing actions: copy_to after to_folder, and to_folder
  // after copy_to_folder. After stop, or after the unknown "gone", nothing is added. With no
  // actions, the first action choice is used.
  const std::vector<Case> cases = {
      {{{"to_folder", "INBOX"}}, {{"to_folder", "INBOX"}, {"copy_to", ""}}},
      {{{"copy_to_folder", "INBOX"}}, {{"copy_to_folder", "INBOX"}, {"to_folder", "INBOX"}}},
      {{{"copy_to", "a"}, {"mark_as_seen", ""}},
       {{"copy_to", "a"}, {"mark_as_seen", ""}, {"to_folder", "INBOX"}}},
      {{{"mark_as_seen", ""}, {"mark_as_flagged", ""}},
       {{"mark_as_seen", ""}, {"mark_as_flagged", ""}, {"to_folder", "INBOX"}}},
      {{{"to_folder", "INBOX"}, {"stop", ""}}, {{"to_folder", "INBOX"}, {"stop", ""}}},
      {{{"gone", "x"}}, {{"gone", "x"}}},
      {{}, {{"to_folder", "INBOX"}}},
  };
  for (const auto& tc : cases) {
    auto r = Run(Post({}, tc.acts, {{"add_action", "Добавить действие"}}));
    EXPECT_EQ(r.Rule->Action->Actions, tc.want);
  }
}

TEST_F(ParserTest, ValidationInOrder) {
  struct Case {
    const char* name;
    std::string ruleName;
    Rows conds, acts;
    const char* message;
  };
  // An empty name outranks an empty condition value, and an empty operator is not examined.
  // redirect_to and reply_msg need a value while copy_to_folder does not, and the unknown "gone"
  // is not examined.
  const std::vector<Case> cases = {
      {"valid", "r", {{"to", "=", "a"}}, {{"to_folder", ""}}, ""},
      {"no conditions", "r", {}, {{"stop", ""}}, ""},
      {"empty name first", "", {{"to", "=", ""}}, {{"copy_to", ""}}, kMsgBadName},
      {"empty condition value", "r", {{"to", "=", ""}}, {{"copy_to", "a"}}, kMsgEmptyField},
      {"empty operator is not examined", "r", {{"to", "", "a"}}, {{"stop", ""}}, ""},
      {"empty text action", "r", {{"all"}}, {{"redirect_to", ""}}, kMsgEmptyField},
      {"empty text area action", "r", {}, {{"reply_msg", ""}}, kMsgEmptyField},
      {"a list action may be empty", "r", {}, {{"copy_to_folder", ""}}, ""},
      {"unknown actions are not examined", "r", {}, {{"gone", ""}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Run(Post(tc.conds, tc.acts, {{"rule_name", tc.ruleName}}));
    ASSERT_TRUE(r.Rule);
    EXPECT_EQ(r.Message, tc.message);
    // A rule is storable exactly when no message is returned.
    EXPECT_EQ(r.Storable, std::string(tc.message).empty());
  }
}

}  // namespace
}  // namespace ctl_ng::rules::form
