/*
 * Drives the CalDAV Handler and its helpers through tables of paths, headers and bodies, checking
 * status codes, headers and XML against fixed expectations. FakeStore implements Backend with a
 * fixed tree for the user bob@x: a home set, calendar 5 holding e1.ics and t1.ics, and calendar 3
 * shared read-only by ann@x. Its public fields inject failures (fail_calendars, fail_principal,
 * post_error, lost_after) and record what the handler did (reads, largest_read, puts). Serve
 * builds a request with DavRequest and runs a fresh Handler with the prefix "/caldav/". The
 * streaming tests use RecordingStream to see each piece written, what was sent and whether the
 * answer was aborted.
 */
#include "libs/webdav/caldav/caldav.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/osteltypes/errors.h"
#include "libs/webdav/caldav/adapter.h"
#include "libs/webdav/internal/testing/requests.h"

namespace webdav::caldav {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Pins the level number resourceTypeAtPath gives under the prefix "/caldav": the prefix alone is
// 0, and repeated slashes, "." and ".." are resolved before counting, so
// "/caldav//u@x///calendars/./1/" counts like "/caldav/u@x/calendars/1/" and gives 3, while ".."
// above the root stays at level 1.
TEST(ResourceTypeAtPath, Table) {
  const struct {
    const char* path;
    int want;
  } cases[] = {
      {"/caldav", 0},
      {"/caldav/", 0},
      {"", 1},
      {"/caldav/u@x/", 1},
      {"/caldav/u@x/calendars/", 2},
      {"/caldav/u@x/outbox", 2},
      {"/caldav/u@x/calendars/1/", 3},
      {"/caldav/u@x/calendars/1/e.ics", 4},
      {"/caldav/u@x/calendars/1/e.ics/x", 5},
      {"/caldav//u@x///calendars/./1/", 3},
      {"/caldav/u@x/calendars/../calendars/1", 3},
      {"/caldav/../../x", 1},
      // The prefix comes off as text, not as a segment.
      {"/caldavx/y", 2},
      {"/other/a", 2},
  };
  // Streaming the path into the failure message names the row that failed, since the loop checks
  // every row.
  for (const auto& c : cases) EXPECT_EQ(resourceTypeAtPath("/caldav", c.path), c.want) << c.path;
}

// Only the exact text "all" grants the full set; any other text, including a different case,
// trailing space, empty or "write", grants only the read privileges. The vectors are compared in
// order, so the order of the names is part of the contract.
TEST(CollectionPrivileges, ByPermission) {
  using namespace internal;
  const std::vector<Name> eight{
      PrivilegeRead,  privilegeReadFreebusy, PrivilegeReadCurrentUserPrivilegeSet,
      PrivilegeWrite, PrivilegeWriteContent, PrivilegeWriteProperties,
      PrivilegeBind,  PrivilegeUnbind};
  // The first three names are read, read-free-busy and read-current-user-privilege-set: the set
  // for a read-only share.
  const std::vector<Name> three(eight.begin(), eight.begin() + 3);
  EXPECT_EQ(CollectionPrivileges(privilegeReadFreebusy, "all"), eight);
  for (const char* p : {"read", "", "ALL", "all ", "write"})
    EXPECT_EQ(CollectionPrivileges(privilegeReadFreebusy, p), three) << p;
}

// With "all" the principal path is kept. Otherwise the first segment holding an '@' is replaced by
// the owner, so "/a@b/c@d/" becomes "/o@x/c@d/". A path with no such segment, like "/caldav/bob/",
// comes back unchanged.
TEST(OwnerPath, Table) {
  const struct {
    const char* principal;
    const char* permission;
    const char* owner;
    const char* want;
  } cases[] = {
      {"/caldav/bob@x/", "all", "ann@x", "/caldav/bob@x/"},
      {"/caldav/bob@x/", "read", "ann@x", "/caldav/ann@x/"},
      {"/caldav/bob@x/", "", "ann@x", "/caldav/ann@x/"},
      {"/caldav/bob/", "read", "ann@x", "/caldav/bob/"},
      {"/a@b/c@d/", "read", "o@x", "/o@x/c@d/"},
  };
  for (const auto& c : cases) {
    // A fresh calendar per row, so only Permissions and Owner differ between cases.
    osteltypes::SharedCalendar cal;
    cal.Permissions = c.permission;
    cal.Owner = c.owner;
    EXPECT_EQ(OwnerPath(c.principal, cal), c.want) << c.principal << " " << c.permission;
  }
}

// Bob's store: his own calendar 5 holding one event, and calendar 3 of Ann shared read-only.
class FakeStore final : public Backend {
 public:
  // Fixed home set. The depth table expects it as the only child of the principal
  // "/caldav/bob@x/".
  std::string CalendarHomeSetPath(const ctx::Context&) const override {
    return "/caldav/bob@x/calendars/";
  }
  // Returns calendar 5 before calendar 3; the depth tables rely on that order. Each entry keeps a
  // shared pointer to its SharedCalendar, from which the handler takes owner, permissions and
  // ctag.
  commerr::Result<std::vector<Calendar>> Calendars(const ctx::Context&) const override {
    if (fail_calendars) return commerr::Unexpected(commerr::New("storage down"));
    auto own = std::make_shared<osteltypes::SharedCalendar>();
    own->Id = 5;
    own->Name = "Мой";
    own->Color = "#ff0000";
    // The 900 ms are there to show that getctag carries whole seconds only: CalendarProperties
    // expects "1700000000".
    own->UpdatedAt.At =
        system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(900);
    own->Owner = "bob@x";
    own->Permissions = "all";
    auto shared = std::make_shared<osteltypes::SharedCalendar>();
    shared->Id = 3;
    shared->Name = "Ann's";
    shared->Owner = "ann@x";
    shared->Permissions = "read";
    // Only the path, display name and shared calendar vary here; the handler is expected to read
    // the colour from the shared calendar.
    return std::vector<Calendar>{{"/caldav/bob@x/calendars/5/", "Мой", "", 0, {}, own},
                                 {"/caldav/bob@x/calendars/3/", "Ann's", "", 0, {}, shared}};
  }
  // The well-known redirect sends clients to this path. fail_principal makes that redirect answer
  // 500.
  commerr::Result<std::string> CurrentUserPrincipal(const ctx::Context&) const override {
    if (fail_principal) return commerr::Unexpected(commerr::New("no login"));
    return std::string("/caldav/bob@x/");
  }
  // Deleting always succeeds, so DELETE on any object is expected to give 204.
  commerr::Error DeleteCalendarObject(const ctx::Context&, const std::string&) const override {
    return {};
  }
  // Every call counts in reads, failed ones included. The REPORT tests compare reads to the number
  // of distinct hrefs, so a duplicate href read twice would show up there.
  commerr::Result<CalendarObject> GetCalendarObject(const ctx::Context&, const std::string& path,
                                                    const CalendarCompRequest&) const override {
    ++reads;
    if (path == "/caldav/bob@x/calendars/5/t1.ics") {
      // A to-do whose summary the SUMMARY text-match and the VTODO comp-filter tests look for.
      auto cal = ical::Read(
          "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:p\nBEGIN:VTODO\nUID:t1\nDTSTAMP:20250101T000000Z\n"
          "SUMMARY:Купить хлеб\nEND:VTODO\nEND:VCALENDAR\n");
      return CalendarObject{path, system_clock::time_point(seconds(1700000000)), 0, "t2",
                            std::make_shared<ical::Component>(*cal)};
    }
    // The event's ETag holds a double quote, so GET must escape it: the header is expected to read
    // "t\"1" in quotes.
    if (path == "/caldav/bob@x/calendars/5/e1.ics") {
      auto cal = ical::Read(
          "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:p\nBEGIN:VEVENT\nUID:e1\nDTSTAMP:20250101T000000Z\n"
          "DTSTART:20250101T100000Z\nSUMMARY:Встреча\nEND:VEVENT\nEND:VCALENDAR\n");
      return CalendarObject{path, system_clock::time_point(seconds(1700000000)), 0, "t\"1",
                            std::make_shared<ical::Component>(*cal)};
    }
    // Calendar 3's object is forbidden, which OPTIONS reports as 403 rather than as a missing
    // object.
    if (path == "/caldav/bob@x/calendars/3/e1.ics")
      return commerr::Unexpected(NewHTTPError(403, commerr::New("Forbidden")));
    // A 404 wrapped in a trace: OPTIONS passes it on as a failure instead of offering PUT as for a
    // missing object.
    if (path == "/caldav/bob@x/calendars/5/traced.ics")
      return commerr::Unexpected(commerr::Trace(NewHTTPError(404, commerr::New("Not found"))));
    // Every other path is a bare 404; multiget reports it per href with its text as
    // responsedescription.
    return commerr::Unexpected(NewHTTPError(404, commerr::New("Not found")));
  }
  // As the default form, in the order of the paths or (reversed) the other way round; the
  // storage's connection lost once lost_after objects have been read.
  commerr::Error GetCalendarObjects(const ctx::Context& c, const std::vector<std::string>& paths,
                                    const CalendarCompRequest& req,
                                    const EachCalendarObject& each) const override {
    // Keeps the largest batch ever asked for, so a test can check the handler never asks for more
    // than kAnswerWindow paths at once.
    largest_read = std::max(largest_read, paths.size());
    std::vector<std::string> order = paths;
    // Reading in reverse shows the handler reorders answers to the asked order instead of trusting
    // the store's order.
    if (reversed) std::reverse(order.begin(), order.end());
    for (const std::string& path : order) {
      // The check compares the running count of reads on this store before each read. With 0 the
      // first read fails; with 900 the 901st does. The default -1 never matches, because reads
      // starts at 0 and only grows.
      if (reads == lost_after) return commerr::New("connection lost");
      // An error returned by the callback stops the loop and is passed up; this is how a refused
      // stream write stops further reading.
      if (commerr::Error err = each(path, GetCalendarObject(c, path, req))) return err;
    }
    return {};
  }
  commerr::Result<std::vector<CalendarObject>> ListCalendarObjects(
      const ctx::Context&, const CalendarCompRequest&, const Calendar& cal) const override {
    // Only calendar 5 lists an object, so deep PROPFINDs show e1.ics under calendar 5 and nothing
    // under calendar 3. The listing has no calendar data, which is why a listing costs no reads.
    if (cal.Path != "/caldav/bob@x/calendars/5/") return std::vector<CalendarObject>{};
    return std::vector<CalendarObject>{
        {"/caldav/bob@x/calendars/5/e1.ics", system_clock::time_point(seconds(1)), 0, "t1", {}}};
  }
  // Answers Ann and then Bob with the posted calendar itself.
  commerr::Result<std::vector<PostOutboxResult>> PostOutboxObject(
      const ctx::Context&, const ICalendar& req) const override {
    // Any non-empty post_error is handed back as the store's failure; the Post tests check how the
    // handler maps it to a status and a body.
    if (post_error) return commerr::Unexpected(post_error);
    // Answers by bare user name, ann@x before bob@x; the handler is expected to answer in this
    // order with "mailto:" added to each name.
    return std::vector<PostOutboxResult>{{"ann@x", req}, {"bob@x", req}};
  }
  commerr::Result<std::string> PutCalendarObject(
      const ctx::Context&, const std::string& p, const ICalendar& cal,
      const PutCalendarObjectOptions& opts) const override {
    // Every call is recorded, whether or not the If-Match check passes below.
    puts.push_back(cal);
    // Only the exact If-Match text "\"stale\"" fails, with EtagError, which the handler is
    // expected to answer with 412.
    if (opts.IfMatch.Text == "\"stale\"") return commerr::Unexpected(osteltypes::EtagError);
    // Returns the stored path, which the handler sends back as Location on 201.
    return p;
  }
  // The candidates: the event and the to-do when query_lists, without their data.
  commerr::Result<std::vector<CalendarObject>> QueryCalendarObjects(
      const ctx::Context&, const std::string&, const CalendarQuery&) const override {
    // With query_lists false a calendar-query has no candidates, so REPORT answers an empty
    // multistatus.
    if (!query_lists) return std::vector<CalendarObject>{};
    // Both candidates come without data, so any filter beyond VCALENDAR, or a request for
    // calendar-data, makes the handler read each of them: two reads.
    return std::vector<CalendarObject>{
        {"/caldav/bob@x/calendars/5/e1.ics", system_clock::time_point(seconds(1)), 0, "t1", {}},
        {"/caldav/bob@x/calendars/5/t1.ics", system_clock::time_point(seconds(1)), 0, "t2", {}}};
  }
  // Expected as the second href of calendar-user-address-set, after the principal path.
  std::string UserAddressSetPath(const ctx::Context&) const override { return "mailto:bob@x"; }
  // Outbox first, inbox second; PrincipalProperties checks each against its own schedule URL
  // property.
  std::pair<std::string, std::string> UserOutboxInboxPath(const ctx::Context&) const override {
    return {"/caldav/bob@x/outbox/", "/caldav/bob@x/inbox/"};
  }

  // Makes Calendars fail, for the 500 path of PROPFIND.
  bool fail_calendars = false;
  // Makes CurrentUserPrincipal fail, for the 500 path of the well-known redirect.
  bool fail_principal = false;
  // Lets QueryCalendarObjects list e1.ics and t1.ics; otherwise it lists nothing.
  bool query_lists = false;
  // Makes GetCalendarObjects read its paths in reverse order.
  bool reversed = false;
  // The read count at which GetCalendarObjects reports a lost connection; -1 never triggers.
  int lost_after = -1;
  // mutable because the Backend methods are const but must count their calls.
  mutable int reads = 0;
  // The largest number of paths given to one GetCalendarObjects call.
  mutable size_t largest_read = 0;
  // Empty means PostOutboxObject succeeds.
  commerr::Error post_error;
  // Every calendar passed to PutCalendarObject, in call order.
  mutable std::vector<ICalendar> puts;
};

// Builds a fresh Handler on each call with the prefix "/caldav/". The content type defaults to
// application/xml, which suits PROPFIND, PROPPATCH and REPORT bodies.
http::Response Serve(const FakeStore& store, const std::string& method, const std::string& path,
                     const std::string& depth = "", const std::string& body = "",
                     const std::string& type = "application/xml") {
  http::Response w;
  Handler{&store, "/caldav/"}.ServeHTTP(
      ctx::Background(), webdav::testing::DavRequest(method, path, depth, body, type), w);
  return w;
}

using webdav::testing::Hrefs;

// P is the principal, H the home set, C5 and C3 the two calendars and E the one event. An empty
// Depth is expected to act like "infinity", and the walk is depth-first in store order: P, H, C5,
// E, C3. Paths that name nothing still answer 207, only with no hrefs.
TEST(PropFind, DepthTable) {
  const std::string P = "/caldav/bob@x/", H = P + "calendars/", C5 = H + "5/", C3 = H + "3/",
                    E = C5 + "e1.ics";
  const struct {
    std::string path;
    const char* depth;
    std::vector<std::string> want;
  } cases[] = {
      {"/caldav/", "0", {P}},
      {"/caldav", "infinity", {P}},
      {P, "0", {P}},
      {P, "1", {P, H}},
      {P, "infinity", {P, H, C5, E, C3}},
      {P, "", {P, H, C5, E, C3}},
      {H, "0", {H}},
      {H, "1", {H, C5, C3}},
      {H, "", {H, C5, E, C3}},
      {C5, "0", {C5}},
      {C5, "1", {C5, E}},
      {C3, "infinity", {C3}},
      {E, "1", {E}},
      // Without the trailing "/", not the user's own, or no such level: nothing.
      {"/caldav/bob@x", "0", {}},
      {"/caldav/ann@x/", "1", {}},
      {"/caldav/bob@x/calendars", "1", {}},
      {"/caldav/bob@x/outbox/", "1", {}},
      {"/caldav/bob@x/inbox/", "0", {}},
      {"/caldav/bob@x/calendars/5", "1", {}},
      {"/caldav/bob@x/calendars/9/", "1", {}},
      {E + "/x", "0", {}},
  };
  FakeStore store;
  for (const auto& c : cases) {
    http::Response w = Serve(store, "PROPFIND", c.path, c.depth);
    std::string what = c.path + " depth " + c.depth;
    // ASSERT, because the hrefs of a non-207 answer would only add misleading failures.
    ASSERT_EQ(w.status, 207) << what << "\n" << w.body;
    EXPECT_EQ(Hrefs(w), c.want) << what;
  }
}

// A missing object gives 404 and a Depth of "2" gives 400. A failing calendar listing gives a bare
// 500 whose body does not carry the store's error text. Depth 0 on the home set must not call
// Calendars, so it still answers 207 while fail_calendars is set.
TEST(PropFind, Failures) {
  FakeStore store;
  EXPECT_EQ(Serve(store, "PROPFIND", "/caldav/bob@x/calendars/5/e9.ics", "0").status, 404);
  EXPECT_EQ(Serve(store, "PROPFIND", "/caldav/", "2").status, 400);
  store.fail_calendars = true;
  http::Response w = Serve(store, "PROPFIND", "/caldav/bob@x/calendars/", "1");
  EXPECT_EQ(w.status, 500);
  // The cause stays in the server's log.
  EXPECT_EQ(w.body, "500 Internal Server Error\n");
  // Depth 0 asks no storage.
  EXPECT_EQ(Serve(store, "PROPFIND", "/caldav/bob@x/calendars/", "0").status, 207);
}

// allprop on calendar 5, owned with "all": display name and colour come from the shared calendar,
// getctag from UpdatedAt's whole seconds, the only supported component is VEVENT, the owner href
// is the user's own principal, and unbind appears among the eight privileges. max-resource-size
// must be absent.
TEST(PropFind, CalendarProperties) {
  const std::string all = "<propfind xmlns=\"DAV:\"><allprop/></propfind>";
  FakeStore store;
  http::Response own = Serve(store, "PROPFIND", "/caldav/bob@x/calendars/5/", "0", all);
  ASSERT_EQ(own.status, 207);
  for (const char* want : {
           "<href>/caldav/bob@x/calendars/5/</href>",
           "<displayname xmlns=\"DAV:\">Мой</displayname>",
           "<calendar-color xmlns=\"http://apple.com/ns/ical/\">#ff0000</calendar-color>",
           "<getctag xmlns=\"http://calendarserver.org/ns/\">1700000000</getctag>",
           "<calendar-description xmlns=\"urn:ietf:params:xml:ns:caldav\"></calendar-description>",
           "<supported-calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\"><calendar-data "
           "xmlns=\"urn:ietf:params:xml:ns:caldav\" content-type=\"text/calendar\" "
           "version=\"2.0\"></calendar-data></supported-calendar-data>",
           "<supported-calendar-component-set xmlns=\"urn:ietf:params:xml:ns:caldav\"><comp "
           "xmlns=\"urn:ietf:params:xml:ns:caldav\" name=\"VEVENT\"></comp>"
           "</supported-calendar-component-set>",
           "<resourcetype xmlns=\"DAV:\"><collection xmlns=\"DAV:\"></collection><calendar "
           "xmlns=\"urn:ietf:params:xml:ns:caldav\"></calendar></resourcetype>",
           "<owner xmlns=\"DAV:\"><href>/caldav/bob@x/</href></owner>",
           "<unbind xmlns=\"DAV:\"></unbind>",
       }) {
    EXPECT_NE(own.body.find(want), std::string::npos) << want << "\n" << own.body;
  }
  EXPECT_EQ(own.body.find("max-resource-size"), std::string::npos);

  // On calendar 3, shared with "read", the owner href becomes ann@x's principal by way of
  // OwnerPath, and the privilege set holds only the three read privileges.
  const std::string asked =
      "<propfind xmlns=\"DAV:\"><prop><owner/><current-user-privilege-set/><getetag/>"
      "</prop></propfind>";
  http::Response shared = Serve(store, "PROPFIND", "/caldav/bob@x/calendars/3/", "0", asked);
  ASSERT_EQ(shared.status, 207);
  EXPECT_NE(shared.body.find("<owner xmlns=\"DAV:\"><href>/caldav/ann@x/</href></owner>"),
            std::string::npos)
      << shared.body;
  EXPECT_NE(shared.body.find(
                "<current-user-privilege-set xmlns=\"DAV:\"><privilege xmlns=\"DAV:\"><read "
                "xmlns=\"DAV:\"></read></privilege><privilege xmlns=\"DAV:\"><read-free-busy "
                "xmlns=\"urn:ietf:params:xml:ns:caldav\"></read-free-busy></privilege><privilege "
                "xmlns=\"DAV:\"><read-current-user-privilege-set xmlns=\"DAV:\">"
                "</read-current-user-privilege-set></privilege></current-user-privilege-set>"),
            std::string::npos)
      << shared.body;
  // No collection holds an entity tag.
  EXPECT_NE(shared.body.find("<getetag xmlns=\"DAV:\"></getetag></prop><status>HTTP/1.1 404 "),
            std::string::npos)
      << shared.body;
}

// allprop on the principal gathers the home set, user address set, schedule inbox and outbox and
// current user principal from the Backend, and marks the resource as a principal.
TEST(PropFind, PrincipalProperties) {
  FakeStore store;
  http::Response w = Serve(store, "PROPFIND", "/caldav/bob@x/", "0",
                           "<propfind xmlns=\"DAV:\"><allprop/></propfind>");
  ASSERT_EQ(w.status, 207);
  for (const char* want : {
           "<calendar-home-set xmlns=\"urn:ietf:params:xml:ns:caldav\"><href "
           "xmlns=\"DAV:\">/caldav/bob@x/calendars/</href></calendar-home-set>",
           "<calendar-user-address-set xmlns=\"urn:ietf:params:xml:ns:caldav\"><href "
           "xmlns=\"DAV:\">/caldav/bob@x/</href><href xmlns=\"DAV:\">mailto:bob@x</href>"
           "</calendar-user-address-set>",
           "<schedule-inbox-URL xmlns=\"urn:ietf:params:xml:ns:caldav\"><href "
           "xmlns=\"DAV:\">/caldav/bob@x/inbox/</href></schedule-inbox-URL>",
           "<schedule-outbox-URL xmlns=\"urn:ietf:params:xml:ns:caldav\"><href "
           "xmlns=\"DAV:\">/caldav/bob@x/outbox/</href></schedule-outbox-URL>",
           "<current-user-principal xmlns=\"DAV:\"><href>/caldav/bob@x/</href>",
           "<principal xmlns=\"DAV:\"></principal>",
       }) {
    EXPECT_NE(w.body.find(want), std::string::npos) << want << "\n" << w.body;
  }
}

// Any method on "/.well-known/caldav" is a 301 to the current user principal. If the principal
// cannot be found the answer is a bare 500, and an unknown method on a principal path is 405.
TEST(Handler, WellKnownRedirect) {
  FakeStore store;
  for (const char* method : {"GET", "PROPFIND", "OPTIONS", "DELETE"}) {
    http::Response w = Serve(store, method, "/.well-known/caldav");
    EXPECT_EQ(w.status, 301) << method;
    EXPECT_EQ(w.headers.Get("Location"), "/caldav/bob@x/") << method;
  }
  store.fail_principal = true;
  http::Response w = Serve(store, "GET", "/.well-known/caldav");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "500 Internal Server Error\n");
  EXPECT_EQ(Serve(FakeStore{}, "PATCH", "/caldav/bob@x/").status, 405);
}

// A free-busy request from bob@x to ann@x with CRLF line ends, used as the POST body throughout.
const char kFreeBusyRequest[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:p\r\nMETHOD:REQUEST\r\nBEGIN:VFREEBUSY\r\n"
    "UID:q1\r\nDTSTAMP:20250101T000000Z\r\nORGANIZER:mailto:bob@x\r\n"
    "ATTENDEE:mailto:ann@x\r\nDTSTART:20250101T000000Z\r\nDTEND:20250102T000000Z\r\n"
    "END:VFREEBUSY\r\nEND:VCALENDAR\r\n";

// Each row uses a fresh store carrying its own post_error. Content-Type problems, parse failures
// and backend errors all answer 400 with the cause's text. A backend 403 keeps only its text ("403
// Forbidden: Forbidden"), and no trace frames show in the body.
TEST(Post, RefusalsAreBadRequestsWithoutTrace) {
  const struct {
    const char* type;
    std::string body;
    commerr::Error backend;
    const char* want;  // the answer's text
  } cases[] = {
      {"application/xml", kFreeBusyRequest, {}, "400 Bad Request: caldav: expected ical type\n"},
      {"",
       kFreeBusyRequest,
       {},
       "400 Bad Request: caldav: malformed Content-Type: mime: no media type\n"},
      {"text/calendar",
       "",
       {},
       "400 Bad Request: caldav: failed to parse iCalendar: ical: no calendar in the text\n"},
      {"text/calendar",
       "BEGIN:VCALENDAR\r\n",
       {},
       "400 Bad Request: caldav: failed to parse iCalendar: ical: unexpected end of the text\n"},
      // The backend's own status is not kept, nor any trace of the server.
      {"text/calendar", kFreeBusyRequest,
       commerr::Trace(NewHTTPError(403, commerr::New("Forbidden"))),
       "400 Bad Request: caldav: 403 Forbidden: Forbidden\n"},
      {"text/calendar", kFreeBusyRequest, commerr::Trace(commerr::New("no DTEND prop")),
       "400 Bad Request: caldav: no DTEND prop\n"},
      // A reply that the writer refuses (no PRODID) is no answer either.
      {"text/calendar",
       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VFREEBUSY\r\nEND:VFREEBUSY\r\n"
       "END:VCALENDAR\r\n",
       {},
       "400 Bad Request: caldav: ical: VCALENDAR without PRODID\n"},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.post_error = c.backend;
    http::Request r;
    r.method = "POST";
    r.path = "/caldav/bob@x/outbox/";
    r.body = c.body;
    // An empty type in the table means no Content-Type header at all, which gives the "no media
    // type" refusal.
    if (*c.type) r.headers.Set("Content-Type", c.type);
    http::Response w;
    Handler{&store, "/caldav/"}.ServeHTTP(ctx::Background(), r, w);
    EXPECT_EQ(w.status, 400) << c.want;
    EXPECT_EQ(w.body, c.want);
  }
  // A failure the store tells as its own (the storage down) is the server's: its status,
  // and no word of its cause.
  for (int code : {500, 503}) {
    FakeStore store;
    store.post_error = commerr::Trace(
        NewHTTPError(code, commerr::Trace(commerr::New("caldav: previous reconnect attempt"))));
    http::Response w =
        Serve(store, "POST", "/caldav/bob@x/outbox/", "", kFreeBusyRequest, "text/calendar");
    EXPECT_EQ(w.status, code);
    EXPECT_EQ(w.body.find("reconnect"), std::string::npos) << w.body;
  }
}

// written is the request read and written again by the ical library; each calendar-data in the
// answer must equal it byte for byte. The path does not matter: outbox, calendar and "/caldav/x"
// all answer 200. The media type matches case-insensitively and may carry parameters.
TEST(Post, OneResponsePerAnswerOnAnyPath) {
  const std::string written = *ical::Write(*ical::Read(kFreeBusyRequest));
  for (const char* path : {"/caldav/bob@x/outbox/", "/caldav/bob@x/calendars/5/", "/caldav/x"}) {
    for (const char* type : {"text/calendar; charset=utf-8", "Text/Calendar"}) {
      http::Response w = Serve(FakeStore{}, "POST", path, "", kFreeBusyRequest, type);
      ASSERT_EQ(w.status, 200) << path << " " << type << "\n" << w.body;
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/xml; charset=\"utf-8\"");
      auto root = internal::ReadXMLElement(w.body);
      ASSERT_TRUE(root) << w.body;
      ASSERT_EQ(root->XMLName(), (internal::Name{kNamespace, "schedule-response"}));
      std::vector<std::string> seen;
      for (const internal::RawXMLValue& resp : root->children) {
        ASSERT_EQ(resp.XMLName(), (internal::Name{kNamespace, "response"})) << w.body;
        // Each response holds exactly three children, in order: recipient, request-status and
        // calendar-data.
        ASSERT_EQ(resp.children.size(), 3u) << w.body;
        const auto& recipient = resp.children[0];
        EXPECT_EQ(recipient.XMLName(), (internal::Name{kNamespace, "recipient"}));
        ASSERT_EQ(recipient.children.size(), 1u);
        EXPECT_EQ(recipient.children[0].XMLName(), (internal::Name{"DAV:", "href"}));
        // std::get and at(0) throw if the href holds no character data, so a malformed answer
        // fails the test instead of reading past the end.
        seen.push_back(std::get<internal::CharData>(recipient.children[0].children.at(0).tok).text);
        EXPECT_EQ(resp.children[1].XMLName(), (internal::Name{kNamespace, "request-status"}));
        EXPECT_EQ(std::get<internal::CharData>(resp.children[1].children.at(0).tok).text,
                  "2.0;Success");
        EXPECT_EQ(resp.children[2].XMLName(), calendarDataName);
        // The calendar comes back exactly as written, carriage returns included.
        EXPECT_EQ(std::get<internal::CharData>(resp.children[2].children.at(0).tok).text, written);
      }
      // The store's bare names come back with "mailto:" in front, in the store's order.
      EXPECT_EQ(seen, (std::vector<std::string>{"mailto:ann@x", "mailto:bob@x"}));
    }
  }
}

// The Allow header depends on what the path names: an existing object allows reads, writes and
// PROPFIND, a missing one only OPTIONS and PUT, and collections allow collection methods. A traced
// 404 or a 403 is sent back as the status, with no Allow header.
TEST(ObjectMethods, OptionsByLevel) {
  const std::string E = "/caldav/bob@x/calendars/5/";
  const struct {
    std::string path;
    int status;
    const char* allow;
  } cases[] = {
      {E + "e1.ics", 204, "OPTIONS, HEAD, GET, PUT, DELETE, PROPFIND"},
      {E + "e9.ics", 204, "OPTIONS, PUT"},
      {E, 204, "OPTIONS, PROPFIND, REPORT, DELETE, MKCOL"},
      {"/caldav/", 204, "OPTIONS, PROPFIND, REPORT, DELETE, MKCOL"},
      // Only a bare 404 says "missing"; a traced one, or a 403, is the answer.
      {E + "traced.ics", 404, ""},
      {"/caldav/bob@x/calendars/3/e1.ics", 403, ""},
  };
  for (const auto& c : cases) {
    http::Response w = Serve(FakeStore{}, "OPTIONS", c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.headers.Get("Allow"), c.allow) << c.path;
    // The DAV header is checked only on successful answers.
    if (c.status == 204) {
      EXPECT_EQ(w.headers.Get("DAV"),
                "1, 3, calendar-access, calendar-schedule, calendar-auto-schedule");
    }
  }
}

// GET sends text/calendar with the ETag quoted and its inner quote escaped, Last-Modified from the
// object's time in HTTP date form, and no Content-Length header from the handler. The body has
// CRLF line ends even though the fixture used LF, so it is written out again, not passed through.
// HEAD gives the same headers and no body.
TEST(ObjectMethods, GetHeadPutDelete) {
  const std::string E = "/caldav/bob@x/calendars/5/e1.ics";
  FakeStore store;
  http::Response get = Serve(store, "GET", E);
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/calendar");
  EXPECT_EQ(get.headers.Get("ETag"), "\"t\\\"1\"");
  EXPECT_EQ(get.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(get.headers.Get("Content-Length"), "");
  EXPECT_NE(get.body.find("SUMMARY:Встреча\r\n"), std::string::npos) << get.body;
  http::Response head = Serve(store, "HEAD", E);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("ETag"), get.headers.Get("ETag"));
  EXPECT_EQ(Serve(store, "GET", "/caldav/bob@x/calendars/5/e9.ics").status, 404);

  const std::string ev =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:p\r\nBEGIN:VEVENT\r\nUID:n\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  // PUT accepts text/calendar in any case, with parameters. A missing, malformed or other media
  // type and an empty body each get 400 with the cause's text.
  const struct {
    const char* type;
    std::string body;
    int status;
    const char* text;
  } puts[] = {
      {"text/calendar; charset=utf-8", ev, 201, ""},
      {"TEXT/Calendar", ev, 201, ""},
      {"", ev, 400, "400 Bad Request: caldav: malformed Content-Type: mime: no media type\n"},
      {"text", ev, 400,
       "400 Bad Request: caldav: malformed Content-Type: mime: expected slash after first token\n"},
      {"application/octet-stream", ev, 400,
       "400 Bad Request: caldav: unsupported Content-Type \"application/octet-stream\"\n"},
      {"text/calendar", "", 400,
       "400 Bad Request: caldav: failed to parse iCalendar: ical: no calendar in the text\n"},
  };
  for (const auto& c : puts) {
    http::Request r;
    r.method = "PUT";
    // raw_path is set as well because these requests are built by hand instead of through
    // DavRequest; the handler here uses the prefix "/caldav" without a trailing slash.
    r.path = r.raw_path = "/caldav/bob@x/calendars/5/n.ics";
    r.body = c.body;
    if (*c.type) r.headers.Set("Content-Type", c.type);
    http::Response w;
    Handler{&store, "/caldav"}.ServeHTTP(ctx::Background(), r, w);
    EXPECT_EQ(w.status, c.status) << c.type;
    // On success, Location is the path the store returned.
    if (c.status == 201) {
      EXPECT_EQ(w.headers.Get("Location"), "/caldav/bob@x/calendars/5/n.ics");
    } else {
      EXPECT_EQ(w.body, c.text) << c.type;
    }
  }
  // Only the two accepted bodies reached the store.
  EXPECT_EQ(store.puts.size(), 2u);
  // An If-Match the store rejects as stale gives 412.
  http::Request stale;
  stale.method = "PUT";
  stale.path = stale.raw_path = "/caldav/bob@x/calendars/5/n.ics";
  stale.body = ev;
  stale.headers.Set("Content-Type", "text/calendar");
  stale.headers.Set("If-Match", "\"stale\"");
  http::Response w;
  Handler{&store, "/caldav"}.ServeHTTP(ctx::Background(), stale, w);
  EXPECT_EQ(w.status, 412);
  EXPECT_EQ(Serve(store, "DELETE", E).status, 204);
  // Collections are made in the console; copies and moves are not offered.
  for (const char* m : {"MKCOL", "COPY", "MOVE"}) {
    http::Request r;
    r.method = m;
    r.path = r.raw_path = "/caldav/bob@x/calendars/7/";
    r.headers.Set("Destination", "/caldav/bob@x/calendars/8/");
    http::Response out;
    Handler{&store, "/caldav"}.ServeHTTP(ctx::Background(), r, out);
    EXPECT_EQ(out.status, 500) << m;
    EXPECT_EQ(out.body, "") << m;
  }
}

// PROPPATCH is answered with one propstat that names every property, removed ones first
// (calendar-order), then the set ones in request order, all with one status: 501 on the home set
// and 405 on a calendar. The response itself then closes with 200 OK.
TEST(ObjectMethods, PropPatchRefusesEveryProperty) {
  const std::string body =
      "<propertyupdate xmlns=\"DAV:\" xmlns:A=\"http://apple.com/ns/ical/\"><set><prop>"
      "<displayname>x</displayname><A:calendar-color>#fff</A:calendar-color></prop></set>"
      "<remove><prop><A:calendar-order/></prop></remove></propertyupdate>";
  const struct {
    const char* path;
    const char* code;
  } cases[] = {{"/caldav/bob@x/calendars/", "501"}, {"/caldav/bob@x/calendars/5/", "405"}};
  for (const auto& c : cases) {
    http::Response w = Serve(FakeStore{}, "PROPPATCH", c.path, "", body);
    ASSERT_EQ(w.status, 207) << w.body;
    const std::string want = std::string("<response xmlns=\"DAV:\"><href>") + c.path +
                             "</href><propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\">"
                             "<calendar-order xmlns=\"http://apple.com/ns/ical/\"></calendar-order>"
                             "<displayname xmlns=\"DAV:\"></displayname>"
                             "<calendar-color xmlns=\"http://apple.com/ns/ical/\"></calendar-color>"
                             "</prop><status>HTTP/1.1 " +
                             c.code;
    EXPECT_NE(w.body.find(want), std::string::npos) << w.body;
    EXPECT_NE(w.body.find("</propstat><status>HTTP/1.1 200 OK</status></response>"),
              std::string::npos)
        << w.body;
  }
}

// Every row runs REPORT on calendar 5 with a fresh store whose query lists nothing, so a valid
// calendar-query gives an empty multistatus. A missing multiget href gets its own 404 response.
// Filter combinations that may not go together, bad negate-condition values, unreadable times and
// filters outside the CalDAV namespace are refused with 400.
TEST(Report, Table) {
  const std::string C = "urn:ietf:params:xml:ns:caldav";
  auto query = [&](const std::string& filter) {
    return "<C:calendar-query xmlns=\"DAV:\" xmlns:C=\"" + C +
           "\"><prop><getetag/><C:calendar-data/></prop><C:filter>" + filter +
           "</C:filter></C:calendar-query>";
  };
  const std::string multiget =
      "<C:calendar-multiget xmlns=\"DAV:\" xmlns:C=\"" + C +
      "\"><prop><getetag/><C:calendar-data/></prop><href>/caldav/bob@x/calendars/5/e1.ics</href>"
      "<href>/caldav/bob@x/calendars/5/e9.ics</href><href>/caldav/bob@x/calendars/5/e1.ics</href>"
      "</C:calendar-multiget>";
  const struct {
    std::string body;
    const char* type;
    int status;
    const char* want;  // found in the answer
  } cases[] = {
      {query("<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:time-range "
             "start=\"20250101T000000Z\"/></C:comp-filter></C:comp-filter>"),
       "text/xml", 207, "<multistatus xmlns=\"DAV:\"></multistatus>"},
      {query(""), "application/xml", 207, "<multistatus"},
      {multiget, "text/xml", 207,
       "<href>/caldav/bob@x/calendars/5/e9.ics</href><responsedescription>404 Not Found: Not "
       "found</responsedescription><status>HTTP/1.1 404 Not Found</status>"},
      {multiget, "text/plain", 400, "webdav: expected application/xml request"},
      {"<sync-collection xmlns=\"DAV:\"/>", "text/xml", 400,
       "caldav: unsupported REPORT root \"DAV:\" \"sync-collection\""},
      // Combinations a filter may not hold are the client's fault, told in its own terms.
      {query("<C:comp-filter name=\"VCALENDAR\"><C:is-not-defined/><C:time-range "
             "start=\"20250101T000000Z\"/></C:comp-filter>"),
       "text/xml", 400,
       "400 Bad Request: caldav: failed to parse comp-filter: if is-not-defined is provided, "
       "time-range, prop-filter, or comp-filter can't be provided\n"},
      {query("<C:comp-filter><C:prop-filter name=\"X\"><C:is-not-defined/><C:text-match>a"
             "</C:text-match></C:prop-filter></C:comp-filter>"),
       "text/xml", 400,
       "400 Bad Request: caldav: failed to parse prop-filter: if is-not-defined is provided, "
       "text-match, time-range, or param-filter can't be provided\n"},
      {query("<C:comp-filter><C:prop-filter><C:param-filter><C:is-not-defined/><C:text-match>a"
             "</C:text-match></C:param-filter></C:prop-filter></C:comp-filter>"),
       "text/xml", 400,
       "400 Bad Request: caldav: failed to parse param-filter: if is-not-defined is provided, "
       "text-match can't be provided\n"},
      {query("<C:comp-filter><C:prop-filter><C:text-match negate-condition=\"true\">a"
             "</C:text-match></C:prop-filter></C:comp-filter>"),
       "text/xml", 400, "caldav: invalid negate-condition value: \"true\""},
      {query("<C:comp-filter><C:time-range start=\"20250101\"/></C:comp-filter>"), "text/xml", 400,
       "parsing time \"20250101\""},
      {query("<comp-filter name=\"VCALENDAR\"/>"), "text/xml", 400, "comp-filter"},
      {"<C:calendar-multiget xmlns=\"DAV:\" xmlns:C=\"" + C +
           "\"><prop><C:calendar-data><C:comp name=\"VCALENDAR\"><C:allprop/><C:prop "
           "name=\"UID\"/></C:comp></C:calendar-data></prop></C:calendar-multiget>",
       "text/xml", 400, "caldav: only one of allprop or prop can be specified in calendar-data"},
  };
  for (const auto& c : cases) {
    http::Response w =
        Serve(FakeStore{}, "REPORT", "/caldav/bob@x/calendars/5/", "", c.body, c.type);
    EXPECT_EQ(w.status, c.status) << c.body << "\n" << w.body;
    EXPECT_NE(w.body.find(c.want), std::string::npos) << c.body << "\n" << w.body;
  }
  // A multiget answers each href once, in order, with the data of each event found.
  FakeStore store;
  // The duplicate href to e1.ics is read once, so reads is 2 for e1 and e9.
  http::Response w = Serve(store, "REPORT", "/caldav/bob@x/calendars/5/", "", multiget);
  EXPECT_EQ(Hrefs(w), (std::vector<std::string>{"/caldav/bob@x/calendars/5/e1.ics",
                                                "/caldav/bob@x/calendars/5/e9.ics"}));
  EXPECT_EQ(store.reads, 2);
  // Inside XML the carriage return of each line end is written as the character reference "&#xD;",
  // so CRLF survives the XML parser.
  EXPECT_NE(w.body.find("SUMMARY:Встреча&#xD;\n"), std::string::npos) << w.body;
}

// Builds a multiget on calendar 5 naming e0.ics to e(distinct-1).ics, the whole list repeated
// copies times. Only e1.ics exists; the rest answer 404 but still count as reads.
std::string Multiget(int distinct, int copies = 1) {
  std::string body =
      "<C:calendar-multiget xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><prop>"
      "<getetag/><C:calendar-data/></prop>";
  for (int copy = 0; copy < copies; ++copy)
    for (int i = 0; i < distinct; ++i)
      body += "<href>/caldav/bob@x/calendars/5/e" + std::to_string(i) + ".ics</href>";
  return body + "</C:calendar-multiget>";
}

// The limit counts distinct hrefs: 1000 pass and 1001 give 413 before any read, while 2 hrefs each
// named 600 times (1200 in all) pass, and reads equals the distinct count.
TEST(Report, MultigetIsBoundedByDistinctHrefs) {
  const struct {
    int distinct, copies, status;
  } cases[] = {{1000, 1, 207}, {1001, 1, 413}, {2, 600, 207}};
  for (const auto& c : cases) {
    FakeStore store;
    http::Response w =
        Serve(store, "REPORT", "/caldav/bob@x/calendars/5/", "", Multiget(c.distinct, c.copies));
    EXPECT_EQ(w.status, c.status) << c.distinct << "x" << c.copies << "\n" << w.body.substr(0, 200);
    if (c.status == 207) {
      EXPECT_EQ(Hrefs(w).size(), size_t(c.distinct));
      EXPECT_EQ(store.reads, c.distinct);
    } else {
      EXPECT_EQ(w.body,
                "413 Request Entity Too Large: webdav: a multiget names at most 1000 "
                "resources\n");
      EXPECT_EQ(store.reads, 0);
    }
  }
}

using webdav::testing::RecordingStream;

TEST(Report, AMultigetStopsOnceItsAnswerCannotBeDelivered) {
  const std::string body = Multiget(1000);
  // Sets the response's stream, so the handler writes the answer in pieces instead of building one
  // body.
  auto serve = [&](const ctx::Context& c, http::BodyStream* stream, FakeStore& store) {
    http::Response w;
    w.stream = stream;
    Handler{&store, "/caldav/"}.ServeHTTP(
        c, webdav::testing::DavRequest("REPORT", "/caldav/bob@x/calendars/5/", "", body), w);
    return w;
  };
  // Delivered: the answer goes out in pieces, none of them the whole, and reads as one.
  FakeStore all;
  RecordingStream open(false);
  serve(ctx::Background(), &open, all);
  EXPECT_EQ(all.reads, 1000);
  // More than two writes shows the answer was sent in pieces; the concatenated pieces must still
  // parse as one multistatus with all 1000 hrefs.
  EXPECT_GT(open.writes, 2);
  http::Response whole;
  whole.body = open.sent;
  EXPECT_EQ(Hrefs(whole).size(), 1000u);
  EXPECT_FALSE(open.aborted);
  // The first piece is refused (the server stops): the reading stops there, and what the
  // server sends in its place is no empty 207 that looks whole.
  FakeStore cut;
  RecordingStream gone(true);
  http::Response w = serve(ctx::Background(), &gone, cut);
  // After the refused first write nothing more is written, fewer than 1000 objects are read and
  // the status is 503.
  EXPECT_EQ(gone.writes, 1);
  EXPECT_LT(cut.reads, 1000);
  EXPECT_EQ(w.status, 503);
  // The request has ended before anything went out: nothing more is read, the same answer.
  FakeStore ended;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  RecordingStream unused(false);
  w = serve(c, &unused, ended);
  // A request cancelled before it starts still gets one read before the handler stops, writes
  // nothing to the stream, and answers a bare 503.
  EXPECT_EQ(ended.reads, 1);
  EXPECT_EQ(unused.writes, 0);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "503 Service Unavailable\n");
}

TEST(Report, AStoreFailingMidwayCutsTheAnswerShort) {
  // With 0 the first read fails before any write; with 900 the failure comes after pieces have
  // been sent.
  for (int lostAfter : {0, 900}) {
    FakeStore store;
    store.lost_after = lostAfter;
    RecordingStream stream;
    http::Response w;
    w.stream = &stream;
    Handler{&store, "/caldav/"}.ServeHTTP(
        ctx::Background(),
        webdav::testing::DavRequest("REPORT", "/caldav/bob@x/calendars/5/", "", Multiget(1000)), w);
    if (lostAfter == 0) {
      // Nothing sent yet: the failure is the answer.
      EXPECT_EQ(stream.writes, 0);
      EXPECT_FALSE(stream.aborted);
      EXPECT_EQ(w.status, 500);
      EXPECT_EQ(w.body, "500 Internal Server Error\n");
    } else {
      // Pieces have gone out: they stay as they are, the document is never ended and the
      // server is told to cut the answer short.
      EXPECT_GT(stream.writes, 0);
      EXPECT_TRUE(stream.aborted);
      EXPECT_EQ(stream.sent.find("</multistatus>"), std::string::npos);
    }
  }
}

// 250 hrefs read in reverse by the store must come back in the asked order, each read once.
TEST(Report, AnswersKeepTheOrderAskedWhateverOrderTheStoreReadsIn) {
  const std::string C5 = "/caldav/bob@x/calendars/5/";
  std::vector<std::string> want;
  for (int i = 0; i < 250; ++i) want.push_back(C5 + "e" + std::to_string(i) + ".ics");
  FakeStore store;
  store.reversed = true;
  http::Response w = Serve(store, "REPORT", C5, "", Multiget(250));
  EXPECT_EQ(Hrefs(w), want);
  EXPECT_EQ(store.reads, 250);
  // The store is asked a window at a time: what waits for its turn is bounded.
  EXPECT_LE(store.largest_read, internal::kAnswerWindow);
  // A query that reads the data answers in the order of its listing.
  FakeStore listed;
  // For a query the order is that of QueryCalendarObjects' listing (e1.ics, t1.ics), even though
  // the store reads in reverse.
  listed.query_lists = true;
  listed.reversed = true;
  w = Serve(listed, "REPORT", C5, "",
            "<C:calendar-query xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><prop>"
            "<C:calendar-data/></prop><C:filter><C:comp-filter name=\"VCALENDAR\"/></C:filter>"
            "</C:calendar-query>");
  EXPECT_EQ(Hrefs(w), (std::vector<std::string>{C5 + "e1.ics", C5 + "t1.ics"}));
}

// Every row builds a calendar-query on calendar 5 whose outer filter is VCALENDAR, against a store
// listing e1.ics and t1.ics. A bare VCALENDAR filter without calendar-data answers from the
// listing with no reads; anything else reads both objects.
TEST(Report, QueryAppliesItsFilterAndGivesCalendarData) {
  const std::string C = "urn:ietf:params:xml:ns:caldav";
  auto query = [&](const std::string& prop, const std::string& filter) {
    return "<C:calendar-query xmlns=\"DAV:\" xmlns:C=\"" + C + "\"><prop><getetag/>" + prop +
           "</prop><C:filter><C:comp-filter name=\"VCALENDAR\">" + filter +
           "</C:comp-filter></C:filter></C:calendar-query>";
  };
  const std::string data = "<C:calendar-data/>";
  const std::string e1 = "/caldav/bob@x/calendars/5/e1.ics",
                    t1 = "/caldav/bob@x/calendars/5/t1.ics";
  const struct {
    std::string body;
    std::vector<std::string> want;
    int reads;  // the data read: none for a listing
  } cases[] = {
      {query("", ""), {e1, t1}, 0},
      {query(data, ""), {e1, t1}, 2},
      {query("", "<C:comp-filter name=\"VEVENT\"/>"), {e1}, 2},
      {query(data, "<C:comp-filter name=\"VTODO\"/>"), {t1}, 2},
      {query(data, "<C:comp-filter name=\"VJOURNAL\"/>"), {}, 2},
      {query(data, "<C:comp-filter name=\"VTODO\"><C:is-not-defined/></C:comp-filter>"), {e1}, 2},
      {query(data,
             "<C:comp-filter name=\"VEVENT\"><C:prop-filter name=\"UID\"><C:text-match>"
             "E1</C:text-match></C:prop-filter></C:comp-filter>"),
       {e1},
       2},
      {query(data,
             "<C:comp-filter name=\"VEVENT\"><C:prop-filter name=\"UID\"><C:text-match "
             "negate-condition=\"yes\">e1</C:text-match></C:prop-filter></C:comp-filter>"),
       {},
       2},
      {query(data,
             "<C:comp-filter name=\"VTODO\"><C:prop-filter name=\"SUMMARY\"><C:text-match>"
             "хлеб</C:text-match></C:prop-filter><C:prop-filter name=\"COMPLETED\">"
             "<C:is-not-defined/></C:prop-filter></C:comp-filter>"),
       {t1},
       2},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.query_lists = true;
    http::Response w = Serve(store, "REPORT", "/caldav/bob@x/calendars/5/", "", c.body);
    EXPECT_EQ(w.status, 207) << c.body << "\n" << w.body;
    EXPECT_EQ(Hrefs(w), c.want) << c.body;
    EXPECT_EQ(store.reads, c.reads) << c.body;
    // The data comes exactly when asked for, as GET gives it.
    const bool asked = c.body.find("calendar-data") != std::string::npos;
    const bool given = w.body.find("BEGIN:VCALENDAR") != std::string::npos;
    EXPECT_EQ(given, asked && !c.want.empty()) << c.body << "\n" << w.body;
  }
}

// readCompFilter turns the XML into a filter tree and decodeCompFilter turns its texts into
// values. The time-range start becomes 1735689600 seconds, and a missing end stays the zero
// time_point. Nested comp-filters keep their order.
TEST(Filters, DecodeTable) {
  auto filter = [](const std::string& xml) {
    auto root = internal::ReadXMLElement(xml);
    EXPECT_TRUE(root) << xml;
    auto read = readCompFilter(*root);
    EXPECT_TRUE(read) << read.error().Text();
    return decodeCompFilter(*read);
  };
  auto f = filter(
      "<comp-filter xmlns=\"urn:ietf:params:xml:ns:caldav\" name=\"VCALENDAR\"><comp-filter "
      "name=\"VEVENT\"><time-range start=\"20250101T000000Z\"/><prop-filter name=\"SUMMARY\">"
      "<text-match collation=\"i;octet\" negate-condition=\"yes\">Встреча</text-match>"
      "<param-filter name=\"LANGUAGE\"><is-not-defined/></param-filter></prop-filter>"
      "</comp-filter><comp-filter name=\"VTODO\"><is-not-defined/></comp-filter></comp-filter>");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Name, "VCALENDAR");
  ASSERT_EQ(f->Comps.size(), 2u);
  const CompFilter& ev = f->Comps[0];
  EXPECT_EQ(ev.Start, system_clock::time_point(seconds(1735689600)));
  EXPECT_EQ(ev.End, system_clock::time_point{});
  ASSERT_EQ(ev.Props.size(), 1u);
  ASSERT_TRUE(ev.Props[0].TextMatch);
  EXPECT_EQ(ev.Props[0].TextMatch->Text, "Встреча");
  ASSERT_EQ(ev.Props[0].ParamFilter.size(), 1u);
  EXPECT_TRUE(ev.Props[0].ParamFilter[0].IsNotDefined);
  EXPECT_TRUE(f->Comps[1].IsNotDefined);
  // An empty comp-filter is taken as it is.
  auto empty = filter("<comp-filter xmlns=\"urn:ietf:params:xml:ns:caldav\"/>");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "");
}

TEST(Filters, ToDosByTheirOwnTimes) {
  // at builds a time_point from a civil date through sys_days; none is the zero time_point, which
  // stands for an open side of the range.
  auto at = [](int y, unsigned m, unsigned d) {
    return system_clock::time_point(std::chrono::sys_days{std::chrono::year{y} / m / d});
  };
  const system_clock::time_point none{}, from = at(1997, 1, 1), to = at(2015, 1, 1);
  const struct {
    std::string lines;  // of the to-do
    system_clock::time_point start, end;
    bool want;
  } cases[] = {
      {"DTSTART:19920101T000000Z\nDUE:19920201T000000Z\n", from, to, false},
      {"DTSTART:19920101T000000Z\nDUE:20000101T000000Z\n", from, to, true},
      {"DTSTART:20000101T000000Z\n", from, to, true},
      {"DTSTART:19920101T000000Z\n", from, to, false},
      {"DTSTART;VALUE=DATE:19970101\n", from, to, true},
      {"DUE:20150101T000000Z\n", from, to, true},
      {"DUE:20160101T000000Z\n", from, to, false},
      {"DTSTART:19920101T000000Z\nDURATION:P10000D\n", from, to, true},
      {"DTSTART:19920101T000000Z\nDURATION:PT1H\n", from, to, false},
      {"COMPLETED:19920101T000000Z\n", from, to, false},
      {"COMPLETED:20000101T000000Z\n", from, to, true},
      {"CREATED:19800101T000000Z\nCOMPLETED:19900101T000000Z\n", from, to, false},
      {"CREATED:20000101T000000Z\nCOMPLETED:20200101T000000Z\n", from, to, true},
      {"CREATED:20200101T000000Z\n", from, to, false},
      {"", from, to, true},
      // Open on one side.
      {"DUE:20150101T000000Z\n", at(2016, 1, 1), none, false},
      {"DTSTART:19920101T000000Z\n", none, at(1991, 1, 1), false},
      {"DTSTART:19920101T000000Z\n", none, at(1993, 1, 1), true},
      // What cannot be judged may lie anywhere: a repeating to-do (not expanded), a time
      // that does not read.
      {"DTSTART:19920101T000000Z\nRRULE:FREQ=YEARLY\n", from, to, true},
      {"DTSTART:1992\n", from, to, true},
  };
  for (const auto& c : cases) {
    auto cal = ical::Read("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:p\nBEGIN:VTODO\nUID:t\n" + c.lines +
                          "END:VTODO\nEND:VCALENDAR\n");
    ASSERT_TRUE(cal) << c.lines << cal.error().Text();
    // The range sits on the VTODO filter, nested in a VCALENDAR filter with no range of its own.
    CompFilter todo{"VTODO", false, c.start, c.end, {}, {}};
    CompFilter f{"VCALENDAR", false, {}, {}, {}, {todo}};
    EXPECT_EQ(matchCalendar(f, *cal), c.want) << c.lines;
    // An event's range is the store's to apply.
    CompFilter event{"VEVENT", false, c.start, c.end, {}, {}};
    auto ev = ical::Read("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:p\nBEGIN:VEVENT\nUID:e\n" + c.lines +
                         "END:VEVENT\nEND:VCALENDAR\n");
    ASSERT_TRUE(ev);
    EXPECT_TRUE(matchCalendar(CompFilter{"VCALENDAR", false, {}, {}, {}, {event}}, *ev)) << c.lines;
  }
}

}  // namespace
}  // namespace webdav::caldav
