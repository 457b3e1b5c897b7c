/*
 * Turns raw message bytes into UTF-8 with NUL bytes and invalid sequences removed. ToUtf8 guesses
 * a charset with uchardet from a leading sample. It then either cleans the input as UTF-8 or
 * converts all of it through the matching WHATWG encoding before cleaning. Failures land in the
 * result's err, and charset is filled once detection has named one. MsgDecodedTextParts walks the
 * message itself or its direct parts, and Collect cleans each decoded text or logs its failure at
 * debug level.
 */
#include "libs/ostelfuncs/text_decoding.h"

#include <fmt/format.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <memory>

#include "libs/helpers/utf8/quote.h"
#include "libs/journal/journal.h"
#include "libs/rawmessage/charset.h"
#include "libs/rawmessage/text_util.h"

namespace ostelfuncs {
namespace {

// Only this many leading bytes reach the detector; conversion still covers the whole input, so a
// tail in another charset is read with the sample's charset.
constexpr size_t kSampleSize = 1024;

struct DetectorDeleter {
  void operator()(uchardet* u) const { uchardet_delete(u); }
};

}  // namespace

std::string CleanText(std::string_view s) {
  // The NUL bytes go first: bytes on either side of one may join into a valid character.
  if (s.find('\0') == std::string_view::npos) return rawmessage::DropInvalidUtf8(s);
  std::string no_nul;
  no_nul.reserve(s.size());
  // Each pass copies the bytes before the next NUL and steps past it; min turns npos into size, so
  // the last piece runs to the end. For "a\0b": append "a", from=2; append "b", from=4, and the
  // loop ends.
  for (size_t from = 0; from < s.size();) {
    size_t nul = std::min(s.find('\0', from), s.size());
    no_nul.append(s.substr(from, nul - from));
    from = nul + 1;
  }
  return rawmessage::DropInvalidUtf8(no_nul);
}

ToUtf8Result ToUtf8(std::string_view bytes) {
  ToUtf8Result res;
  // An empty text is valid UTF-8; the detector has nothing to look at.
  if (bytes.empty()) {
    res.charset = "UTF-8";
    return res;
  }
  std::string_view sample = bytes.substr(0, kSampleSize);
  // A detector is costly to make (it builds every prober), so each thread keeps one.
  thread_local std::unique_ptr<uchardet, DetectorDeleter> det(uchardet_new());
  // The thread-local detector keeps what it saw on the previous call, so it is reset first; a null
  // detector from a failed uchardet_new is reported as a detection failure.
  if (det) uchardet_reset(det.get());
  if (!det || uchardet_handle_data(det.get(), sample.data(), sample.size()) != 0) {
    res.err = commerr::Trace(commerr::New("charset detection failed"));
    return res;
  }
  uchardet_data_end(det.get());
  const char* name = uchardet_get_charset(det.get());
  if (!name || !*name) {
    res.err = commerr::Trace(commerr::New("charset detection failed"));
    return res;
  }
  res.charset = name;
  if (rawmessage::EqualFold(res.charset, "utf-8")) {
    res.text = CleanText(bytes);
    return res;
  }
  auto cs = rawmessage::FindWhatwgEncoding(res.charset);
  if (!cs) {
    res.err = commerr::Trace(commerr::New(
        fmt::format("charset {}: unsupported charset", helpers::utf8::Quote(res.charset))));
    return res;
  }
  auto text = rawmessage::ConvertToUtf8(*cs, bytes);
  if (!text) {
    res.err = commerr::Trace(text.error());
    return res;
  }
  res.text = CleanText(*text);
  return res;
}

namespace {

void Collect(const ctx::Context& c, osteltypes::ImapMessage& m, std::vector<std::string>& out) {
  auto text = m.GetDecodedText();
  if (!text) {
    journal::Debug(c, commerr::Trace(commerr::New(
                          fmt::format("GetDecodedText failed: {}", text.error().Text()))));
    return;
  }
  out.push_back(CleanText(*text));
}

std::string LastDisposition(osteltypes::ImapMessageHeader& h) {
  std::string last;
  auto it = h.FieldsByKey("Content-Disposition");
  while (it && it->Next()) last = it->Value();
  return last;
}

}  // namespace

std::vector<std::string> MsgDecodedTextParts(const ctx::Context& c, osteltypes::ImapMessage& msg) {
  std::vector<std::string> out;
  auto mr = msg.MultipartReader();
  if (!mr) {
    Collect(c, msg, out);
    return out;
  }
  while (true) {
    auto part = mr->NextPart();
    // A read error or the absence of a further part ends the walk, so parts after a damaged one
    // are never reached.
    if (!part || !*part) break;
    auto header = (*part)->GetHeader();
    if (!header) continue;
    auto ct = header->ContentType();  // a failure leaves the raw value as the type
    if (!ct.value.type.starts_with("text/")) continue;
    // The match is case-sensitive and may fall anywhere in the value.
    if (LastDisposition(*header).find("attachment") != std::string::npos) continue;
    Collect(c, **part, out);
  }
  return out;
}

}  // namespace ostelfuncs
