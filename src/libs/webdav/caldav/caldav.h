// CalDAV (RFC 4791) over the generic WebDAV layer: the records that cross between the
// protocol and a calendar store, the store's interface, and the HTTP entry point.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/http/http.h"
#include "libs/osteltypes/collection_records.h"
#include "libs/webdav/ical/ical.h"
#include "libs/webdav/webdav.h"

namespace webdav::caldav {

// A parsed iCalendar calendar (a VCALENDAR component tree).
using ICalendar = std::shared_ptr<ical::Component>;

struct Calendar {
  // The collection's href; ends with "/".
  std::string Path;
  std::string Name;
  std::string Description;
  // Bytes; 0 or less announces no limit.
  int64_t MaxResourceSize = 0;
  // iCalendar component names; empty means "VEVENT" alone.
  std::vector<std::string> SupportedComponentSet;
  // The stored calendar as the user sees it (permission, owner, change time, colour).
  std::shared_ptr<const osteltypes::SharedCalendar> Internal;
};

struct CalendarObject {
  std::string Path;
  // The zero time gives none.
  std::chrono::system_clock::time_point ModTime{};
  // 0 or less gives none.
  int64_t ContentLength = 0;
  // Without quotes; empty gives none.
  std::string ETag;
  // Absent in listings.
  ICalendar Data;
};

struct CalendarCompRequest {
  std::string Name;
  bool AllProps = false;
  std::vector<std::string> Props;
  bool AllComps = false;
  std::vector<CalendarCompRequest> Comps;
};

struct TextMatch {
  std::string Text;
  bool NegateCondition = false;
};

struct ParamFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<caldav::TextMatch> TextMatch;
};

struct PropFilter {
  std::string Name;
  bool IsNotDefined = false;
  // Zero when not given.
  std::chrono::system_clock::time_point Start{}, End{};
  std::optional<caldav::TextMatch> TextMatch;
  std::vector<caldav::ParamFilter> ParamFilter;
};

struct CompFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::chrono::system_clock::time_point Start{}, End{};
  std::vector<PropFilter> Props;
  std::vector<CompFilter> Comps;
};

struct CalendarQuery {
  CalendarCompRequest CompRequest;
  caldav::CompFilter CompFilter;
};

struct PutCalendarObjectOptions {
  ConditionalMatch IfNoneMatch;
  ConditionalMatch IfMatch;
};

// The answer for one attendee of a scheduling request.
struct PostOutboxResult {
  // The attendee whose free-busy is answered, without "mailto:".
  std::string Recipient;
  ICalendar Reply;
};

// The calendar store behind the protocol. Every operation gets the request context, which
// holds the login; paths are the decoded request paths. A missing object is an HTTPError
// 404, a missing right an HTTPError 403, both untraced; a failed If-Match or If-None-Match
// of a PUT is osteltypes::EtagError. Called concurrently.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string CalendarHomeSetPath(const ctx::Context& c) const = 0;
  virtual commerr::Result<std::vector<Calendar>> Calendars(const ctx::Context& c) const = 0;
  virtual commerr::Result<std::string> CurrentUserPrincipal(const ctx::Context& c) const = 0;
  virtual commerr::Error DeleteCalendarObject(const ctx::Context& c,
                                              const std::string& path) const = 0;
  virtual commerr::Result<CalendarObject> GetCalendarObject(
      const ctx::Context& c, const std::string& path, const CalendarCompRequest& req) const = 0;
  // The objects at paths (each once) for a multiget or a query: each(path, object or its
  // error, as GetCalendarObject would answer) once per path, in any order (the answer puts
  // them in the order of paths), as each is read, so that they are never all held at once;
  // the first error each returns stops the reading and is the answer. This form asks
  // GetCalendarObject for one path after the other; a store that can read many in one go
  // does better.
  using EachCalendarObject =
      std::function<commerr::Error(const std::string& path, commerr::Result<CalendarObject> obj)>;
  virtual commerr::Error GetCalendarObjects(const ctx::Context& c,
                                            const std::vector<std::string>& paths,
                                            const CalendarCompRequest& req,
                                            const EachCalendarObject& each) const {
    for (const std::string& path : paths)
      if (commerr::Error err = each(path, GetCalendarObject(c, path, req))) return err;
    return {};
  }
  // In answer order, without data.
  virtual commerr::Result<std::vector<CalendarObject>> ListCalendarObjects(
      const ctx::Context& c, const CalendarCompRequest& req, const Calendar& cal) const = 0;
  // One answer per attendee of the request, in request order; any error fails them all.
  // An HTTPError of 500 or above is the store's own failure and answered with its status;
  // any other error says what is wrong with the request (400).
  virtual commerr::Result<std::vector<PostOutboxResult>> PostOutboxObject(
      const ctx::Context& c, const ICalendar& request) const = 0;
  // The path under which the object now lives.
  virtual commerr::Result<std::string> PutCalendarObject(
      const ctx::Context& c, const std::string& path, const ICalendar& cal,
      const PutCalendarObjectOptions& opts) const = 0;
  virtual commerr::Result<std::vector<CalendarObject>> QueryCalendarObjects(
      const ctx::Context& c, const std::string& path, const CalendarQuery& query) const = 0;
  // The calendar user address ("mailto:" URI).
  virtual std::string UserAddressSetPath(const ctx::Context& c) const = 0;
  // The schedule outbox path, then the schedule inbox path.
  virtual std::pair<std::string, std::string> UserOutboxInboxPath(const ctx::Context& c) const = 0;
};

// The CalDAV entry point: answers the well-known redirect, REPORT and POST itself and passes
// every other request to the generic WebDAV dispatcher. Holds nothing but its two fields.
struct Handler {
  const Backend* Store = nullptr;
  // "/caldav".
  std::string Prefix;
  void ServeHTTP(const ctx::Context& c, const http::Request& r, http::Response& w) const;
  // POST on any path: a scheduling request to the outbox, answered with a schedule-response.
  commerr::Error handlePost(const ctx::Context& c, const http::Request& r, http::Response& w) const;
};

}  // namespace webdav::caldav
