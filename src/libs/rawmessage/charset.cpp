/*
 * Finds a charset by name and converts bytes in it to UTF-8, either all at once or as a stream
 * reader. FindCharset lowercases the name and tries, in order, the charset table, the registered
 * names, the registered names with "cs" prefixed, and the WHATWG labels. Each hit becomes a
 * CharsetInfo whose kind selects pass-through, a replacement rune, the user-defined mapping or
 * iconv. A Converter does the work for both ConvertToUtf8 and CharsetReader, carrying an
 * incomplete sequence from one piece to the next.
 */
#include "libs/rawmessage/charset.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>
#include <unordered_map>

#include "libs/helpers/utf8/utf8.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_util.h"

namespace rawmessage {
namespace {

using helpers::utf8::AppendRune;
using helpers::utf8::kRuneError;

struct NameEntry {
  const char* name;
  const char* target;
};

#include "libs/rawmessage/charset_names.inc"

using NameMap = std::unordered_map<std::string_view, std::string_view>;

template <size_t N>
NameMap MakeMap(const NameEntry (&table)[N]) {
  NameMap m;
  for (const auto& e : table) m.emplace(e.name, e.target);
  return m;
}

const NameMap& Table() {
  // Each map is built once, on its first call.
  static const NameMap m = MakeMap(kCharsetTable);
  return m;
}
const NameMap& Registered() {
  static const NameMap m = MakeMap(kRegistered);
  return m;
}
const NameMap& Whatwg() {
  static const NameMap m = MakeMap(kWhatwgLabels);
  return m;
}

CharsetInfo FromTarget(std::string_view target) {
  // A target beginning with "=" names a built-in kind; any other target is passed to iconv as a
  // charset name.
  if (target == "=pass") return {CharsetInfo::kPassThrough, ""};
  if (target == "=replacement") return {CharsetInfo::kReplacement, ""};
  if (target == "=x-user-defined") return {CharsetInfo::kUserDefined, ""};
  return {CharsetInfo::kIconv, std::string(target)};
}

std::optional<CharsetInfo> Lookup(const NameMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return FromTarget(it->second);
}

commerr::Error ErrnoError(int e) { return commerr::New(std::strerror(e)); }

// Converts bytes to UTF-8 piece by piece, keeping an incomplete sequence at the end of one
// piece for the next.
class Converter {
 public:
  // Only the iconv kind opens a descriptor; if iconv_open fails, the errno text becomes the error.
  static commerr::Result<std::unique_ptr<Converter>> Open(const CharsetInfo& cs) {
    auto c = std::unique_ptr<Converter>(new Converter(cs));
    if (cs.kind == CharsetInfo::kIconv) {
      c->cd_ = iconv_open("UTF-8", cs.iconv_name.c_str());
      if (c->cd_ == reinterpret_cast<iconv_t>(-1)) return commerr::Unexpected(ErrnoError(errno));
    }
    return c;
  }
  ~Converter() {
    // cd_ stays at -1 for the other kinds, so only an opened descriptor is closed.
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts pending + in; at_end flushes whatever is left.
  void Feed(std::string_view in, bool at_end, std::string& out) {
    switch (cs_.kind) {
      case CharsetInfo::kPassThrough:
        out.append(in);
        return;
      case CharsetInfo::kReplacement:
        // Writes at most one U+FFFD per converter, for the first non-empty piece, and drops the
        // input itself.
        if (!in.empty() && !replaced_) {
          AppendRune(out, kRuneError);
          replaced_ = true;
        }
        return;
      case CharsetInfo::kUserDefined:
        // ASCII bytes are kept; a byte from 0x80 up maps to U+F780 plus its offset, so 0x80
        // becomes U+F780 and 0xFF becomes U+F7FF.
        for (unsigned char c : in) AppendRune(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
        return;
      case CharsetInfo::kIconv:
        break;
    }
    // Bytes held back from the previous piece are converted first, ahead of the new ones.
    pending_.append(in);
    char* inp = pending_.data();
    size_t inleft = pending_.size();
    char tmp[kBufferSize];
    while (inleft > 0) {
      char* outp = tmp;
      size_t outleft = sizeof tmp;
      size_t rc = iconv(cd_, &inp, &inleft, &outp, &outleft);
      // errno is saved at once, before appending output can change it.
      int e = errno;
      out.append(tmp, outp - tmp);
      if (rc != static_cast<size_t>(-1)) continue;
      // E2BIG means tmp is full; its output is already appended, so the loop resumes from inp.
      if (e == E2BIG) continue;
      if (e == EINVAL && !at_end) break;  // the rest of the sequence comes later
      // A byte that cannot be converted (or an incomplete sequence at the end).
      AppendRune(out, kRuneError);
      // One rune replaces the bad byte, and conversion resumes at the next byte.
      ++inp;
      --inleft;
      if (e == EINVAL) {
        // An incomplete sequence at the end is replaced once, as a whole.
        inp += inleft;
        inleft = 0;
      }
    }
    // Keeps only the unconverted tail, which after an EINVAL break holds the start of the
    // incomplete sequence.
    pending_.erase(0, pending_.size() - inleft);
    if (at_end) {
      char* outp = tmp;
      size_t outleft = sizeof tmp;
      // A null input asks iconv to write any output needed to bring the descriptor back to its
      // initial state.
      iconv(cd_, nullptr, nullptr, &outp, &outleft);
      out.append(tmp, outp - tmp);
    }
  }

 private:
  explicit Converter(const CharsetInfo& cs) : cs_(cs) {}
  CharsetInfo cs_;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  std::string pending_;
  bool replaced_ = false;
};

class CharsetReader final : public ConvertingReader {
 public:
  CharsetReader(std::unique_ptr<Converter> conv, std::shared_ptr<osteltypes::Reader> src)
      : ConvertingReader(std::move(src)), conv_(std::move(conv)) {}

 private:
  void Convert(char* in, size_t n, bool at_end, std::string& out) override {
    // Every piece goes to the same converter, so a multibyte sequence split across pieces still
    // converts.
    conv_->Feed(std::string_view(in, n), at_end, out);
  }

  std::unique_ptr<Converter> conv_;
};

}  // namespace

std::optional<CharsetInfo> FindCharset(std::string_view name) {
  // For example, "ASCII" is lowered to "ascii" and is later also tried as "csascii" among the
  // registered names.
  std::string key = AsciiLower(name);
  if (auto cs = Lookup(Table(), key)) return cs;
  if (auto cs = Lookup(Registered(), key)) return cs;
  if (auto cs = Lookup(Registered(), "cs" + key)) return cs;
  // The WHATWG lookup also trims surrounding ASCII white space before lowering.
  return FindWhatwgEncoding(key);
}

std::optional<CharsetInfo> FindWhatwgEncoding(std::string_view label) {
  // The Encoding Standard strips ASCII white space around a label.
  return Lookup(Whatwg(), AsciiLower(TrimSpace(label)));
}

commerr::Result<std::shared_ptr<osteltypes::Reader>> NewCharsetReader(
    const CharsetInfo& cs, std::shared_ptr<osteltypes::Reader> src) {
  // Pass-through needs no conversion, so the source reader is returned unwrapped.
  if (cs.kind == CharsetInfo::kPassThrough) return src;
  auto conv = Converter::Open(cs);
  if (!conv) return commerr::Unexpected(conv.error());
  return std::shared_ptr<osteltypes::Reader>(
      std::make_shared<CharsetReader>(std::move(*conv), std::move(src)));
}

commerr::Result<std::string> ConvertToUtf8(const CharsetInfo& cs, std::string_view in) {
  auto conv = Converter::Open(cs);
  if (!conv) return commerr::Unexpected(conv.error());
  std::string out;
  out.reserve(in.size() * 2);
  (*conv)->Feed(in, true, out);
  return out;
}

}  // namespace rawmessage
