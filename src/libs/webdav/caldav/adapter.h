// The per-request adapter that serves the generic WebDAV methods on a CalDAV Backend,
// the resource levels of the CalDAV tree, and the properties of each level.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/webdav/caldav/caldav.h"
#include "libs/webdav/internal/handler.h"
#include "libs/webdav/internal/props.h"

namespace webdav::caldav {

inline const std::string kNamespace = "urn:ietf:params:xml:ns:caldav";
// The extension namespaces under which calendar clients read the colour and the change tag.
inline const std::string kAppleICalNamespace = "http://apple.com/ns/ical/";
inline const std::string kCalendarServerNamespace = "http://calendarserver.org/ns/";

inline const internal::Name calendarHomeSetName{kNamespace, "calendar-home-set"};
inline const internal::Name calendarUserAddressSetName{kNamespace, "calendar-user-address-set"};
inline const internal::Name scheduleInboxURLName{kNamespace, "schedule-inbox-URL"};
inline const internal::Name scheduleOutboxURLName{kNamespace, "schedule-outbox-URL"};
inline const internal::Name calendarName{kNamespace, "calendar"};
inline const internal::Name calendarColor{kAppleICalNamespace, "calendar-color"};
inline const internal::Name calendarDescriptionName{kNamespace, "calendar-description"};
inline const internal::Name supportedCalendarDataName{kNamespace, "supported-calendar-data"};
inline const internal::Name supportedCalendarComponentSetName{kNamespace,
                                                              "supported-calendar-component-set"};
inline const internal::Name calendarGetCtag{kCalendarServerNamespace, "getctag"};
inline const internal::Name maxResourceSizeName{kNamespace, "max-resource-size"};
inline const internal::Name calendarDataName{kNamespace, "calendar-data"};
inline const internal::Name privilegeReadFreebusy{kNamespace, "read-free-busy"};

// The level of a path below the prefix: the number of its segments.
enum resourceType : int {
  resourceTypeRoot = 0,
  resourceTypeUserPrincipal = 1,
  resourceTypeCalendarHomeSet = 2,
  resourceTypeCalendar = 3,
  resourceTypeCalendarObject = 4,
};

// The level of a path below the prefix (the generic count of its segments); "/caldav" and
// "/caldav/" are the root. Counts above 4 name nothing.
inline int resourceTypeAtPath(std::string_view prefix, std::string_view path) {
  return internal::ResourceLevel(prefix, path);
}

using internal::CollectionPrivileges;

// The owner of a calendar as a principal path: the user's own for "all"; otherwise the
// first segment of the principal path holding "@" replaced by the owner.
std::string OwnerPath(const std::string& principal, const osteltypes::SharedCalendar& cal);

// REPORT: a calendar-query or calendar-multiget body answered as a multistatus.
commerr::Error handleReport(const ctx::Context& c, const caldav::Backend* store,
                            const std::string& prefix, const http::Request& r, http::Response& w);

// The calendar-data request of a multiget: all of it without a comp element, else the comp
// tree. Both allprop with prop, and allcomp with comp, are HTTPError 400.
commerr::Result<CalendarCompRequest> decodeCalendarDataReq(const internal::RawXMLValue& calData);

// The filter of a calendar query, read in two steps: the elements, their namespaces and
// attribute values first (a fault there is an HTTPError 400, as for any body that does not
// decode), then the combinations the standard forbids (a plain error, which the query
// answers 400 too).
struct xmlTextMatch {
  std::string Text;
  bool NegateCondition = false;
};
struct xmlTimeRange {
  std::chrono::system_clock::time_point Start{}, End{};
};
struct xmlParamFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<xmlTextMatch> TextMatch;
};
struct xmlPropFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<xmlTimeRange> TimeRange;
  std::optional<xmlTextMatch> TextMatch;
  std::vector<xmlParamFilter> ParamFilter;
};
struct xmlCompFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<xmlTimeRange> TimeRange;
  std::vector<xmlPropFilter> PropFilters;
  std::vector<xmlCompFilter> CompFilters;
};
// Reads one comp-filter element (HTTPError 400 on a fault).
commerr::Result<xmlCompFilter> readCompFilter(const internal::RawXMLValue& v);
commerr::Result<CompFilter> decodeCompFilter(const xmlCompFilter& f);
commerr::Result<PropFilter> decodePropFilter(const xmlPropFilter& f);
commerr::Result<ParamFilter> decodeParamFilter(const xmlParamFilter& f);
// Whether cal passes the filter: its component, property and parameter filters and text
// matches (RFC 4791 section 9.7, the i;ascii-casemap collation), and the time ranges of
// to-dos (section 9.9; a repeating one passes any range). The other time ranges are not
// looked at: the store applies those of events on the start and end it keeps. A filter
// without a name passes everything.
bool matchCalendar(const CompFilter& f, const ical::Component& cal);

class backend final : public internal::Backend {
 public:
  backend(const caldav::Backend* b, std::string prefix) : store(b), prefix(std::move(prefix)) {}

  commerr::Result<bool> Copy(const ctx::Context& c, const http::Request& r,
                             const internal::Href& dest, bool recursive, bool overwrite) override;
  commerr::Error Delete(const ctx::Context& c, const http::Request& r) override;
  commerr::Error HeadGet(const ctx::Context& c, http::Response& w, const http::Request& r) override;
  commerr::Error Mkcol(const ctx::Context& c, const http::Request& r) override;
  commerr::Result<bool> Move(const ctx::Context& c, const http::Request& r,
                             const internal::Href& dest, bool overwrite) override;
  commerr::Result<internal::OptionsResult> Options(const ctx::Context& c,
                                                   const http::Request& r) override;
  commerr::Result<internal::MultiStatus> PropFind(const ctx::Context& c, const http::Request& r,
                                                  const internal::PropFind& body,
                                                  internal::Depth depth) override;
  commerr::Result<internal::Response> PropPatch(const ctx::Context& c, const http::Request& r,
                                                const internal::PropertyUpdate& body) override;
  commerr::Result<std::optional<internal::Href>> Put(const ctx::Context& c,
                                                     const http::Request& r) override;

  using Responses = internal::Responses;
  commerr::Result<internal::Response> propFindRoot(const ctx::Context& c,
                                                   const internal::PropFind& body) const;
  commerr::Result<internal::Response> propFindUserPrincipal(const ctx::Context& c,
                                                            const internal::PropFind& body) const;
  commerr::Result<internal::Response> propFindHomeSet(const ctx::Context& c,
                                                      const internal::PropFind& body) const;
  Responses propFindAllCalendars(const ctx::Context& c, const internal::PropFind& body,
                                 bool recurse) const;
  commerr::Result<internal::Response> propFindCalendar(const ctx::Context& c,
                                                       const internal::PropFind& body,
                                                       const Calendar& cal) const;
  Responses propFindAllCalendarObjects(const ctx::Context& c, const internal::PropFind& body,
                                       const Calendar& cal) const;
  commerr::Result<internal::Response> propFindCalendarObject(const ctx::Context& c,
                                                             const internal::PropFind& body,
                                                             const CalendarObject& obj) const;

  const caldav::Backend* store;
  // Without a trailing "/".
  std::string prefix;
};

}  // namespace webdav::caldav
