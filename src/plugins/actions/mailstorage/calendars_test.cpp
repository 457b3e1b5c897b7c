/*
 * Tests for the calendar facades against fake storages that record every call. The fixture gives
 * a.test and c.test a PostgreSQL-kind storage and b.test a Maildir-kind one, and only the former
 * answers the support probe. Tests register answers per action, call a facade, then inspect the
 * recorded action name and argument map: which keys and value kinds each facade sends, which
 * values land under them, how record and page answers are converted, how bulk deletes walk a
 * listing, and how shared calendars are reordered.
 */
#include "plugins/actions/mailstorage/calendars.h"

#include <gtest/gtest.h>

#include <typeindex>

#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "plugins/actions/mailstorage/mail_domain_source.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "util/own_senders.h"

namespace plugins::actions::mailstorage {
namespace {

using namespace osteltypes;  // NOLINT: records and kinds throughout
using osteltypes::testing::FakeStorage;
using ostel_testing::PassEnv;
using StrList = std::vector<std::string>;

// Each test gets a fresh PassEnv with both fake storages registered, so answers set in one test do
// not leak into another.
class CalendarsTest : public ::testing::Test {
 protected:
  CalendarsTest() {
    // SetMailStorage returns an error, so a false one means the domain was stored.
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"a.test", "pgStorage", "PostgreSQL"}));
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"b.test", "maildirStorage", "Maildir"}));
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"c.test", "pgStorage", "PostgreSQL"}));
    // Only pgStorage answers the probe; maildirStorage has no such action unless a test adds one.
    pg_->actions["supports_calendars_and_books"] = [](const auto&, auto&) -> Result<std::any> {
      return Flag{true};
    };
  }
  // Makes an action answer with the given value.
  void Answer(const std::string& action, std::any v) {
    // The value is captured by copy, so every later call of that action answers the same value.
    pg_->actions[action] = [v](const auto&, auto&) -> Result<std::any> { return v; };
  }

  // env_ must stay declared first: members are built in declaration order, and c_ refers into env_
  // while the storages are added through it.
  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<FakeStorage> pg_ = env_.Add(std::make_shared<FakeStorage>("pgStorage"));
  std::shared_ptr<FakeStorage> md_ = env_.Add(std::make_shared<FakeStorage>("maildirStorage"));
};

// Builds a calendar record with the given id and the name "cal N", enough for argument and answer
// checks.
std::shared_ptr<Calendar> Cal(int64_t id) {
  auto c = std::make_shared<Calendar>();
  c->Id = id;
  c->Name = "cal " + std::to_string(id);
  return c;
}

TEST_F(CalendarsTest, DomainsThatSupportCalendars) {
  md_->actions["supports_calendars_and_books"] = [](const auto&, auto&) -> Result<std::any> {
    // A Flag is required; any other answer, even a truthy-looking string, counts as unsupported.
    return std::string("yes");  // not a flag: counts as false
  };
  // Registry order is kept, so a.test comes before c.test; b.test drops out because its answer is
  // not a Flag.
  EXPECT_EQ(*GetDomainsSupportsCalendarsAndBooks(c_), (StrList{"a.test", "c.test"}));
  EXPECT_TRUE(HaveCalendarsAndBooks(c_));
  // Every probe the facades send carries an empty argument map.
  for (const auto& call : pg_->CallsOf("supports_calendars_and_books"))
    EXPECT_TRUE(call.do_args.empty());

  pg_->actions["supports_calendars_and_books"] = [](const auto&, auto&) -> Result<std::any> {
    // A failing probe only removes its domains; the listing still succeeds, as the dereference
    // below relies on.
    return commerr::Err(osteltypes::testing::ErrFakeFailure);
  };
  EXPECT_TRUE(GetDomainsSupportsCalendarsAndBooks(c_)->empty());
  EXPECT_FALSE(HaveCalendarsAndBooks(c_));

  // A domain whose plugin cannot be found ends the whole call.
  ASSERT_FALSE(ostelfuncs::SetMailStorage(c_, {"d.test", "gone", ""}));
  // d.test points at a plugin that was never added, so the lookup fails and the whole listing
  // fails with it.
  EXPECT_FALSE(GetDomainsSupportsCalendarsAndBooks(c_));
  journal::ScopedCapture log;
  // The same failure is logged by HaveCalendarsAndBooks and answered as false.
  EXPECT_FALSE(HaveCalendarsAndBooks(c_));
  EXPECT_TRUE(log.sink().HasSubstr("plugin not found"));
}

TEST_F(CalendarsTest, InstalledAsTheMailDomainSourceOfUtil) {
  // Once installed, util's mail-domain checks ask these facades which domains exist and which
  // support calendars.
  InstallMailDomainSource();
  ASSERT_FALSE(env_.settings().Cals->SenderLP.Set(c_, "cal"));
  // The domain match ignores case: B.TEST matches the registered b.test, while the unregistered
  // x.test does not.
  EXPECT_TRUE(util::IsDeliveryDaemon(c_, "delivery-daemon@B.TEST"));
  EXPECT_FALSE(util::IsDeliveryDaemon(c_, "delivery-daemon@x.test"));
  // cal@ is the sender local part set above; only a.test supports calendars, so the same local
  // part at b.test is not a calendar sender.
  EXPECT_TRUE(*util::IsCalendarSender(c_, "cal@a.test"));
  EXPECT_FALSE(*util::IsCalendarSender(c_, "cal@b.test"));
  // The installed source is global to util, so it is reset for the tests that follow.
  util::SetMailDomainSource({});
}

// Every single-call facade: its action, its argument keys and the kind of each.
TEST_F(CalendarsTest, ActionContract) {
  using Kinds = std::map<std::string, std::type_index>;
  // Argument kinds are compared as the type_index of each std::any's content.
  const std::type_index text = typeid(Text), id = typeid(Id), flag = typeid(Flag),
                        list = typeid(TextList), page = typeid(Pagination),
                        time = typeid(TimePointValue);
  // Each reading action gets an answer of the type its facade converts, so the calls succeed and
  // only the arguments are under test.
  Answer("cals_get_user_calendars", PaginationResult{RecordList<Calendar>{}, 0});
  Answer("cals_get_calendar_access", PaginationResult{RecordList<CalendarAccess>{}, 0});
  Answer("cals_get_shared_calendars", PaginationResult{RecordList<SharedCalendar>{}, 0});
  Answer("cals_get_user_calendar", std::any());
  Answer("cals_get_calendar_object_data", std::any());
  Answer("cals_get_calendar_objects", RecordList<CalendarObject>{});
  Answer("cals_get_busy_objects", RecordList<CalendarObject>{});
  Answer("cals_get_attendees", RecordList<CalendarAttendee>{});
  // Write actions answer an empty value, which counts as success.
  for (const char* a :
       {"cals_add_calendar", "cals_update_calendar", "cals_delete_calendar",
        "cals_add_calendar_access", "cals_update_calendar_access", "cals_delete_calendar_access",
        "cals_add_calendar_object_data", "cals_update_calendar_object_data",
        "cals_delete_calendar_object", "cals_update_calendar_updated_at", "cals_update_attendee"})
    Answer(a, std::any());

  // One row per facade: the action it must send, a call reporting success, and the exact
  // key-to-kind map expected.
  struct Case {
    const char* action;
    std::function<bool()> call;  // true on success
    Kinds kinds;
  } cases[] = {
      {"cals_add_calendar",
       [&] { return !AddUserCalendar(c_, "a.test", "u@a.test", "Work", 2, 4, true, "#fff"); },
       {{"domain", text},
        {"name", text},
        {"user", text},
        {"from_weeks", id},
        {"to_weeks", id},
        {"allow_fb", flag},
        {"color", text}}},
      {"cals_get_user_calendars",
       [&] { return GetUserCalendars(c_, "a.test", "u@a.test", "w", 1, 10).has_value(); },
       {{"domain", text}, {"user", text}, {"pagination", page}}},
      {"cals_get_user_calendar",
       [&] { return GetUserCalendar(c_, "a.test", "u@a.test", 3).has_value(); },
       {{"domain", text}, {"user", text}, {"cal_id", id}}},
      {"cals_update_calendar",
       [&] { return !UpdateUserCalendar(c_, "a.test", "u@a.test", *Cal(3)); },
       {{"domain", text},
        {"user", text},
        {"cal_id", id},
        {"name", text},
        {"from_weeks", id},
        {"to_weeks", id},
        {"allow_fb", flag},
        {"color", text}}},
      {"cals_delete_calendar",
       [&] { return !DeleteUserCalendar(c_, "a.test", "u@a.test", 3, "", 0, 0); },
       {{"domain", text}, {"user", text}, {"cal_id", id}}},
      {"cals_add_calendar_access",
       [&] { return !kCalendarGrants.Add(c_, "a.test", 3, {"v@a.test"}, "read"); },
       {{"domain", text},
        {"access_to", text},
        {"cal_id", id},
        {"permissions", text},
        {"is_group", flag}}},
      {"cals_get_calendar_access",
       [&] { return kCalendarGrants.List(c_, "a.test", 3, true, "", 0, 0).has_value(); },
       {{"domain", text}, {"cal_id", id}, {"is_group", flag}, {"pagination", page}}},
      {"cals_update_calendar_access",
       [&] { return !kCalendarGrants.Update(c_, "a.test", 3, {"v@a.test"}, "all"); },
       {{"domain", text},
        {"cal_id", id},
        {"access_to", text},
        {"permissions", text},
        {"is_group", flag}}},
      {"cals_delete_calendar_access",
       [&] { return !kCalendarGrants.Revoke(c_, "a.test", 3, {"v@a.test"}, "", 0, 0); },
       {{"domain", text}, {"cal_id", id}, {"access_to", text}, {"is_group", flag}}},
      {"cals_get_shared_calendars",
       [&] {
         // An empty group list is still sent as a TextList, and cal_id 0 still appears.
         return GetSharedCalendars(c_, "a.test", "u@a.test", {"g1"}, 0, "", 0, 0).has_value();
       },
       {{"domain", text}, {"user", text}, {"groups", list}, {"cal_id", id}, {"pagination", page}}},
      {"cals_add_calendar_object_data",
       [&] { return !AddCalendarObjectData(c_, "u@a.test", "a.test", {}); },
       {{"domain", text}, {"object", typeid(Record<CalendarObjectWithData>)}, {"user", text}}},
      {"cals_update_calendar_object_data",
       [&] { return !UpdateCalendarObjectData(c_, "u@a.test", "a.test", {}); },
       {{"domain", text}, {"object", typeid(Record<CalendarObjectWithData>)}, {"user", text}}},
      {"cals_get_calendar_objects",
       [&] { return GetCalendarObjects(c_, "a.test", *Cal(3)).has_value(); },
       {{"domain", text}, {"cal", typeid(Record<Calendar>)}}},
      {"cals_get_calendar_object_data",
       [&] { return GetCalendarObjectData(c_, "a.test", 3, "uid-1").has_value(); },
       {{"domain", text}, {"cal_id", id}, {"object_uid", text}}},
      {"cals_delete_calendar_object",
       [&] { return !DeleteCalendarObject(c_, "a.test", 3, "uid-1"); },
       {{"domain", text}, {"cal_id", id}, {"object_uid", text}}},
      {"cals_update_calendar_updated_at",
       [&] { return !UpdateCalendarCtag(c_, "a.test", 3); },
       {{"domain", text}, {"cal_id", id}}},
      {"cals_get_busy_objects",
       [&] { return GetBusyObjects(c_, "a.test", "v@a.test", {}, {}, {}).has_value(); },
       {{"domain", text}, {"attendee", text}, {"start", time}, {"end", time}, {"groups", list}}},
      {"cals_get_attendees",
       [&] { return GetAttendees(c_, "a.test", "uid-1").has_value(); },
       {{"domain", text}, {"object_uid", text}}},
      {"cals_update_attendee",
       [&] {
         // The attendee is brace-built from two strings; the facade must still send it as a shared
         // record.
         return !UpdateAttendee(c_, "a.test", "uid-1", {"v@a.test", "ACCEPTED"});
       },
       {{"domain", text}, {"object_uid", text}, {"attendee", typeid(Record<CalendarAttendee>)}}},
  };
  for (const auto& tc : cases) {
    // Calls are cleared before each case so exactly one recorded call belongs to it; a nonzero id
    // keeps DeleteUserCalendar to a single call.
    pg_->ClearCalls();
    EXPECT_TRUE(tc.call()) << tc.action;
    auto calls = pg_->Calls();
    ASSERT_EQ(calls.size(), 1u) << tc.action;
    EXPECT_EQ(calls[0].op, tc.action);
    Kinds got;
    for (const auto& [k, v] : calls[0].do_args) got.emplace(k, v.type());
    // Comparing whole maps also fails on any extra or missing key.
    EXPECT_EQ(got, tc.kinds) << tc.action;
  }
}

// Checks that each Calendar field is sent under its matching key and that the three paging inputs
// arrive inside one Pagination.
TEST_F(CalendarsTest, ArgumentsCarryTheFacadeValues) {
  Answer("cals_update_calendar", std::any());
  Calendar cal;
  cal.Id = 11;
  cal.Name = "Home";
  cal.ShowFromNWeeks = 2;
  cal.ShowToNWeeks = 6;
  cal.AllowFreebusy = true;
  cal.Color = "#abc";
  ASSERT_FALSE(UpdateUserCalendar(c_, "a.test", "u@a.test", cal));
  const auto a = pg_->Calls().at(0).do_args;
  EXPECT_EQ(std::any_cast<Id>(a.at("cal_id")).v, 11);
  EXPECT_EQ(std::any_cast<Text>(a.at("name")), "Home");
  EXPECT_EQ(std::any_cast<Id>(a.at("from_weeks")).v, 2);
  EXPECT_EQ(std::any_cast<Id>(a.at("to_weeks")).v, 6);
  EXPECT_TRUE(std::any_cast<Flag>(a.at("allow_fb")));
  EXPECT_EQ(std::any_cast<Text>(a.at("color")), "#abc");

  Answer("cals_get_user_calendars", PaginationResult{RecordList<Calendar>{}, 0});
  ASSERT_TRUE(GetUserCalendars(c_, "a.test", "u", "Wo", 2, 10));
  auto p = std::any_cast<Pagination>(
      pg_->CallsOf("cals_get_user_calendars").at(0).do_args.at("pagination"));
  EXPECT_EQ(p.Search, "Wo");
  EXPECT_EQ(p.PageNum, 2);
  EXPECT_EQ(p.PageSize, 10);
}

TEST_F(CalendarsTest, RecordAnswers) {
  // All three empty shapes of an answer give success with a null record.
  for (std::any none : {std::any(), std::any(NoRecord{}), std::any(Record<Calendar>())}) {
    Answer("cals_get_user_calendar", none);
    auto r = GetUserCalendar(c_, "a.test", "u@a.test", 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nullptr);
  }
  Answer("cals_get_user_calendar", Record<Calendar>(Cal(3)));
  EXPECT_EQ((*GetUserCalendar(c_, "a.test", "u@a.test", 3))->Id, 3);
  // A plain Calendar value is not a record reference and is rejected with ErrUnknownResultType.
  Answer("cals_get_user_calendar", *Cal(3));  // by value: not a reference
  EXPECT_TRUE(
      commerr::Is(GetUserCalendar(c_, "a.test", "u@a.test", 3).error(), ErrUnknownResultType));

  // Total is taken from the answer (9) and not from the two rows returned.
  Answer("cals_get_user_calendars", PaginationResult{RecordList<Calendar>{Cal(1), Cal(2)}, 9});
  auto page = GetUserCalendars(c_, "a.test", "u@a.test", "", 1, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Rows.size(), 2u);
  EXPECT_EQ(page->Total, 9);
  // A page of address-book rows cannot be read as calendars.
  Answer("cals_get_user_calendars", PaginationResult{RecordList<Book>{}, 0});
  EXPECT_TRUE(
      commerr::Is(GetUserCalendars(c_, "a.test", "u", "", 0, 0).error(), ErrUnknownResultType));
  Answer("cals_get_calendar_objects", RecordList<CalendarAttendee>{});
  EXPECT_TRUE(commerr::Is(GetCalendarObjects(c_, "a.test", {}).error(), ErrUnknownResultType));

  // b.test's maildir storage has no such action, so the call fails with a traced
  // ErrDoActionNotFound; an unregistered domain fails earlier, at the plugin lookup.
  auto miss = GetUserCalendar(c_, "b.test", "u@b.test", 3);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(commerr::Is(miss.error(), ErrDoActionNotFound));
  EXPECT_TRUE(commerr::IsTracedError(miss.error()));
  EXPECT_TRUE(commerr::Is(AddUserCalendar(c_, "x.test", "u", "n", 0, 0, false, ""),
                          ErrPluginForDomainNotFound));
}

// A storage that keeps calendars in memory and pages them the way the storage does.
void ServeCalendars(FakeStorage& p, std::vector<int64_t>& ids, int fail_delete_of = 0) {
  // Pages like the storage: a page number of 0 or less returns every id; otherwise page n of size
  // s holds indexes (n-1)*s up to n*s-1, e.g. page 2 of size 10 holds indexes 10 to 19. Total is
  // always the full count.
  p.actions["cals_get_user_calendars"] = [&ids](const auto&, auto& a) -> Result<std::any> {
    auto pg = std::any_cast<Pagination>(a.at("pagination"));
    RecordList<Calendar> rows;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (pg.PageNum > 0 &&
          (int64_t(i) < (pg.PageNum - 1) * pg.PageSize || int64_t(i) >= pg.PageNum * pg.PageSize))
        continue;
      rows.push_back(Cal(ids[i]));
    }
    return PaginationResult{rows, int64_t(ids.size())};
  };
  // ids is held by reference, so deletions show in the test's vector and in the next listing;
  // fail_delete_of 0 fails no delete, since ids start at 1.
  p.actions["cals_delete_calendar"] = [&ids, fail_delete_of](const auto&,
                                                             auto& a) -> Result<std::any> {
    int64_t id = std::any_cast<Id>(a.at("cal_id")).v;
    if (id == fail_delete_of) return commerr::Err(osteltypes::testing::ErrFakeFailure);
    // Assumes the id is present; only ids the listing returned are ever deleted here.
    ids.erase(std::find(ids.begin(), ids.end(), id));
    return std::any();
  };
}

TEST_F(CalendarsTest, DeleteUserCalendarOverAList) {
  std::vector<int64_t> ids;
  for (int64_t i = 1; i <= 25; ++i) ids.push_back(i);
  ServeCalendars(*pg_, ids);
  // Page 1 of size 10 deletes ids 1 to 10, leaving 15 starting at 11.
  ASSERT_FALSE(DeleteUserCalendar(c_, "a.test", "u@a.test", 0, "", 1, 10));
  EXPECT_EQ(ids.size(), 15u);
  EXPECT_EQ(ids.front(), 11);
  // Page 0 deletes all 15 remaining ids.
  ASSERT_FALSE(DeleteUserCalendar(c_, "a.test", "u@a.test", 0, "", 0, 10));
  EXPECT_TRUE(ids.empty());

  ids = {1, 2, 3};
  // Registering again replaces both actions, now failing the delete of id 2.
  ServeCalendars(*pg_, ids, 2);
  auto err = DeleteUserCalendar(c_, "a.test", "u@a.test", 0, "", 0, 0);
  EXPECT_TRUE(commerr::Is(err, osteltypes::testing::ErrFakeFailure));
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3}));  // 1 stays deleted, 3 was never tried
}

TEST_F(CalendarsTest, DeleteCalendarAccessOverAList) {
  std::vector<std::string> deleted;
  pg_->actions["cals_delete_calendar_access"] = [&](const auto&, auto& a) -> Result<std::any> {
    deleted.push_back(std::any_cast<Text>(a.at("access_to")));
    EXPECT_TRUE(std::any_cast<Flag>(a.at("is_group")));
    return std::any();
  };
  Answer("cals_get_calendar_access", PaginationResult{RecordList<CalendarAccess>{}, 0});
  // Revoking with an empty name and the group flag set lists the grants and deletes each; an empty
  // listing makes no delete call.
  ASSERT_FALSE(kCalendarGrants.Revoke(c_, "a.test", 3, {"", true}, "", 0, 0));
  EXPECT_TRUE(deleted.empty());

  auto grant = [](std::string who) {
    auto g = std::make_shared<CalendarAccess>();
    g->AccessTo = std::move(who);
    g->IsGroup = true;
    return g;
  };
  Answer("cals_get_calendar_access",
         PaginationResult{RecordList<CalendarAccess>{grant("g1"), grant("g2")}, 2});
  // Each listed grant is deleted in listing order, by its AccessTo, with is_group passed as a
  // Flag.
  ASSERT_FALSE(kCalendarGrants.Revoke(c_, "a.test", 3, {"", true}, "", 0, 0));
  EXPECT_EQ(deleted, (StrList{"g1", "g2"}));
}

TEST_F(CalendarsTest, SharedCalendarsOwnFirstThenHighestId) {
  auto shared = [](int64_t id, std::string owner) {
    auto s = std::make_shared<SharedCalendar>();
    s->Id = id;
    s->Owner = std::move(owner);
    return s;
  };
  Answer("cals_get_shared_calendars",
         PaginationResult{RecordList<SharedCalendar>{shared(5, "x@a.test"), shared(3, "u@a.test"),
                                                     shared(12, "y@a.test"), shared(9, "u@a.test")},
                          4});
  // Owned calendars 9 and 3 come first, highest id first, then the others, 12 before 5.
  auto page = GetSharedCalendars(c_, "a.test", "u@a.test", {}, 0, "", 0, 0);
  ASSERT_TRUE(page);
  std::vector<int64_t> got;
  for (const auto& s : page->Rows) got.push_back(s->Id);
  EXPECT_EQ(got, (std::vector<int64_t>{9, 3, 12, 5}));
  EXPECT_EQ(page->Total, 4);
}

}  // namespace
}  // namespace plugins::actions::mailstorage
