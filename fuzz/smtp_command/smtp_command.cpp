// The SMTP command-line parser on arbitrary bytes: it never fails hard, and the parameters
// after a command's words are the end of the normalised line without leading spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mailengine/parsers/parser_tools.h"
#include "mailengine/parsers/parsers.h"

using namespace mailengine::parsers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::vector<std::string_view>> commands = {
      {"mail", "from", ":"}, {"rcpt", "to", ":"}, {"ehlo"}, {"auth"}, {"data"}};
  SmtpLine line(in);
  std::string norm = parser_tools::NormalizeLine(in);
  for (const auto& words : commands) {
    auto params = line.After(words);
    if (params && !params->empty() &&
        (params->front() == ' ' || !std::string_view(norm).ends_with(*params)))
      std::abort();
  }
  return 0;
}
