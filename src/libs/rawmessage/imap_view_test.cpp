/*
 * Tests both views declared in imap_view.h against one nested multipart message, kNested. The
 * tests cover part lookup by section path, decoded text, header fields and raw bytes, the queued
 * view's non-owning behaviour, and the cap on MIME depth. Stored and Queued build a view and
 * record a failed build as a test failure with the error text. The failure is non-fatal.
 */
#include "libs/rawmessage/imap_view.h"

#include <gtest/gtest.h>

#include "libs/helpers/bytes_reader_writer.h"

namespace rawmessage {
namespace {

using osteltypes::ImapMessage;

// Part 1: windows-1251 text in base64 ("Привет"); part 2: an alternative of a text part
// with two transfer-encoding fields (the last one counts) and an HTML part; part 3: an
// image. The Subject is raw 8-bit UTF-8 and folded.
const std::string kNested =
    "From: a@x.test\r\n"
    "Subject: Gr\xc3\xbc\xc3\x9f"
    "e\r\n  aus\r\n\tK\xc3\xb6ln\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: text/plain; charset=windows-1251\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "z/Do4uXy\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "caf\xc3\xa9\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>hi</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0K\r\n"
    "--outer--\r\n";

// Each call makes a new reader-writer over s, so views built from separate calls do not share a
// read position.
std::shared_ptr<osteltypes::MessageReaderWriter> Bytes(const std::string& s) {
  return helpers::NewBytesReaderWriter(ctx::Background(), s);
}

// The stored-message view takes ownership of the reader-writer made by Bytes.
std::shared_ptr<ImapMessage> Stored(const std::string& s) {
  auto v = GetRawImapMessage(ctx::Background(), Bytes(s));
  EXPECT_TRUE(v) << v.error().Text();
  return *v;
}

// The caller keeps src, so the same src can be seeked back and passed again.
std::shared_ptr<ImapMessage> Queued(const std::shared_ptr<osteltypes::ReadSeeker>& src) {
  auto v = NewQueuedMessage(src);
  EXPECT_TRUE(v) << v.error().Text();
  return *v;
}

// An empty path names the whole message. An index past the number of parts ({4}, {2, 3}) gives
// nullptr, as does descending into a part that is not multipart ({1, 1}). Section 1 of a message
// with no parts also gives nullptr. IsMultipart must agree with the multipart/ prefix of the
// parsed Content-Type.
TEST(StoredMessageView, SectionPaths) {
  struct Case {
    std::vector<int> path;
    std::string type;  // empty: none
  } cases[] = {
      {{}, "multipart/mixed"},
      {{2}, "multipart/alternative"},
      {{2, 2}, "text/html"},
      {{0}, "text/plain"},
      {{4}, ""},
      {{1, 1}, ""},
      {{3}, "image/png"},
      {{2, 3}, ""},
  };
  for (const auto& tc : cases) {
    // A new view is built per case because a view's body is a forward-only stream that earlier
    // lookups may have advanced.
    auto part = Stored(kNested)->GetPartBySectionNum(tc.path);
    if (tc.type.empty()) {
      EXPECT_EQ(part, nullptr) << tc.path.size();
      continue;
    }
    ASSERT_NE(part, nullptr) << tc.type;
    EXPECT_EQ(part->GetHeader()->ContentType().value.type, tc.type);
    EXPECT_EQ(part->IsMultipart(), tc.type.starts_with("multipart/"));
  }
  EXPECT_EQ(Stored("Subject: plain\r\n\r\nbody\r\n")->GetPartBySectionNum({1}), nullptr);
}

// Section 1 is base64 in windows-1251 and must come out as UTF-8. Section 2.1 has two
// transfer-encoding fields; the last one (8bit) is used, so its bytes pass through unchanged. The
// image part and the multipart root fail with the text of ErrNotText.
TEST(StoredMessageView, DecodedText) {
  struct Case {
    std::vector<int> path;
    std::string text;
    std::string err;
  } cases[] = {
      {{1}, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", ""},  // "Привет"
      {{2, 1}, "caf\xc3\xa9", ""},
      {{3}, "", "not a text"},
      {{}, "", "not a text"},
  };
  for (const auto& tc : cases) {
    auto part = Stored(kNested)->GetPartBySectionNum(tc.path);
    ASSERT_NE(part, nullptr);
    auto text = part->GetDecodedText();
    if (tc.err.empty()) {
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, tc.text);
    } else {
      ASSERT_FALSE(text);
      // The error is compared after UnTrace so that only its message text is matched.
      EXPECT_EQ(commerr::UnTrace(text.error()).Text(), tc.err);
    }
  }
  // No Content-Type: 7bit us-ascii text.
  EXPECT_EQ(*Stored("Subject: x\r\n\r\nhello\r\n")->GetDecodedText(), "hello\r\n");
  // An unknown transfer encoding: prefixed here, as the decoder gave it in the queued view.
  const std::string odd = "Content-Transfer-Encoding: x-odd\r\n\r\nbody";
  auto stored = Stored(odd)->GetDecodedText();
  ASSERT_FALSE(stored);
  std::string stored_text = commerr::UnTrace(stored.error()).Text();
  EXPECT_TRUE(stored_text.starts_with("read body text failed: ")) << stored_text;
  auto queued = Queued(Bytes(odd))->GetDecodedText();
  ASSERT_FALSE(queued);
  // The stored view wraps the decoder failure in the prefix, while the queued view returns it
  // bare. Prefixing the queued text must therefore give exactly the stored text.
  EXPECT_EQ("read body text failed: " + commerr::UnTrace(queued.error()).Text(), stored_text);
}

TEST(StoredMessageView, HeaderBodyAndBytes) {
  auto v = Stored(kNested);
  auto h = v->GetHeader();
  // Field lookup ignores the case of the name.
  EXPECT_EQ(h->Get("content-type"), h->Get("CONTENT-TYPE"));
  // Get unfolds the Subject: each line break with the whitespace after it becomes one space, and
  // the raw 8-bit UTF-8 bytes are kept.
  EXPECT_EQ(h->Get("Subject"),
            "Gr\xc3\xbc\xc3\x9f"
            "e aus K\xc3\xb6ln");
  auto fields = h->GetFields();
  std::vector<std::string> keys;
  while (fields->Next()) keys.push_back(fields->Key());
  // GetFields yields fields in message order with canonical key case, so the message's
  // MIME-Version is listed as Mime-Version.
  EXPECT_EQ(keys, (std::vector<std::string>{"From", "Subject", "Mime-Version", "Content-Type"}));
  auto subject = h->FieldsByKey("subject");
  ASSERT_TRUE(subject->Next());
  // Raw gives the field exactly as read, folds and final CRLF included.
  EXPECT_EQ(*subject->Raw(),
            "Subject: Gr\xc3\xbc\xc3\x9f"
            "e\r\n  aus\r\n\tK\xc3\xb6ln\r\n");
  EXPECT_EQ(v->GetAsBytes(), kNested);  // the stored bytes exactly

  auto b = Stored("Subject: x\r\n\r\nbody\r\n");
  EXPECT_EQ(*b->GetBody(), "body\r\n");
  EXPECT_EQ(*b->GetBody(), "");  // the body is read once
  // A stored view starts without info and keeps the one given to SetInfo.
  EXPECT_FALSE(b->GetInfo());
  b->SetInfo(osteltypes::ImapMsgInfo{});
  EXPECT_TRUE(b->GetInfo());
  EXPECT_FALSE(b->GetPartBySectionNum({})->Close());  // a part view closes nothing
}

// Close of a queued view must leave src usable. After src is seeked back to 0, a second view over
// it still parses the header.
TEST(QueuedMessageView, OwnsNothingAndSeeksTheSource) {
  auto src = Bytes(kNested);
  auto v = Queued(src);
  v->SetInfo(osteltypes::ImapMsgInfo{});
  EXPECT_FALSE(v->GetInfo());
  ASSERT_FALSE(v->Close());
  ASSERT_EQ(*src->Seek(0, osteltypes::kSeekStart), 0);
  EXPECT_EQ(Queued(src)->GetHeader()->Get("From"), "a@x.test");  // still usable

  auto by_section = Queued(Bytes(kNested))->GetPartBySectionNum({2});
  ASSERT_NE(by_section, nullptr);
  // A part found by section number seeks the shared source, so seeking its body to 0 succeeds.
  EXPECT_EQ(*by_section->SeekBody(0, osteltypes::kSeekStart), 0);
  auto mr = Queued(Bytes(kNested))->MultipartReader();
  ASSERT_NE(mr, nullptr);
  auto first = mr->NextPart();
  ASSERT_TRUE(first);
  // Parts read through MultipartReader have no source reader, so SeekBody fails, and they carry no
  // info.
  EXPECT_FALSE((*first)->SeekBody(0, osteltypes::kSeekStart));
  EXPECT_FALSE((*first)->GetInfo());
  // kNested has three top-level parts; the fourth NextPart reports the end as ErrEOF.
  ASSERT_TRUE(mr->NextPart());
  ASSERT_TRUE(mr->NextPart());
  auto end = mr->NextPart();
  ASSERT_FALSE(end);
  EXPECT_TRUE(commerr::Is(end.error(), osteltypes::ErrEOF));
}

TEST(StoredMessageView, MimeTreeDeeperThanTheCap) {
  // Each of the 80 levels is a multipart/mixed whose only part is the next level. A text/plain
  // leaf sits at the bottom, and the closing boundaries follow in reverse order.
  std::string msg = "Subject: deep\r\n";
  const int levels = 80;
  for (int i = 0; i < levels; ++i)
    msg += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
           std::to_string(i) + "\r\n";
  msg += "Content-Type: text/plain\r\n\r\nleaf\r\n";
  for (int i = levels - 1; i >= 0; --i) msg += "--b" + std::to_string(i) + "--\r\n";
  // A path of 80 ones would reach the leaf if every level were split. Levels past kMaxMimeDepth
  // are not split, so the lookup gives nullptr.
  std::vector<int> path(levels, 1);
  EXPECT_EQ(Stored(msg)->GetPartBySectionNum(path), nullptr);
  // Walking every level that is split ends at an opaque leaf, without error.
  std::shared_ptr<ImapMessage> cur = Stored(msg);
  int depth = 0;
  // MultipartReader returns nullptr once an entity is no longer split, which ends the loop at the
  // cap.
  while (auto mr = cur->MultipartReader()) {
    auto part = mr->NextPart();
    ASSERT_TRUE(part) << depth;
    cur = *part;
    ++depth;
  }
  EXPECT_LE(depth, 65);
  EXPECT_GE(depth, 60);
}

}  // namespace
}  // namespace rawmessage
