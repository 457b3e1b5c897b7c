// Header edits of the delivery path, made on the raw bytes of a queued copy: the private
// lines the queue writer put in front (relay host, moderation mark) and the marker of the
// server's own automatic replies. A header here is the bytes before the first empty line,
// lines ended by CRLF.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/osteltypes/records.h"

namespace mailengine::queue {

inline constexpr const char* kSmartHostField = "X-Ostel-Smart-Host";
inline constexpr const char* kModeratedSenderField = "X-Ostel-Moderated-Msg-Sender";
inline constexpr const char* kModerationTagWord = "OSTEL-MODERATION-ID";
inline constexpr const char* kReplyMarkerField = "X-Ostel-Reply-Msg";

// A message cut before its first CRLF CRLF: header, and the rest starting with that
// CRLF CRLF. No such sequence, or one at the very start: no header, all of it the rest.
// Both are views of msg.
struct SplitMessage {
  std::string_view header;
  std::string_view rest;
};
SplitMessage Split(std::string_view msg);

// The relay host written by an outgoing rule: the first value only; none when it is
// missing or empty. "[user:pass@]host[:port]", split at the last "@"; a port that is no
// number reads 0; credentials only when they are exactly user and password.
std::optional<osteltypes::SmartHost> TryGetSmartHost(const std::vector<std::string>& values);

// Drops every moderation field; the first value decides: a non-zero number tags the
// Subject for the moderator, any other non-empty text is a released message, whose tag is
// cut from the Subject and whose From becomes that held sender.
std::string TransformModeratedMsgHeaders(std::string_view header);

// The message id a duplicate record is keyed by: the first Message-ID value lower-cased
// and trimmed of "<>()[]{}" at both ends; none when the header has no Message-ID.
std::optional<std::string> HeaderMessageId(std::string_view header);

// Whether the header carried the reply marker with the value "true"; the message
// without the marker fields then. Any other value leaves the message as it was.
std::pair<bool, std::string> CheckAndDeleteReplyHeader(std::string body);

}  // namespace mailengine::queue
