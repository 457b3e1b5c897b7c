/*
 * Converts domain names between Unicode and ASCII form with libidn2, one dot-separated label at a
 * time. EachLabel splits the domain, hands each label to ToAsciiLabel or ToUnicodeLabel and
 * refuses empty labels. Every failure is wrapped in ErrIdna with the quoted domain. Each public
 * function converts one way and then back the other way, so the result has passed both the decoder
 * and the encoder. The address functions first cut out the local part and domain with SplitAddress
 * and leave the local part untouched.
 */
#include "util/idna.h"

#include <fmt/format.h>
#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "libs/helpers/utf8/quote.h"

namespace util {

const commerr::Error ErrInvalidEmailAddress = commerr::New("invalid email address");
const commerr::Error ErrIdna = commerr::New("idna: invalid domain");

namespace {

using commerr::Result;

// Frees the buffers libidn2 allocates for its results; the guards below take the output pointer
// whether or not the call succeeded.
struct FreeDeleter {
  void operator()(char* p) const { idn2_free(p); }
};

commerr::Error LabelError(std::string_view domain, std::string_view why) {
  return commerr::Wrap(ErrIdna,
                       fmt::format("idna: {} in domain {}", why, helpers::utf8::Quote(domain)));
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool HasAcePrefix(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

// Applies conv to every dot-separated label. Empty labels (which the library would pass
// through, "a..b" included) are refused before and after the conversion.
template <class Conv>
Result<std::string> EachLabel(std::string_view domain, Conv conv) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    // A count of npos takes the rest of the domain as the last label.
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return commerr::Err(LabelError(domain, "empty label"));
    auto c = conv(label);
    if (!c) return commerr::Err(LabelError(domain, c.error()));
    // The converted text is checked again: "xn--a" decodes to nothing, and a result that is empty
    // or holds a stray dot would leave an empty label once the labels are joined.
    if (c->empty() || c->front() == '.' || c->back() == '.' || c->find("..") != std::string::npos)
      return commerr::Err(LabelError(domain, "empty label"));
    out += *c;
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

using LabelResult = commerr::detail::Expected<std::string, std::string>;

LabelResult ToAsciiLabel(std::string_view label) {
  // Pure ASCII labels pass through unchanged, so "Example.TEST" keeps its case; only non-ASCII
  // labels go to the library with the IDN2_NONTRANSITIONAL flag.
  if (IsAscii(label)) return std::string(label);
  std::string in(label);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, FreeDeleter> guard(out);
  if (rc != IDN2_OK) return commerr::detail::Unexpected<std::string>(idn2_strerror(rc));
  return std::string(out);
}

LabelResult ToUnicodeLabel(std::string_view label) {
  // Only labels starting with "xn--", in any letter case, are decoded; any other label is kept as
  // it is.
  if (!HasAcePrefix(label)) return std::string(label);
  std::string in(label);
  char* out = nullptr;
  int rc = idn2_to_unicode_8z8z(in.c_str(), &out, 0);
  std::unique_ptr<char, FreeDeleter> guard(out);
  if (rc != IDN2_OK) return commerr::detail::Unexpected<std::string>(idn2_strerror(rc));
  return std::string(out);
}

Result<std::string> ToAscii(std::string_view domain) {
  if (domain.find('\0') != std::string_view::npos) return commerr::Err(LabelError(domain, "NUL"));
  return EachLabel(domain, ToAsciiLabel);
}

Result<std::string> ToUnicode(std::string_view domain) {
  if (domain.find('\0') != std::string_view::npos) return commerr::Err(LabelError(domain, "NUL"));
  return EachLabel(domain, ToUnicodeLabel);
}

// The local part and the domain part of an address text.
Result<std::pair<std::string_view, std::string_view>> SplitAddress(std::string_view text) {
  size_t lt = text.find('<');
  size_t gt = text.find('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt &&
      lt + 1 < text.size())
    text = text.substr(lt + 1, gt - lt - 1);
  size_t at = text.find('@');
  std::string_view local = text.substr(0, at);
  std::string_view domain;
  if (at != std::string_view::npos) {
    domain = text.substr(at + 1);
    domain = domain.substr(0, domain.find('@'));
  }
  if (at == std::string_view::npos ||
      domain.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos)
    return commerr::Err(
        commerr::Wrap(ErrInvalidEmailAddress, fmt::format("invalid email address: {}", text)));
  return std::make_pair(local, domain);
}

}  // namespace

Result<std::string> IdnaDomainToPunycode(std::string_view domain) {
  // Decoding first makes an "xn--" label prove it is valid Punycode before it is encoded back;
  // "xn--zz.test" fails here.
  auto u = ToUnicode(domain);
  if (!u) return commerr::Err(u.error());
  auto a = ToAscii(*u);
  if (!a) return commerr::Err(a.error());
  return a;
}

Result<std::string> IdnaAddressDomainToUnicode(std::string_view address) {
  auto parts = SplitAddress(address);
  if (!parts) return commerr::Err(parts.error());
  auto a = ToAscii(parts->second);
  if (!a) return commerr::Err(a.error());
  auto u = ToUnicode(*a);
  if (!u) return commerr::Err(u.error());
  return std::string(parts->first) + "@" + *u;
}

Result<std::string> IdnaAddressDomainToPunycode(std::string_view address) {
  auto parts = SplitAddress(address);
  if (!parts) return commerr::Err(parts.error());
  auto u = ToUnicode(parts->second);
  if (!u) return commerr::Err(u.error());
  auto a = ToAscii(*u);
  if (!a) return commerr::Err(a.error());
  return std::string(parts->first) + "@" + *a;
}

}  // namespace util
