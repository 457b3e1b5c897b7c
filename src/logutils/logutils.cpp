/*
 * Formats each journal line form declared in the header and sends it with a fixed priority number:
 * 3 for the error forms, 4 for the warnings and 6 for the info lines. Each function makes one
 * fmt::format call and one journal::Send, so the bracketed prefix is the only thing that separates
 * one form from another in the journal. NewCtlLogger only wraps a context in a CtlLogger.
 */
#include "logutils/logutils.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/journal/journal.h"

namespace logutils {

using journal::Send;

void SystemInfo(std::string_view t) { Send(6, fmt::format("[System] {}", t)); }
void SystemError(std::string_view t) { Send(3, fmt::format("[System error] {}", t)); }
void InvalidIniSection(std::string_view s) {
  // This prefix is in capitals, unlike "[System]"; a filter that matches by prefix must use it
  // exactly as written.
  Send(3, fmt::format("[SYSTEM] Invalid INI section ({})", s));
}
void ServiceWarning(std::string_view svc, std::string_view t) {
  // The service name is itself the bracketed prefix, so ServiceWarning("SMTP", "x") gives "[SMTP]
  // x".
  Send(4, fmt::format("[{}] {}", svc, t));
}
void WEBInfo(std::string_view t) { Send(6, fmt::format("[WEB] {}", t)); }
void HTTPServerError(std::string_view t) { Send(3, fmt::format("[HTTP] {}", t)); }
void HTTPSServerError(std::string_view t) { Send(3, fmt::format("[HTTPS] {}", t)); }
void SMTPSessionInfo(std::string_view sid, std::string_view t) {
  // The session ID sits in the prefix so that all lines of one SMTP session share it. The Warn
  // form differs only in priority.
  Send(6, fmt::format("[SMTP session SID={}] {}", sid, t));
}
void SMTPSessionWarn(std::string_view sid, std::string_view t) {
  Send(4, fmt::format("[SMTP session SID={}] {}", sid, t));
}
void IMAPSessionInfo(std::string_view sid, std::string_view t) {
  Send(6, fmt::format("[IMAP session SID={}] {}", sid, t));
}
void IMAPSessionWarn(std::string_view sid, std::string_view t) {
  Send(4, fmt::format("[IMAP session SID={}] {}", sid, t));
}
void QueueMessageInfo(std::string_view mid, std::string_view t) {
  // Queue lines are keyed by message ID (MID), not by session ID.
  Send(6, fmt::format("[SMTP queue MID={}] {}", mid, t));
}
void GreylistInfo(std::string_view sid, std::string_view t) {
  Send(6, fmt::format("[Greylist SID={}] {}", sid, t));
}
void WhitelistInfo(std::string_view sid, std::string_view t) {
  Send(6, fmt::format("[Whitelist SID={}] {}", sid, t));
}
void BlacklistWarn(std::string_view sid, std::string_view t) {
  Send(4, fmt::format("[Blacklist SID={}] {}", sid, t));
}
void SecurityWarn(std::string_view t) { Send(4, fmt::format("[Security] {}", t)); }
void RulesProcessInfo(std::string_view mid, std::string_view l, std::string_view d,
                      std::string_view t) {
  // The local part and domain are joined as local@domain. For example, ("M", "u", "d", "T") gives
  // "[Rules process MID=M] (u@d) T".
  Send(6, fmt::format("[Rules process MID={}] ({}@{}) {}", mid, l, d, t));
}
void RulesProcessWarn(std::string_view mid, std::string_view l, std::string_view d,
                      std::string_view t) {
  Send(4, fmt::format("[Rules process MID={}] ({}@{}) {}", mid, l, d, t));
}
void GlobalRulesProcessInfo(std::string_view mid, std::string_view l, std::string_view d,
                            std::string_view t) {
  // This is the same shape as RulesProcessInfo, with only the "Global" prefix to tell the two
  // apart.
  Send(6, fmt::format("[Global rules process MID={}] ({}@{}) {}", mid, l, d, t));
}
void MilterInfo(std::string_view from, const std::vector<std::string>& to, std::string_view t) {
  // fmt::join lists the recipients with ", " between them inside the brackets. An empty list gives
  // "to: []".
  Send(6, fmt::format("[Milter scanner] (from: [{}] to: [{}]) {}", from, fmt::join(to, ", "), t));
}
void MilterWarn(std::string_view from, const std::vector<std::string>& to, std::string_view t) {
  Send(4, fmt::format("[Milter scanner] (from: [{}] to: [{}]) {}", from, fmt::join(to, ", "), t));
}

// The logger keeps its own copy of c. Println sends each value as a separate debug entry through
// it.
CtlLogger NewCtlLogger(const ctx::Context& c) { return CtlLogger(c); }

}  // namespace logutils
