#include <chrono>

#include "libs/webdav/caldav/adapter.h"

namespace webdav::caldav {

using internal::EncodeRawXMLElement;
using internal::Href;
using internal::Name;
using internal::PropFindFuncs;
using internal::RawXMLValue;
using internal::XmlWriter;

namespace {

const Name kHref{internal::kNamespace, "href"};

// An element holding DAV hrefs, each written as the text given (an escaped path, or a raw
// href as it stands).
struct HrefsProp {
  Name name;
  std::vector<std::string> hrefs;
  void MarshalXML(XmlWriter& w) const {
    w.Start(name);
    for (const std::string& h : hrefs) w.TextElement(kHref, h);
    w.End();
  }
};

struct TextProp {
  Name name;
  std::string text;
  void MarshalXML(XmlWriter& w) const { w.TextElement(name, text); }
};

struct supportedCalendarData {
  void MarshalXML(XmlWriter& w) const {
    w.Start(supportedCalendarDataName);
    w.Start(calendarDataName, {{{"", "content-type"}, "text/calendar"}, {{"", "version"}, "2.0"}});
    w.End();
    w.End();
  }
};

struct supportedCalendarComponentSet {
  std::vector<std::string> Comp;
  void MarshalXML(XmlWriter& w) const {
    w.Start(supportedCalendarComponentSetName);
    for (const std::string& name : Comp) {
      w.Start({kNamespace, "comp"}, {{{"", "name"}, name}});
      w.End();
    }
    w.End();
  }
};

// A property function returning a value fixed when the table is built.
template <class T>
internal::PropFindFunc Fixed(T record) {
  return [v = EncodeRawXMLElement(std::move(record))](
             const RawXMLValue&) -> commerr::Result<RawXMLValue> { return v; };
}

internal::PropFindFunc HrefsOf(Name name, std::vector<std::string> hrefs) {
  return Fixed(HrefsProp{std::move(name), std::move(hrefs)});
}

std::string PathHref(const std::string& path) { return Href::OfPath(path).String(); }

internal::PropFindFunc PrincipalProp(const std::string& principal) {
  internal::CurrentUserPrincipal p;
  p.Href = Href::OfPath(principal);
  return Fixed(std::move(p));
}

internal::PropFindFunc ResourceTypes(std::vector<Name> names) {
  return Fixed(internal::NewResourceType(names));
}

}  // namespace

std::vector<Name> CollectionPrivileges(const Name& second, const std::string& permission) {
  std::vector<Name> out{internal::PrivilegeRead, second,
                        internal::PrivilegeReadCurrentUserPrivilegeSet};
  if (permission == osteltypes::kPermissionAll) {
    out.insert(out.end(), {internal::PrivilegeWrite, internal::PrivilegeWriteContent,
                           internal::PrivilegeWriteProperties, internal::PrivilegeBind,
                           internal::PrivilegeUnbind});
  }
  return out;
}

std::string OwnerPath(const std::string& principal, const osteltypes::SharedCalendar& cal) {
  if (cal.Permissions == osteltypes::kPermissionAll) return principal;
  std::string out;
  bool replaced = false;
  size_t start = 0;
  while (start <= principal.size()) {
    size_t slash = principal.find('/', start);
    if (slash == std::string::npos) slash = principal.size();
    std::string_view seg = std::string_view(principal).substr(start, slash - start);
    if (start) out += '/';
    if (!replaced && seg.find('@') != std::string_view::npos) {
      out += cal.Owner;
      replaced = true;
    } else {
      out += seg;
    }
    start = slash + 1;
  }
  return out;
}

commerr::Result<internal::MultiStatus> backend::PropFind(const ctx::Context& c,
                                                         const web::Request& r,
                                                         const internal::PropFind& body,
                                                         internal::Depth depth) {
  std::vector<internal::Response> out;
  auto add = [&out](commerr::Result<internal::Response> resp) -> commerr::Error {
    if (!resp) return resp.error();
    out.push_back(std::move(*resp));
    return {};
  };
  auto addAll = [&out](Responses resps) -> commerr::Error {
    if (!resps) return resps.error();
    for (auto& resp : *resps) out.push_back(std::move(resp));
    return {};
  };
  commerr::Error err;
  switch (resourceTypeAtPath(prefix, r.path)) {
    case resourceTypeRoot:
      err = add(propFindRoot(c, body));
      break;
    case resourceTypeUserPrincipal: {
      auto principal = store->CurrentUserPrincipal(c);
      if (!principal) return commerr::Unexpected(principal.error());
      if (r.path != *principal) break;
      if ((err = add(propFindUserPrincipal(c, body)))) break;
      if (depth == internal::Depth::kZero) break;
      if ((err = add(propFindHomeSet(c, body)))) break;
      if (depth == internal::Depth::kInfinity) err = addAll(propFindAllCalendars(c, body, true));
      break;
    }
    case resourceTypeCalendarHomeSet:
      if (r.path != store->CalendarHomeSetPath(c)) break;
      if ((err = add(propFindHomeSet(c, body)))) break;
      if (depth != internal::Depth::kZero)
        err = addAll(propFindAllCalendars(c, body, depth == internal::Depth::kInfinity));
      break;
    case resourceTypeCalendar: {
      auto cals = store->Calendars(c);
      if (!cals) return commerr::Unexpected(cals.error());
      for (const Calendar& cal : *cals) {
        if (cal.Path != r.path) continue;
        if ((err = add(propFindCalendar(c, body, cal)))) break;
        if (depth != internal::Depth::kZero &&
            (err = addAll(propFindAllCalendarObjects(c, body, cal))))
          break;
      }
      break;
    }
    case resourceTypeCalendarObject: {
      auto obj = store->GetCalendarObject(c, r.path, CalendarCompRequest{});
      if (!obj) return commerr::Unexpected(obj.error());
      err = add(propFindCalendarObject(c, body, *obj));
      break;
    }
    default:
      break;
  }
  if (err) return commerr::Unexpected(err);
  return internal::NewMultiStatus(std::move(out));
}

commerr::Result<internal::Response> backend::propFindRoot(const ctx::Context& c,
                                                          const internal::PropFind& body) const {
  auto principal = store->CurrentUserPrincipal(c);
  if (!principal) return commerr::Unexpected(principal.error());
  PropFindFuncs props{
      {internal::CurrentUserPrincipalName, PrincipalProp(*principal)},
      {internal::ResourceTypeName,
       ResourceTypes({internal::CollectionName, internal::PrincipalName})},
  };
  return internal::NewPropFindResponse(*principal, body, props);
}

commerr::Result<internal::Response> backend::propFindUserPrincipal(
    const ctx::Context& c, const internal::PropFind& body) const {
  auto principal = store->CurrentUserPrincipal(c);
  if (!principal) return commerr::Unexpected(principal.error());
  std::string home = store->CalendarHomeSetPath(c);
  std::string address = store->UserAddressSetPath(c);
  auto [outbox, inbox] = store->UserOutboxInboxPath(c);
  PropFindFuncs props{
      {internal::CurrentUserPrincipalName, PrincipalProp(*principal)},
      {internal::ResourceTypeName,
       ResourceTypes({internal::CollectionName, internal::PrincipalName})},
      {calendarHomeSetName, HrefsOf(calendarHomeSetName, {PathHref(home)})},
      {calendarUserAddressSetName,
       HrefsOf(calendarUserAddressSetName, {PathHref(*principal), address})},
      {scheduleInboxURLName, HrefsOf(scheduleInboxURLName, {PathHref(inbox)})},
      {scheduleOutboxURLName, HrefsOf(scheduleOutboxURLName, {PathHref(outbox)})},
  };
  return internal::NewPropFindResponse(*principal, body, props);
}

commerr::Result<internal::Response> backend::propFindHomeSet(const ctx::Context& c,
                                                             const internal::PropFind& body) const {
  auto principal = store->CurrentUserPrincipal(c);
  if (!principal) return commerr::Unexpected(principal.error());
  std::string home = store->CalendarHomeSetPath(c);
  PropFindFuncs props{
      {internal::CurrentUserPrincipalName, PrincipalProp(*principal)},
      {internal::ResourceTypeName, ResourceTypes({internal::CollectionName})},
  };
  return internal::NewPropFindResponse(home, body, props);
}

backend::Responses backend::propFindAllCalendars(const ctx::Context& c,
                                                 const internal::PropFind& body,
                                                 bool recurse) const {
  auto cals = store->Calendars(c);
  if (!cals) return commerr::Unexpected(cals.error());
  std::vector<internal::Response> out;
  for (const Calendar& cal : *cals) {
    auto resp = propFindCalendar(c, body, cal);
    if (!resp) return commerr::Unexpected(resp.error());
    out.push_back(std::move(*resp));
    if (!recurse) continue;
    auto objects = propFindAllCalendarObjects(c, body, cal);
    if (!objects) return objects;
    for (auto& o : *objects) out.push_back(std::move(o));
  }
  return out;
}

commerr::Result<internal::Response> backend::propFindCalendar(const ctx::Context& c,
                                                              const internal::PropFind& body,
                                                              const Calendar& cal) const {
  auto principal = store->CurrentUserPrincipal(c);
  if (!principal) return commerr::Unexpected(principal.error());
  // A record without its stored calendar reads as one nobody may write, with no colour.
  const osteltypes::SharedCalendar stored =
      cal.Internal ? *cal.Internal : osteltypes::SharedCalendar{};
  std::vector<std::string> comps = cal.SupportedComponentSet;
  if (comps.empty()) comps = {"VEVENT"};
  internal::CurrentUserPrivilegeSet privileges{
      internal::NewPrivilegeType(CollectionPrivileges(privilegeReadFreebusy, stored.Permissions))};
  const auto ctag =
      std::chrono::floor<std::chrono::seconds>(stored.UpdatedAt.At.time_since_epoch());
  internal::Owner owner;
  owner.Href = Href::OfPath(OwnerPath(*principal, stored));

  PropFindFuncs props{
      {internal::CurrentUserPrincipalName, PrincipalProp(*principal)},
      {internal::ResourceTypeName, ResourceTypes({internal::CollectionName, calendarName})},
      {internal::DisplayNameName, Fixed(internal::DisplayName{cal.Name})},
      {calendarColor, Fixed(TextProp{calendarColor, stored.Color})},
      {calendarDescriptionName, Fixed(TextProp{calendarDescriptionName, cal.Description})},
      {supportedCalendarDataName, Fixed(supportedCalendarData{})},
      {supportedCalendarComponentSetName, Fixed(supportedCalendarComponentSet{comps})},
      {internal::CurrentUserPrivilegeSetName, Fixed(std::move(privileges))},
      {calendarGetCtag, Fixed(TextProp{calendarGetCtag, std::to_string(ctag.count())})},
      {internal::OwnerName, Fixed(std::move(owner))},
  };
  if (cal.MaxResourceSize > 0) {
    props[maxResourceSizeName] =
        Fixed(TextProp{maxResourceSizeName, std::to_string(cal.MaxResourceSize)});
  }
  return internal::NewPropFindResponse(cal.Path, body, props);
}

backend::Responses backend::propFindAllCalendarObjects(const ctx::Context& c,
                                                       const internal::PropFind& body,
                                                       const Calendar& cal) const {
  auto objects = store->ListCalendarObjects(c, CalendarCompRequest{}, cal);
  if (!objects) return commerr::Unexpected(objects.error());
  std::vector<internal::Response> out;
  for (const CalendarObject& obj : *objects) {
    auto resp = propFindCalendarObject(c, body, obj);
    if (!resp) return commerr::Unexpected(resp.error());
    out.push_back(std::move(*resp));
  }
  return out;
}

commerr::Result<internal::Response> backend::propFindCalendarObject(
    const ctx::Context& c, const internal::PropFind& body, const CalendarObject& obj) const {
  // The event's own properties (its data among them) come with the event operations; a
  // listing answers what names it.
  PropFindFuncs props{
      {internal::CurrentUserPrincipalName,
       [this, &c](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
         auto principal = store->CurrentUserPrincipal(c);
         if (!principal) return commerr::Unexpected(principal.error());
         internal::CurrentUserPrincipal p;
         p.Href = Href::OfPath(*principal);
         return EncodeRawXMLElement(std::move(p));
       }},
      {internal::GetContentTypeName, Fixed(internal::GetContentType{"text/calendar"})},
  };
  if (obj.ContentLength > 0)
    props[internal::GetContentLengthName] = Fixed(internal::GetContentLength{obj.ContentLength});
  if (obj.ModTime != std::chrono::system_clock::time_point{})
    props[internal::GetLastModifiedName] =
        Fixed(internal::GetLastModified{internal::Time{obj.ModTime}});
  if (!obj.ETag.empty()) props[internal::GetETagName] = Fixed(internal::GetETag{{obj.ETag}});
  return internal::NewPropFindResponse(obj.Path, body, props);
}

}  // namespace webdav::caldav
