// Walks arbitrary bytes as a MIME message: every multipart level is split (down to the
// depth cap), every part's header is parsed, and text parts are decoded with their
// declared transfer encoding and charset. Nothing may fail other than with an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libs/rawmessage/entity.h"
#include "libs/rawmessage/media_type.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_body.h"
#include "libs/rawmessage/words.h"

namespace {

size_t parts_seen;

void Walk(rawmessage::RawEntity& e) {
  if (e.depth() > rawmessage::kMaxMimeDepth) std::abort();
  if (++parts_seen > 100000) return;
  (void)rawmessage::DecodeWords(e.header.Get("Subject"));
  (void)e.header.ContentDisposition();
  auto mr = e.MultipartReader();
  if (mr) {
    while (true) {
      auto p = mr->NextPart();
      if (!p) break;
      Walk(*p);
    }
    return;
  }
  std::string charset = "us-ascii";
  if (auto it = e.media_params().find("charset"); it != e.media_params().end())
    charset = it->second;
  auto r = rawmessage::TextBodyReader(e.header.Get("Content-Transfer-Encoding"), charset, e.body);
  if (!r.value) std::abort();
  (void)rawmessage::ReadAll(*r.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)rawmessage::ParseMediaType(in.substr(0, 256));
  auto e = rawmessage::Read(rawmessage::NewStringReader(std::move(in)));
  if (!e) return 0;
  parts_seen = 0;
  Walk(*e);
  return 0;
}
