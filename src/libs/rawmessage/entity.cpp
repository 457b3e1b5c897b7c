#include "libs/rawmessage/entity.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cstring>

#include "libs/helpers/utf8/quote.h"
#include "libs/rawmessage/streams.h"

namespace rawmessage {
namespace {

using osteltypes::ErrUnexpectedEOF;

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string_view SkipLwsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Whether buf, which starts with prefix, is a delimiter: +1 when the prefix is followed by
// "--", a blank, a tab, CR, LF or the end of the input; -1 when by anything else; 0 when
// more input is needed to tell.
int MatchAfterPrefix(std::string_view buf, std::string_view prefix, bool read_err) {
  if (buf.size() == prefix.size()) return read_err ? +1 : 0;
  char c = buf[prefix.size()];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    if (buf.size() == prefix.size() + 1) return read_err ? -1 : 0;
    if (buf[prefix.size() + 1] == '-') return +1;
  }
  return -1;
}

struct Scan {
  size_t n;            // body bytes that can be handed out
  commerr::Error err;  // what follows them (ErrEOF at the delimiter)
};

// How much of buf belongs to the part body. A delimiter line begins with the line break
// before "--boundary" (RFC 2046: the CRLF belongs to the delimiter).
Scan ScanUntilBoundary(std::string_view buf, std::string_view dash_boundary,
                       std::string_view nl_dash_boundary, int64_t total,
                       const commerr::Error& read_err) {
  if (total == 0) {
    // At the start of the body (an empty part) the delimiter has no line break before it.
    if (HasPrefix(buf, dash_boundary)) {
      switch (MatchAfterPrefix(buf, dash_boundary, static_cast<bool>(read_err))) {
        case -1:
          return {dash_boundary.size(), {}};
        case 0:
          return {0, {}};
        case +1:
          return {0, ErrEOF};
      }
    }
    if (HasPrefix(dash_boundary, buf)) return {0, read_err};
  }
  if (size_t i = buf.find(nl_dash_boundary); i != std::string_view::npos) {
    switch (MatchAfterPrefix(buf.substr(i), nl_dash_boundary, static_cast<bool>(read_err))) {
      case -1:
        return {i + nl_dash_boundary.size(), {}};
      case 0:
        return {i, {}};
      case +1:
        return {i, ErrEOF};
    }
  }
  if (HasPrefix(nl_dash_boundary, buf)) return {0, read_err};
  // Everything before the last line-break byte is body; from there on too, unless it may
  // still become a delimiter.
  size_t i = buf.rfind(nl_dash_boundary[0]);
  if (i != std::string_view::npos && HasPrefix(nl_dash_boundary, buf.substr(i))) return {i, {}};
  return {buf.size(), read_err};
}

class Splitter : public std::enable_shared_from_this<Splitter> {
 public:
  Splitter(std::shared_ptr<BufReader> br, const std::string& boundary)
      : br_(std::move(br)),
        boundary_empty_(boundary.empty()),
        nl_("\r\n"),
        dash_boundary_(fmt::format("--{}", boundary)),
        dash_boundary_dash_(fmt::format("--{}--", boundary)),
        nl_dash_boundary_(fmt::format("\r\n--{}", boundary)) {}

  // The header of the next part, after which the part body is readable through ReadPart.
  commerr::Result<Header> Next() {
    if (boundary_empty_) return commerr::Unexpected(commerr::New("multipart: boundary is empty"));
    DrainCurrent();
    bool expect_new_part = false;
    while (true) {
      std::string line;
      commerr::Error err = br_->ReadLine(line);
      bool at_end = commerr::Is(err, ErrEOF) || (!err && (line.empty() || line.back() != '\n'));
      if (at_end && IsFinalBoundary(line)) return commerr::Unexpected(ErrEOF);
      if (err || at_end) {
        commerr::Error cause = err && !commerr::Is(err, ErrEOF) ? err : ErrEOF;
        return commerr::Unexpected(
            commerr::Wrap(cause, fmt::format("multipart: NextPart: {}", cause.Text())));
      }
      if (IsBoundaryDelimiterLine(line)) {
        ++parts_read_;
        auto h = ReadHeader(*br_);
        if (!h) return commerr::Unexpected(h.error());
        ++part_id_;
        n_ = 0;
        part_err_ = {};
        read_err_ = {};
        total_ = 0;
        part_open_ = true;
        return h;
      }
      if (IsFinalBoundary(line)) return commerr::Unexpected(ErrEOF);
      if (expect_new_part)
        return commerr::Unexpected(commerr::New(fmt::format(
            "multipart: expecting a new Part; got line {}", helpers::utf8::Quote(line))));
      if (parts_read_ == 0) continue;  // preamble
      // The line break between a part body and the delimiter line that follows it.
      if (line == nl_) {
        expect_new_part = true;
        continue;
      }
      return commerr::Unexpected(commerr::New(
          fmt::format("multipart: unexpected line in Next(): {}", helpers::utf8::Quote(line))));
    }
  }

  uint64_t part_id() const { return part_id_; }

  commerr::Result<size_t> ReadPart(uint64_t id, char* buf, size_t len) {
    if (id != part_id_ || !part_open_) return commerr::Unexpected(ErrEOF);
    if (len == 0) return size_t{0};
    while (n_ == 0 && !part_err_) {
      commerr::Error ignored;
      std::string_view peek = br_->Peek(br_->Buffered(), &ignored);
      Scan s = ScanUntilBoundary(peek, dash_boundary_, nl_dash_boundary_, total_, read_err_);
      n_ = s.n;
      part_err_ = s.err;
      if (n_ == 0 && !part_err_) {
        commerr::Error e;
        br_->Peek(peek.size() + 1, &e);
        if (e) read_err_ = commerr::Is(e, ErrEOF) ? ErrUnexpectedEOF : e;
      }
    }
    if (n_ == 0) return commerr::Unexpected(part_err_);
    size_t k = std::min(len, n_);
    auto got = br_->Read(buf, k);
    if (!got) return got;
    total_ += static_cast<int64_t>(*got);
    n_ -= *got;
    return got;
  }

 private:
  void DrainCurrent() {
    if (!part_open_) return;
    char scratch[kBufferSize];
    while (ReadPart(part_id_, scratch, sizeof scratch)) {
    }
    part_open_ = false;
  }

  bool IsBoundaryDelimiterLine(std::string_view line) {
    if (!HasPrefix(line, dash_boundary_)) return false;
    std::string_view rest = SkipLwsp(line.substr(dash_boundary_.size()));
    // Lines may end in a bare LF: the first delimiter line decides (against RFC 2046, but
    // common).
    if (parts_read_ == 0 && rest == "\n") {
      nl_.erase(0, 1);
      nl_dash_boundary_ = nl_dash_boundary_.substr(1);
    }
    return rest == nl_;
  }

  bool IsFinalBoundary(std::string_view line) const {
    if (!HasPrefix(line, dash_boundary_dash_)) return false;
    std::string_view rest = SkipLwsp(line.substr(dash_boundary_dash_.size()));
    return rest.empty() || rest == nl_;
  }

  std::shared_ptr<BufReader> br_;
  bool boundary_empty_;
  std::string nl_, dash_boundary_, dash_boundary_dash_, nl_dash_boundary_;
  int parts_read_ = 0;

  // The part being read.
  uint64_t part_id_ = 0;
  bool part_open_ = false;
  size_t n_ = 0;
  commerr::Error part_err_, read_err_;
  int64_t total_ = 0;
};

class PartBody final : public osteltypes::Reader {
 public:
  PartBody(std::shared_ptr<Splitter> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  commerr::Result<size_t> Read(char* buf, size_t n) override { return s_->ReadPart(id_, buf, n); }

 private:
  std::shared_ptr<Splitter> s_;
  uint64_t id_;
};

class PartsReader final : public MultipartReader {
 public:
  PartsReader(std::shared_ptr<Splitter> s, int depth) : s_(std::move(s)), depth_(depth) {}
  commerr::Error Close() override { return {}; }
  commerr::Result<RawEntity> NextPart() override {
    auto h = s_->Next();
    if (!h) return commerr::Unexpected(h.error());
    return RawNew(std::move(*h), std::make_shared<PartBody>(s_, s_->part_id()), depth_ + 1);
  }

 private:
  std::shared_ptr<Splitter> s_;
  int depth_;
};

std::shared_ptr<BufReader> Buffered(std::shared_ptr<osteltypes::Reader> r, size_t min_size) {
  if (auto br = std::dynamic_pointer_cast<BufReader>(r); br && br->Size() >= min_size) return br;
  return std::make_shared<BufReader>(std::move(r), min_size);
}

std::string RandomBoundary() {
  unsigned char b[30];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  if (got < sizeof b) {
    // No kernel randomness: a boundary only has to be unlikely to occur in the body.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = got; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(t >> ((i % 8) * 8));
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

RawEntity RawNew(Header header, std::shared_ptr<osteltypes::Reader> body, int depth) {
  RawEntity e;
  auto ct = header.ContentType();
  e.header = std::move(header);
  e.body = std::move(body);
  e.media_type_ = std::move(ct.value.type);
  if (!ct.err) e.media_params_ = std::move(ct.value.params);
  e.media_parsed_ = !ct.err;
  e.depth_ = depth;
  return e;
}

commerr::Result<RawEntity> Read(std::shared_ptr<osteltypes::Reader> stream) {
  auto br = Buffered(std::move(stream), kBufferSize);
  auto h = ReadHeader(*br);
  if (!h) return commerr::Unexpected(h.error());
  return RawNew(std::move(*h), br, 0);
}

std::unique_ptr<MultipartReader> RawEntity::MultipartReader() {
  if (!media_parsed_ || !HasPrefix(media_type_, "multipart/") || depth_ >= kMaxMimeDepth || !body)
    return nullptr;
  std::string boundary;
  if (auto it = media_params_.find("boundary"); it != media_params_.end()) boundary = it->second;
  // Room for a delimiter line however long the boundary is.
  size_t size = std::max(kBufferSize, boundary.size() + 64);
  auto br = Buffered(body, size);
  body = br;
  return std::make_unique<PartsReader>(std::make_shared<Splitter>(br, boundary), depth_);
}

commerr::Error RawEntity::WriteTo(osteltypes::Writer& w) {
  auto ew = CreateWriter(w, header);
  if (!ew) return ew.error();
  if (body) {
    if (auto err = Copy(**ew, *body)) return err;
  }
  return (*ew)->Close();
}

commerr::Result<std::unique_ptr<Writer>> CreateWriter(osteltypes::Writer& stream,
                                                      const Header& header) {
  Header h = header.Copy();
  h.Del("MIME-Version");
  // Added as bytes so that the name keeps its usual spelling.
  h.AddRaw("MIME-Version: 1.0\r\n");
  auto w = std::unique_ptr<Writer>(new Writer());
  w->w_ = &stream;
  auto ct = h.ContentType();
  if (!ct.err && HasPrefix(ct.value.type, "multipart/")) {
    auto& params = ct.value.params;
    std::string& boundary = params["boundary"];
    if (boundary.empty()) {
      boundary = RandomBoundary();
      h.SetContentType(ct.value.type, params);
    }
    w->boundary_ = boundary;
    h.Del("Content-Transfer-Encoding");
  }
  if (auto err = h.WriteTo(stream)) return commerr::Unexpected(err);
  return w;
}

}  // namespace rawmessage
