// Call-site capture for error traces. The standard type is used where the compiler
// supports it; clang 14 with libstdc++ 12 (the fuzzing build) falls back to builtins.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
namespace commerr {
using SourceLocation = std::source_location;
}
#else
#include <cstdint>
namespace commerr {
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* func = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.func_ = func;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return func_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* func_ = "";
  std::uint_least32_t line_ = 0;
};
}  // namespace commerr
#endif
