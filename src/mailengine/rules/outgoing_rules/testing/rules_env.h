// A pass for the rule tests: a real SQLite settings database, the domain "a.test" kept by a
// fake mail storage that serves the outgoing rules and the daily counters, a fake user
// database with groups, and a fake queue that keeps moderation records in memory.
// Header-only; include it from tests only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "libs/helpers/bytes_reader_writer.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/values.h"
#include "libs/rawmessage/imap_view.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace mailengine::rules::outgoing_rules::testing {

using osteltypes::DoArgs;
using osteltypes::RuleStruct;
using Rows = std::vector<std::vector<std::string>>;

// Builds a rule record the way the storage returns it. Each row of conds and acts starts with its
// keyword; disabled sets the flag that makes applyRule skip the rule.
inline std::shared_ptr<RuleStruct> Rule(std::string name, std::string op, Rows conds, Rows acts,
                                        bool disabled = false) {
  auto r = std::make_shared<RuleStruct>();
  r->Name = std::move(name);
  r->Disabled = disabled;
  r->Condition = std::make_shared<osteltypes::RuleConditionStruct>();
  r->Condition->Op = std::move(op);
  r->Condition->Conditions = std::move(conds);
  r->Action = std::make_shared<osteltypes::RuleActionStruct>();
  r->Action->Actions = std::move(acts);
  return r;
}

class RulesEnv {
 public:
  RulesEnv() {
    // The domain a.test is served by storage "st" and user provider "u1"; EXPECT_FALSE checks that
    // each setter returns no error.
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c, {"a.test", "st", "S"}));
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(c, {"p1", "a.test", "u1", "U1", "s1", true}));
    EXPECT_FALSE(env.settings().Srv->ServerName.Set(c, "mx.a.test"));
    storage->actions["get_parsed_outgoing_global_rules"] = [this](const ctx::Context&, DoArgs&) {
      return commerr::Result<std::any>(osteltypes::RecordList<RuleStruct>(rules));
    };
    // The counter returned depends on the "type" argument: "external_count" reads external, any
    // other type reads internal.
    storage->actions["get_daily_sent_msg_count"] = [this](const ctx::Context&, DoArgs& a) {
      auto type = std::any_cast<std::string>(a["type"]);
      return commerr::Result<std::any>(
          osteltypes::Integer(type == "external_count" ? external : internal));
    };
    // The map's operator[] adds an empty entry for an unknown address, so such an address has no
    // groups rather than a failed lookup.
    users->actions["user_groups"] = [this](const ctx::Context&, DoArgs& a) {
      return commerr::Result<std::any>(
          osteltypes::TextList(groups[std::any_cast<std::string>(a["email"])]));
    };
    queue->actions["add_moderated_msg"] = [this](const ctx::Context&, DoArgs& a) {
      // lastId starts at 41 and is incremented first, so the first held record gets id 42.
      held[++lastId] = std::any_cast<std::string>(a["sender"]);
      return commerr::Result<std::any>(osteltypes::Integer(lastId));
    };
    queue->actions["get_moderated_msg"] = [this](const ctx::Context&,
                                                 DoArgs& a) -> commerr::Result<std::any> {
      auto it = held.find(std::any_cast<osteltypes::Integer>(a["id"]));
      // Unlike the delete action below, an id without a record is an error here.
      if (it == held.end()) return commerr::Err(commerr::New("no moderated message"));
      return std::any(osteltypes::Text(it->second));
    };
    queue->actions["delete_moderated_msg"] = [this](const ctx::Context&, DoArgs& a) {
      held.erase(std::any_cast<osteltypes::Integer>(a["id"]));
      return commerr::Result<std::any>(std::any());
    };
    queue->temp_store = [this] { return helpers::NewBytesReaderWriter(c); };
    // The fake queue is installed directly on env.cv, whereas the storage and user fakes are
    // registered through env.Add.
    env.cv->Queue = queue;
  }

  // The parsed view of a message, as the intake makes it.
  std::shared_ptr<osteltypes::ImapMessage> View(const std::string& bytes) {
    // When parsing fails, this returns nullptr and the test is marked failed through EXPECT_TRUE.
    auto v = rawmessage::NewQueuedMessage(helpers::NewBytesReaderWriter(c, bytes));
    EXPECT_TRUE(v);
    return v ? *v : nullptr;
  }

  ostel_testing::PassEnv env;
  const ctx::Context& c = env.c;
  std::shared_ptr<osteltypes::testing::FakeStorage> storage =
      env.Add(std::make_shared<osteltypes::testing::FakeStorage>("st"));
  std::shared_ptr<osteltypes::testing::FakeUserDB> users =
      env.Add(std::make_shared<osteltypes::testing::FakeUserDB>("u1"));
  std::shared_ptr<osteltypes::testing::FakeQueue> queue =
      std::make_shared<osteltypes::testing::FakeQueue>("q");

  // The fake actions read these fields through this on every call, so a test may change rules,
  // counters, groups or held records after construction and the next call sees them.
  osteltypes::RecordList<RuleStruct> rules;
  int64_t external = 0, internal = 0;
  std::map<std::string, std::vector<std::string>> groups = {{"bob@a.test", {"staff"}},
                                                            {"carol@a.test", {"sales", "staff"}}};
  std::map<int64_t, std::string> held;
  int64_t lastId = 41;
};

}  // namespace mailengine::rules::outgoing_rules::testing
