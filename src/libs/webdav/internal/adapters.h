// What the CalDAV and CardDAV adapters share beyond PROPFIND: the answers about one stored
// object (OPTIONS, GET and HEAD), the refusal of every PROPPATCH, and the reading of REPORT
// bodies and of the elements of their filters. Each protocol keeps its own names, texts and
// namespace; only the steps that are the same for both live here.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/webdav/internal/handler.h"

namespace webdav::internal {

// What a protocol does not support: status 500, no body, nothing changed.
commerr::Error Unsupported();

// OPTIONS on an object path, given the error of looking the object up (empty when it was
// found): found, it may be read, replaced and removed; missing (a bare 404), only made;
// any other failure is the answer.
commerr::Result<OptionsResult> ObjectOptions(OptionsResult out, const commerr::Error& lookup);

// The headers of a GET or HEAD answer for a stored object, and its status 200.
void SetObjectHeaders(http::Response& w, const std::string& contentType, int64_t contentLength,
                      const std::string& etag, std::chrono::system_clock::time_point modTime);
template <class Object>
void SetObjectHeaders(http::Response& w, const std::string& contentType, const Object& obj) {
  SetObjectHeaders(w, contentType, obj.ContentLength, obj.ETag, obj.ModTime);
}

// Every property the update sets or removes, refused with code, in the answer for path.
internal::Response RefuseProps(const std::string& path, const PropertyUpdate& body, int code);

// Whether v is an element of that namespace and local name.
bool IsElement(const RawXMLValue& v, const std::string& space, std::string_view local);

// The PROPFIND part that the query and multiget reports share (prop, allprop or propname),
// read into props when child is one of them.
commerr::Error ReadPropPart(const RawXMLValue& child, internal::PropFind& props);
// The most resources one multiget may name: the answer of each is read and written, so
// the count bounds the work of one request.
inline constexpr size_t kMaxMultigetHrefs = 1000;
// The children of a multiget report: its PROPFIND part and the hrefs asked for, in order,
// each path once; a part that does not decode is an HTTPError with code 400, more than
// kMaxMultigetHrefs paths one with code 413.
commerr::Error ReadMultiget(const RawXMLValue& root, internal::PropFind& props,
                            std::vector<Href>& hrefs);

// A filter element that does not decode: an HTTPError with code 400.
commerr::Error BadFilter(commerr::Error err);
// The value of the attribute of that local name without a namespace, if present.
std::optional<std::string> AttrValue(const RawXMLValue& v, std::string_view local);
// Reads the negate-condition attribute of a text-match into negate when present: "yes" or
// "no", anything else is a bad filter named by protocol ("caldav", "carddav").
commerr::Error ReadNegateCondition(const RawXMLValue& v, std::string_view protocol, bool& negate);

// Calls take(local name, child) for each child element; a child carrying one of names must
// be in namespace (is-not-defined is known by its local name alone), or the filter is bad.
template <class F>
commerr::Error FilterChildren(const RawXMLValue& v, const std::string& space,
                              std::span<const std::string_view> names, F take) {
  for (const RawXMLValue& c : v.children) {
    const auto* s = c.Start();
    if (!s) continue;
    const std::string& local = s->name.Local;
    if (local == "is-not-defined") {
      if (commerr::Error err = take(local, c)) return err;
      continue;
    }
    for (std::string_view n : names) {
      if (local != n) continue;
      if (commerr::Error err = CheckElementName(s->name, Name{space, local})) return BadFilter(err);
      if (commerr::Error err = take(local, c)) return err;
    }
  }
  return {};
}

// Reads child into an optional field (the last one read wins), or appends it to a list.
template <class T, class F>
commerr::Error ReadInto(std::optional<T>& field, F read, const RawXMLValue& child) {
  auto v = read(child);
  if (!v) return v.error();
  field = std::move(*v);
  return {};
}
template <class T, class F>
commerr::Error ReadInto(std::vector<T>& list, F read, const RawXMLValue& child) {
  auto v = read(child);
  if (!v) return v.error();
  list.push_back(std::move(*v));
  return {};
}

}  // namespace webdav::internal
