/*
 * Checks, from one table of header values, all three readings of ConditionalMatch, and checks that
 * NewHTTPError keeps both its status code and its cause.
 */
#include "libs/webdav/webdav.h"

#include <gtest/gtest.h>

#include "libs/webdav/internal/errors.h"

namespace webdav {
namespace {

TEST(ConditionalMatch, Table) {
  const struct {
    const char* text;
    bool set, wildcard;
    const char* etag;  // null: fails to unquote
  } cases[] = {
      {"", false, false, nullptr},         {"*", true, true, nullptr},
      {"\"abc\"", true, false, "abc"},     {"\"a\\\\b\"", true, false, "a\\b"},
      {"W/\"abc\"", true, false, nullptr}, {"\"a\", \"b\"", true, false, nullptr},
  };
  // Each row is checked for IsSet, IsWildcard and ETag. Rows with a null etag, including the empty
  // text and the wildcard, must fail with the same unquote error text.
  for (const auto& c : cases) {
    ConditionalMatch m{c.text};
    EXPECT_EQ(m.IsSet(), c.set) << c.text;
    EXPECT_EQ(m.IsWildcard(), c.wildcard) << c.text;
    auto tag = m.ETag();
    if (c.etag) {
      ASSERT_TRUE(tag) << c.text;
      // The escaped backslash row shows that ETag also removes escapes: the header text "a\\b"
      // becomes a\b.
      EXPECT_EQ(*tag, c.etag);
    } else {
      ASSERT_FALSE(tag) << c.text;
      EXPECT_EQ(tag.error().Text(), "webdav: failed to unquote ETag: invalid syntax");
    }
  }
}

TEST(NewHTTPError, CarriesTheCodeAndCause) {
  commerr::Error cause = commerr::New("gone");
  commerr::Error err = NewHTTPError(410, cause);
  // The text is the code, its reason phrase, then the cause's own text.
  EXPECT_EQ(err.Text(), "410 Gone: gone");
  EXPECT_EQ(internal::FindHTTPError(err)->Code, 410);
  // commerr::Is must still find the original cause through the wrapper.
  EXPECT_TRUE(commerr::Is(err, cause));
}

}  // namespace
}  // namespace webdav
