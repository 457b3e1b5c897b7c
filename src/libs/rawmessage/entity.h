// MIME entities read and written raw: the header with its fields' bytes and order, the
// body as the byte stream it was received as, multipart bodies split into part entities
// without decoding anything, and writing that copies the body unchanged.
#pragma once

#include <memory>
#include <string>

#include "libs/commerr/error.h"
#include "libs/osteltypes/io.h"
#include "libs/rawmessage/header.h"
#include "libs/rawmessage/media_type.h"

namespace rawmessage {

// Multipart levels that are split; an entity deeper than this is an opaque leaf, so a
// hostile message cannot make a walk recurse without end.
inline constexpr int kMaxMimeDepth = 64;

class MultipartReader;

class RawEntity {
 public:
  Header header;
  // The raw body from the first byte after the header's empty line; read once.
  std::shared_ptr<osteltypes::Reader> body;

  const std::string& media_type() const { return media_type_; }
  const Params& media_params() const { return media_params_; }
  // 0 for a message, one more for each multipart level above the entity.
  int depth() const { return depth_; }

  // A reader over the parts when the media type is multipart/... and the entity is not
  // deeper than kMaxMimeDepth; none otherwise. It consumes body.
  std::unique_ptr<rawmessage::MultipartReader> MultipartReader();
  // The header (see CreateWriter), the empty line, then the body copied unchanged.
  commerr::Error WriteTo(osteltypes::Writer& w);

 private:
  friend RawEntity RawNew(Header header, std::shared_ptr<osteltypes::Reader> body, int depth);
  std::string media_type_;
  Params media_params_;
  bool media_parsed_ = false;  // a Content-Type that does not parse is never multipart
  int depth_ = 0;
};

// Splits a multipart body at its delimiter lines (RFC 2046, section 5.1.1).
class MultipartReader {
 public:
  virtual ~MultipartReader() = default;
  // Does nothing.
  virtual commerr::Error Close() = 0;
  // The next part; osteltypes::ErrEOF after the last one.
  virtual commerr::Result<RawEntity> NextPart() = 0;
};

// Reads the header from stream and makes the entity whose body is the rest of it.
commerr::Result<RawEntity> Read(std::shared_ptr<osteltypes::Reader> stream);
// An entity over a header and a body; the media type comes from the header (a Content-Type
// that does not parse leaves its raw value as the type and no parameters).
RawEntity RawNew(Header header, std::shared_ptr<osteltypes::Reader> body, int depth = 0);

// Writes an entity's header to a stream and then passes body bytes through.
class Writer final : public osteltypes::Writer {
 public:
  commerr::Result<size_t> Write(const char* buf, size_t n) override { return w_->Write(buf, n); }
  // Nothing to close: a copied multipart body keeps its own closing delimiter.
  commerr::Error Close() { return {}; }
  // The boundary of a multipart entity; empty otherwise.
  const std::string& boundary() const { return boundary_; }

 private:
  friend commerr::Result<std::unique_ptr<Writer>> CreateWriter(osteltypes::Writer& stream,
                                                               const Header& header);
  osteltypes::Writer* w_ = nullptr;
  std::string boundary_;
};

// Writes the header prepared for output: one "MIME-Version: 1.0" at the top; for a
// multipart type a boundary (a random one put into Content-Type when missing) and no
// Content-Transfer-Encoding fields. The given header is not changed. stream must outlive
// the writer.
commerr::Result<std::unique_ptr<Writer>> CreateWriter(osteltypes::Writer& stream,
                                                      const Header& header);

}  // namespace rawmessage
