// The SMTP command-line parser on arbitrary bytes: it never fails hard, a result names one
// of the verbs, and its parameters are the end of the normalised line without leading
// spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailengine/parsers/parser_tools.h"
#include "mailengine/parsers/parsers.h"

using namespace mailengine::parsers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = SmtpInput(in);
  if (!r) return 0;
  static const std::string_view verbs[] = {"quit", "rset", "ehlo", "helo", "mail",
                                           "rcpt", "data", "noop", "auth", "starttls"};
  bool known = false;
  for (auto v : verbs) known = known || r->Cmd == v;
  if (!known) std::abort();
  std::string norm = parser_tools::NormalizeLine(in);
  if (!r->Params.empty() &&
      (r->Params.front() == ' ' || !std::string_view(norm).ends_with(r->Params)))
    std::abort();
  return 0;
}
