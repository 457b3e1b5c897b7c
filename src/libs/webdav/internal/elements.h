// The element records of WebDAV XML (RFC 4918). Each declares its qualified name as
// XMLName, writes itself with MarshalXML and fills itself from a received element with
// UnmarshalXML. A field held under a child name that declares no namespace ("href",
// "status") is read by its local name alone and written in its parent's namespace; a field
// holding a record is read and written under the record's own name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/webdav/internal/errors.h"
#include "libs/webdav/internal/names.h"
#include "libs/webdav/internal/text_forms.h"
#include "libs/webdav/internal/xml.h"

namespace webdav::internal {

// Every child element, in order, as received.
struct Prop {
  static const internal::Name XMLName;
  std::vector<RawXMLValue> Raw;

  // The first child element of that name, or null.
  const RawXMLValue* Get(const internal::Name& name) const;
  // Fills record from the first child element carrying its name; without one, an
  // HTTPError {404, "missing property {ns local}"}.
  template <class T>
  commerr::Error Decode(T& record) const {
    if (const RawXMLValue* v = Get(T::XMLName)) return v->Decode(record);
    return HTTPErrorf(404, "missing property {}", T::XMLName.String());
  }
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct Include {
  static const internal::Name XMLName;
  std::vector<RawXMLValue> Raw;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct PropFind {
  static const internal::Name XMLName;
  std::optional<internal::Prop> Prop;
  bool AllProp = false;
  std::optional<internal::Include> Include;
  bool PropName = false;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct Set {
  static const internal::Name XMLName;
  internal::Prop Prop;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct Remove {
  static const internal::Name XMLName;
  internal::Prop Prop;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct PropertyUpdate {
  static const internal::Name XMLName;
  std::vector<internal::Remove> Remove;
  std::vector<internal::Set> Set;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct Location {
  static const internal::Name XMLName;
  internal::Href Href;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

// The error element of RFC 4918 section 16; as a value of an error (AsError) its text is
// the element written as XML.
struct Error {
  static const internal::Name XMLName;
  std::vector<RawXMLValue> Raw;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
  commerr::Error AsError() const;
};

// The first Error element met by unwrapping err (not looking inside a traced error), or null.
const internal::Error* FindErrorElement(const commerr::Error& err);

struct PropStat {
  static const internal::Name XMLName;
  internal::Prop Prop;
  internal::Status Status;
  std::string ResponseDescription;
  std::optional<internal::Error> Error;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct Response {
  static const internal::Name XMLName;
  std::vector<internal::Href> Hrefs;
  std::vector<PropStat> PropStats;
  std::string ResponseDescription;
  std::optional<internal::Status> Status;
  std::optional<internal::Error> Error;
  std::optional<internal::Location> Location;

  // Adds value to the prop of the first propstat with that code, or to a new propstat at
  // the end: propstats keep the order in which their codes were first used.
  void EncodeProp(int code, RawXMLValue value);
  template <class T>
  void EncodeProp(int code, T record) {
    EncodeProp(code, EncodeRawXMLElement(std::move(record)));
  }

  // For a client taking a multistatus answer apart: none when Status is absent or 2xx,
  // else an HTTPError with the code around the Error element and the description.
  commerr::Error Err() const;
  struct PathResult {
    std::string path;
    commerr::Error err;
  };
  // The path of the one href, and the error of Err.
  PathResult Path() const;
  // Fills each record from the propstat holding its name.
  template <class... T>
  commerr::Error DecodeProp(T&... records) const {
    commerr::Error err;
    ((err =
          err ? err
              : DecodeOneProp(T::XMLName, [&](const RawXMLValue& v) { return v.Decode(records); })),
     ...);
    return err;
  }

  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);

 private:
  template <class F>
  commerr::Error DecodeOneProp(const internal::Name& name, F decode) const;
  commerr::Error PropError(const internal::Name& name, commerr::Error err) const;
};

struct MultiStatus {
  static const internal::Name XMLName;
  std::vector<internal::Response> Responses;
  std::string ResponseDescription;
  std::string SyncToken;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

// One empty element per resource type.
struct ResourceType {
  static const internal::Name XMLName;
  std::vector<RawXMLValue> Raw;
  bool Is(const internal::Name& name) const;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct CurrentUserPrincipal {
  static const internal::Name XMLName;
  internal::Href Href;  // written even when empty
  bool Unauthenticated = false;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct Privilege {
  static const internal::Name XMLName;
  std::vector<RawXMLValue> Raw;  // its one child element
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct CurrentUserPrivilegeSet {
  static const internal::Name XMLName;
  std::vector<internal::Privilege> Privilege;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct DisplayName {
  static const internal::Name XMLName;
  std::string Name;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct GetContentLength {
  static const internal::Name XMLName;
  int64_t Length = 0;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct GetContentType {
  static const internal::Name XMLName;
  std::string Type;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct GetETag {
  static const internal::Name XMLName;
  internal::ETag ETag;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct GetLastModified {
  static const internal::Name XMLName;
  Time LastModified;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

struct Owner {
  static const internal::Name XMLName;
  internal::Href Href;
  void MarshalXML(XmlWriter& w) const;
  commerr::Error UnmarshalXML(const RawXMLValue& v);
};

// A response for path with status 200.
internal::Response NewOKResponse(const std::string& path);
// A response for path reporting err: the code of the first HTTPError met by unwrapping (a
// traced error hides it: 500), AnswerText as its description, and its Error element.
internal::Response NewErrorResponse(const std::string& path, const commerr::Error& err);
MultiStatus NewMultiStatus(std::vector<internal::Response> responses);
ResourceType NewResourceType(const std::vector<internal::Name>& names);
// A propfind asking for the names of these properties.
PropFind NewPropNamePropFind(const std::vector<internal::Name>& names);
std::vector<internal::Privilege> NewPrivilegeType(const std::vector<internal::Name>& names);
// One empty element per name.
std::vector<RawXMLValue> XMLNamesToRaw(const std::vector<internal::Name>& names);

template <class F>
commerr::Error Response::DecodeOneProp(const internal::Name& name, F decode) const {
  if (commerr::Error err = Err()) return PropError(name, err);
  for (const PropStat& ps : PropStats) {
    if (!ps.Prop.Get(name)) continue;
    if (commerr::Error err = ps.Status.Err()) return PropError(name, err);
    if (commerr::Error err = decode(*ps.Prop.Get(name))) return PropError(name, err);
    return {};
  }
  return PropError(name, HTTPErrorf(404, "missing property"));
}

}  // namespace webdav::internal
