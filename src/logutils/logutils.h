// The journal line forms of the server: one function per form, each writing one entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/ctx/context.h"

namespace logutils {

void SystemInfo(std::string_view text);                      // "[System] %s" (6)
void SystemError(std::string_view text);                     // "[System error] %s" (3)
void InvalidIniSection(std::string_view section);            // "[SYSTEM] Invalid INI section (%s)" (3)
void ServiceWarning(std::string_view service, std::string_view text);  // "[%s] %s" (4)
void WEBInfo(std::string_view text);                         // "[WEB] %s" (6)
void HTTPServerError(std::string_view text);                 // "[HTTP] %s" (3)
void HTTPSServerError(std::string_view text);                // "[HTTPS] %s" (3)
void SMTPSessionInfo(std::string_view sid, std::string_view text);
void SMTPSessionWarn(std::string_view sid, std::string_view text);
void IMAPSessionInfo(std::string_view sid, std::string_view text);
void IMAPSessionWarn(std::string_view sid, std::string_view text);
void QueueMessageInfo(std::string_view mid, std::string_view text);
void GreylistInfo(std::string_view sid, std::string_view text);
void WhitelistInfo(std::string_view sid, std::string_view text);
void BlacklistWarn(std::string_view sid, std::string_view text);
void SecurityWarn(std::string_view text);
void RulesProcessInfo(std::string_view mid, std::string_view local, std::string_view domain,
                      std::string_view text);
void RulesProcessWarn(std::string_view mid, std::string_view local, std::string_view domain,
                      std::string_view text);
void GlobalRulesProcessInfo(std::string_view mid, std::string_view local, std::string_view domain,
                            std::string_view text);
void MilterInfo(std::string_view from, const std::vector<std::string>& to, std::string_view text);
void MilterWarn(std::string_view from, const std::vector<std::string>& to, std::string_view text);

// Writes values as debug lines, one entry each, through the debug log of a context.
class CtlLogger {
 public:
  explicit CtlLogger(ctx::Context c) : c_(std::move(c)) {}
  template <class... T>
  void Println(const T&... values);

 private:
  ctx::Context c_;
};

CtlLogger NewCtlLogger(const ctx::Context& c);

}  // namespace logutils

#include "libs/journal/journal.h"

template <class... T>
void logutils::CtlLogger::Println(const T&... values) {
  (journal::Debug(c_, values), ...);
}
