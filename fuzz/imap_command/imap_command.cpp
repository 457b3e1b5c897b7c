// The IMAP command-line parser on arbitrary bytes: it never fails hard, a result always
// names a command of the table with its tag, normalising a line first changes nothing, and
// the literal tools give digits only and never grow a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailengine/parsers/imap_parser.h"
#include "mailengine/parsers/parser_tools.h"
#include "mailengine/parsers/parsers.h"

using namespace mailengine::parsers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = ImapInput(in);
  if (r) {
    bool known = false;
    for (const auto& row : imap_parser::CmdCaps())
      if (row.Cmd == r->Cmd) known = !r->Uid || row.CanUID;
    if (!known || r->Get("tag").empty()) std::abort();
    if (r->Uid != (r->Get("uid") == "uid ")) std::abort();
  }
  std::string norm = parser_tools::NormalizeLine(in);
  if (parser_tools::NormalizeLine(norm) != norm) std::abort();
  auto again = ImapInput(norm);
  if (static_cast<bool>(r) != static_cast<bool>(again)) std::abort();
  if (r && (r->Cmd != again->Cmd || r->Params != again->Params)) std::abort();

  std::string lit = imap_parser::FindLiteral(in);
  for (char ch : lit)
    if (ch < '0' || ch > '9') std::abort();
  if (imap_parser::DeleteLiteral(in).size() > in.size()) std::abort();
  std::string tag = ReadableTag(in);
  if (tag.empty() || tag.find(' ') != std::string::npos) std::abort();
  return 0;
}
