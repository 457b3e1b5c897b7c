/*
 * Answers PROPFIND for CalDAV. PropFind hands WalkPropFind one callback per kind of resource, and
 * the walk picks among them by the type of the requested path and the depth. Each propFind method
 * asks the store for what it needs and builds a table of property writers. NewPropFindResponse
 * then applies that table to the properties the request body names. Calendars and objects are
 * linked: propFindAllCalendars passes propFindCalendar and propFindAllCalendarObjects to
 * CollectionResponses with its recurse flag, and the latter calls propFindCalendarObject once per
 * listed object.
 */
#include <chrono>

#include "libs/webdav/caldav/adapter.h"

namespace webdav::caldav {

using internal::EncodeRawXMLElement;
using internal::Fixed;
using internal::Href;
using internal::HrefsOf;
using internal::Name;
using internal::PathHref;
using internal::PrincipalProp;
using internal::PropFindFuncs;
using internal::RawXMLValue;
using internal::ResourceTypes;
using internal::TextProp;
using internal::XmlWriter;

namespace {

// Writes supported-calendar-data with a single calendar-data entry declaring text/calendar version
// 2.0; it holds no state, so every calendar reports the same value.
struct supportedCalendarData {
  void MarshalXML(XmlWriter& w) const {
    w.Start(supportedCalendarDataName);
    w.Start(calendarDataName, {{{"", "content-type"}, "text/calendar"}, {{"", "version"}, "2.0"}});
    w.End();
    w.End();
  }
};

// Writes supported-calendar-component-set with one empty comp element per name in Comp, in order;
// propFindCalendar never passes an empty list because it defaults to VEVENT.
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

}  // namespace

// Owner href of a calendar: with full permissions it is the principal itself; otherwise the
// principal is split on '/' and the first segment containing '@' is replaced by cal.Owner. For
// "/p/u@h/" the segments are "", "p", "u@h" and "", giving "/p/" + Owner + "/". A path with no '@'
// segment comes back unchanged.
std::string OwnerPath(const std::string& principal, const osteltypes::SharedCalendar& cal) {
  if (cal.Permissions == osteltypes::kPermissionAll) return principal;
  std::string out;
  bool replaced = false;
  size_t start = 0;
  // The <= makes one more pass once start reaches the end, so a trailing slash yields an empty
  // last segment and survives the rebuild.
  while (start <= principal.size()) {
    size_t slash = principal.find('/', start);
    if (slash == std::string::npos) slash = principal.size();
    std::string_view seg = std::string_view(principal).substr(start, slash - start);
    // Every segment after the first is preceded by '/', so the empty first segment of an absolute
    // path restores its leading slash.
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
                                                         const http::Request& r,
                                                         const internal::PropFind& body,
                                                         internal::Depth depth) {
  // The callbacks capture c, body and r by reference, so they are only valid during this call;
  // WalkPropFind decides which of them run.
  internal::PropFindTree<Calendar> tree{
      .principalPath = [&] { return store->CurrentUserPrincipal(c); },
      .homeSetPath = [&]() -> commerr::Result<std::string> {
        return store->CalendarHomeSetPath(c);
      },
      .root = [&] { return propFindRoot(c, body); },
      .principal = [&] { return propFindUserPrincipal(c, body); },
      .homeSet = [&] { return propFindHomeSet(c, body); },
      .allCollections = [&](bool recurse) { return propFindAllCalendars(c, body, recurse); },
      .collections = [&] { return store->Calendars(c); },
      .collection = [&](const Calendar& cal) { return propFindCalendar(c, body, cal); },
      .objects = [&](const Calendar& cal) { return propFindAllCalendarObjects(c, body, cal); },
      .object = [&]() -> commerr::Result<internal::Response> {
        // An object path is fetched with a default CalendarCompRequest, and a store error is
        // passed back unchanged.
        auto obj = store->GetCalendarObject(c, r.path, CalendarCompRequest{});
        if (!obj) return commerr::Unexpected(obj.error());
        return propFindCalendarObject(c, body, *obj);
      },
  };
  return internal::WalkPropFind(tree, resourceTypeAtPath(prefix, r.path), r.path, depth);
}

// The root answers under the principal's path rather than the requested one, typed as a principal
// collection.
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
  // The user address set lists the principal's href and the store's address path, the latter
  // passed as given rather than through PathHref.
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
  // The home set is reported at the home path with collection as its only resource type.
  return internal::NewPropFindResponse(home, body, props);
}

backend::Responses backend::propFindAllCalendars(const ctx::Context& c,
                                                 const internal::PropFind& body,
                                                 bool recurse) const {
  auto cals = store->Calendars(c);
  if (!cals) return commerr::Unexpected(cals.error());
  // Both callbacks go to CollectionResponses along with recurse, which governs whether each
  // calendar's objects are listed too.
  return internal::CollectionResponses(
      *cals, recurse, [&](const Calendar& cal) { return propFindCalendar(c, body, cal); },
      [&](const Calendar& cal) { return propFindAllCalendarObjects(c, body, cal); });
}

commerr::Result<internal::Response> backend::propFindCalendar(const ctx::Context& c,
                                                              const internal::PropFind& body,
                                                              const Calendar& cal) const {
  auto principal = store->CurrentUserPrincipal(c);
  if (!principal) return commerr::Unexpected(principal.error());
  // A record without its stored calendar reads as one nobody may write, with no colour.
  const osteltypes::SharedCalendar stored =
      cal.Internal ? *cal.Internal : osteltypes::SharedCalendar{};
  // A calendar that declares no components is advertised as holding events only.
  std::vector<std::string> comps = cal.SupportedComponentSet;
  if (comps.empty()) comps = {"VEVENT"};
  // Privileges come from the stored permissions, with read-free-busy passed alongside; a record
  // without a stored calendar gets the default permissions.
  internal::CurrentUserPrivilegeSet privileges{
      internal::NewPrivilegeType(CollectionPrivileges(privilegeReadFreebusy, stored.Permissions))};
  // The ctag is the last update time floored to whole seconds since the epoch: an update 1.9 s
  // after the epoch gives "1", so changes within the same second share a tag.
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
  // max-resource-size is added only for a positive limit; zero or a negative value leaves it out
  // of the table.
  if (cal.MaxResourceSize > 0) {
    props[maxResourceSizeName] =
        Fixed(TextProp{maxResourceSizeName, std::to_string(cal.MaxResourceSize)});
  }
  return internal::NewPropFindResponse(cal.Path, body, props);
}

backend::Responses backend::propFindAllCalendarObjects(const ctx::Context& c,
                                                       const internal::PropFind& body,
                                                       const Calendar& cal) const {
  // Objects are listed with a default CalendarCompRequest; a listing failure fails the whole set,
  // and otherwise EachResponse builds one response per object.
  auto objects = store->ListCalendarObjects(c, CalendarCompRequest{}, cal);
  if (!objects) return commerr::Unexpected(objects.error());
  return internal::EachResponse(
      *objects, [&](const CalendarObject& obj) { return propFindCalendarObject(c, body, obj); });
}

commerr::Result<internal::Response> backend::propFindCalendarObject(
    const ctx::Context& c, const internal::PropFind& body, const CalendarObject& obj) const {
  PropFindFuncs props{
      {internal::CurrentUserPrincipalName, internal::LazyPrincipal(store, c)},
      {internal::GetContentTypeName, Fixed(internal::GetContentType{"text/calendar"})},
  };
  // Written only when asked for; a listing carries no data, and then has no such property.
  if (obj.Data) {
    // The callback keeps its own copy of obj.Data, and the data is serialised only if
    // calendar-data is actually requested.
    props[calendarDataName] = [data =
                                   obj.Data](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
      auto text = ical::Write(*data);
      if (!text) return commerr::Unexpected(text.error());
      return EncodeRawXMLElement(TextProp{calendarDataName, std::move(*text)});
    };
  }
  // A listing reads no data: the length is that of the text a GET answers, read only for a
  // client that asks for it (cadaver lists a collection by it).
  props[internal::GetContentLengthName] =
      [this, &c, obj](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
    // The data already at hand is used when present, so only a listing without data makes a second
    // fetch by path; c is captured by reference and must outlive the call.
    ICalendar data = obj.Data;
    if (!data) {
      auto full = store->GetCalendarObject(c, obj.Path, CalendarCompRequest{});
      if (!full) return commerr::Unexpected(full.error());
      data = full->Data;
    }
    // An object that still has no data after the fetch is answered with 404.
    if (!data) return commerr::Unexpected(internal::MakeHTTPError(404));
    auto text = ical::Write(*data);
    if (!text) return commerr::Unexpected(text.error());
    // The length is the byte count of the serialised iCalendar text, the same text that
    // calendar-data writes.
    return EncodeRawXMLElement(internal::GetContentLength{static_cast<int64_t>(text->size())});
  };
  internal::AddObjectProps(props, obj);
  return internal::NewPropFindResponse(obj.Path, body, props);
}

}  // namespace webdav::caldav
