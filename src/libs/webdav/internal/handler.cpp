/*
 * Turns one DAV request into an answer. ServeHTTP hands it to Dispatch, which picks a handler by
 * exact method, parses the Depth, Destination and Overwrite headers, and calls the Backend. Any
 * error that comes back becomes a status and body through ServeError, except a PUT etag failure,
 * which gets a bare 412. MultiStatusWriter gathers responses in buf_ and sends them through the
 * response stream once kFlushBytes has gathered. Its sent_ and gone_ flags let Finish decide
 * whether a failure can still replace the 207. Content-Type parsing and the PROPFIND answer of one
 * resource built from property functions are also here.
 */
#include "libs/webdav/internal/handler.h"

#include <fmt/format.h>

#include "libs/helpers/utf8/utf8.h"
#include "libs/osteltypes/errors.h"
#include "logutils/logutils.h"

namespace webdav::internal {
namespace {

// The Depth header: infinity when absent or empty.
commerr::Result<Depth> DepthHeader(const http::Request& r) {
  std::string s = r.headers.Get("Depth");
  // An empty value counts as absent, so "Depth:" with nothing after it means infinity rather than
  // an error.
  if (s.empty()) return Depth::kInfinity;
  return ParseDepth(s);
}

commerr::Error HandleOptions(Backend& b, const ctx::Context& c, const http::Request& r,
                             http::Response& w) {
  auto opts = b.Options(c, r);
  if (!opts) return opts.error();
  // "1" and "3" always come first and the backend's capabilities follow, e.g. caps
  // {"calendar-access"} gives "DAV: 1, 3, calendar-access".
  std::vector<std::string> caps{"1", "3"};
  caps.insert(caps.end(), opts->caps.begin(), opts->caps.end());
  w.headers.Add("DAV", fmt::format("{}", fmt::join(caps, ", ")));
  w.headers.Add("Allow", fmt::format("{}", fmt::join(opts->allow, ", ")));
  w.status = 204;
  return {};
}

commerr::Error HandlePropfind(Backend& b, const ctx::Context& c, const http::Request& r,
                              http::Response& w) {
  internal::PropFind body;
  // RFC 4918 section 9.1: an empty body asks for all properties.
  if (r.body.empty()) {
    body.AllProp = true;
  } else if (commerr::Error err = DecodeXMLRequest(r, body)) {
    return err;
  }
  auto depth = DepthHeader(r);
  // ParseDepth fails with a plain error; wrapping it in a 400 is what keeps ServeError from
  // answering 500.
  if (!depth) return MakeHTTPError(400, depth.error());
  auto ms = b.PropFind(c, r, body, *depth);
  if (!ms) return ms.error();
  ServeMultiStatus(w, *ms);
  return {};
}

commerr::Error HandleProppatch(Backend& b, const ctx::Context& c, const http::Request& r,
                               http::Response& w) {
  PropertyUpdate body;
  if (commerr::Error err = DecodeXMLRequest(r, body)) return err;
  auto resp = b.PropPatch(c, r, body);
  if (!resp) return resp.error();
  // PropPatch answers for one resource, so its response is wrapped into a one-entry multistatus.
  ServeMultiStatus(w, NewMultiStatus({std::move(*resp)}));
  return {};
}

commerr::Result<Href> ParseDestination(const http::Request& r) {
  // The texts name MOVE for COPY too.
  std::string dest = r.headers.Get("Destination");
  if (dest.empty())
    return commerr::Unexpected(
        HTTPErrorf(400, "webdav: missing Destination header in MOVE request"));
  auto href = Href::Parse(dest);
  if (!href)
    return commerr::Unexpected(HTTPErrorf(
        400, "webdav: marlformed Destination header in MOVE request: {}", href.error().Text()));
  return href;
}

commerr::Error HandleCopyMove(Backend& b, const ctx::Context& c, const http::Request& r,
                              http::Response& w) {
  auto dest = ParseDestination(r);
  if (!dest) return dest.error();
  bool overwrite = true;
  // Overwrite defaults to true when the header is absent or empty; only "T" and "F" are accepted
  // otherwise.
  if (std::string s = r.headers.Get("Overwrite"); !s.empty()) {
    auto o = ParseOverwrite(s);
    if (!o) return o.error();
    overwrite = *o;
  }
  auto depth = DepthHeader(r);
  if (!depth) return depth.error();
  commerr::Result<bool> created = false;
  if (r.method == "COPY") {
    // COPY takes Depth 0 or infinity; 0 reaches the backend as recursive=false.
    if (*depth == Depth::kOne)
      return HTTPErrorf(400, "webdav: \"Depth: 1\" is not supported in COPY request");
    created = b.Copy(c, r, *dest, *depth == Depth::kInfinity, overwrite);
  } else {
    // Since an absent Depth means infinity, a MOVE without the header passes this check.
    if (*depth != Depth::kInfinity)
      return HTTPErrorf(400, "webdav: only \"Depth: infinity\" is accepted in MOVE request");
    created = b.Move(c, r, *dest, overwrite);
  }
  if (!created) return created.error();
  // 201 when the destination was newly created, 204 when an existing one was overwritten.
  w.status = *created ? 201 : 204;
  return {};
}

commerr::Error Dispatch(Backend& b, const ctx::Context& c, const http::Request& r,
                        http::Response& w) {
  const std::string& m = r.method;
  if (m == "GET" || m == "HEAD") return b.HeadGet(c, w, r);
  if (m == "PUT") {
    auto href = b.Put(c, r);
    if (!href) return href.error();
    // Location is sent only when the backend reports an href; the status is 201 either way.
    if (*href) w.headers.Set("Location", (*href)->String());
    w.status = 201;
    return {};
  }
  if (m == "DELETE") {
    if (commerr::Error err = b.Delete(c, r)) return err;
    w.status = 204;
    return {};
  }
  if (m == "MKCOL") {
    if (commerr::Error err = b.Mkcol(c, r)) return err;
    w.status = 201;
    return {};
  }
  if (m == "COPY" || m == "MOVE") return HandleCopyMove(b, c, r, w);
  if (m == "OPTIONS") return HandleOptions(b, c, r, w);
  if (m == "PROPFIND") return HandlePropfind(b, c, r, w);
  if (m == "PROPPATCH") return HandleProppatch(b, c, r, w);
  // Matching is exact and case-sensitive, so "get" falls through to this 405.
  return HTTPErrorf(405, "webdav: unsupported method");
}

}  // namespace

void Handler::ServeHTTP(const ctx::Context& c, const http::Request& r, http::Response& w) const {
  if (!backend) {
    // A plain error without an HTTPError, so ServeError answers 500.
    ServeError(w, commerr::New("webdav: no backend available"));
    return;
  }
  commerr::Error err = Dispatch(*backend, c, r, w);
  if (!err) return;
  // Only for PUT: an EtagError anywhere in the chain becomes 412 with an empty body, bypassing
  // ServeError so no error text is sent.
  if (r.method == "PUT" && commerr::Is(err, osteltypes::EtagError)) {
    w.status = 412;
    w.body.clear();
    return;
  }
  ServeError(w, err);
}

void ServeError(http::Response& w, const commerr::Error& err) {
  // The trace is removed first because FindHTTPError does not look inside a traced error; without
  // this a traced 404 would be answered 500.
  commerr::Error e = commerr::UnTrace(err);
  const HTTPError* h = FindHTTPError(e);
  w.status = h ? h->Code : 500;
  // Whatever the backend began to write is replaced, its content type with it.
  w.body.clear();
  w.headers.Del("Content-Type");
  // ErrNoBody is compared by identity; such an answer carries only its status, with body and
  // content type already cleared.
  if (h && h->Err == ErrNoBody) return;
  if (const internal::Error* element = FindErrorElement(e)) {
    XmlWriter x = ServeXML(w);
    element->MarshalXML(x);
    return;
  }
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  // AnswerText depends on the status just chosen: from 500 up only the code and reason phrase go
  // out and the cause goes to the log.
  w.body = AnswerText(w.status, e) + "\n";
}

void ServeWellKnownRedirect(http::Response& w, std::string_view protocol,
                            const commerr::Result<std::string>& principal, int status) {
  if (!principal) {
    // The principal's own error is not passed on; this plain error makes the answer 500.
    ServeError(
        w, commerr::New(fmt::format("{}: failed to determine current user principal", protocol)));
    return;
  }
  w.status = status;
  w.headers.Set("Location", Href::OfPath(*principal).String());
}

XmlWriter ServeXML(http::Response& w) {
  // The header is added and the body appended to, so both must be empty beforehand; ServeError
  // clears them before calling here.
  w.headers.Add("Content-Type", "text/xml; charset=\"utf-8\"");
  w.body += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  return XmlWriter(w.body);
}

void ServeMultiStatus(http::Response& w, const MultiStatus& ms) {
  w.status = 207;
  XmlWriter x = ServeXML(w);
  ms.MarshalXML(x);
}

MultiStatusWriter::MultiStatusWriter(const ctx::Context& c, http::Response& w)
    : c_(c), w_(w), x_(buf_) {
  w_.status = 207;
  w_.headers.Add("Content-Type", "text/xml; charset=\"utf-8\"");
  buf_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x_.Start(MultiStatus::XMLName);
}

bool MultiStatusWriter::Add(const internal::Response& r) {
  if (Gone()) return false;
  r.MarshalXML(x_);
  // Flushes only once buf_ reaches kFlushBytes (65536 bytes); false when that flush found the
  // answer gone.
  return buf_.size() < kFlushBytes || Flush();
}

commerr::Error MultiStatusWriter::Finish(const commerr::Error& err) {
  // ErrAnswerGone is not a failure here: it only reports that delivery stopped, which Gone()
  // already tracks.
  const bool failed = err && !commerr::Is(err, ErrAnswerGone);
  if (!sent_) {
    if (failed) return err;
    // Nothing sent yet: while still deliverable, the multistatus is closed and flushed whole, into
    // the body or as the first streamed piece.
    if (!Gone()) {
      x_.End();
      if (Flush()) return {};
    }
    // Not an empty 207 that looks whole.
    return MakeHTTPError(503, commerr::New("webdav: the request ended before its answer went out"));
  }
  // Part already sent and nothing wrong: the document is closed and the remainder sent; a failing
  // last write is not reported.
  if (!failed && !Gone()) {
    x_.End();
    Flush();
    return {};
  }
  // The answer is already under way: it can only be cut short, never finished as if whole.
  if (failed) logutils::ServiceWarning("DAV", fmt::format("answer cut short: {}", err.Text()));
  // sent_ is set only after a successful stream Write, so the stream exists here.
  w_.stream->Abort();
  return {};
}

bool MultiStatusWriter::Flush() {
  // With no stream the whole answer gathers in the body and never counts as gone.
  if (!w_.stream) {
    w_.body += buf_;
  } else if (!w_.stream->Write(buf_)) {
    // Once a write fails, gone_ stays set and every later Add returns false; buf_ is still
    // cleared, so its content is dropped.
    gone_ = true;
  } else {
    sent_ = true;
  }
  buf_.clear();
  return !gone_;
}

commerr::Error DecodeXMLRootRequest(const http::Request& r, RawXMLValue& root) {
  // Parameters are ignored and the type is lower-cased, so "Text/XML; charset=utf-8" is accepted.
  auto type = ParseMediaType(r.headers.Get("Content-Type"));
  if (!type || (*type != "application/xml" && *type != "text/xml"))
    return HTTPErrorf(400, "webdav: expected application/xml request");
  auto v = ReadXMLElement(r.body);
  if (!v) return MakeHTTPError(400, v.error());
  root = std::move(*v);
  return {};
}

commerr::Result<Depth> ParseDepth(std::string_view s) {
  if (s == "0") return Depth::kZero;
  if (s == "1") return Depth::kOne;
  if (s == "infinity") return Depth::kInfinity;
  return commerr::Unexpected(commerr::New("webdav: invalid Depth value"));
}

commerr::Result<bool> ParseOverwrite(std::string_view s) {
  if (s == "T") return true;
  if (s == "F") return false;
  return commerr::Unexpected(commerr::New("webdav: invalid Overwrite value"));
}

namespace {

// The code under which a property function's failure puts its property: only an HTTPError
// itself counts, not one that is wrapped or traced.
int FailureCode(const commerr::Error& err) {
  // Only the error itself is checked: an HTTPError wrapped inside another error gives 500.
  auto* h = dynamic_cast<const HTTPError*>(err.impl());
  return h ? h->Code : 500;
}

void AddProduced(internal::Response& resp, const Name& name, const PropFindFunc& fn,
                 const RawXMLValue& requested) {
  auto value = fn(requested);
  if (value) {
    resp.EncodeProp(200, std::move(*value));
  } else {
    // The failed property is reported as an empty element of its name, not as the requested
    // element, which may hold children.
    resp.EncodeProp(FailureCode(value.error()), NewRawXMLElement(name));
  }
}

}  // namespace

commerr::Result<internal::Response> NewPropFindResponse(const std::string& path,
                                                        const internal::PropFind& body,
                                                        PropFindFuncs& props) {
  internal::Response resp = NewOKResponse(path);
  // This changes the caller's map: a missing resourcetype is filled in with an empty resource
  // type.
  if (!props.contains(ResourceTypeName)) {
    props[ResourceTypeName] = [](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
      return EncodeRawXMLElement(NewResourceType({}));
    };
  }
  // PropName takes precedence over AllProp, and both over Prop, when a body sets more than one.
  if (body.PropName) {
    for (const auto& [name, fn] : props) resp.EncodeProp(200, NewRawXMLElement(name));
  } else if (body.AllProp) {
    for (const auto& [name, fn] : props) AddProduced(resp, name, fn, NewRawXMLElement(name));
  } else if (body.Prop) {
    for (const RawXMLValue& requested : body.Prop->Raw) {
      std::optional<Name> name = requested.XMLName();
      // A requested element without a name is skipped and gets no entry in the answer.
      if (!name) continue;
      auto it = props.find(*name);
      if (it == props.end()) {
        resp.EncodeProp(404, NewRawXMLElement(*name));
      } else {
        AddProduced(resp, *name, it->second, requested);
      }
    }
  } else {
    return commerr::Unexpected(
        HTTPErrorf(400, "webdav: request missing propname, allprop or prop element"));
  }
  return resp;
}

namespace {

// RFC 9110 section 5.6.2: a tchar is a visible character other than a delimiter.
bool IsTokenChar(char c) {
  // Both signed and unsigned char exclude bytes from 0x80 up: negative values fail c > ' ' and
  // large ones fail c < 0x7F.
  return c > ' ' && c < 0x7F &&
         std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool IsOWS(char c) { return c == ' ' || c == '\t'; }

size_t TokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return i;
}

// The end of the quoted-string that starts at i, or npos when it is not one.
size_t QuotedStringEnd(std::string_view s, size_t i) {
  // Tab and bytes from 0x80 up are allowed inside; other control bytes, DEL or a missing closing
  // quote give npos. For s = "\"a\\\"b\"" from 0, the escaped quote is skipped and 6 is returned.
  if (i >= s.size() || s[i] != '"') return std::string_view::npos;
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      // A backslash as the last byte leaves nothing to escape, so the string is unterminated.
      if (++i == s.size()) break;
      const unsigned char q = static_cast<unsigned char>(s[i]);
      if (q != '\t' && (q < ' ' || q == 0x7F)) break;
    } else if (c != '\t' && (c < ' ' || c == 0x7F)) {
      break;
    }
  }
  return std::string_view::npos;
}

// parameters = *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] )
bool ValidParameters(std::string_view s) {
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsOWS(s[i])) ++i;
    if (i == s.size()) return true;
    if (s[i++] != ';') return false;
    while (i < s.size() && IsOWS(s[i])) ++i;
    // Empty parameters are allowed: "; ;" and a trailing ";" pass.
    if (i == s.size() || s[i] == ';') continue;
    const size_t name = TokenEnd(s, i);
    // The name must be followed directly by '=': "charset =utf-8" fails.
    if (name == i || name == s.size() || s[name] != '=') return false;
    i = name + 1;
    const size_t end = (i < s.size() && s[i] == '"') ? QuotedStringEnd(s, i) : TokenEnd(s, i);
    // An empty value fails, e.g. "charset=".
    if (end == std::string_view::npos || end == i) return false;
    i = end;
  }
}

}  // namespace

commerr::Result<std::string> ParseMediaType(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && IsOWS(value[i])) ++i;
  // Leading OWS is skipped; an empty value or one that starts with ';' has no type.
  if (i == value.size() || value[i] == ';')
    return commerr::Unexpected(commerr::New("mime: no media type"));
  const size_t type = TokenEnd(value, i);
  // "text" alone, or "text xml", fails here because no '/' follows the first token.
  if (type == i || type == value.size() || value[type] != '/')
    return commerr::Unexpected(commerr::New("mime: expected slash after first token"));
  const size_t subtype = TokenEnd(value, type + 1);
  if (subtype == type + 1)
    return commerr::Unexpected(commerr::New("mime: expected token after slash"));
  size_t rest = subtype;
  while (rest < value.size() && IsOWS(value[rest])) ++rest;
  // After the subtype only OWS and then ';' or the end may follow: "text/xml foo" fails.
  if (rest != value.size() && value[rest] != ';')
    return commerr::Unexpected(commerr::New("mime: unexpected content after media subtype"));
  // ValidParameters is given everything from the end of the subtype, so it consumes the OWS and
  // ';' itself.
  if (!ValidParameters(value.substr(subtype)))
    return commerr::Unexpected(commerr::New("mime: invalid media parameter"));
  // E.g. "  Text/XML ; charset=utf-8" gives "text/xml".
  return helpers::utf8::AsciiLower(value.substr(i, subtype - i));
}

}  // namespace webdav::internal
