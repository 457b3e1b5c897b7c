// Moderation records through the open queue plugin, and finding a moderator's release of
// a held message by the tag at the end of its Subject.
#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "plugins/actions/mailstorage/rules_recovery.h"

namespace mailengine::rules::outgoing_rules {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using ctx::Context;
using helpers::utf8::ToLower;

namespace {

// Fails with ErrNoOpenQueue when the context has no queue plugin.
Result<std::shared_ptr<osteltypes::SmtpQueuePlugin>> openQueue(const Context& c) {
  auto q = ctx_funcs::GetCtxValues(c)->Queue;
  if (!q) return Err(osteltypes::ErrNoOpenQueue);
  return q;
}

// A decimal 64-bit integer with an optional sign; a number beyond the range reads as the
// nearest limit. None for anything else.
std::optional<int64_t> parseId(std::string_view s) {
  // The sign is removed first, and anything but digits, spaces included, gives none.
  // "99999999999999999999" reads as INT64_MAX, and "-9223372036854775808" is allowed because the
  // negative limit is one larger.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  const uint64_t maxPos = std::numeric_limits<int64_t>::max();
  if (ec == std::errc::result_out_of_range || v > maxPos + (negative ? 1 : 0))
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The negation is done in unsigned arithmetic and then cast, so the minimum value does not
  // overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

Result<int64_t> AddModeratedMsgSender(const Context& c, const std::string& sender) {
  auto q = openQueue(c);
  if (!q) return Err(q.error());
  // The queue plugin creates the record and returns its new id.
  auto id = osteltypes::DoAs<osteltypes::Integer>(**q, c, "add_moderated_msg",
                                                  {{"sender", osteltypes::Text(sender)}});
  if (!id) return Err(id.error());
  return *id;
}

Error DeleteModeratedMsgSender(const Context& c, int64_t id) {
  auto q = openQueue(c);
  if (!q) return commerr::Trace(q.error());
  if (Error e =
          osteltypes::DoNoResult(**q, c, "delete_moderated_msg", {{"id", osteltypes::Integer(id)}}))
    return commerr::Trace(e);
  return {};
}

Result<ModeratedMsg> TryGetModeratedMsgSender(const Context& c,
                                              osteltypes::ImapMessageHeader& header,
                                              const std::string& sender) {
  // The subject is lowercased, so the tag matches in any letter case.
  std::string subject = ToLower(header.Get("Subject"));
  if (subject.empty()) return ModeratedMsg{};
  std::string tag = fmt::format("[{}: ", ToLower(kModerationTagWord));
  auto at = subject.find(tag);
  if (at == std::string::npos) return ModeratedMsg{};
  std::string_view rest = std::string_view(subject).substr(at + tag.size());
  // Only one trailing "]" is removed, so any text after the number makes parseId fail; the tag
  // must close the subject.
  if (rest.ends_with(']')) rest.remove_suffix(1);
  auto id = parseId(rest);
  // No tag, a malformed number or 0 gives an empty ModeratedMsg, which means the message is not a
  // release.
  if (!id || *id == 0) return ModeratedMsg{};

  auto q = openQueue(c);
  if (!q) return Err(q.error());
  auto held = osteltypes::DoAs<osteltypes::Text>(**q, c, "get_moderated_msg",
                                                 {{"id", osteltypes::Integer(*id)}});
  // An id with no held record is an error, not an empty result.
  if (!held) return commerr::Unexpected(commerr::Trace(held.error()));

  auto hat = held->find('@');
  // The held sender's domain chooses which rule list names the moderators.
  std::string domain = hat == std::string::npos ? std::string() : ToLower(held->substr(hat + 1));
  auto rules = plugins::actions::mailstorage::GetParsedOutgoingGlobalRules(c, domain);
  if (!rules) return Err(rules.error());
  std::string from = ToLower(sender);
  for (const auto& rule : *rules) {
    // Only enabled rules that have actions count; the keyword and the moderator address are
    // compared in lower case.
    if (!rule || rule->Disabled || !rule->Action) continue;
    for (const auto& row : rule->Action->Actions)
      if (row.size() >= 2 && ToLower(row[0]) == "premoderation" && ToLower(row[1]) == from)
        return ModeratedMsg{*id, *held};
  }
  // Not from a moderator: the record waits for the real one.
  return ModeratedMsg{};
}

}  // namespace mailengine::rules::outgoing_rules
