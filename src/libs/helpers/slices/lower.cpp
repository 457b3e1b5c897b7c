// The lower-casing callback for Map, over the one Unicode lower-casing of helpers/utf8.
#include <string>

#include "libs/helpers/slices/slices.h"
#include "libs/helpers/utf8/utf8.h"

namespace helpers::slices {

std::string LowerMapFunc(size_t, const std::string& text) {
  return utf8::ToLower(text, utf8::InvalidBytes::kReplace);
}

}  // namespace helpers::slices
