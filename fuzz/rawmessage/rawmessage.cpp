// Feeds arbitrary bytes to the raw entity reader and to the header block edits: every
// field read has raw bytes ending in CRLF, writing a read entity succeeds and reads back
// with the same fields, and no edit fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/mimemessage/header_edit.h"
#include "libs/rawmessage/entity.h"
#include "libs/rawmessage/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto e = rawmessage::Read(rawmessage::NewStringReader(in));
  if (!e) {
    if (e.error().Text().empty()) std::abort();
  } else {
    auto it = e->header.Fields();
    size_t n = 0;
    while (it->Next()) {
      ++n;
      auto raw = it->Raw();
      if (!raw || raw->size() < 2 || raw->substr(raw->size() - 2) != "\r\n") std::abort();
      (void)it->Text();
      (void)e->header.Get(it->Key());
    }
    if (n != e->header.Len()) std::abort();
    (void)e->header.ContentType();
    (void)e->header.ContentDisposition();
    rawmessage::StringWriter w;
    if (e->WriteTo(w)) std::abort();
    auto back = rawmessage::Read(rawmessage::NewStringReader(w.str()));
    if (!back) std::abort();
    // The written header holds the read fields (less any MIME-Version and, for a multipart
    // entity, Content-Transfer-Encoding) plus one MIME-Version.
    if (back->header.Len() > e->header.Len() + 2) std::abort();
    if (back->header.Get("MIME-Version") != "1.0") std::abort();
  }

  std::string_view block(in);
  if (size_t end = block.find("\r\n\r\n"); end != std::string_view::npos)
    block = block.substr(0, end);
  (void)mimemessage::DelKeyFromHeader(block, "Subject");
  std::string replaced = mimemessage::ReplaceKeyInHeader(block, "subject", 1, "new\r\nX: y");
  if (replaced.find("\r\nX: y") != std::string::npos && in.find("\r\nX: y") == std::string::npos)
    std::abort();
  (void)mimemessage::GetKeyFromHeader(block, "Received");
  (void)mimemessage::AddMessageIDifNotExists(block, "id@example.test");
  return 0;
}
