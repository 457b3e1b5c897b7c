#include "libs/webdav/internal/errors.h"

#include "libs/webdav/internal/text_forms.h"
#include "logutils/logutils.h"

namespace webdav::internal {
namespace {

// The layout in which the server core prints a traced error: the original text, this
// marker, then frames "Fn[.../dir/file:line]" joined with " \n".
constexpr std::string_view kTraceMarker = " \n\nTRACE: \n";

// The length of the frame at the front of s, or 0 when s does not start with one.
size_t FrameLength(std::string_view s) {
  size_t open = s.find("[.../");
  if (open == std::string_view::npos || s.substr(0, open).find('\n') != std::string_view::npos)
    return 0;
  size_t close = s.find(']', open);
  if (close == std::string_view::npos) return 0;
  std::string_view inside = s.substr(open, close - open);
  size_t colon = inside.rfind(':');
  if (inside.find('\n') != std::string_view::npos || colon == std::string_view::npos ||
      colon + 1 == inside.size() ||
      inside.find_first_not_of("0123456789", colon + 1) != std::string_view::npos)
    return 0;
  return close + 1;
}

// text with every trace block removed; a wrapping error's own text may hold the full text of
// a traced one anywhere inside it.
std::string StripTraces(std::string_view text) {
  std::string out;
  for (;;) {
    size_t m = text.find(kTraceMarker);
    if (m == std::string_view::npos) return out += text;
    out += text.substr(0, m);
    text.remove_prefix(m + kTraceMarker.size());
    for (size_t n = FrameLength(text); n > 0;) {
      text.remove_prefix(n);
      if (!text.starts_with(" \n") || (n = FrameLength(text.substr(2))) == 0) break;
      text.remove_prefix(2);
    }
  }
}

}  // namespace

std::string HTTPError::Text() const {
  std::string s = fmt::format("{} {}", Code, StatusText(Code));
  if (Err) s += ": " + Err.Text();
  return s;
}

commerr::Error MakeHTTPError(int code, commerr::Error err) {
  return commerr::Error(std::make_shared<HTTPError>(code, std::move(err)));
}

const HTTPError* FindHTTPError(const commerr::Error& err) {
  for (commerr::Error cur = err; cur; cur = cur.impl()->Unwrap())
    if (auto* h = dynamic_cast<const HTTPError*>(cur.impl())) return h;
  return nullptr;
}

bool IsNotFound(const commerr::Error& err) {
  const HTTPError* h = FindHTTPError(err);
  return h && h->Code == 404;
}

std::string UntracedText(const commerr::Error& err) {
  commerr::Error e = commerr::UnTrace(err);
  if (auto* h = dynamic_cast<const HTTPError*>(e.impl())) {
    std::string s = fmt::format("{} {}", h->Code, StatusText(h->Code));
    if (h->Err) s += ": " + UntracedText(h->Err);
    return s;
  }
  return StripTraces(e.Text());
}

std::string AnswerText(int code, const commerr::Error& err) {
  if (code < 500) return UntracedText(err);
  logutils::ServiceWarning("DAV", fmt::format("answered {}: {}", code, err.Text()));
  return fmt::format("{} {}", code, StatusText(code));
}

}  // namespace webdav::internal
