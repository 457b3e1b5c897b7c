// What the builder and the parser rely on in every vocabulary.
#include <gtest/gtest.h>

#include "ctl_ng/rules/address_rules_options/address_rules_options.h"
#include "ctl_ng/rules/form/form.h"
#include "ctl_ng/rules/outgoing_rules_options/outgoing_rules_options.h"
#include "ctl_ng/rules/rules_options/rules_options.h"

namespace ctl_ng::rules::form {
namespace {

// Each vocabulary goes through the same shape checks, so a vocabulary added to this list gets
// every check below.
TEST(Vocabularies, KeepTheEditorsInvariants) {
  const std::vector<std::pair<const char*, Options>> all = {
      {"incoming", rules_options::GetOptions({{"Входящие", "INBOX"}})},
      {"outgoing", outgoing_rules_options::GetOptions({"g"}, {"g@example.com"})},
      {"address", address_rules_options::GetOptions()},
  };
  for (const auto& [name, o] : all) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(o.Selections.Conditions.empty());
    for (const auto& sel : o.Selections.Conditions) {
      SCOPED_TRACE(sel.Value);
      ASSERT_FALSE(sel.Args.empty());
      // Args[0] names the schema condition. For a header entry the key sits at index 1, so
      // Args[KeyIdx] still equals the selection Value: ["header","Subject",...] has the Value
      // "Subject".
      auto s = o.Schema.Conditions.find(sel.Args[0]);
      ASSERT_NE(s, o.Schema.Conditions.end());
      for (int idx : {s->second.KeyIdx, s->second.OpIdx, s->second.ValIdx})
        EXPECT_GT(int(sel.Args.size()), idx);
      EXPECT_EQ(sel.Args[size_t(s->second.KeyIdx)], sel.Value);
    }
    for (const auto& [kw, s] : o.Schema.Conditions) {
      EXPECT_EQ(s.KW, kw);
      // A condition with no value slot (ValIdx -1, as "all") may have no input; every other
      // condition needs one.
      EXPECT_TRUE(s.ValIdx < 0 || s.ValFunc) << kw;
    }
    for (const auto& sel : o.Selections.Actions) EXPECT_TRUE(o.Schema.Actions.contains(sel.Value));
    // Together with the containment check above, and given distinct selection values, this fails
    // when the schema holds an action that no selection offers.
    EXPECT_EQ(o.Selections.Actions.size(), o.Schema.Actions.size());
    for (const auto& [kw, s] : o.Schema.Actions) {
      EXPECT_EQ(s.KW, kw);
      EXPECT_TRUE(s.ValFunc) << kw;
      // Each follow-up keyword must itself be an action of the same vocabulary.
      for (const auto& next : s.NextAllowedActions)
        EXPECT_TRUE(o.Schema.Actions.contains(next)) << next;
    }
  }
}

}  // namespace
}  // namespace ctl_ng::rules::form
