/*
 * Reads a message header into an ordered vector of fields, keeping each field's raw bytes beside
 * its canonical name and unfolded value, and writes it back out. ReadHeader gathers a line and its
 * continuation lines, ParseField splits them into name and value, and AppendRead adds the field at
 * the bottom; Add, AddRaw and Set insert at the top instead. On output, FieldRaw returns read
 * fields' bytes unchanged but checks added ones and folds them through FormatHeaderField and
 * FoldLine. HeaderFields walks the same vector by index, so deleting through it steps the index
 * back to keep the walk in step.
 */
#include "libs/rawmessage/header.h"

#include <fmt/format.h>

#include "libs/helpers/utf8/utf8.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_util.h"
#include "libs/rawmessage/words.h"

namespace rawmessage {
namespace {

// Soft line width tried first; the 998-octet width is used only when no blank falls within this
// one.
constexpr size_t kMaxHeaderLen = 76;
constexpr size_t kMaxLineOctets = 998;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Drops a final LF and a CR just before it; a lone trailing CR with no LF is kept, so "A: 1\r\n"
// gives "A: 1" but "x\r" stays as is.
std::string_view StripEol(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

// The value after the colon: each physical line trimmed, empty ones left out, the rest
// joined by one blank.
std::string Unfold(std::string_view v) {
  std::string out;
  // Example: " Hello\r\n\tworld  \r\n  again\r\n" yields lines "Hello", "world", "again" and a
  // final empty one that is dropped, giving "Hello world again".
  while (true) {
    size_t nl = v.find('\n');
    std::string_view line = v.substr(0, nl);
    // The CR is removed before trimming so a CRLF ending never counts as content.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimBlanks(line);
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    v.remove_prefix(nl + 1);
  }
  return out;
}

// Key and value of one field given as raw bytes; false with err set when malformed, false
// with no error for a field with an empty name (skipped).
bool ParseField(std::string_view raw, Header::Field& f, commerr::Error& err) {
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos) {
    // Line ends are cut only for the error text; the field itself is not kept.
    std::string_view shown = raw;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
    err = commerr::New(fmt::format("message: malformed MIME header line: {}", shown));
    return false;
  }
  // Blanks around the name are trimmed first, so "Key With Space : v" fails on its inner spaces,
  // not on the one before the colon.
  std::string_view key = TrimBlanks(raw.substr(0, colon));
  for (unsigned char c : key) {
    // Any byte outside printable ASCII, including space, rejects the whole header.
    if (c < '!' || c > '~') {
      err = commerr::New(fmt::format("message: malformed MIME header key: {}", key));
      return false;
    }
  }
  // An empty name passes the loop above trivially and is reported as a skip, not an error.
  if (key.empty()) return false;
  f.key = CanonicalMIMEHeaderKey(key);
  // Everything after the first colon is the value, so later colons stay in it.
  f.value = Unfold(raw.substr(colon + 1));
  return true;
}

// One line of a folded field value: the text that fits within maxlen, and the rest, which
// starts with the blank that folds it. Without a blank in reach a soft fold fails (ok false);
// a hard one breaks the text and inserts a blank (inserted true).
struct Fold {
  std::string_view line;
  std::string_view next;
  bool ok = true;
  bool inserted = false;
};

// Example with "X: " already written (maxlen 73) and v = "a " + 200 x's: v[1] is a blank, so line
// is "a" and next is " xxx…".
Fold FoldLine(std::string_view v, size_t maxlen, bool hard) {
  Fold f;
  // A zero width would make no progress; with at least 1 the loop below can still fold at v[1].
  maxlen = std::max<size_t>(maxlen, 1);
  if (v.size() <= maxlen) {
    f.line = v;
    return f;
  }
  // v[maxlen] exists because v is longer than maxlen, so a blank right after a full line is found;
  // index 0 is never tried, so a fold never yields an empty line.
  for (size_t i = maxlen; i >= 1; --i) {
    if (IsBlank(v[i])) {
      f.line = v.substr(0, i);
      f.next = v.substr(i);
      return f;
    }
  }
  if (!hard) {
    f.ok = false;
    return f;
  }
  // No blank at all: the line takes exactly maxlen bytes and the rest starts with a non-blank,
  // which the caller must indent.
  f.line = v.substr(0, maxlen);
  f.next = v.substr(maxlen);
  f.inserted = true;
  return f;
}

commerr::Error CheckAddedField(std::string_view key, std::string_view value) {
  for (size_t pos = 0; pos < key.size();) {
    // The name is walked rune by rune and the reported position is a byte offset: for "Bad Name"
    // the space gives \x20 at 3.
    helpers::utf8::DecodedRune d = helpers::utf8::DecodeRune(key.substr(pos));
    uint32_t ch = d.rune;
    if (!((ch >= '!' && ch < ':') || (ch > ':' && ch <= '~')))
      return commerr::New(
          fmt::format("field name contains incorrect symbols (\\x{:x} at {})", ch, pos));
    pos += d.size;
  }
  // Only the first CR or LF is reported, e.g. "a\r\nBcc: x@y" fails at 1; the value is never
  // rewritten to remove it.
  if (size_t pos = value.find_first_of("\r\n"); pos != std::string_view::npos)
    return commerr::New(fmt::format("field value contains \\r\\n (at {})", pos));
  return {};
}

commerr::Result<std::string> FieldRaw(const Header::Field& f) {
  // Fields that came with bytes are returned unchecked; only fields built by Add are validated and
  // formatted.
  if (f.has_raw) return f.raw;
  if (auto err = CheckAddedField(f.key, f.value)) return commerr::Unexpected(err);
  return FormatHeaderField(f.key, f.value);
}

}  // namespace

std::string CanonicalMIMEHeaderKey(std::string_view name) {
  // A name holding any byte IsTokenChar rejects is returned without case changes.
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // Only the first letter and letters right after a hyphen become upper case, so "MESSAGE-ID"
    // gives "Message-Id".
    upper = c == '-';
  }
  return out;
}

std::string FormatHeaderField(std::string_view name, std::string_view value) {
  std::string s = std::string(name) + ": ";
  // An empty value still gets the blank after the colon: "Subject: \r\n".
  if (value.empty()) return s + "\r\n";
  size_t used = s.size();  // characters already on the current line
  while (!value.empty()) {
    // When the name alone fills 76 characters the width drops to 1, so the value is still folded
    // at its first blank; a 100-character name with "a b c" writes "a" on the name line.
    size_t soft = kMaxHeaderLen > used ? kMaxHeaderLen - used : 1;
    Fold f = FoldLine(value, soft, false);
    // The hard retry first looks again for a blank within 998 and breaks the text only when there
    // is none.
    if (!f.ok) f = FoldLine(value, kMaxLineOctets > used ? kMaxLineOctets - used : 1, true);
    s.append(f.line);
    s += "\r\n";
    // The fold blank starts f.next, so FoldLine counts it on the new line.
    used = 0;
    // A hard break leaves no blank at the start of the continuation line; one is added here so the
    // line still folds. Example: 2000 y's after "X: " give 995 y's, CRLF, then a blank at offset
    // 1000.
    if (f.inserted) {
      s += ' ';
      used = 1;
    }
    value = f.next;
  }
  return s;
}

void Header::Add(std::string_view name, std::string_view value) {
  // Inserting at the front makes the new field the first match for Get and Raw; no checks are done
  // until the field is written.
  fields_.insert(fields_.begin(),
                 Field{CanonicalMIMEHeaderKey(name), std::string(value), std::string(), false});
}

commerr::Error Header::AddRaw(std::string_view bytes) {
  Field f;
  commerr::Error err;
  if (!ParseField(bytes, f, err)) {
    // ParseField reports an empty name only as a skip; here that case still fails, with the key
    // message and no key.
    return err ? err : commerr::New("message: malformed MIME header key: ");
  }
  f.raw = std::string(bytes);
  // A missing final line break becomes CRLF; a bare LF ending is kept, and inner line breaks are
  // left as given.
  if (f.raw.empty() || f.raw.back() != '\n') f.raw += "\r\n";
  f.has_raw = true;
  fields_.insert(fields_.begin(), std::move(f));
  return {};
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.key, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.key, name)) return f.value;
  return "";
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.key, name)) return true;
  return false;
}

std::map<std::string, std::vector<std::string>> Header::Map() const {
  std::map<std::string, std::vector<std::string>> m;
  // Keys are canonical names; values keep top-to-bottom order.
  for (const auto& f : fields_) m[f.key].push_back(f.value);
  return m;
}

commerr::Result<std::string> Header::Raw(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.key, name)) return FieldRaw(f);
  // No such field is a success with an empty string, not an error.
  return std::string();
}

void Header::Set(std::string_view name, std::string_view value) {
  std::string v(value);  // value may point into a field that Del removes
  // Del removes every field of that name, so Set leaves one field, placed at the top.
  Del(name);
  Add(name, v);
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.key, name)) out.push_back(f.value);
  return out;
}

namespace {
osteltypes::ValueAndError<osteltypes::MediaType> ParseWithParams(const std::string& v) {
  osteltypes::ValueAndError<osteltypes::MediaType> out;
  auto mt = ParseMediaType(v);
  if (mt) {
    out.value = std::move(*mt);
  } else {
    // On failure the whole unparsed value is kept as the type, with no parameters.
    out.value.type = v;
    out.err = mt.error();
  }
  return out;
}
}  // namespace

osteltypes::ValueAndError<osteltypes::MediaType> Header::ContentType() const {
  std::string v = Get("Content-Type");
  // An empty field value is treated the same as no field.
  if (v.empty()) return {osteltypes::MediaType{"text/plain", {}}, {}};
  return ParseWithParams(v);
}

void Header::SetContentType(std::string_view type, const Params& params) {
  Set("Content-Type", FormatMediaType(type, params));
}

osteltypes::ValueAndError<osteltypes::MediaType> Header::ContentDisposition() const {
  std::string v = Get("Content-Disposition");
  if (v.empty()) return {};
  return ParseWithParams(v);
}

void Header::SetContentDisposition(std::string_view type, const Params& params) {
  Set("Content-Disposition", FormatMediaType(type, params));
}

std::unique_ptr<HeaderFields> Header::Fields() {
  return std::make_unique<HeaderFields>(this, std::string());
}

std::unique_ptr<HeaderFields> Header::FieldsByKey(std::string_view name) {
  // The name is lowered here, but Matches compares with EqualFold anyway.
  return std::make_unique<HeaderFields>(this, AsciiLower(name));
}

commerr::Error Header::WriteTo(osteltypes::Writer& w) const {
  std::string out;
  // The whole header is built before anything is written, so a field that fails its checks leaves
  // the writer untouched.
  for (const auto& f : fields_) {
    auto raw = FieldRaw(f);
    if (!raw) return raw.error();
    out += *raw;
  }
  out += "\r\n";
  return WriteString(w, out);
}

bool HeaderFields::Matches(const Header::Field& f) const {
  return key_.empty() || EqualFold(f.key, key_);
}

const Header::Field* HeaderFields::Current() const {
  // cur_ is -1 before the first Next and equals the field count after the last, so both give null.
  if (cur_ < 0 || static_cast<size_t>(cur_) >= h_->fields_.size()) return nullptr;
  return &h_->fields_[cur_];
}

bool HeaderFields::Next() {
  auto& fs = h_->fields_;
  // Scanning resumes at cur_ + 1; after Del has stepped cur_ back, that index holds the field that
  // slid into the removed one's place.
  for (size_t i = static_cast<size_t>(cur_ + 1); i < fs.size(); ++i) {
    if (Matches(fs[i])) {
      cur_ = static_cast<ptrdiff_t>(i);
      return true;
    }
  }
  // Parked past the end, further Next calls return false and Current stays null.
  cur_ = static_cast<ptrdiff_t>(fs.size());
  return false;
}

void HeaderFields::Del() {
  if (!Current()) return;
  // Example: fields A1, B2, A3, C4 with cur_ 0; erasing A1 and setting cur_ to -1 makes the next
  // scan start at B2, which is skipped, then finds A3.
  h_->fields_.erase(h_->fields_.begin() + cur_);
  --cur_;
}

size_t HeaderFields::Len() const {
  size_t n = 0;
  // Counts every matching field in the header, wherever the iterator stands.
  for (const auto& f : h_->fields_)
    if (Matches(f)) ++n;
  return n;
}

std::string HeaderFields::Key() {
  const auto* f = Current();
  return f ? f->key : std::string();
}

std::string HeaderFields::Value() {
  const auto* f = Current();
  return f ? f->value : std::string();
}

commerr::Result<std::string> HeaderFields::Raw() {
  const auto* f = Current();
  if (!f) return std::string();
  return FieldRaw(*f);
}

osteltypes::ValueAndError<std::string> HeaderFields::Text() {
  const auto* f = Current();
  if (!f) return {};
  auto dec = DecodeWords(f->value);
  // Undecodable values come back unchanged together with the error, so callers still have text to
  // show.
  if (!dec) return {f->value, dec.error()};
  return {std::move(*dec), {}};
}

commerr::Result<Header> ReadHeader(BufReader& r) {
  Header h;
  commerr::Error perr;
  // The peek error is ignored here; an empty peek falls through to ReadLine, which reports the end
  // or the failure.
  std::string_view first = r.Peek(1, &perr);
  // A blank on the first line would continue a field that does not exist.
  if (!first.empty() && IsBlank(first[0])) {
    std::string line;
    // The end of input while reading that line is not an error of its own; the malformed-line
    // error is still returned.
    if (auto err = r.ReadLine(line); err && !commerr::Is(err, ErrEOF))
      return commerr::Unexpected(err);
    return commerr::Unexpected(commerr::New(
        fmt::format("message: malformed MIME header initial line: {}", StripEol(line))));
  }
  while (true) {
    std::string line;
    if (auto err = r.ReadLine(line)) {
      if (commerr::Is(err, ErrEOF)) return h;  // the input ended: no empty line, no body
      return commerr::Unexpected(err);
    }
    std::string_view content = StripEol(line);
    // The empty line is consumed, leaving the reader at the first byte of the body.
    if (content.empty()) return h;
    Header::Field f;
    f.raw.assign(content);
    // The raw bytes are rebuilt with CRLF whatever the input used, so LF-only messages still write
    // out as CRLF.
    f.raw += "\r\n";
    // Continuation lines start with a blank or a tab.
    while (true) {
      std::string_view next = r.Peek(1, &perr);
      // An empty peek means the end of input or a read error; either way the field ends here.
      if (next.empty() || !IsBlank(next[0])) break;
      std::string cont;
      if (auto err = r.ReadLine(cont); err && !commerr::Is(err, ErrEOF))
        return commerr::Unexpected(err);
      // Continuation lines keep their leading and trailing blanks in raw; only the value is
      // unfolded.
      f.raw.append(StripEol(cont));
      f.raw += "\r\n";
    }
    commerr::Error err;
    if (!ParseField(f.raw, f, err)) {
      if (err) return commerr::Unexpected(err);
      continue;  // an empty name: the field is skipped
    }
    f.has_raw = true;
    h.AppendRead(std::move(f));
  }
}

}  // namespace rawmessage
