// IMAP's modified UTF-7 for mailbox names (RFC 3501, section 5.1.3): an encoder and a
// decoder that work on chunks of a byte stream, and whole-text helpers over them.
// iconv's UTF-7 is a different encoding (other alphabet, "+" runs), hence our own code.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"

namespace helpers::utf7 {

// Every failure of the decoder.
extern const commerr::Error ErrInvalidUTF7;  // "utf7: invalid UTF-7"
// Transform needs more room in the destination to write the next item.
extern const commerr::Error ErrShortDst;
// Transform needs more input to finish the run that starts at the bytes it left unconsumed.
extern const commerr::Error ErrShortSrc;

struct TransformResult {
  size_t n_dst = 0;  // bytes written to the destination
  size_t n_src = 0;  // bytes consumed from the source
  commerr::Error err;
};

class Transformer {
 public:
  virtual ~Transformer() = default;
  // Converts as much of src as is complete into dst. at_eof says src ends the input.
  virtual TransformResult Transform(std::span<char> dst, std::string_view src, bool at_eof) = 0;
  virtual void Reset() = 0;
};

// UTF-8 to modified UTF-7. Keeps no state; never fails on content (bytes that are not
// UTF-8 become U+FFFD).
class Encoder final : public Transformer {
 public:
  TransformResult Transform(std::span<char> dst, std::string_view src, bool at_eof) override;
  void Reset() override {}
};

// Modified UTF-7 to UTF-8.
class Decoder final : public Transformer {
 public:
  TransformResult Transform(std::span<char> dst, std::string_view src, bool at_eof) override;
  void Reset() override { ascii_ = true; }

 private:
  // Whether the last item written was a direct one: two base64 runs may not touch.
  bool ascii_ = true;
};

// The encoding object.
struct ModifiedUtf7 {
  Encoder NewEncoder() const { return Encoder(); }
  Decoder NewDecoder() const { return Decoder(); }
};
inline constexpr ModifiedUtf7 Encoding{};

// Whole texts through a fresh encoder or decoder.
std::string EncodeString(std::string_view text);
commerr::Result<std::string> DecodeString(std::string_view text);

}  // namespace helpers::utf7
