/*
 * Small helpers that the WebDAV handlers share. ObjectOptions builds the Allow list from the
 * result of an object lookup, and SetObjectHeaders fills the headers of a successful object
 * response. RefuseProps answers a property update by listing every named property under one status
 * code. ReadPropPart and ReadMultiget read the PROPFIND parts and the hrefs of a multiget body.
 * AttrValue and ReadNegateCondition read the negate-condition attribute of a filter element.
 */
#include "libs/webdav/internal/adapters.h"

#include <unordered_set>

#include "libs/helpers/utf8/quote.h"
#include "libs/webdav/internal/text_forms.h"

namespace webdav::internal {

commerr::Error Unsupported() { return MakeHTTPError(500, ErrNoBody); }

commerr::Result<OptionsResult> ObjectOptions(OptionsResult out, const commerr::Error& lookup) {
  // With no lookup error, the object exists and every method in the full list is allowed.
  if (lookup) {
    // Only a bare 404 says the object is missing (and may be made); anything else is an
    // answer.
    auto* h = dynamic_cast<const HTTPError*>(lookup.impl());
    // Any other error, or an HTTP error of another code, is returned unchanged. Only a 404 turns
    // into an answer that allows creating the object with PUT.
    if (!h || h->Code != 404) return commerr::Unexpected(lookup);
    out.allow = {"OPTIONS", "PUT"};
    return out;
  }
  out.allow = {"OPTIONS", "HEAD", "GET", "PUT", "DELETE", "PROPFIND"};
  return out;
}

void SetObjectHeaders(http::Response& w, const std::string& contentType, int64_t contentLength,
                      const std::string& etag, std::chrono::system_clock::time_point modTime) {
  w.headers.Set("Content-Type", contentType);
  // Content-Length is set only for a positive length, and Last-Modified only when modTime is not
  // the zero time point.
  if (contentLength > 0) w.headers.Set("Content-Length", std::to_string(contentLength));
  if (!etag.empty()) w.headers.Set("ETag", ETag{etag}.MarshalText());
  if (modTime != std::chrono::system_clock::time_point{})
    w.headers.Set("Last-Modified", Time{modTime}.MarshalText());
  w.status = 200;
}

internal::Response RefuseProps(const std::string& path, const PropertyUpdate& body, int code) {
  // Both removals and sets are refused: every named element of each is encoded under the same
  // code, removals first. Raw values with no XML name are skipped.
  internal::Response resp = NewOKResponse(path);
  auto refuse = [&](const Prop& prop) {
    for (const RawXMLValue& v : prop.Raw)
      if (auto name = v.XMLName()) resp.EncodeProp(code, NewRawXMLElement(*name));
  };
  for (const auto& rm : body.Remove) refuse(rm.Prop);
  for (const auto& set : body.Set) refuse(set.Prop);
  return resp;
}

bool IsElement(const RawXMLValue& v, const std::string& space, std::string_view local) {
  const auto* s = v.Start();
  return s && s->name.Space == space && s->name.Local == local;
}

commerr::Error ReadPropPart(const RawXMLValue& child, internal::PropFind& props) {
  if (IsElement(child, kNamespace, "prop")) {
    // emplace replaces any earlier prop element, so only the last one in the body is kept.
    props.Prop.emplace();
    return props.Prop->UnmarshalXML(child);
  }
  if (IsElement(child, kNamespace, "allprop")) props.AllProp = true;
  if (IsElement(child, kNamespace, "propname")) props.PropName = true;
  return {};
}

commerr::Error ReadMultiget(const RawXMLValue& root, internal::PropFind& props,
                            std::vector<Href>& hrefs) {
  std::unordered_set<std::string> seen;
  for (const RawXMLValue& child : root.children) {
    if (commerr::Error err = ReadPropPart(child, props)) return MakeHTTPError(400, err);
    if (IsElement(child, kNamespace, "href")) {
      auto h = Href::Parse(CharDataOf(child));
      if (!h) return MakeHTTPError(400, h.error());
      // Duplicate paths are skipped before the limit is checked, so the limit counts distinct
      // resources: a multiget may hold more href elements than kMaxMultigetHrefs if some repeat.
      if (!seen.insert(h->Path).second) continue;
      if (hrefs.size() == kMaxMultigetHrefs)
        return HTTPErrorf(413, "webdav: a multiget names at most {} resources", kMaxMultigetHrefs);
      hrefs.push_back(std::move(*h));
    }
  }
  return {};
}

commerr::Error BadFilter(commerr::Error err) { return MakeHTTPError(400, std::move(err)); }

std::optional<std::string> AttrValue(const RawXMLValue& v, std::string_view local) {
  if (const auto* s = v.Start())
    for (const auto& a : s->attrs)
      if (a.name.Space.empty() && a.name.Local == local) return a.value;
  return std::nullopt;
}

commerr::Error ReadNegateCondition(const RawXMLValue& v, std::string_view protocol, bool& negate) {
  auto text = AttrValue(v, "negate-condition");
  // When the attribute is absent, negate is left as the caller set it. Only "yes" and "no" are
  // accepted; any other text is a 400.
  if (!text) return {};
  if (*text != "yes" && *text != "no")
    return BadFilter(commerr::New(fmt::format("{}: invalid negate-condition value: {}", protocol,
                                              helpers::utf8::Quote(*text))));
  negate = *text == "yes";
  return {};
}

}  // namespace webdav::internal
