/*
 * Every journal entry passes through one process-wide sink, held under a mutex and swappable with
 * SetSink. The default sink sends to the systemd journal when its socket exists and falls back to
 * standard error. CaptureSink keeps entries in memory, and ScopedCapture installs one for its
 * lifetime. The debug flag travels in a context as a shared pointer and is read at each Debug
 * call.
 */
#include "libs/journal/journal.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "libs/journal/debug_flag.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace journal {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kDebugFlag = "journal_debug";

class DefaultSink : public Sink {
 public:
  void Write(int priority, std::string_view message) override {
    struct stat st;
    // The journal is tried only when the path is a socket; a failed send (rc < 0) also drops
    // through to standard error.
    if (::stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Copied because the "%s" format needs a NUL-terminated string, which a string_view need not
      // be.
      std::string m(message);
      int rc = sd_journal_send("MESSAGE=%s", m.c_str(), "PRIORITY=%i", priority,
                               "SYSLOG_IDENTIFIER=ostelsrv", nullptr);
      if (rc >= 0) return;
    }
    // One write per entry keeps lines of different threads apart.
    std::string line = fmt::format("<{}>{}\n", priority, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

std::mutex g_mu;
// Returned by reference so that SetSink can replace the sink in place; callers touch it only while
// holding g_mu.
std::shared_ptr<Sink>& CurrentSink() {
  static std::shared_ptr<Sink> s = std::make_shared<DefaultSink>();
  return s;
}

}  // namespace

void Send(int priority, std::string_view message) {
  std::shared_ptr<Sink> s;
  {
    std::lock_guard lk(g_mu);
    // The pointer is copied under the lock and Write runs outside it, so a sink swapped away
    // meanwhile stays alive until this write ends, and a slow write never blocks SetSink.
    s = CurrentSink();
  }
  s->Write(priority, message);
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_mu);
  auto prev = CurrentSink();
  CurrentSink() = sink ? std::move(sink) : std::make_shared<DefaultSink>();
  return prev;
}

void CaptureSink::Write(int priority, std::string_view message) {
  std::lock_guard lk(mu_);
  entries_.push_back({priority, std::string(message)});
}

std::vector<CaptureSink::Entry> CaptureSink::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

bool CaptureSink::Has(int priority, std::string_view message) const {
  std::lock_guard lk(mu_);
  for (const auto& e : entries_)
    if (e.priority == priority && e.message == message) return true;
  return false;
}

bool CaptureSink::HasSubstr(std::string_view needle) const {
  std::lock_guard lk(mu_);
  for (const auto& e : entries_)
    if (e.message.find(needle) != std::string::npos) return true;
  return false;
}

void CaptureSink::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

// The destructor reinstalls prev_, so nested captures unwind correctly only when destroyed in
// reverse order.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { prev_ = SetSink(sink_); }
ScopedCapture::~ScopedCapture() { SetSink(prev_); }

ctx::Context WithDebugFlag(const ctx::Context& c, std::shared_ptr<const bool> flag) {
  return ctx::WithValue(c, kDebugFlag, std::move(flag));
}

std::string FormatValue(fmt::format_args value) { return fmt::vformat("{}", value); }

bool DebugEnabled(const ctx::Context& c) {
  const std::any* v = c.Value(kDebugFlag);
  // The pointer form of any_cast yields nullptr on a type mismatch, so a value of another type
  // under this key reads as off instead of throwing.
  auto* flag = v ? std::any_cast<std::shared_ptr<const bool>>(v) : nullptr;
  // The value is read through the pointer at each call, so a flag changed after the context was
  // made takes effect at the next line.
  return flag && *flag && **flag;
}

void DebugText(const ctx::Context&, std::string_view text) {
  Send(kWarning, fmt::format("[DEBUG] {}", text));
}

}  // namespace journal
