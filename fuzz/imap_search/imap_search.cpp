// SEARCH criteria as clients send them. Besides not crashing (nesting is bounded), the tree
// must have the shape the evaluations rely on: OR has two operands, NOT one, keys carry
// their arguments.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/imapgrammar/search_criteria.h"

namespace ig = imapgrammar;

namespace {
void Check(const ig::SearchKey& k, int depth) {
  if (depth > ig::kMaxSearchDepth + 1) std::abort();
  switch (k.op) {
    case ig::SearchKey::Op::kOr:
      if (k.kids.size() != 2) std::abort();
      break;
    case ig::SearchKey::Op::kNot:
      if (k.kids.size() != 1) std::abort();
      break;
    case ig::SearchKey::Op::kSeqSet:
      if (!ig::IsSeqSet(k.set)) std::abort();
      break;
    case ig::SearchKey::Op::kKey:
      if (k.word == "HEADER" && k.args.size() != 2) std::abort();
      break;
    default:
      break;
  }
  for (const auto& kid : k.kids) Check(kid, depth + 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = ig::ParseSearch(text);
  if (r) Check(*r, 0);
  (void)ig::ParseSearchDate(text);
  return 0;
}
