// An IMAP message set as one SQL condition over a row source "m" with the columns num (the
// sequence number) and id (the UID). The set is never walked in memory; the condition is
// written only from parsed integers, so no text of the client reaches a statement. "()"
// stands for the empty set and is no valid condition: callers test for it before use.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libs/ctx/context.h"

namespace plugins::modules::mailstorage::pgsql2::set {

// The text standing for a set that names no message.
inline constexpr const char* kEmptyCondition = "()";

class ConditionGenerator {
 public:
  // highest stands for "*" and bounds the set: the message count for sequence numbers,
  // UIDNEXT - 1 for UIDs. Elements that do not read are logged at debug level and skipped.
  ConditionGenerator(const ctx::Context& c, const std::string& set, uint64_t highest, bool uid);

  std::string Condition() const;

 private:
  std::vector<uint64_t> nums_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  bool uid_;
};

inline ConditionGenerator NewConditionGenerator(const ctx::Context& c, const std::string& set,
                                                uint64_t highest, bool uid) {
  return ConditionGenerator(c, set, highest, uid);
}

}  // namespace plugins::modules::mailstorage::pgsql2::set
