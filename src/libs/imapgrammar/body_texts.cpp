/*
 * Builds the IMAP text fragments of ENVELOPE and BODYSTRUCTURE responses as standalone functions
 * with no shared state. Quote underlies most of them. The header readers take an
 * ImapMessageHeader, read Content-Type, Content-Disposition, Content-Language or Content-Location,
 * and turn absence or a parse failure into NIL rather than an error. Crlf and MeasureCrlf share
 * the same bare-LF test, so the measured size and line count agree with the rebuilt text.
 */
#include "libs/imapgrammar/body_texts.h"

#include <fmt/format.h>

#include <ctime>

#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/rawmessage/address_list.h"
#include "libs/rawmessage/media_type.h"

namespace imapgrammar {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";
// Content-Language values are split at each of these.
constexpr std::string_view kLangSeparators = ",|;";

// Each parameter with a value becomes a quoted name and value, e.g. charset=utf-8 gives ("charset"
// "utf-8"); parameters with empty values are dropped, and NIL stands for none left.
std::string ParamList(const osteltypes::TextMap& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    if (!out.empty()) out += ' ';
    out += Quote(k) + " " + Quote(v);
  }
  return out.empty() ? "NIL" : "(" + out + ")";
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    // A CR LF pair turns into two blanks: "a\r\nb" gives "a  b" inside the quotes.
    out += (ch == '\r' || ch == '\n') ? ' ' : ch;
  }
  out += '"';
  return out;
}

std::string QuoteOrNil(std::string_view s) { return s.empty() ? "NIL" : Quote(s); }

std::string Literal(std::string_view s) { return fmt::format("{{{}}}\r\n{}", s.size(), s); }

namespace {

bool BareLf(std::string_view s, size_t lf) { return lf == 0 || s[lf - 1] != '\r'; }

}  // namespace

std::string Crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32 + 1);
  // A run at a time: the text between two bare LFs is copied whole, the LF with the run after it.
  size_t from = 0;
  for (size_t lf = s.find('\n'); lf != std::string_view::npos; lf = s.find('\n', lf + 1)) {
    if (!BareLf(s, lf)) continue;
    out.append(s.substr(from, lf - from));
    out += '\r';
    // from stays on the LF itself, so the next copy starts with it: "a\nb" copies "a", adds CR,
    // then copies "\nb", giving "a\r\nb".
    from = lf;
  }
  out.append(s.substr(from));
  return out;
}

CrlfMeasure MeasureCrlf(std::string_view s) {
  CrlfMeasure m{s.size(), 0};
  for (size_t lf = s.find('\n'); lf != std::string_view::npos; lf = s.find('\n', lf + 1)) {
    // Every LF is a line end of the result, bare or not; only a bare one adds a byte, so
    // "a\r\nb\n" measures size 6 and 2 lines.
    ++m.lines;
    if (BareLf(s, lf)) ++m.size;
  }
  return m;
}

std::string_view AfterHeader(std::string_view s) {
  // A header-less entity: the text opens with the empty line.
  if (s.starts_with("\r\n")) return s.substr(2);
  if (s.starts_with("\n")) return s.substr(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n') continue;
    // An LF followed by LF or by CRLF ends the header: "A: b\r\n\r\nbody" gives "body". Text
    // without such a pair gives the empty view.
    if (i + 1 < s.size() && s[i + 1] == '\n') return s.substr(i + 2);
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return s.substr(i + 3);
  }
  return {};
}

std::string InternalDate(int64_t secs) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  // tm_gmtoff is seconds east of UTC; whole minutes are kept, and the sign is written separately
  // so hours and minutes print unsigned.
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  const char* month = kMonths[tm.tm_mon < 0 || tm.tm_mon > 11 ? 0 : tm.tm_mon];
  int year = tm.tm_year + 1900;
  // Written by hand: a FETCH of a large folder forms one for every message, and the general
  // formatter costs several times the zone conversion.
  if (year < 0 || year > 9999 || tm.tm_mday < 0 || tm.tm_mday > 99 || off / 60 > 99)
    return fmt::format("\"{:02}-{}-{:04} {:02}:{:02}:{:02} {}{:02}{:02}\"", tm.tm_mday, month, year,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  // The template is 28 characters plus NUL, each field overwritten at a fixed offset; two writes
  // the last two decimal digits of v. For 5 Mar 2024 14:07:09 at +0300, off is 180, giving hours 3
  // and minutes 0, and the year goes in as 20 and 24.
  char b[29] = "\"DD-Mon-YYYY HH:MM:SS +HHMM\"";
  auto two = [&](int at, long v) {
    b[at] = static_cast<char>('0' + v / 10 % 10);
    b[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(1, tm.tm_mday);
  b[4] = month[0], b[5] = month[1], b[6] = month[2];
  two(8, year / 100);
  two(10, year % 100);
  two(13, tm.tm_hour);
  two(16, tm.tm_min);
  two(19, tm.tm_sec);
  b[22] = sign;
  two(23, off / 60);
  two(25, off % 60);
  return std::string(b, 28);
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // An invalid sequence is replaced by one U+FFFD and its r.size bytes are skipped; valid runes
    // are copied unchanged, so "a\xFF" gives "a" and U+FFFD.
    auto r = helpers::utf8::DecodeRune(s);
    if (helpers::utf8::IsInvalid(r))
      helpers::utf8::AppendRune(out, helpers::utf8::kRuneError);
    else
      out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

std::string AddressList(const ctx::Context& c, const std::string& value) {
  if (TrimBlanks(value).empty()) return "NIL";
  // Normalised before parsing; on failure both texts go to the debug log and the whole list is
  // NIL.
  std::string norm = rawmessage::NormalizeAddressList(value);
  auto list = rawmessage::ParseAddressList(norm);
  if (!list) {
    journal::Debug(
        c, commerr::Trace(commerr::Wrap(
               list.error(), fmt::format("parse Address list: {}, Original address list: [{}], "
                                         "Normalized address list: [{}]",
                                         list.error().Text(), value, norm))));
    return "NIL";
  }
  if (list->empty()) return "NIL";
  std::string out = "(";
  for (const auto& a : *list) {
    std::string_view addr = a.Address;
    size_t at = addr.find('@');
    if (at == std::string_view::npos) {
      // An address without '@' keeps its whole trimmed text as the mailbox, with NIL as host.
      out += fmt::format("({} NIL {} NIL)", QuoteOrNil(a.Name), Quote(TrimBlanks(addr)));
      continue;
    }
    size_t at2 = addr.find('@', at + 1);
    // The host runs from the first '@' to a second one, if any: "a@b@c" gives mailbox "a" and host
    // "b".
    std::string_view host =
        addr.substr(at + 1, at2 == std::string_view::npos ? std::string_view::npos : at2 - at - 1);
    out += fmt::format("({} NIL {} {})", QuoteOrNil(a.Name), Quote(TrimBlanks(addr.substr(0, at))),
                       Quote(TrimBlanks(host)));
  }
  return out + ")";
}

std::pair<std::string, std::string> TypeParts(osteltypes::ImapMessageHeader& h) {
  std::string ct = h.Get("Content-Type");
  // The "/" test looks at the whole field, but the split below only at the part before ';', so
  // "text; a=b/c" gives type "text" and an empty subtype. Nothing is trimmed or case-folded:
  // "text/html; charset=x" gives ("text", "html").
  if (ct.empty() || ct.find('/') == std::string::npos) ct = "text/plain";
  std::string main = ct.substr(0, ct.find(';'));
  size_t slash = main.find('/');
  std::string type = main.substr(0, slash);
  std::string sub;
  if (slash != std::string::npos) {
    sub = main.substr(slash + 1);
    sub = sub.substr(0, sub.find('/'));
  }
  return {type, sub};
}

bool IsAttachedMessage(osteltypes::ImapMessageHeader& h) {
  auto ct = h.ContentType();
  return !ct.err && ct.value.type == "message/rfc822";
}

std::string BodyParams(osteltypes::ImapMessageHeader& h) {
  std::string v = h.Get("Content-Type");
  if (TrimBlanks(v).empty()) return "NIL";
  auto mt = rawmessage::ParseMediaType(v);
  if (!mt) return "NIL";
  return ParamList(mt->params);
}

std::string BodyDisposition(osteltypes::ImapMessageHeader& h) {
  std::string v = h.Get("Content-Disposition");
  if (TrimBlanks(v).empty()) return "NIL";
  auto mt = rawmessage::ParseMediaType(v);
  if (!mt) return "NIL";
  std::string type = mt->type;
  // "Attachment; filename=a" gives ("attachment" ("filename" "a")).
  type = helpers::utf8::AsciiLower(type);
  return "(" + Quote(type) + " " + ParamList(mt->params) + ")";
}

std::string BodyLanguages(osteltypes::ImapMessageHeader& h) {
  auto fields = h.FieldsByKey("Content-Language");
  std::string out;
  bool any = false;
  while (fields && fields->Next()) {
    std::string v = fields->Value();
    size_t start = 0;
    while (true) {
      // Every piece between separators is quoted, empty ones too, and the pieces of all fields
      // join one list: "en, fr" gives ("en" "fr").
      size_t end = v.find_first_of(kLangSeparators, start);
      if (any) out += ' ';
      any = true;
      out += Quote(TrimBlanks(
          std::string_view(v).substr(start, end == std::string::npos ? end : end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return any ? "(" + out + ")" : "NIL";
}

std::string BodyExtension(osteltypes::ImapMessageHeader& h) {
  return BodyDisposition(h) + " " + BodyLanguages(h) + " " + QuoteOrNil(h.Get("Content-Location"));
}

}  // namespace imapgrammar
