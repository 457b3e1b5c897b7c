/*
 * Checks two helpers against tables: getBookIdObjectUid, which splits a request path into book and
 * contact uid, and GALCard, whose card for a global address list entry is written out with
 * vcard::Write and compared as whole text. For the path table, each row gives the path, whether it
 * parses, and the expected id, global flag and uid; every failure must come back as a traced
 * error.
 */
#include "dav/carddav/carddav.h"

#include <gtest/gtest.h>

#include "libs/vcard/vcard.h"

namespace dav::carddav {
namespace {

// Split at "/", "/carddav/USER/contacts/12/c1.vcf" gives "", "carddav", "USER", "contacts", "12",
// so the fifth piece is the book. "Global" fails because it is not the exact word "global" and is
// not decimal. An empty fifth piece fails too, and so does a twenty-digit id, which does not fit
// in int64_t, while "-3" parses.
TEST(GetBookIdObjectUid, Table) {
  const struct {
    const char* path;
    bool ok;
    int64_t id;
    bool global;
    const char* uid;
  } cases[] = {
      {"/carddav/USER/contacts/12/c1.vcf", true, 12, false, "c1"},
      {"/carddav/USER/contacts/12/c1", true, 12, false, "c1"},
      {"/carddav/USER/contacts/12/", true, 12, false, ""},
      {"/carddav/USER/contacts/12", true, 12, false, ""},
      {"/carddav/USER/contacts/global/a@ex.test.vcf", true, 0, true, "a@ex.test"},
      {"/carddav/USER/contacts/global/", true, 0, true, ""},
      {"/carddav/USER/contacts/-3/a/b.vcf", true, -3, false, "a/b"},
      // One ".vcf" comes off, and only at the end.
      {"/carddav/USER/contacts/1/x.vcf.vcf", true, 1, false, "x.vcf"},
      {"/carddav/USER/contacts/1/x.vcfz", true, 1, false, "x.vcfz"},
      {"/carddav/USER/contacts/", false, 0, false, ""},
      {"/carddav/USER/contacts/Global/x", false, 0, false, ""},
      {"/carddav/USER/contacts//x", false, 0, false, ""},
      {"/carddav/USER/contacts/99999999999999999999/x", false, 0, false, ""},
      {"", false, 0, false, ""},
  };
  for (const auto& c : cases) {
    auto got = getBookIdObjectUid(c.path);
    ASSERT_EQ(bool(got), c.ok) << c.path;
    if (!got) {
      // Each rejected path must carry a trace, not just a plain error.
      EXPECT_TRUE(commerr::IsTracedError(got.error())) << c.path;
      continue;
    }
    EXPECT_EQ(got->bookId, c.id) << c.path;
    EXPECT_EQ(got->global, c.global) << c.path;
    EXPECT_EQ(got->uid, c.uid) << c.path;
  }
  // With four pieces the path is too short, and once the trace is taken off, the text names the
  // whole path.
  EXPECT_EQ(commerr::UnTrace(getBookIdObjectUid("/carddav/u/contacts").error()).Text(),
            "bad path format: /carddav/u/contacts");
}

// Each card written out, so the table shows what a client reads.
TEST(GALCard, Table) {
  // Begins with the eight bytes toBase64 checks for PNG, plus one more, so the expected base64
  // covers the whole photo and not just the prefix.
  const std::string png("\x89PNG\r\n\x1a\n\x01", 9);
  // The three bytes toBase64 checks for JPEG plus one, so the encoding ends in "==" padding.
  const std::string jpeg("\xff\xd8\xff\xe0", 4);
  const struct {
    const char* name;
    osteltypes::GALObjectInfo info;
    std::string want;
  } cases[] = {
      {"least",
       {.DisplayName = "Ann", .Email = "ann@ex.test"},
       "VERSION:4.0\r\nEMAIL:ann@ex.test\r\nFN:Ann\r\nUID:ann@ex.test\r\n"},
      {"alternates in order, every field, address without components",
       {.DisplayName = "Smith, Bob",
        .Email = "bob@ex.test",
        .AltEmails = {"b@ex.test", "robert@ex.test"},
        .Phone = "+1 555",
        .Birthday = "1980-02-03",
        .Address = "1 Main St, Town",
        .Organization = "Acme",
        .Role = "Boss"},
       "VERSION:4.0\r\nADR:1 Main St\\, Town;;;;;;\r\nBDAY:1980-02-03\r\nEMAIL:bob@ex.test\r\n"
       "EMAIL:b@ex.test\r\nEMAIL:robert@ex.test\r\nFN:Smith\\, Bob\r\nORG:Acme\r\nROLE:Boss\r\n"
       "TEL:+1 555\r\nUID:bob@ex.test\r\n"},
      {"address with components kept",
       {.DisplayName = "C", .Email = "c@ex.test", .Address = ";;2 High St;City;;;"},
       "VERSION:4.0\r\nADR:;;2 High St;City;;;\r\nEMAIL:c@ex.test\r\nFN:C\r\nUID:c@ex.test\r\n"},
      {"PNG photo",
       {.DisplayName = "D", .Email = "d@ex.test", .Photo = png},
       "VERSION:4.0\r\nEMAIL:d@ex.test\r\nFN:D\r\nPHOTO:data:image/png;base64,iVBORw0KGgoB\r\n"
       "UID:d@ex.test\r\n"},
      {"JPEG photo",
       {.DisplayName = "E", .Email = "e@ex.test", .Photo = jpeg},
       "VERSION:4.0\r\nEMAIL:e@ex.test\r\nFN:E\r\nPHOTO:data:image/jpeg;base64,/9j/4A==\r\n"
       "UID:e@ex.test\r\n"},
      {"photo that is already a URL",
       {.DisplayName = "F", .Email = "f@ex.test", .Photo = "https://ex.test/f.gif"},
       "VERSION:4.0\r\nEMAIL:f@ex.test\r\nFN:F\r\nPHOTO:https://ex.test/f.gif\r\n"
       "UID:f@ex.test\r\n"},
  };
  for (const auto& c : cases) {
    auto out = vcard::Write(GALCard(c.info));
    ASSERT_TRUE(out) << c.name;
    // The expected texts list VERSION first and then properties in name order, because that is how
    // Write returns them; the BEGIN and END lines are added here and not repeated in each row.
    EXPECT_EQ(*out, "BEGIN:VCARD\r\n" + c.want + "END:VCARD\r\n") << c.name;
  }
}

}  // namespace
}  // namespace dav::carddav
