/*
 * Table-driven tests of the mail address parsers: ParseAddress for one address, ParseAddressList
 * for a comma-separated list, and the NormalizeAddress and NormalizeAddressList rewriters. Each
 * single-address row pairs an input with either the expected display name and bare address or the
 * exact error text, and RunSingle checks one such row. The list and normalizer tables check their
 * rows inline. Further tests pin an embedded NUL, matching of errors against the exported
 * sentinels, and the intended differences between the single and list parsers.
 */
#include "libs/ostelmail/address.h"

#include <gtest/gtest.h>

#include "libs/helpers/utf8/quote.h"

namespace ostelmail {
namespace {

// One row of a single-address table. Whether name is null decides how addr is read: a non-null
// name means success is expected and addr is the bare address, while a null name means addr holds
// the whole expected error text.
struct Case {
  const char* in;
  const char* name;  // expected display name; nullptr when an error is expected
  const char* addr;  // expected bare address, or the expected error text
};

// The streamed failure messages are evaluated only when their assertion fails, so r.error() is
// read only when r holds no value and r->Name only when it does.
void RunSingle(const Case& c) {
  auto r = ParseAddress(c.in);
  if (c.name) {
    ASSERT_TRUE(r.has_value()) << helpers::utf8::Quote(c.in) << ": " << r.error().Text();
    EXPECT_EQ(r->Name, c.name) << helpers::utf8::Quote(c.in);
    EXPECT_EQ(r->Address, c.addr) << helpers::utf8::Quote(c.in);
  } else {
    ASSERT_FALSE(r.has_value()) << helpers::utf8::Quote(c.in) << " parsed as " << r->Name << " / "
                                << r->Address;
    EXPECT_EQ(r.error().Text(), c.addr) << helpers::utf8::Quote(c.in);
    // A traced error would carry extra context, so this check is what makes the exact Text()
    // comparison above meaningful.
    EXPECT_FALSE(commerr::IsTracedError(r.error())) << "parser errors carry their bare text";
  }
}

// Rows cover trimming of outer blanks and collapsing of phrase blanks ("Alice   \t Smith" becomes
// "Alice Smith"), quoted strings with backslash escapes, a comment that names a bare address,
// one-address groups, and encoded words. Adjacent encoded words join with no blank, but a plain
// word between them keeps both blanks ("Al Bob ice"). An undecodable byte in a US-ASCII word
// becomes the UTF-8 replacement bytes EF BF BD.
TEST(ParseAddress, Accepts) {
  const Case cases[] = {
      {"alice@example.test", "", "alice@example.test"},
      {"  \talice@example.test \t", "", "alice@example.test"},
      {"Alice Smith <alice@example.test>", "Alice Smith", "alice@example.test"},
      {"Alice   \t Smith<alice@example.test>", "Alice Smith", "alice@example.test"},
      {"<alice@example.test>", "", "alice@example.test"},
      {"\"Smith, Alice\" <a@example.test>", "Smith, Alice", "a@example.test"},
      {"\"Alice\" \"Smith\" <a@x.test>", "Alice Smith", "a@x.test"},
      {"\"Al\\\"ice\" <a@x.test>", "Al\"ice", "a@x.test"},
      {"Dr. J. Smith <js@x.test>", "Dr. J. Smith", "js@x.test"},
      {"Smith (Work) [x] <js@x.test>", "Smith (Work) [x]", "js@x.test"},
      {"\"john doe\"@example.test", "", "john doe@example.test"},
      {"<\"john\\ doe\"@example.test>", "", "john doe@example.test"},
      {"john.q.public@mail.example.test", "", "john.q.public@mail.example.test"},
      {"john.@example.test", "", "john.@example.test"},
      {"<john.@example.test.>", "", "john.@example.test."},
      {"a@ example.test", "", "a@example.test"},
      {"user+tag!#$%&'*/=?^_`{|}~-@x.test", "", "user+tag!#$%&'*/=?^_`{|}~-@x.test"},
      {"Алиса <алиса@пример.рф>", "Алиса", "алиса@пример.рф"},
      {"алиса@пример.рф", "", "алиса@пример.рф"},
      // A comment after the bare address names it.
      {"a@x.test (Alice Smith)", "Alice Smith", "a@x.test"},
      {"a@x.test (Alice \t  Smith )", "Alice Smith", "a@x.test"},
      {"a@x.test (Alice (the) \\) Smith)", "Alice (the) ) Smith", "a@x.test"},
      {"a@x.test ()", "", "a@x.test"},
      {"a@x.test (=?utf-8?q?Al_ice?=)", "Al ice", "a@x.test"},
      {"Alice <a@x.test> (trailing comment)", "Alice", "a@x.test"},
      // Groups of exactly one address.
      {"Team: a@x.test;", "", "a@x.test"},
      {"Team: Alice <a@x.test> ; (done)", "Alice", "a@x.test"},
      // Encoded words: decoded, adjacent ones joined without a blank.
      {"=?utf-8?q?J=C3=B6rg?= <j@x.test>", "Jörg", "j@x.test"},
      {"=?UTF-8?Q?Al?= =?utf-8?q?ice?= <a@x.test>", "Alice", "a@x.test"},
      {"=?utf-8?q?Al?= Bob =?utf-8?q?ice?= <a@x.test>", "Al Bob ice", "a@x.test"},
      {"=?UTF-8?B?0JDQu9C40YHQsA==?= <a@x.test>", "Алиса", "a@x.test"},
      {"=?utf-8?b?0JDQu9C40YHQsA==?= =?utf-8?b?0JDQu9C40YHQsA==?= <a@x.test>", "АлисаАлиса",
       "a@x.test"},
      {"=?iso-8859-1?q?J=F6rg?= <j@x.test>", "Jörg", "j@x.test"},
      {"=?US-ASCII?Q?a=FFb?= <j@x.test>",
       "a\xEF\xBF\xBD"
       "b",
       "j@x.test"},
      {"\"=?utf-8?q?quoted?=\" <j@x.test>", "=?utf-8?q?quoted?=", "j@x.test"},
      // Damaged or malformed encoded words stay as they are, whatever the charset.
      {"=?utf-8?b?!!!?= <j@x.test>", "=?utf-8?b?!!!?=", "j@x.test"},
      {"=?koi8-r?b?QQ?= <j@x.test>", "=?koi8-r?b?QQ?=", "j@x.test"},
      {"=?utf-8?x?abc?= <j@x.test>", "=?utf-8?x?abc?=", "j@x.test"},
      {"=??q?abc?= <j@x.test>", "=??q?abc?=", "j@x.test"},
      {"=?utf-8?q?a=4?= <j@x.test>", "=?utf-8?q?a=4?=", "j@x.test"},
      // After an undecodable charset the words read so far are the name.
      {"John =?koi8-r?B?8NLJ18XU?= <j@x.test>", "John", "j@x.test"},
  };
  // An ASSERT failure returns only from RunSingle, so the remaining rows still run and report on
  // their own.
  for (const auto& c : cases) RunSingle(c);
}

// The expected texts show how errors nest. A failure inside a display-name phrase is prefixed
// "mail: missing word in phrase: ", as with ":". The same charset error raised inside a trailing
// comment comes back bare, without any "mail:" prefix. Unprintable input is shown escaped, for
// example '\r' or "\xff".
TEST(ParseAddress, Refuses) {
  const Case cases[] = {
      {"", nullptr, "mail: no address"},
      {" \t ", nullptr, "mail: no address"},
      {"john", nullptr, "mail: missing '@' or angle-addr"},
      {"john.doe", nullptr, "mail: missing '@' or angle-addr"},
      {"john doe", nullptr, "mail: no angle-addr"},
      {"Алиса", nullptr, "mail: missing '@' or angle-addr"},
      {"Alice <a@x.test", nullptr, "mail: unclosed angle-addr"},
      {"Alice <a@x.test extra>", nullptr, "mail: unclosed angle-addr"},
      {"Alice <a>", nullptr, "mail: missing @ in addr-spec"},
      {"Alice <a @x.test>", nullptr, "mail: missing @ in addr-spec"},
      {"Alice <a@", nullptr, "mail: no domain in addr-spec"},
      {"Alice <a@ \t", nullptr, "mail: no domain in addr-spec"},
      {"Alice <a@>", nullptr, "mail: invalid string"},
      {"Alice <a@[192.0.2.1]>", nullptr, "mail: invalid string"},
      {"Alice <", nullptr, "mail: no addr-spec"},
      {"Alice <>", nullptr, "mail: invalid string"},
      {"<\"\"@x.test>", nullptr, "mail: empty quoted string in addr-spec"},
      {"<\"abc@x.test>", nullptr, "mail: unclosed quoted-string"},
      {"<.a@x.test>", nullptr, "mail: leading dot in atom"},
      {"<a..b@x.test>", nullptr, "mail: double dot in atom"},
      {"<a@x..test>", nullptr, "mail: double dot in atom"},
      {"a@x.test b@x.test", nullptr, "mail: expected single address, got \"b@x.test\""},
      {"a@x.test, b@x.test", nullptr, "mail: expected single address, got \", b@x.test\""},
      {"a@x.test (unclosed", nullptr, "mail: misformatted parenthetical comment"},
      {"Alice <a@x.test> (unclosed", nullptr, "mail: misformatted parenthetical comment"},
      {"Team: ;", nullptr, "mail: empty group"},
      {"Undisclosed recipients:;", nullptr, "mail: empty group"},
      {"Team: a@x.test, b@x.test;", nullptr, "mail: group with multiple addresses"},
      {"Team: a@x.test b@x.test;", nullptr, "mail: expected comma"},
      {"Team: a@x.test", nullptr, "mail: expected comma"},
      {"Team: Inner: a@x.test;;", nullptr, "mail: missing '@' or angle-addr"},
      {":", nullptr, "mail: missing word in phrase: mail: invalid string"},
      {"=?koi8-r?B?8NLJ18XU?= <j@x.test>", nullptr,
       "mail: missing word in phrase: charset not supported: \"koi8-r\""},
      {"a@x.test (=?KOI8-R?B?8NLJ18XU?=)", nullptr, "charset not supported: \"koi8-r\""},
      {"a\xff"
       "b@x.test",
       nullptr, "mail: missing word in phrase: mail: invalid utf-8 in address: \"a\\xffb@x.test\""},
      {"<a@x\xc3.test>", nullptr, "mail: invalid utf-8 in address: \"x\\xc3.test>\""},
      {"\"a\rb\" <c@x.test>", nullptr,
       "mail: missing word in phrase: mail: bad character in quoted-string: '\\r'"},
      {"<\"a\nb\"@x.test>", nullptr, "mail: bad character in quoted-string: '\\n'"},
      {"<\"a\\\x01\"@x.test>", nullptr, "mail: bad character in quoted-string: '\\x01'"},
      {"<\"a\xff\"@x.test>", nullptr,
       "mail: invalid utf-8 in quoted-string: \"\\\"a\\xff\\\"@x.test>\""},
  };
  for (const auto& c : cases) RunSingle(c);
}

TEST(ParseAddress, EmbeddedNulIsNeverAnAtomCharacter) {
  // The explicit length 13 keeps the NUL and "evil" in the view. Built from a C string, the view
  // would stop at the NUL.
  auto r = ParseAddress(std::string_view("a@x.test\0evil", 13));
  ASSERT_FALSE(r.has_value());
  // The NUL is shown as \x00 at the start of the leftover text. The parser therefore ends the
  // first address at the NUL instead of treating it as part of an atom.
  EXPECT_EQ(r.error().Text(), "mail: expected single address, got \"\\x00evil\"");
}

// The charset failure sits in the display name, where the Refuses table shows such errors wrapped
// in a phrase prefix. commerr::Is must still find the sentinel through that wrapping.
TEST(ParseAddress, CharsetFailureCanBeRecognised) {
  auto r = ParseAddress("=?windows-1251?B?wevo8eA=?= <a@x.test>");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(commerr::Is(r.error(), ErrCharsetNotSupported));
  auto g = ParseAddress("Team: ;");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(commerr::Is(g.error(), ErrEmptyGroup));
}

// One row of the list table. When err is non-null a failure is expected and want is not compared.
struct ListCase {
  const char* in;
  std::vector<Address> want;
  const char* err;  // non-null: the expected error text
};

TEST(ParseAddressList, Table) {
  const ListCase cases[] = {
      {"a@x.test", {{"", "a@x.test"}}, nullptr},
      {"Alice <a@x.test>, bob@x.test (Bob B), G: c@x.test, D <d@x.test>;, e@x.test",
       {{"Alice", "a@x.test"},
        {"Bob B", "bob@x.test"},
        {"", "c@x.test"},
        {"D", "d@x.test"},
        {"", "e@x.test"}},
       nullptr},
      {"Empty: ;, a@x.test", {{"", "a@x.test"}}, nullptr},
      {"Alice   Smith <a@x.test>", {{"Alice Smith", "a@x.test"}}, nullptr},
      // Encoded words stay as written, each a word of its own.
      {"=?utf-8?q?Al?= =?utf-8?q?ice?= <a@x.test>",
       {{"=?utf-8?q?Al?= =?utf-8?q?ice?=", "a@x.test"}},
       nullptr},
      {"=?koi8-r?B?8NLJ18XU?= <a@x.test>", {{"=?koi8-r?B?8NLJ18XU?=", "a@x.test"}}, nullptr},
      {"a@x.test (=?utf-8?q?Al_ice?=)", {{"=?utf-8?q?Al_ice?=", "a@x.test"}}, nullptr},
      // Trailing dots: the name may end in one, a bare address may not.
      {"J. R. R. <a@x.test>", {{"J. R. R.", "a@x.test"}}, nullptr},
      {"<john.@x.test>", {}, "mail: trailing dot in atom"},
      {"<john@x.test.>", {}, "mail: trailing dot in atom"},
      {"", {}, "mail: no address"},
      {"a@x.test,", {}, "mail: no address"},
      {"a@x.test, , b@x.test", {}, "mail: no angle-addr"},
      {"a@x.test b@x.test", {}, "mail: expected comma"},
      {"a@x.test (x", {}, "mail: misformatted parenthetical comment"},
  };
  for (const auto& c : cases) {
    auto r = ParseAddressList(c.in);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
      // This compares whole vectors, so order, count and both fields of every Address must match.
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// Pins the single difference tested here: only the single parser accepts a trailing dot in the
// local part. A phrase of plain words gives the same name from both parsers.
TEST(ParseAddress, SingleAndListParsersDifferOnlyWhereMeant) {
  // Trailing dot in a bare address.
  EXPECT_TRUE(ParseAddress("<john.@x.test>").has_value());
  EXPECT_FALSE(ParseAddressList("<john.@x.test>").has_value());
  // Two plain words: the same in both.
  auto single = ParseAddress("Alice Smith <a@x.test>");
  auto list = ParseAddressList("Alice Smith <a@x.test>");
  ASSERT_TRUE(single.has_value());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(single->Name, (*list)[0].Name);
}

TEST(NormalizeAddress, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"alice@x.test", "alice@x.test"},
      {"  Bob  ", "  Bob  "},
      {"Alice <a@x.test>", "\"Alice\" <a@x.test>"},
      {"\"Alice\" <a@x.test>", "\"Alice\" <a@x.test>"},
      {" , 'Al\"ice\\' <a@x.test>,", "\"Al ice\" <a@x.test>"},
      {"<a@x.test>", "<a@x.test>"},
      {"  <  a@x.test >> ", "<a@x.test>"},
      {"Alice <nobody>", ""},
      {"A <a@x.test> <b@x.test>", "\"A\" <a@x.test>"},
      {"<<a@x.test>>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAddress(c.in), c.want) << c.in;
}

// Entries whose normalized form is empty are dropped, and the rest are joined with ", ". The last
// row pins how text after an unbalanced quote is split.
TEST(NormalizeAddressList, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"\"Smith, Alice\" <a@x.test>, Bob <nobody>, <c@x.test>",
       "\"Smith, Alice\" <a@x.test>, <c@x.test>"},
      {"plain@x.test, Bob <b@x.test>", "plain@x.test, \"Bob\" <b@x.test>"},
      {" a@x.test , ,", "a@x.test"},
      {"", ""},
      // An unbalanced quote keeps the rest of the text in one entry.
      {"\"unbalanced, <a@x.test>, b@x.test", "\"unbalanced,\" <a@x.test>, b@x.test>"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAddressList(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ostelmail
