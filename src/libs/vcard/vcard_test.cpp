/*
 * Tests vCard reading and writing as round trips. Each readable case must write to an exact
 * expected text, with no physical line over 75 octets, and must read back to the same card. Each
 * unreadable case must fail. Further tests check that Write refuses cards it cannot express and
 * that a card converts to jCard JSON and back unchanged.
 */
#include "libs/vcard/vcard.h"

#include <gtest/gtest.h>

namespace vcard {
namespace {

// Reading a card and writing it back: the written text is the card in the writer's order,
// and reading that gives the same card again.
TEST(VCard, ReadThenWrite) {
  const std::string cyr = "Ж";  // two octets
  std::string longName;
  // Forty two-octet letters make 80 octets, so FN: plus the name is 83 octets and must fold once;
  // the first physical line then holds FN: and 36 letters, exactly 75 octets.
  for (int i = 0; i < 40; ++i) longName += cyr;
  const struct {
    const char* name;
    std::string in;
    std::string want;  // written text; empty when reading must fail
  } cases[] = {
      {"order, CRLF, LF input", "BEGIN:VCARD\nUID:1\nFN:A\nVERSION:4.0\nEMAIL:a@x\nEND:VCARD\n",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nEMAIL:a@x\r\nFN:A\r\nUID:1\r\nEND:VCARD\r\n"},
      {"unfolding, lower-case names, text after END not read",
       "begin:vcard\r\nversion:3.0\r\nfn:Jo\r\n hn Sm\r\n\tith\r\nend:vcard\r\nBEGIN:VCARD\r\n",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:John Smith\r\nEND:VCARD\r\n"},
      {"groups and 3.0 TYPE parameters, list and bare forms",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nitem1.TEL;TYPE=work,voice;type=pref:+1\r\n"
       "EMAIL;INTERNET;HOME:h@x\r\nitem1.X-ABLABEL:Office\r\nEND:VCARD\r\n",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nEMAIL;TYPE=INTERNET,HOME:h@x\r\n"
       "item1.TEL;TYPE=work,voice,pref:+1\r\nitem1.X-ABLABEL:Office\r\nEND:VCARD\r\n"},
      {"quoted parameter values and caret escapes",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nADR;LABEL=\"1 Main St.^nTown, ^'X^'\":;;1 Main "
       "St.;Town;;;\r\n"
       "END:VCARD\r\n",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nADR;LABEL=\"1 Main St.^nTown, ^'X^'\":;;1 Main "
       "St.;Town;;;\r\n"
       "END:VCARD\r\n"},
      {"escaped , ; \\ kept as written",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nN:O\\;Brien;Pat\\, "
       "Jr.;;;\r\nNOTE:a\\\\b\\nc\r\nEND:VCARD\r\n",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nN:O\\;Brien;Pat\\, "
       "Jr.;;;\r\nNOTE:a\\\\b\\nc\r\nEND:VCARD\r\n"},
      {"4.0 data URI keeps its , and ;",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nPHOTO:data:image/png;base64,iVBORw0KGgo=\r\nEND:VCARD\r\n",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nPHOTO:data:image/png;base64,iVBORw0KGgo=\r\nEND:VCARD\r\n"},
      {"folded at 75 octets, never inside a Cyrillic letter",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:" + longName + "\r\nEND:VCARD\r\n",
       // "FN:" and 36 letters make 75 octets; the next line holds a space and 36 more.
       "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:" + longName.substr(0, 72) + "\r\n " +
           longName.substr(72) + "\r\nEND:VCARD\r\n"},
      {"no BEGIN", "VERSION:4.0\r\nFN:A\r\nEND:VCARD\r\n", ""},
      {"no END", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:A\r\n", ""},
      {"empty", "", ""},
      {"line without colon", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN\r\nEND:VCARD\r\n", ""},
      {"unterminated quote", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN;X=\"a:b\r\nEND:VCARD\r\n", ""},
      {"nested card", "BEGIN:VCARD\r\nBEGIN:VCARD\r\nEND:VCARD\r\nEND:VCARD\r\n", ""},
      {"continuation first", " x\r\nBEGIN:VCARD\r\nEND:VCARD\r\n", ""},
      {"carriage return inside a line", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:a\rb\r\nEND:VCARD\r\n",
       ""},
      {"invalid UTF-8", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:\xd0\r\nEND:VCARD\r\n", ""},
  };
  for (const auto& c : cases) {
    auto card = Read(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(card) << c.name;
      continue;
    }
    ASSERT_TRUE(card) << c.name << ": " << card.error().Text();
    auto out = Write(*card);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
    // Measures each physical line up to its CRLF, without the CRLF itself, against the 75-octet
    // limit.
    for (size_t start = 0, end; (end = out->find("\r\n", start)) != std::string::npos;
         start = end + 2)
      EXPECT_LE(end - start, 75u) << c.name;
    // Reading the written text must give back the card read from the input, so whatever the writer
    // reorders or normalises must still compare equal as a Card.
    auto again = Read(*out);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, *card) << c.name;
  }
}

TEST(VCard, WriteRefusesWhatItCannotWrite) {
  // Fails because the card has no VERSION property.
  EXPECT_FALSE(Write(Card{{"FN", {Field{"A"}}}}));
  // Fails because ':' is not allowed in a property name.
  EXPECT_FALSE(Write(Card{{"VERSION", {Field{"4.0"}}}, {"F:N", {Field{"A"}}}}));
  // Fails because the group g.x holds a '.', which IsName rejects.
  EXPECT_FALSE(Write(Card{{"VERSION", {Field{"4.0"}}}, {"FN", {Field{"A", {}, "g.x"}}}}));
  // A line break in a value is written escaped, never as a raw line.
  auto out = Write(Card{{"VERSION", {Field{"4.0"}}}, {"NOTE", {Field{"a\r\nb\nc"}}}});
  ASSERT_TRUE(out);
  // The CR LF pair and the lone LF each become a single backslash-n.
  EXPECT_EQ(*out, "BEGIN:VCARD\r\nVERSION:4.0\r\nNOTE:a\\nb\\nc\r\nEND:VCARD\r\n");
}

// The stored form: texts unescaped, structured values as arrays, the group as a parameter,
// VALUE as the type; and the card read back from it is the card stored.
TEST(VCard, JCard) {
  auto card = Read(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nN:O\\;Brien;Pat\\, Jr.;;;a,b;\r\nFN:Pat\\, Jr.\r\n"
      "item1.EMAIL;TYPE=work,pref:p@x\r\nCATEGORIES:one,t\\,wo\r\n"
      "PHOTO:data:image/jpeg;base64,/9j/\r\nTEL;VALUE=uri:tel:+1\r\nEND:VCARD\r\n");
  ASSERT_TRUE(card);
  auto j = ToJCard(*card);
  ASSERT_TRUE(j);
  // jCard names are lower case and come in name order, so version comes last, unlike in Write. The
  // group and TYPE go into the parameter object, and VALUE=uri becomes the value type. Text values
  // are unescaped, CATEGORIES splits into two values at its unescaped comma, and the fifth N
  // component a,b becomes an array.
  EXPECT_EQ(*j, R"(["vcard",[["categories",{},"text","one","t,wo"],)"
                R"(["email",{"group":"item1","type":["work","pref"]},"text","p@x"],)"
                R"(["fn",{},"text","Pat, Jr."],)"
                R"(["n",{},"text",["O;Brien","Pat, Jr.","","",["a","b"],""]],)"
                R"(["photo",{},"uri","data:image/jpeg;base64,/9j/"],)"
                R"(["tel",{},"uri","tel:+1"],["version",{},"text","4.0"]]])");
  auto back = FromJCard(*j);
  ASSERT_TRUE(back);
  // Converting back must reproduce the card exactly, including its escapes, group and parameters.
  EXPECT_EQ(*back, *card);

  // Each must fail: empty text, an object instead of an array, no property list, a property
  // without a value, an N whose value is one plain string, and a parameter value that is a number.
  for (const char* bad :
       {"", "{}", R"(["vcard"])", R"(["vcard",[["fn",{},"text"]]])",
        R"(["vcard",[["n",{},"text","x"]]])", R"(["vcard",[["fn",{"a":1},"text","x"]]])"})
    EXPECT_FALSE(FromJCard(bad)) << bad;
}

}  // namespace
}  // namespace vcard
