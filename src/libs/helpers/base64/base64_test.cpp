/*
 * Checks Encode against the RFC 4648 vectors, covering each padding length, and against input that
 * holds a NUL byte.
 */
#include "libs/helpers/base64/base64.h"

#include <gtest/gtest.h>

namespace helpers::base64 {
namespace {

TEST(Base64, Rfc4648Vectors) {
  // The last input is built with an explicit length so its NUL byte is not lost.
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\0", 3), "//4A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Encode(in), want) << in;
}

}  // namespace
}  // namespace helpers::base64
