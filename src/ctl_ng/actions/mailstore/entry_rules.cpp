/*
 * Checks form input for the mail-storage and source pages before it reaches plugins, keys or
 * paths. Domains are lower-cased and must hold a letter or digit and pass
 * ostelfuncs::IsSafeKeyPart. Source names need only a letter or digit, and idx must be a short
 * decimal. The Accept functions log each refusal at debug level with control characters masked.
 * The caller then gets only nullopt or false.
 */
#include "ctl_ng/actions/mailstore/entry_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/helpers/uc/uc.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"

namespace ctl_ng::actions::mailstore {

namespace {

// What was typed, for a log line: control characters would forge or break lines.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return out;
}

}  // namespace

const commerr::Error ErrInvalidMailDomain = commerr::New("invalid mail domain");
const commerr::Error ErrInvalidName = commerr::New("invalid name");
const commerr::Error ErrInvalidIdx = commerr::New("invalid idx");

bool HasLetterOrDigit(std::string_view text) {
  // Splitting on every non-alphanumeric character leaves words only if some letter or digit
  // exists.
  return !helpers::uc::Words(text, helpers::uc::SepIsNotAlphaNum).empty();
}

std::optional<std::string> NormalMailDomain(std::string_view domain) {
  // The tests run on the lower-cased spelling, the one that gets stored.
  std::string lower = helpers::utf8::ToLower(domain);
  if (HasLetterOrDigit(lower) && ostelfuncs::IsSafeKeyPart(lower)) return lower;
  return std::nullopt;
}

std::optional<std::string> AcceptMailDomain(const ctx::Context& c, std::string_view domain) {
  if (auto normal = NormalMailDomain(domain)) return normal;
  journal::Debug(
      c, commerr::Trace(commerr::Wrap(ErrInvalidMailDomain,
                                      fmt::format("invalid mail domain: {}", Printable(domain)))));
  return std::nullopt;
}

bool AcceptSourceName(const ctx::Context& c, std::string_view name) {
  if (HasLetterOrDigit(name)) return true;
  journal::Debug(c, commerr::Trace(commerr::Wrap(
                        ErrInvalidName, fmt::format("invalid name: {}", Printable(name)))));
  return false;
}

commerr::Result<int64_t> ParseIdx(const plaztk::elements::Params& p) {
  auto it = p.find("idx");
  const std::string text = it == p.end() ? std::string() : it->second;
  // At most 18 digits, all of them digits: the value never overflows.
  bool ok = !text.empty() && text.size() <= 18 &&
            std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  int64_t v = 0;
  if (ok)
    for (char ch : text) v = v * 10 + (ch - '0');
  if (!ok) return commerr::Err(commerr::Wrap(ErrInvalidIdx, fmt::format("invalid idx: {}", text)));
  return v;
}

}  // namespace ctl_ng::actions::mailstore
