/*
 * Writes WebDAV element records as XML and reads them back from received elements. Each MarshalXML
 * writes its own start tag, then its fields in a fixed order, then its end tag. Each UnmarshalXML
 * walks the child elements through EachChild, matches each one with FieldMatches against a field's
 * name, and hands it to a small reader: TextInto for text forms, RecordInto for optional records,
 * AppendRecord for lists, or AllChildren for holders that keep raw children. A child that matches
 * no field is skipped. Response also groups properties by status code and turns a received answer
 * back into an error, and an Error element can travel inside a commerr error as an
 * ErrorElementValue.
 */
#include "libs/webdav/internal/elements.h"

#include <fmt/format.h>

#include "libs/helpers/utf8/strconv.h"
#include "libs/helpers/utf8/utf8.h"

namespace webdav::internal {
namespace {

// Children held under a local name only: they lie in the parent's namespace.
const Name kHref{"", "href"};
const Name kStatus{"", "status"};
const Name kResponseDescription{"", "responsedescription"};
const Name kSyncToken{"", "sync-token"};
const Name kAllProp{"", "allprop"};
const Name kPropName{"", "propname"};
const Name kUnauthenticated{"", "unauthenticated"};

// Calls take(child) for each child element of v, in order, until one fails.
template <class F>
commerr::Error EachChild(const RawXMLValue& v, F take) {
  // Children that are not elements, such as text between tags, have no Start and are passed over.
  // The walk stops at the first failure, so fields filled by earlier children stay set on a record
  // whose read failed.
  for (const RawXMLValue& c : v.children) {
    if (!c.Start()) continue;
    if (commerr::Error err = take(c)) return err;
  }
  return {};
}

// Reads the text of child into value through its text form.
template <class T>
commerr::Error TextInto(const RawXMLValue& child, T& value) {
  // The field's own text form decides the format, and its error comes back unchanged. For GetETag,
  // for example, the quoted text "v1" yields "v1".
  return value.UnmarshalText(CharDataOf(child));
}

// Reads child into the optional record field, making the record at its first occurrence.
template <class T>
commerr::Error RecordInto(const RawXMLValue& child, std::optional<T>& field) {
  // The record is made only once, so a repeated child is read into the same record again. Raw
  // holders such as Prop, Include and Error append in AllChildren, so two prop children of one
  // propfind merge into one list. A Location's href is simply overwritten by the later one.
  if (!field) field.emplace();
  return field->UnmarshalXML(child);
}

// The entry is appended before it is read, so if its read fails, the partly filled entry stays at
// the end of the list.
template <class T>
commerr::Error AppendRecord(const RawXMLValue& child, std::vector<T>& list) {
  list.emplace_back();
  return list.back().UnmarshalXML(child);
}

// Keeps every child element of any namespace, in order, appending to raw without clearing it
// first. Reading twice into the same holder therefore adds to what is already there.
commerr::Error AllChildren(const RawXMLValue& v, std::vector<RawXMLValue>& raw) {
  return EachChild(v, [&](const RawXMLValue& c) {
    raw.push_back(c);
    return commerr::Error();
  });
}

// An empty raw list still writes the start and end tags, giving the empty form seen in the tests,
// such as a getetag element with nothing inside.
void WriteAll(XmlWriter& w, const Name& name, const std::vector<RawXMLValue>& raw) {
  w.Start(name);
  for (const RawXMLValue& r : raw) r.MarshalXML(w);
  w.End();
}

// Always written, even when the text form is empty: an empty Href yields an empty href element.
template <class T>
void WriteText(XmlWriter& w, const Name& name, const T& value) {
  w.TextElement(name, value.MarshalText());
}

// Empty text means the element is absent, so an empty description or sync token is never written.
void WriteOptionalText(XmlWriter& w, const Name& name, const std::string& text) {
  if (!text.empty()) w.TextElement(name, text);
}

// set and remove: an element holding one prop.
void WritePropHolder(XmlWriter& w, const Name& name, const Prop& prop) {
  w.Start(name);
  prop.MarshalXML(w);
  w.End();
}
// Only children in the DAV prop namespace are read. Several prop children merge into one Prop,
// because Prop::UnmarshalXML appends.
commerr::Error ReadPropHolder(const RawXMLValue& v, Prop& prop) {
  return EachChild(v, [&](const RawXMLValue& c) -> commerr::Error {
    return FieldMatches(c, Prop::XMLName) ? prop.UnmarshalXML(c) : commerr::Error();
  });
}

// Carries a copy of an Error element as the value of a commerr error. FindErrorElement recognises
// it with dynamic_cast, and its text is the element written as XML.
class ErrorElementValue final : public commerr::ErrorImpl {
 public:
  explicit ErrorElementValue(internal::Error e) : e_(std::move(e)) {}
  std::string Text() const override {
    std::string out;
    // The XML is built anew on every call to Text, not cached.
    XmlWriter w(out);
    e_.MarshalXML(w);
    return out;
  }
  const internal::Error& element() const { return e_; }

 private:
  internal::Error e_;
};

}  // namespace

// The property records take their names from the shared constants, such as ResourceTypeName,
// rather than building their own. Prop::Decode(T) therefore looks for exactly the name the rest of
// the code asks for.
const Name Prop::XMLName{kNamespace, "prop"};
const Name Include::XMLName{kNamespace, "include"};
const Name PropFind::XMLName{kNamespace, "propfind"};
const Name Set::XMLName{kNamespace, "set"};
const Name Remove::XMLName{kNamespace, "remove"};
const Name PropertyUpdate::XMLName{kNamespace, "propertyupdate"};
const Name Location::XMLName{kNamespace, "location"};
const Name Error::XMLName{kNamespace, "error"};
const Name PropStat::XMLName{kNamespace, "propstat"};
const Name Response::XMLName{kNamespace, "response"};
const Name MultiStatus::XMLName{kNamespace, "multistatus"};
const Name ResourceType::XMLName = ResourceTypeName;
const Name CurrentUserPrincipal::XMLName = CurrentUserPrincipalName;
const Name Privilege::XMLName{kNamespace, "privilege"};
const Name CurrentUserPrivilegeSet::XMLName = CurrentUserPrivilegeSetName;
const Name DisplayName::XMLName = DisplayNameName;
const Name GetContentLength::XMLName = GetContentLengthName;
const Name GetContentType::XMLName = GetContentTypeName;
const Name GetETag::XMLName = GetETagName;
const Name GetLastModified::XMLName = GetLastModifiedName;
const Name Owner::XMLName = OwnerName;

// --- Prop, Include, ResourceType, Privilege, Error: all children ---

const RawXMLValue* Prop::Get(const internal::Name& name) const {
  // The search is linear and returns the first match, so a later child with the same name is never
  // seen by Get or by Decode.
  for (const RawXMLValue& r : Raw)
    if (r.XMLName() == name) return &r;
  return nullptr;
}
void Prop::MarshalXML(XmlWriter& w) const { WriteAll(w, XMLName, Raw); }
commerr::Error Prop::UnmarshalXML(const RawXMLValue& v) { return AllChildren(v, Raw); }

void Include::MarshalXML(XmlWriter& w) const { WriteAll(w, XMLName, Raw); }
commerr::Error Include::UnmarshalXML(const RawXMLValue& v) { return AllChildren(v, Raw); }

bool ResourceType::Is(const internal::Name& name) const {
  // True when any child carries the name; each child stands for one resource type.
  for (const RawXMLValue& r : Raw)
    if (r.XMLName() == name) return true;
  return false;
}
void ResourceType::MarshalXML(XmlWriter& w) const { WriteAll(w, XMLName, Raw); }
commerr::Error ResourceType::UnmarshalXML(const RawXMLValue& v) { return AllChildren(v, Raw); }

void Privilege::MarshalXML(XmlWriter& w) const { WriteAll(w, XMLName, Raw); }
commerr::Error Privilege::UnmarshalXML(const RawXMLValue& v) { return AllChildren(v, Raw); }

void Error::MarshalXML(XmlWriter& w) const { WriteAll(w, XMLName, Raw); }
commerr::Error Error::UnmarshalXML(const RawXMLValue& v) { return AllChildren(v, Raw); }
commerr::Error Error::AsError() const {
  // The element is copied into a shared value, so the error stays valid after this record is gone.
  return commerr::Error(std::make_shared<ErrorElementValue>(*this));
}

const internal::Error* FindErrorElement(const commerr::Error& err) {
  // Follows the chain from err through each Unwrap and returns the first ErrorElementValue it
  // meets. The loop ends when Unwrap yields an empty error; the tests show that a traced error
  // yields null here.
  for (commerr::Error cur = err; cur; cur = cur.impl()->Unwrap())
    if (auto* e = dynamic_cast<const ErrorElementValue*>(cur.impl())) return &e->element();
  return nullptr;
}

// --- Request bodies ---

void PropFind::MarshalXML(XmlWriter& w) const {
  // Each field that is set is written, in the order prop, allprop, include, propname, even when
  // several of them are set at once.
  w.Start(XMLName);
  if (Prop) Prop->MarshalXML(w);
  if (AllProp) w.EmptyElement(kAllProp);
  if (Include) Include->MarshalXML(w);
  if (PropName) w.EmptyElement(kPropName);
  w.End();
}
commerr::Error PropFind::UnmarshalXML(const RawXMLValue& v) {
  // prop and include return at once; allprop and propname only set flags. A body may therefore set
  // both flags together, as the tests show.
  return EachChild(v, [&](const RawXMLValue& c) -> commerr::Error {
    if (FieldMatches(c, internal::Prop::XMLName)) return RecordInto(c, Prop);
    if (FieldMatches(c, internal::Include::XMLName)) return RecordInto(c, Include);
    if (FieldMatches(c, kAllProp)) AllProp = true;
    if (FieldMatches(c, kPropName)) PropName = true;
    return {};
  });
}

void Set::MarshalXML(XmlWriter& w) const { WritePropHolder(w, XMLName, Prop); }
commerr::Error Set::UnmarshalXML(const RawXMLValue& v) { return ReadPropHolder(v, Prop); }

void Remove::MarshalXML(XmlWriter& w) const { WritePropHolder(w, XMLName, Prop); }
commerr::Error Remove::UnmarshalXML(const RawXMLValue& v) { return ReadPropHolder(v, Prop); }

// All removes are written before all sets. The lists keep their own order, but not how removes and
// sets were interleaved: a body of set, remove, set reads as two sets and one remove, and is
// written back as remove, set, set.
void PropertyUpdate::MarshalXML(XmlWriter& w) const {
  w.Start(XMLName);
  for (const auto& r : Remove) r.MarshalXML(w);
  for (const auto& s : Set) s.MarshalXML(w);
  w.End();
}
commerr::Error PropertyUpdate::UnmarshalXML(const RawXMLValue& v) {
  return EachChild(v, [&](const RawXMLValue& c) -> commerr::Error {
    if (FieldMatches(c, internal::Remove::XMLName)) return AppendRecord(c, Remove);
    if (FieldMatches(c, internal::Set::XMLName)) return AppendRecord(c, Set);
    return {};
  });
}

// --- Multistatus answers ---

void Location::MarshalXML(XmlWriter& w) const {
  w.Start(XMLName);
  WriteText(w, kHref, Href);
  w.End();
}
commerr::Error Location::UnmarshalXML(const RawXMLValue& v) {
  return EachChild(v, [&](const RawXMLValue& c) -> commerr::Error {
    // When several href children appear, the last one wins.
    return FieldMatches(c, kHref) ? TextInto(c, Href) : commerr::Error();
  });
}

void PropStat::MarshalXML(XmlWriter& w) const {
  w.Start(XMLName);
  Prop.MarshalXML(w);
  // Status is always written, through its text form, such as "HTTP/1.1 200 OK".
  WriteText(w, kStatus, Status);
  WriteOptionalText(w, kResponseDescription, ResponseDescription);
  if (Error) Error->MarshalXML(w);
  w.End();
}
commerr::Error PropStat::UnmarshalXML(const RawXMLValue& v) {
  return EachChild(v, [&](const RawXMLValue& c) -> commerr::Error {
    if (FieldMatches(c, internal::Prop::XMLName)) return Prop.UnmarshalXML(c);
    if (FieldMatches(c, kStatus)) return TextInto(c, Status);
    // This branch does not return, but none of the later checks can match the same child; when the
    // element repeats, the last description wins.
    if (FieldMatches(c, kResponseDescription)) ResponseDescription = CharDataOf(c);
    if (FieldMatches(c, internal::Error::XMLName)) return RecordInto(c, Error);
    return {};
  });
}

void Response::MarshalXML(XmlWriter& w) const {
  // The order is hrefs, propstats, description, status, error, location. Optional parts are left
  // out when they are unset or empty.
  w.Start(XMLName);
  for (const auto& h : Hrefs) WriteText(w, kHref, h);
  for (const auto& ps : PropStats) ps.MarshalXML(w);
  WriteOptionalText(w, kResponseDescription, ResponseDescription);
  if (Status) WriteText(w, kStatus, *Status);
  if (Error) Error->MarshalXML(w);
  if (Location) Location->MarshalXML(w);
  w.End();
}
commerr::Error Response::UnmarshalXML(const RawXMLValue& v) {
  return EachChild(v, [&](const RawXMLValue& c) -> commerr::Error {
    if (FieldMatches(c, kHref)) {
      // Each href becomes its own entry; Path later insists on exactly one.
      Hrefs.emplace_back();
      return TextInto(c, Hrefs.back());
    }
    if (FieldMatches(c, PropStat::XMLName)) return AppendRecord(c, PropStats);
    if (FieldMatches(c, kResponseDescription)) ResponseDescription = CharDataOf(c);
    if (FieldMatches(c, kStatus)) {
      // Made at the first status element; a later one is read over it, so the last one wins.
      if (!Status) Status.emplace();
      return TextInto(c, *Status);
    }
    if (FieldMatches(c, internal::Error::XMLName)) return RecordInto(c, Error);
    if (FieldMatches(c, internal::Location::XMLName)) return RecordInto(c, Location);
    return {};
  });
}

void Response::EncodeProp(int code, RawXMLValue value) {
  // The search for a propstat with the same code is linear. For example, 200 displayname, then 404
  // getetag, then 200 getcontentlength gives a 200 propstat holding two properties, followed by a
  // 404 propstat.
  for (PropStat& ps : PropStats) {
    if (ps.Status.Code == code) {
      ps.Prop.Raw.push_back(std::move(value));
      return;
    }
  }
  PropStat ps;
  ps.Status.Code = code;
  ps.Prop.Raw.push_back(std::move(value));
  PropStats.push_back(std::move(ps));
}

commerr::Error Response::Err() const {
  // Any 2xx code counts as success, since 207/100 is 2 as well.
  if (!Status || Status->Code / 100 == 2) return {};
  commerr::Error inner = Error ? Error->AsError() : commerr::Error();
  if (!ResponseDescription.empty()) {
    // With both parts present the text becomes "description (error XML)". With only a description,
    // it becomes the whole inner error; a 403 with description "no" then reads "403 Forbidden:
    // no".
    inner = inner ? commerr::Wrap(inner, fmt::format("{} ({})", ResponseDescription, inner.Text()))
                  : commerr::New(ResponseDescription);
  }
  return MakeHTTPError(Status->Code, inner);
}

Response::PathResult Response::Path() const {
  // The status error is computed first, and the href count is only reported when there is no
  // status error, so a failed status takes precedence. The path is still filled whenever there is
  // exactly one href.
  PathResult r{{}, Err()};
  if (Hrefs.size() == 1) {
    r.path = Hrefs[0].Path;
  } else if (!r.err) {
    r.err = commerr::New(fmt::format(
        "webdav: malformed response: expected exactly one href element, got {}", Hrefs.size()));
  }
  return r;
}

commerr::Error Response::PropError(const internal::Name& name, commerr::Error err) const {
  // The text takes the form "property <DAV: getetag>: 404 Not Found". Wrapping keeps err inside,
  // so FindHTTPError still reaches its code.
  std::string text = fmt::format("property <{} {}>: {}", name.Space, name.Local, err.Text());
  return commerr::Wrap(std::move(err), std::move(text));
}

void MultiStatus::MarshalXML(XmlWriter& w) const {
  w.Start(XMLName);
  // Responses are written first, then the optional description and sync token, each left out when
  // empty.
  for (const auto& r : Responses) r.MarshalXML(w);
  WriteOptionalText(w, kResponseDescription, ResponseDescription);
  WriteOptionalText(w, kSyncToken, SyncToken);
  w.End();
}
commerr::Error MultiStatus::UnmarshalXML(const RawXMLValue& v) {
  return EachChild(v, [&](const RawXMLValue& c) -> commerr::Error {
    if (FieldMatches(c, Response::XMLName)) return AppendRecord(c, Responses);
    if (FieldMatches(c, kResponseDescription)) ResponseDescription = CharDataOf(c);
    if (FieldMatches(c, kSyncToken)) SyncToken = CharDataOf(c);
    return {};
  });
}

// --- Properties ---

void CurrentUserPrincipal::MarshalXML(XmlWriter& w) const {
  w.Start(XMLName);
  WriteText(w, kHref, Href);
  // The href is written even when empty; unauthenticated is written as an empty element only when
  // the flag is set.
  if (Unauthenticated) w.EmptyElement(kUnauthenticated);
  w.End();
}
commerr::Error CurrentUserPrincipal::UnmarshalXML(const RawXMLValue& v) {
  return EachChild(v, [&](const RawXMLValue& c) -> commerr::Error {
    if (FieldMatches(c, kHref)) return TextInto(c, Href);
    if (FieldMatches(c, kUnauthenticated)) Unauthenticated = true;
    return {};
  });
}

void CurrentUserPrivilegeSet::MarshalXML(XmlWriter& w) const {
  w.Start(XMLName);
  for (const auto& p : Privilege) p.MarshalXML(w);
  w.End();
}
commerr::Error CurrentUserPrivilegeSet::UnmarshalXML(const RawXMLValue& v) {
  return EachChild(v, [&](const RawXMLValue& c) -> commerr::Error {
    // Only DAV privilege children are kept, one Privilege each.
    return FieldMatches(c, internal::Privilege::XMLName) ? AppendRecord(c, Privilege)
                                                         : commerr::Error();
  });
}

void DisplayName::MarshalXML(XmlWriter& w) const { w.TextElement(XMLName, Name); }
commerr::Error DisplayName::UnmarshalXML(const RawXMLValue& v) {
  // The character data is taken as is, without trimming.
  Name = CharDataOf(v);
  return {};
}

void GetContentLength::MarshalXML(XmlWriter& w) const {
  w.TextElement(XMLName, std::to_string(Length));
}
commerr::Error GetContentLength::UnmarshalXML(const RawXMLValue& v) {
  std::string text = CharDataOf(v);
  // Empty text reads as length 0. Otherwise the spaces around it are trimmed first, so " 12 "
  // gives 12, while "x" returns the ParseInt error and leaves Length as it was.
  if (text.empty()) {
    Length = 0;
    return {};
  }
  auto n = helpers::utf8::ParseInt(helpers::utf8::TrimSpace(text));
  if (!n) return n.error();
  Length = *n;
  return {};
}

void GetContentType::MarshalXML(XmlWriter& w) const { w.TextElement(XMLName, Type); }
commerr::Error GetContentType::UnmarshalXML(const RawXMLValue& v) {
  Type = CharDataOf(v);
  return {};
}

// The text form writes the quotes and escapes: the ETag a"b becomes "a\"b" in the XML.
void GetETag::MarshalXML(XmlWriter& w) const { WriteText(w, XMLName, ETag); }
commerr::Error GetETag::UnmarshalXML(const RawXMLValue& v) { return TextInto(v, ETag); }

void GetLastModified::MarshalXML(XmlWriter& w) const { WriteText(w, XMLName, LastModified); }
commerr::Error GetLastModified::UnmarshalXML(const RawXMLValue& v) {
  return TextInto(v, LastModified);
}

void Owner::MarshalXML(XmlWriter& w) const {
  w.Start(XMLName);
  WriteText(w, kHref, Href);
  w.End();
}
commerr::Error Owner::UnmarshalXML(const RawXMLValue& v) {
  return EachChild(v, [&](const RawXMLValue& c) -> commerr::Error {
    return FieldMatches(c, kHref) ? TextInto(c, Href) : commerr::Error();
  });
}

// --- Constructors ---

internal::Response NewOKResponse(const std::string& path) {
  internal::Response r;
  // Href::OfPath escapes the path: "/a b/" is written as "/a%20b/".
  r.Hrefs.push_back(Href::OfPath(path));
  r.Status = Status{200, ""};
  return r;
}

internal::Response NewErrorResponse(const std::string& path, const commerr::Error& err) {
  internal::Response r;
  r.Hrefs.push_back(Href::OfPath(path));
  // The code is taken from the first HTTPError found by unwrapping; with none found, it is 500.
  const HTTPError* h = FindHTTPError(err);
  r.Status = Status{h ? h->Code : 500, ""};
  // AnswerText decides how much of err shows. The tests show the cause under 403, but no cause
  // under 500 or 503.
  r.ResponseDescription = AnswerText(r.Status->Code, err);
  if (const internal::Error* e = FindErrorElement(err)) r.Error = *e;
  return r;
}

MultiStatus NewMultiStatus(std::vector<internal::Response> responses) {
  MultiStatus ms;
  ms.Responses = std::move(responses);
  return ms;
}

std::vector<RawXMLValue> XMLNamesToRaw(const std::vector<internal::Name>& names) {
  std::vector<RawXMLValue> raw;
  // One element per name, so the size is known in advance.
  raw.reserve(names.size());
  for (const auto& n : names) raw.push_back(NewRawXMLElement(n));
  return raw;
}

ResourceType NewResourceType(const std::vector<internal::Name>& names) {
  return ResourceType{XMLNamesToRaw(names)};
}

PropFind NewPropNamePropFind(const std::vector<internal::Name>& names) {
  PropFind pf;
  // Only the prop part is filled; allprop and propname stay false.
  pf.Prop.emplace().Raw = XMLNamesToRaw(names);
  return pf;
}

std::vector<internal::Privilege> NewPrivilegeType(const std::vector<internal::Name>& names) {
  std::vector<internal::Privilege> out;
  // Each privilege holds exactly one empty element.
  for (const auto& n : names) out.push_back(internal::Privilege{{NewRawXMLElement(n)}});
  return out;
}

}  // namespace webdav::internal
