/*
 * Tests how form field names carry a row's number, its input kind and its keyword list, and how
 * the action keywords that may follow a rule's actions are chosen. encodeName turns the triple
 * into padded URL-safe Base64 of a small JSON object. decodeName must give back exactly that
 * triple, and must turn down the form's other field names and any altered or malformed name.
 * AllowedActions is checked against a small schema built in the test.
 */
#include "ctl_ng/rules/form/names.h"

#include <gtest/gtest.h>

#include "ctl_ng/rules/form/form.h"
#include "ctl_ng/rules/structs/inputs.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/ctx_values.h"

namespace ctl_ng::rules::form {
namespace {

using structs::InputDesc;

// A context whose pass logs debug lines.
ctx::Context DebugContext() {
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  // Debug is set so that journal debug lines are written and a capture can count them.
  cv->Debug = true;
  return ctx_funcs::SetCtxValues(ctx::Background(), cv);
}

TEST(FieldNames, CarryTheirRowExactly) {
  // The second argument of encodeName lands in "idx" and the third in "type", as the expected JSON
  // shows.
  const ctx::Context c = DebugContext();
  // The documented example, byte for byte.
  EXPECT_EQ(encodeName(c, 1, 2, {"size", ">", "1M"}),
            Base64URLEncode(R"({"type":2,"idx":1,"kw":["size",">","1M"]})"));
  // The lists hold non-ASCII text, empty strings, quotes, markup, backslashes, control characters
  // and an empty list, and each must come back unchanged.
  const std::vector<InputDesc> cases = {
      {1, 0, {"header", "Subject", "=", "Привет, мир"}},
      {5, 7, {"reply_msg", ""}},
      {3, 2, {"", "", ""}},
      {2, 12, {"to", "<a href=\"x\">&amp;</a>", "'\\\n\t"}},
      {4, 0, {}},
  };
  for (const auto& want : cases) {
    std::string name = encodeName(c, want.Idx, want.Type, want.KwParams);
    SCOPED_TRACE(name);
    // A name may use only the URL-safe Base64 alphabet and "=", so it can stand as an HTML field
    // name that a browser posts back unchanged.
    EXPECT_EQ(
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
        std::string::npos);
    // Padding is kept, so every name is a whole number of four-character groups.
    EXPECT_EQ(name.size() % 4, 0u);
    auto got = decodeName(name);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  // The same list on condition row 0 and action row 0 gives two names.
  EXPECT_NE(encodeName(c, 0, 1, {"to", "=", "a"}), encodeName(c, 0, 4, {"to", "=", "a"}));
}

TEST(FieldNames, OtherFieldsAndForgeriesAreNoRuleInputs) {
  // These are the form's fixed field names, editing-step names and malformed encodings: a type
  // given as a string or a fraction, an idx that is negative or too large, a kw that is not a list
  // of strings, and truncated JSON.
  const std::vector<std::string> names = {
      "rule_name",
      "cond_op",
      "rule_disabled",
      "rule_num",
      "action",
      "mail_domain",
      "user_email",
      "add_condition",
      "add_action",
      "delete_cond_1",
      "delete_act_2",
      "change_cond_0",
      "change_act_10",
      "",
      "abc",
      // Not padded, standard alphabet, padding inside.
      "eyJ0eXBlIjoxfQ",
      "eyJ0eXBlIjoxfQ+/",
      "ey==eyJ0",
      Base64URLEncode("not json"),
      Base64URLEncode("[1,2]"),
      Base64URLEncode("\"kw\""),
      Base64URLEncode(R"({"type":"1","idx":0,"kw":[]})"),
      Base64URLEncode(R"({"type":1.5,"idx":0,"kw":[]})"),
      Base64URLEncode(R"({"type":1,"idx":-1,"kw":["to"]})"),
      Base64URLEncode(R"({"type":1,"idx":99999999999999,"kw":["to"]})"),
      Base64URLEncode(R"({"type":1,"idx":0,"kw":"to"})"),
      Base64URLEncode(R"({"type":1,"idx":0,"kw":["to",1]})"),
      Base64URLEncode(R"({"type":1,"idx":0,"kw":["to"])"),
  };
  for (const auto& n : names) EXPECT_FALSE(decodeName(n)) << n;
}

TEST(FieldNames, AListThatIsNotTextGivesNoNameAndALogLine) {
  journal::ScopedCapture log;
  // The bytes 0xFF and 0xFE never occur in UTF-8, so encoding fails: the result is an empty name
  // and exactly one journal entry.
  EXPECT_EQ(encodeName(DebugContext(), 0, 3, {"to", "=", "\xff\xfe"}), "");
  EXPECT_EQ(log.sink().Entries().size(), 1u);
}

TEST(AllowedActions, ShortestListOfTheEarliestAction) {
  structs::Options o;
  // Registers the action kw in the schema with next as its follow-on list and the other fields
  // left empty or null.
  auto act = [&](const std::string& kw, structs::StrList next) {
    o.Schema.Actions[kw] =
        structs::SchemaAction{kw, "none", "", {}, std::move(next), nullptr, nullptr};
  };
  act("six1", {"a", "b", "c", "d", "e", "f"});
  act("six2", {"f", "e", "d", "c", "b", "a"});
  act("two", {"x", "y"});
  act("end", {});
  struct Case {
    structs::StrList prev, want;
  };
  // The shortest follow-on list among the listed keywords wins and the earliest keyword breaks a
  // tie. six1 and six2 both have six entries, so order decides, "two" beats six1 in either order,
  // and end's empty list beats "two". An unknown or empty keyword makes the answer empty.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"six1", "two"}, {"x", "y"}},
      {{"two", "six1"}, {"x", "y"}},
      {{"six1", "six2"}, {"a", "b", "c", "d", "e", "f"}},
      {{"six2", "six1"}, {"f", "e", "d", "c", "b", "a"}},
      {{"two", "end"}, {}},
      {{"six1", "unknown"}, {}},
      {{"six1", ""}, {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(AllowedActions(tc.prev, o), tc.want);
}

}  // namespace
}  // namespace ctl_ng::rules::form
