// A permissive reading of the RFC 5322 address grammar (section 3.4), shared by the
// single-address parser and the raw address-list parser. Every step consumes from the
// front of the text not yet read; a bare-address attempt that fails puts it back.
#include <fmt/format.h>

#include "libs/helpers/utf8/quote.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/ostelmail/address.h"
#include "libs/ostelmail/address_rfc2047.h"

namespace ostelmail {

namespace utf8 = helpers::utf8;

const commerr::Error ErrNoAddress = commerr::New("mail: no address");
const commerr::Error ErrMissingAtOrAngle = commerr::New("mail: missing '@' or angle-addr");
const commerr::Error ErrNoAngleAddr = commerr::New("mail: no angle-addr");
const commerr::Error ErrUnclosedAngleAddr = commerr::New("mail: unclosed angle-addr");
const commerr::Error ErrNoAddrSpec = commerr::New("mail: no addr-spec");
const commerr::Error ErrEmptyQuotedLocal = commerr::New("mail: empty quoted string in addr-spec");
const commerr::Error ErrMissingAt = commerr::New("mail: missing @ in addr-spec");
const commerr::Error ErrNoDomain = commerr::New("mail: no domain in addr-spec");
const commerr::Error ErrInvalidString = commerr::New("mail: invalid string");
const commerr::Error ErrLeadingDot = commerr::New("mail: leading dot in atom");
const commerr::Error ErrDoubleDot = commerr::New("mail: double dot in atom");
const commerr::Error ErrTrailingDot = commerr::New("mail: trailing dot in atom");
const commerr::Error ErrUnclosedQuoted = commerr::New("mail: unclosed quoted-string");
const commerr::Error ErrBadComment = commerr::New("mail: misformatted parenthetical comment");
const commerr::Error ErrExpectedComma = commerr::New("mail: expected comma");
const commerr::Error ErrEmptyGroup = commerr::New("mail: empty group");
const commerr::Error ErrGroupMultiple = commerr::New("mail: group with multiple addresses");
// DecodeWord wraps this error and gives it the text naming the charset.
const commerr::Error ErrCharsetNotSupported = commerr::New("charset not supported");

namespace {

using commerr::Error;
using commerr::Result;
using commerr::Unexpected;
using Addresses = std::vector<Address>;

// Wraps an error as an Unexpected so it converts to any Result type.
Unexpected Fail(const Error& e) { return Unexpected(e); }

// Only space and tab count as blanks here and in SkipSpace; CR and LF end words but are never
// skipped.
bool IsBlank(char32_t r) { return r == ' ' || r == '\t'; }
// RFC 5322 VCHAR, widened to every non-ASCII character (RFC 6532).
bool IsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
// qtext: printable except backslash and double quote.
bool IsQtext(char32_t r) {
  if (r == '\\' || r == '"') return false;
  return IsVchar(r);
}

// atext, with "." for dot-atoms, and the specials of display names for permissive atoms.
bool IsAtext(char32_t r, bool dot, bool permissive) {
  // The specials allowed in permissive mode let a display-name atom take them in: the phrase "Doe,
  // John <a@b>" reads as the atoms "Doe," and "John". Quote, colon and angle brackets always end
  // an atom, which is how phrases stop at "<" and at a group's ":".
  switch (r) {
    case '.':
      return dot;
    case '(':
    case ')':
    case ',':
    case ';':
    case '@':
    case '[':
    case '\\':
    case ']':
      return permissive;
    case '"':
    case ':':
    case '<':
    case '>':
      return false;
    default:
      return IsVchar(r);
  }
}

// Holds the unread input as a view into the caller's text, which must outlive the parser. List
// mode keeps encoded words undecoded and refuses atoms that end in a dot.
class Parser {
 public:
  Parser(std::string_view s, bool list_mode) : s_(s), list_(list_mode) {}

  // Trailing text other than blanks and comments is refused before the group size is checked; a
  // group must hold exactly one address.
  Result<Address> ParseSingle() {
    auto addrs = ParseOne(true);
    if (!addrs) return Fail(addrs.error());
    if (!SkipCFWS()) return Fail(ErrBadComment);
    if (!s_.empty())
      return Fail(
          commerr::New(fmt::format("mail: expected single address, got {}", utf8::Quote(s_))));
    if (addrs->empty()) return Fail(ErrEmptyGroup);
    if (addrs->size() > 1) return Fail(ErrGroupMultiple);
    return std::move((*addrs)[0]);
  }

  // Empty input or a trailing comma fails with ErrNoAddress, since each comma must be followed by
  // an address.
  Result<Addresses> ParseList() {
    Addresses list;
    for (;;) {
      SkipSpace();
      auto addrs = ParseOne(true);
      if (!addrs) return Fail(addrs.error());
      for (auto& a : *addrs) list.push_back(std::move(a));
      if (!SkipCFWS()) return Fail(ErrBadComment);
      if (s_.empty()) break;
      if (!Consume(',')) return Fail(ErrExpectedComma);
    }
    return list;
  }

 private:
  // One address, or the addresses of a group when groups are allowed here.
  Result<Addresses> ParseOne(bool handle_group) {
    SkipSpace();
    if (s_.empty()) return Fail(ErrNoAddress);

    // a bare address alone, possibly followed by a comment that names it.
    auto addr_spec = ConsumeAddrSpec();
    if (addr_spec) {
      std::string name;
      SkipSpace();
      if (!s_.empty() && s_.front() == '(') {
        auto n = ConsumeDisplayNameComment();
        if (!n) return Fail(n.error());
        name = std::move(*n);
      }
      return Addresses{Address{std::move(name), std::move(*addr_spec)}};
    }

    // name-addr, or a group: display-name ":" group-list ";".
    std::string name;
    // When the text starts with "<" there is no display name, and it stays empty.
    if (s_.empty() || s_.front() != '<') {
      auto p = ConsumePhrase();
      if (!p) return Fail(p.error());
      name = std::move(*p);
    }
    SkipSpace();
    // A phrase followed by ":" opens a group. Inside a group handle_group is false, so a ":" there
    // is not consumed and the address fails at the missing "<".
    if (handle_group && Consume(':')) return ConsumeGroupList();
    if (!Consume('<')) {
      // The error depends on the name read: "john" is all atext and gives ErrMissingAtOrAngle,
      // while "John Doe" gives ErrNoAngleAddr because the blank joining its words is not atext.
      bool atext = true;
      for (std::string_view rest = name; !rest.empty();) {
        utf8::DecodedRune d = utf8::DecodeRune(rest);
        if (!IsAtext(d.rune, true, false)) {
          atext = false;
          break;
        }
        rest.remove_prefix(d.size);
      }
      return Fail(atext ? ErrMissingAtOrAngle : ErrNoAngleAddr);
    }
    addr_spec = ConsumeAddrSpec();
    if (!addr_spec) return Fail(addr_spec.error());
    if (!Consume('>')) return Fail(ErrUnclosedAngleAddr);
    return Addresses{Address{std::move(name), std::move(*addr_spec)}};
  }

  // An immediate ";" gives an empty group, which ParseList accepts and ParseSingle refuses with
  // ErrEmptyGroup.
  Result<Addresses> ConsumeGroupList() {
    Addresses group;
    SkipSpace();
    if (Consume(';')) {
      if (!SkipCFWS()) return Fail(ErrBadComment);
      return group;
    }
    for (;;) {
      SkipSpace();
      auto addrs = ParseOne(false);  // groups do not nest
      if (!addrs) return Fail(addrs.error());
      for (auto& a : *addrs) group.push_back(std::move(a));
      if (!SkipCFWS()) return Fail(ErrBadComment);
      if (Consume(';')) {
        if (!SkipCFWS()) return Fail(ErrBadComment);
        return group;
      }
      if (!Consume(',')) return Fail(ErrExpectedComma);
    }
  }

  // local-part "@" domain; no domain literals. Restores the input on failure.
  Result<std::string> ConsumeAddrSpec() {
    // Restoring lets ParseOne reread the same text as a phrase after a failed bare-address
    // attempt.
    std::string_view saved = s_;
    auto r = AddrSpec();
    if (!r) s_ = saved;
    return r;
  }

  // The quoted local part is taken without its quotes and escapes, so a quoted "a b" before @x
  // yields a b@x. No blank may sit before the "@", and since "[" is not atext outside permissive
  // mode, a domain literal fails.
  Result<std::string> AddrSpec() {
    SkipSpace();
    if (s_.empty()) return Fail(ErrNoAddrSpec);
    std::string local;
    if (s_.front() == '"') {
      auto q = ConsumeQuotedString();
      if (!q) return Fail(q.error());
      if (q->empty()) return Fail(ErrEmptyQuotedLocal);
      local = std::move(*q);
    } else {
      auto a = ConsumeAtom(true, false);
      if (!a) return Fail(a.error());
      local = std::move(*a);
    }
    if (!Consume('@')) return Fail(ErrMissingAt);
    SkipSpace();
    if (s_.empty()) return Fail(ErrNoDomain);
    auto domain = ConsumeAtom(true, false);
    if (!domain) return Fail(domain.error());
    return local + "@" + *domain;
  }

  // Words of a display name joined by one blank; adjacent decoded encoded words are
  // joined without one (RFC 2047 section 6.2).
  Result<std::string> ConsumePhrase() {
    std::vector<std::string> words;
    bool prev_encoded = false;
    Error err;
    // Each round reads one word. The loop ends at the end of input or at the first word that
    // cannot be read, such as the "<" of an angle address, which leaves that text unread.
    for (;;) {
      SkipSpace();
      if (s_.empty()) break;
      std::string word;
      bool encoded = false;
      if (s_.front() == '"') {
        auto q = ConsumeQuotedString();
        if (!q) {
          err = q.error();
          break;
        }
        word = std::move(*q);
      } else {
        auto a = ConsumeAtom(true, true);
        if (!a) {
          err = a.error();
          break;
        }
        word = std::move(*a);
        if (!list_) {
          auto d = DecodeWord(word, encoded);
          if (!d) {
            err = d.error();
            break;
          }
          word = std::move(*d);
        }
      }
      // Only runs of decoded encoded words are glued together; in list mode encoded stays false,
      // so every word stays separate.
      if (prev_encoded && encoded) {
        words.back() += word;
      } else {
        words.push_back(std::move(word));
      }
      prev_encoded = encoded;
    }
    // A failure only matters when no word was read; otherwise it just ends the phrase, as at "<".
    if (err && words.empty())
      return Fail(commerr::Wrap(err, "mail: missing word in phrase: " + err.Text()));
    std::string phrase;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) phrase += ' ';
      phrase += words[i];
    }
    return phrase;
  }

  // An encoded word decoded, or the word as it stands; a charset that cannot be decoded
  // is a failure.
  Result<std::string> DecodeWord(const std::string& word, bool& encoded) {
    // Only a word that is exactly one encoded word changes; "=?utf-8?Q?a?=b" does not end in "?="
    // and stays as it stands.
    EncodedWord d = DecodeEncodedWord(word);
    switch (d.kind) {
      case EncodedWordKind::kDecoded:
        encoded = true;
        return std::move(d.text);
      case EncodedWordKind::kUnsupportedCharset:
        encoded = true;
        return Fail(commerr::Wrap(ErrCharsetNotSupported, fmt::format("charset not supported: {}",
                                                                      utf8::Quote(d.charset))));
      case EncodedWordKind::kNotEncoded:
        break;
    }
    encoded = false;
    return word;
  }

  Result<std::string> ConsumeAtom(bool dot, bool permissive) {
    size_t i = 0;
    // Reads characters while they are atext; invalid UTF-8 fails at once, with the whole unread
    // input quoted in the error.
    while (i < s_.size()) {
      utf8::DecodedRune d = utf8::DecodeRune(s_.substr(i));
      if (utf8::IsInvalid(d))
        return Fail(
            commerr::New(fmt::format("mail: invalid utf-8 in address: {}", utf8::Quote(s_))));
      if (!IsAtext(d.rune, dot, permissive)) break;
      i += d.size;
    }
    // An atom with no readable character gives ErrInvalidString without consuming anything, which
    // is how a phrase stops at "<" or ":".
    if (i == 0) return Fail(ErrInvalidString);
    std::string_view atom = s_.substr(0, i);
    // Dot rules hold only for non-permissive atoms, so "a..b@x" fails with ErrDoubleDot, while
    // "a.@x" passes ParseAddress but not ParseAddressList.
    if (!permissive) {
      if (atom.front() == '.') return Fail(ErrLeadingDot);
      if (atom.find("..") != std::string_view::npos) return Fail(ErrDoubleDot);
      if (list_ && atom.back() == '.') return Fail(ErrTrailingDot);
    }
    s_.remove_prefix(i);
    return std::string(atom);
  }

  // RFC 5322 section 3.2.4; the input starts with the opening quote.
  Result<std::string> ConsumeQuotedString() {
    // Starts past the opening quote and returns the content without quotes or backslashes, so a
    // quoted a\"b gives a"b. The input is only advanced once the closing quote is found.
    size_t i = 1;
    std::string out;
    bool escaped = false;
    for (;;) {
      if (i >= s_.size()) return Fail(ErrUnclosedQuoted);
      utf8::DecodedRune d = utf8::DecodeRune(s_.substr(i));
      if (utf8::IsInvalid(d))
        return Fail(
            commerr::New(fmt::format("mail: invalid utf-8 in quoted-string: {}", utf8::Quote(s_))));
      char32_t r = d.rune;
      if (escaped) {
        // quoted-pair: "\" (VCHAR / WSP)
        if (!IsVchar(r) && !IsBlank(r))
          return Fail(commerr::New(
              fmt::format("mail: bad character in quoted-string: {}", utf8::QuoteRune(r))));
        out.append(s_.substr(i, d.size));
        escaped = false;
      } else if (IsQtext(r) || IsBlank(r)) {
        out.append(s_.substr(i, d.size));
      } else if (r == '"') {
        s_.remove_prefix(i + 1);
        return out;
      } else if (r == '\\') {
        escaped = true;
      } else {
        return Fail(commerr::New(
            fmt::format("mail: bad character in quoted-string: {}", utf8::QuoteRune(r))));
      }
      i += d.size;
    }
  }

  // The comment after a bare address becomes its display name.
  Result<std::string> ConsumeDisplayNameComment() {
    // The comment's words are split on blanks and decoded one by one; unlike in a phrase, adjacent
    // encoded words are joined with a blank.
    Consume('(');
    std::string comment;
    if (!ConsumeComment(&comment)) return Fail(ErrBadComment);
    std::string name;
    size_t i = 0;
    bool first = true;
    while (i < comment.size()) {
      while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
      size_t start = i;
      while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
      if (start == i) break;
      std::string word = comment.substr(start, i - start);
      if (!list_) {
        bool encoded = false;
        auto d = DecodeWord(word, encoded);
        if (!d) return Fail(d.error());
        word = std::move(*d);
      }
      if (!first) name += ' ';
      name += word;
      first = false;
    }
    return name;
  }

  // After "(": the comment up to its matching ")", nested parentheses kept, a backslash
  // dropped and the character after it kept. False when the comment is not closed.
  bool ConsumeComment(std::string* comment) {
    // depth starts at 1 for the "(" already consumed; the closing ")" at depth 1 is not copied,
    // but nested ones are. An escaped character is copied without changing depth, so a\)b) gives
    // a)b.
    int depth = 1;
    while (!s_.empty() && depth > 0) {
      if (s_.front() == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
      } else if (s_.front() == '(') {
        ++depth;
      } else if (s_.front() == ')') {
        --depth;
      }
      if (depth > 0 && comment) *comment += s_.front();
      s_.remove_prefix(1);
    }
    return depth == 0;
  }

  // Comments and blanks; false on a comment that is not closed.
  bool SkipCFWS() {
    SkipSpace();
    while (Consume('(')) {
      if (!ConsumeComment(nullptr)) return false;
      SkipSpace();
    }
    return true;
  }

  void SkipSpace() {
    size_t i = 0;
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    s_.remove_prefix(i);
  }

  bool Consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  std::string_view s_;
  bool list_;
};

}  // namespace

// Non-list mode: encoded words in the display name are decoded, and atoms may end in a dot.
Result<Address> ParseAddress(std::string_view text) { return Parser(text, false).ParseSingle(); }

Result<std::vector<Address>> ParseAddressList(std::string_view text) {
  return Parser(text, true).ParseList();
}

}  // namespace ostelmail
