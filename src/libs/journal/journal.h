// Journal output: one entry per call, a syslog priority and a message. Entries go to the
// systemd journal over its native protocol when its socket exists, otherwise to standard
// error as "<priority>text" lines, so nothing is silently lost. Tests swap the sink.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace journal {

enum Priority : int { kErr = 3, kWarning = 4, kInfo = 6 };

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(int priority, std::string_view message) = 0;
};

// Writes one entry through the current sink.
void Send(int priority, std::string_view message);
// Replaces the process sink; returns the previous one. nullptr restores the default.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

// A sink that keeps entries in memory (tests).
class CaptureSink : public Sink {
 public:
  struct Entry {
    int priority;
    std::string message;
  };
  void Write(int priority, std::string_view message) override;
  std::vector<Entry> Entries() const;
  bool Has(int priority, std::string_view message) const;
  bool HasSubstr(std::string_view needle) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Installs a CaptureSink for the life of the object.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> prev_;
};

// The text a value is logged with: a text unchanged, an error as its (traced) text, any
// other value in its default form ("{}"). The formatting itself lives in journal.cpp, so
// the many files that log need only fmt's core.
std::string FormatValue(fmt::format_args value);
inline std::string ValueText(const commerr::Error& e) { return e.Text(); }
inline std::string ValueText(std::string_view s) { return std::string(s); }
inline std::string ValueText(const std::string& s) { return s; }
inline std::string ValueText(const char* s) { return s; }
template <class T>
  requires(!std::is_convertible_v<T, std::string_view> &&
           !std::is_same_v<std::remove_cvref_t<T>, commerr::Error>)
std::string ValueText(const T& v) {
  return FormatValue(fmt::make_format_args(v));
}

// Whether the pass of this context logs debug lines (the INI debug flag).
bool DebugEnabled(const ctx::Context& c);
void DebugText(const ctx::Context& c, std::string_view text);

// "[DEBUG] %s" at priority 4, only when the debug flag is on.
template <class T>
void Debug(const ctx::Context& c, const T& value) {
  if (DebugEnabled(c)) DebugText(c, ValueText(value));
}

}  // namespace journal
