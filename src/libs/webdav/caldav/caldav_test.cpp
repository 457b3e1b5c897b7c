#include "libs/webdav/caldav/caldav.h"

#include <gtest/gtest.h>

#include "libs/webdav/caldav/adapter.h"

namespace webdav::caldav {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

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
  for (const auto& c : cases) EXPECT_EQ(resourceTypeAtPath("/caldav", c.path), c.want) << c.path;
}

TEST(CollectionPrivileges, ByPermission) {
  using namespace internal;
  const std::vector<Name> eight{
      PrivilegeRead,  privilegeReadFreebusy, PrivilegeReadCurrentUserPrivilegeSet,
      PrivilegeWrite, PrivilegeWriteContent, PrivilegeWriteProperties,
      PrivilegeBind,  PrivilegeUnbind};
  const std::vector<Name> three(eight.begin(), eight.begin() + 3);
  EXPECT_EQ(CollectionPrivileges(privilegeReadFreebusy, "all"), eight);
  for (const char* p : {"read", "", "ALL", "all ", "write"})
    EXPECT_EQ(CollectionPrivileges(privilegeReadFreebusy, p), three) << p;
}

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
    osteltypes::SharedCalendar cal;
    cal.Permissions = c.permission;
    cal.Owner = c.owner;
    EXPECT_EQ(OwnerPath(c.principal, cal), c.want) << c.principal << " " << c.permission;
  }
}

// Bob's store: his own calendar 5 holding one event, and calendar 3 of Ann shared read-only.
class FakeStore final : public Backend {
 public:
  std::string CalendarHomeSetPath(const ctx::Context&) const override {
    return "/caldav/bob@x/calendars/";
  }
  commerr::Result<std::vector<Calendar>> Calendars(const ctx::Context&) const override {
    if (fail_calendars) return commerr::Unexpected(commerr::New("storage down"));
    auto own = std::make_shared<osteltypes::SharedCalendar>();
    own->Id = 5;
    own->Name = "Мой";
    own->Color = "#ff0000";
    own->UpdatedAt.At =
        system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(900);
    own->Owner = "bob@x";
    own->Permissions = "all";
    auto shared = std::make_shared<osteltypes::SharedCalendar>();
    shared->Id = 3;
    shared->Name = "Ann's";
    shared->Owner = "ann@x";
    shared->Permissions = "read";
    return std::vector<Calendar>{{"/caldav/bob@x/calendars/5/", "Мой", "", 0, {}, own},
                                 {"/caldav/bob@x/calendars/3/", "Ann's", "", 0, {}, shared}};
  }
  commerr::Result<std::string> CurrentUserPrincipal(const ctx::Context&) const override {
    if (fail_principal) return commerr::Unexpected(commerr::New("no login"));
    return std::string("/caldav/bob@x/");
  }
  commerr::Error DeleteCalendarObject(const ctx::Context&, const std::string&) const override {
    return {};
  }
  commerr::Result<CalendarObject> GetCalendarObject(const ctx::Context&, const std::string& path,
                                                    const CalendarCompRequest&) const override {
    if (path == "/caldav/bob@x/calendars/5/e1.ics") return CalendarObject{path, {}, 0, "t1", {}};
    return commerr::Unexpected(NewHTTPError(404, commerr::New("Not found")));
  }
  commerr::Result<std::vector<CalendarObject>> ListCalendarObjects(
      const ctx::Context&, const CalendarCompRequest&, const Calendar& cal) const override {
    if (cal.Path != "/caldav/bob@x/calendars/5/") return std::vector<CalendarObject>{};
    return std::vector<CalendarObject>{
        {"/caldav/bob@x/calendars/5/e1.ics", system_clock::time_point(seconds(1)), 0, "t1", {}}};
  }
  commerr::Result<PostOutboxResult> PostOutboxObject(const ctx::Context&,
                                                     const ICalendar&) const override {
    return PostOutboxResult{};
  }
  commerr::Result<std::string> PutCalendarObject(const ctx::Context&, const std::string& p,
                                                 const ICalendar&,
                                                 const PutCalendarObjectOptions&) const override {
    return p;
  }
  commerr::Result<std::vector<CalendarObject>> QueryCalendarObjects(
      const ctx::Context&, const std::string&, const CalendarQuery&) const override {
    return std::vector<CalendarObject>{};
  }
  std::string UserAddressSetPath(const ctx::Context&) const override { return "mailto:bob@x"; }
  std::pair<std::string, std::string> UserOutboxInboxPath(const ctx::Context&) const override {
    return {"/caldav/bob@x/outbox/", "/caldav/bob@x/inbox/"};
  }

  bool fail_calendars = false;
  bool fail_principal = false;
};

web::Response Serve(const FakeStore& store, const std::string& method, const std::string& path,
                    const std::string& depth = "", const std::string& body = "") {
  web::Request r;
  r.method = method;
  r.path = path;
  r.raw_path = path;
  r.body = body;
  if (!depth.empty()) r.headers.Set("Depth", depth);
  if (!body.empty()) r.headers.Set("Content-Type", "application/xml");
  web::Response w;
  Handler{&store, "/caldav/"}.ServeHTTP(ctx::Background(), r, w);
  return w;
}

// The hrefs of a multistatus answer, in order.
std::vector<std::string> Hrefs(const web::Response& w) {
  auto root = internal::ReadXMLElement(w.body);
  EXPECT_TRUE(root) << w.body;
  internal::MultiStatus ms;
  EXPECT_FALSE(root->Decode(ms)) << w.body;
  std::vector<std::string> out;
  for (const auto& r : ms.Responses)
    for (const auto& h : r.Hrefs) out.push_back(h.Path);
  return out;
}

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
    web::Response w = Serve(store, "PROPFIND", c.path, c.depth);
    std::string what = c.path + " depth " + c.depth;
    ASSERT_EQ(w.status, 207) << what << "\n" << w.body;
    EXPECT_EQ(Hrefs(w), c.want) << what;
  }
}

TEST(PropFind, Failures) {
  FakeStore store;
  EXPECT_EQ(Serve(store, "PROPFIND", "/caldav/bob@x/calendars/5/e9.ics", "0").status, 404);
  EXPECT_EQ(Serve(store, "PROPFIND", "/caldav/", "2").status, 400);
  store.fail_calendars = true;
  web::Response w = Serve(store, "PROPFIND", "/caldav/bob@x/calendars/", "1");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "storage down\n");
  // Depth 0 asks no storage.
  EXPECT_EQ(Serve(store, "PROPFIND", "/caldav/bob@x/calendars/", "0").status, 207);
}

TEST(PropFind, CalendarProperties) {
  const std::string all = "<propfind xmlns=\"DAV:\"><allprop/></propfind>";
  FakeStore store;
  web::Response own = Serve(store, "PROPFIND", "/caldav/bob@x/calendars/5/", "0", all);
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

  const std::string asked =
      "<propfind xmlns=\"DAV:\"><prop><owner/><current-user-privilege-set/><getetag/>"
      "</prop></propfind>";
  web::Response shared = Serve(store, "PROPFIND", "/caldav/bob@x/calendars/3/", "0", asked);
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

TEST(PropFind, PrincipalProperties) {
  FakeStore store;
  web::Response w = Serve(store, "PROPFIND", "/caldav/bob@x/", "0",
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

TEST(Handler, WellKnownRedirect) {
  FakeStore store;
  for (const char* method : {"GET", "PROPFIND", "OPTIONS", "DELETE"}) {
    web::Response w = Serve(store, method, "/.well-known/caldav");
    EXPECT_EQ(w.status, 301) << method;
    EXPECT_EQ(w.headers.Get("Location"), "/caldav/bob@x/") << method;
  }
  store.fail_principal = true;
  web::Response w = Serve(store, "GET", "/.well-known/caldav");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "caldav: failed to determine current user principal\n");
  // Until scheduling and reports are served, the dispatcher refuses them.
  EXPECT_EQ(Serve(FakeStore{}, "POST", "/caldav/bob@x/outbox/").status, 405);
  EXPECT_EQ(Serve(FakeStore{}, "REPORT", "/caldav/bob@x/calendars/5/").status, 405);
  EXPECT_EQ(Serve(FakeStore{}, "PATCH", "/caldav/bob@x/").status, 405);
}

}  // namespace
}  // namespace webdav::caldav
