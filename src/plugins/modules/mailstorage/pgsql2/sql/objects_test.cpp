// Events, attendees, free-busy and contacts on the shared test server.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "libs/osteltypes/errors.h"
#include "libs/pgsql/tx.h"
#include "plugins/modules/mailstorage/pgsql2/sql/books.h"
#include "plugins/modules/mailstorage/pgsql2/sql/calendars.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/sql/test_env.h"

namespace plugins::modules::mailstorage::pgsql2::sql {
namespace {

using osteltypes::CalendarAttendee;
using osteltypes::CalendarObjectWithData;
using testenv::kDomain;
using Texts = std::vector<std::string>;

// One hour in seconds, used to build start and end times.
constexpr int64_t kHour = 3600;
const std::string kOrg = "org@d.test";

// Whole seconds since the epoch become a Time. The tests add microseconds where they need finer
// times.
osteltypes::Time At(int64_t secs) {
  return osteltypes::Time{std::chrono::system_clock::from_time_t(time_t(secs)), 0};
}

// "addr:STATUS" each.
std::vector<std::shared_ptr<CalendarAttendee>> People(const Texts& list) {
  std::vector<std::shared_ptr<CalendarAttendee>> out;
  for (const auto& s : list) {
    auto colon = s.find(':');
    out.push_back(std::make_shared<CalendarAttendee>(
        CalendarAttendee{s.substr(0, colon), s.substr(colon + 1)}));
  }
  return out;
}

// This reverses People, so the test tables can compare attendee lists as plain texts.
Texts Shown(const std::vector<std::shared_ptr<CalendarAttendee>>& list) {
  Texts out;
  for (const auto& a : list) out.push_back(a->Attendee + ":" + a->Partstat);
  return out;
}

class Events : public testenv::MailDb {
 protected:
  // Gives the owner full access in the given domain and returns the id that CalsAddCalendar set on
  // the calendar.
  int64_t Cal(const std::string& owner, bool freebusy, const std::string& domain = kDomain) {
    osteltypes::Calendar cal;
    cal.Name = "cal of " + owner;
    cal.AllowFreebusy = freebusy;
    osteltypes::CalendarAccess a{0, domain, owner, true, "all", false};
    EXPECT_FALSE(CalsAddCalendar(c, *pools, cal, a));
    return cal.Id;
  }
  // Read access for an address, or for a group name when group is true.
  void Grant(int64_t cal, const std::string& to, bool group) {
    EXPECT_FALSE(CalsAddCalendarAccess(c, *pools, {cal, kDomain, to, false, "read", group}));
  }
  // Every event starts with change time 1700000000 and a small JSON object holding its UID. Tests
  // override these where it matters.
  static CalendarObjectWithData Event(int64_t cal, const std::string& uid, int64_t start,
                                      int64_t end, const std::string& organizer = kOrg,
                                      const Texts& people = {}) {
    CalendarObjectWithData o;
    o.CalId = cal;
    o.Uid = uid;
    o.Start = At(start);
    o.End = At(end);
    o.UpdatedAt = At(1700000000);
    o.Organizer = organizer;
    o.Data = R"({"uid": ")" + uid + R"("})";
    o.Attendees = People(people);
    return o;
  }
  // Stored by its organizer, so that the attendee rows are the submitted ones.
  int64_t Put(CalendarObjectWithData o) {
    // Because the writer is the organizer, the organizer branch runs and the stored attendee rows
    // match the submitted list, with repeats merged.
    Error err = CalsAddCalendarObjectData(c, *pools, o.Organizer, kDomain, o);
    EXPECT_FALSE(err) << err.Text();
    return o.Id;
  }
  Texts Stored(const std::string& uid) {
    // The rows are sorted, so the comparisons do not depend on the order of storage.
    auto r =
        Sql("select attendee || ':' || partstat from cals_objects_attendees where "
            "object_uid = $1 order by 1",
            {uid});
    Texts out;
    for (int i = 0; i < r.Rows(); ++i) out.push_back(*r.String(i, 0));
    return out;
  }
  // The event rows, their data and the attendee rows, to see that nothing moved.
  std::string Everything() {
    // The text form of every event, data and attendee row, joined in a fixed order. Comparing it
    // before and after a failed write shows that nothing changed.
    return *Sql("select coalesce((select string_agg(o::text, ';' order by o.id) from "
                "cals_objects o), '') || coalesce((select string_agg(d::text, ';' order by "
                "d.object_id) from cals_objects_data d), '') || coalesce((select "
                "string_agg(a::text, ';' order by a::text) from cals_objects_attendees a), '')")
                .String(0, 0);
  }
  // UIDs of a list, sorted.
  static Texts Uids(const Result<RecordList<osteltypes::CalendarObject>>& list) {
    // A failed list is reported and gives no UIDs, so the comparison that follows fails too.
    EXPECT_TRUE(list) << list.error().Text();
    Texts out;
    if (list)
      for (const auto& o : *list) out.push_back(o->Uid);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Events, AttendeeSynchronisation) {
  struct Case {
    std::string what;
    Texts stored;
    std::string writer;
    Texts submitted;
    Texts rows;    // stored afterwards, sorted
    Texts record;  // the caller's list afterwards
  } cases[] = {
      {"organizer: the list becomes the stored one, known answers stay",
       {"a@d.test:ACCEPTED", "b@d.test:DECLINED"},
       kOrg,
       {"a@d.test:NEEDS-ACTION", "c@d.test:NEEDS-ACTION", "org@d.test:ACCEPTED"},
       {"a@d.test:ACCEPTED", "c@d.test:NEEDS-ACTION", "org@d.test:ACCEPTED"},
       {"a@d.test:ACCEPTED", "c@d.test:NEEDS-ACTION", "org@d.test:ACCEPTED"}},
      {"organizer: own entry keeps what was submitted",
       {"a@d.test:ACCEPTED", "org@d.test:ACCEPTED"},
       kOrg,
       {"org@d.test:TENTATIVE"},
       {"org@d.test:TENTATIVE"},
       {"org@d.test:TENTATIVE"}},
      {"organizer: an empty list drops every row",
       {"a@d.test:ACCEPTED", "b@d.test:DECLINED"},
       kOrg,
       {},
       {},
       {}},
      {"organizer: a repeated address counts once, its last status",
       {},
       kOrg,
       {"c@d.test:NEEDS-ACTION", "c@d.test:TENTATIVE"},
       {"c@d.test:TENTATIVE"},
       {"c@d.test:NEEDS-ACTION", "c@d.test:TENTATIVE"}},
      {"attendee: only the own answer is taken",
       {"a@d.test:NEEDS-ACTION", "b@d.test:NEEDS-ACTION"},
       "a@d.test",
       {"a@d.test:ACCEPTED", "b@d.test:DECLINED", "d@d.test:ACCEPTED"},
       {"a@d.test:ACCEPTED", "b@d.test:NEEDS-ACTION"},
       {"a@d.test:ACCEPTED", "b@d.test:DECLINED", "d@d.test:ACCEPTED"}},
      {"attendee without a row changes nothing",
       {"a@d.test:NEEDS-ACTION"},
       "d@d.test",
       {"d@d.test:ACCEPTED"},
       {"a@d.test:NEEDS-ACTION"},
       {"d@d.test:ACCEPTED"}},
      {"the organizer is told by the exact address",
       {"a@d.test:NEEDS-ACTION", "b@d.test:NEEDS-ACTION"},
       "ORG@d.test",
       {"a@d.test:ACCEPTED"},
       {"a@d.test:NEEDS-ACTION", "b@d.test:NEEDS-ACTION"},
       {"a@d.test:ACCEPTED"}},
  };
  // The second calendar holds a copy of each event under the same UID. That copy makes the
  // change-time count below tell one writer from the other.
  const int64_t mine = Cal(kOrg, true), theirs = Cal("a@d.test", true);
  int n = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const std::string uid = fmt::format("sync-{}", n++);
    // The event in the organizer's calendar and a copy in an attendee's.
    const int64_t id = Put(Event(mine, uid, 1800000000, 1800000000 + kHour));
    Put(Event(theirs, uid, 1800000000, 1800000000 + kHour));
    Sql("delete from cals_objects_attendees where object_uid = $1", {uid});
    for (const auto& a : People(t.stored))
      Sql("insert into cals_objects_attendees (object_uid, attendee, partstat) values($1, $2, $3)",
          {uid, a->Attendee, a->Partstat});

    // The rewrite moves the end by an hour and brings the case's submitted list. It gets a change
    // time of its own so that the count below finds which copies moved.
    CalendarObjectWithData w =
        Event(mine, uid, 1800000000, 1800000000 + 2 * kHour, kOrg, t.submitted);
    w.Id = id;
    w.UpdatedAt = At(1700000099);
    Error err = CalsUpdateCalendarObjectData(c, *pools, t.writer, kDomain, w);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Stored(uid), t.rows);
    EXPECT_EQ(Shown(w.Attendees), t.record);
    // Another's write shows as a change of every copy; the organizer's only of its own.
    const bool organizer = t.writer == kOrg;
    // The organizer's write moves only its own row, by id. An attendee's write moves every row of
    // the UID, both the organizer's copy and the attendee's.
    EXPECT_EQ(Count("select count(*) from cals_objects where uid = $1 and updated_at = "
                    "to_timestamp(1700000099)",
                    {uid}),
              organizer ? 1 : 2);
  }
}

TEST_F(Events, SynchronisationSendsAtMostThreeStatements) {
  const int64_t cal = Cal(kOrg, true);
  // One attendee and 200 attendees are tried, so the statement count must not grow with the list.
  // Each size runs once with the organizer writing and once with an attendee (a0) writing.
  for (int n : {1, 200}) {
    for (const std::string& writer : {kOrg, std::string("a0@d.test")}) {
      SCOPED_TRACE(fmt::format("{} attendees, written by {}", n, writer));
      const std::string uid = fmt::format("count-{}-{}", n, writer);
      Texts stored, submitted, expect;
      for (int i = 0; i < n; ++i) stored.push_back(fmt::format("a{}@d.test:ACCEPTED", i));
      // Every other stored one stays, as many new ones come.
      for (int i = 0; i < n; i += 2) submitted.push_back(fmt::format("a{}@d.test:DECLINED", i));
      for (int i = 0; i < n; ++i) submitted.push_back(fmt::format("n{}@d.test:NEEDS-ACTION", i));
      Put(Event(cal, uid, 1800000000, 1800000000 + kHour, kOrg, stored));

      CalendarObjectWithData w = Event(cal, uid, 1800000000, 1800000000 + kHour, kOrg, submitted);
      auto lease = internal::Lease(c, *pools, kDomain);
      ASSERT_TRUE(lease);
      // The transaction stands in for the one that WriteEvent would open. The counter is read on
      // the same leased connection before and after the call.
      auto tx = ::pgsql::Tx::Begin(c, **lease);
      ASSERT_TRUE(tx);
      const uint64_t before = (*lease)->StatementsSent();
      ASSERT_FALSE(CalsUpdateAttendees(c, **lease, writer, w));
      const uint64_t sent = (*lease)->StatementsSent() - before;
      ASSERT_FALSE(tx->Commit(c));
      EXPECT_LE(sent, 3u);
      // a0 is stored as ACCEPTED, so the organizer's DECLINED for it gives way to the stored
      // answer.
      if (writer == kOrg) {
        EXPECT_EQ(Stored(uid).size(), submitted.size());
        EXPECT_EQ(w.Attendees[0]->Partstat, "ACCEPTED") << "a known answer is kept";
      }
    }
  }
}

TEST_F(Events, WindowAndBusyListsAreOneStatementEach) {
  // With one connection in the pool, each lease gets the same connection, so the difference of its
  // counter is the number of statements a call sent.
  Domain("one.test", db_->params(), 1);  // one connection: its count tells the statements
  const int64_t cal = Cal(kOrg, true);
  Put(Event(cal, "one", 1800000000, 1800000000 + kHour));
  auto sent = [&] {
    auto lease = internal::Lease(c, *pools, "one.test");
    EXPECT_TRUE(lease);
    return lease ? (*lease)->StatementsSent() : 0;
  };
  osteltypes::Calendar window;
  window.Id = cal;
  window.ShowFromNWeeks = 2;
  window.ShowToNWeeks = 2;
  uint64_t before = sent();
  EXPECT_TRUE(CalsGetCalendarObjects(c, *pools, "one.test", window, ""));
  EXPECT_EQ(sent() - before, 1u);
  before = sent();
  EXPECT_TRUE(CalsGetBusyObjects(c, *pools, "one.test", kOrg, {"team", "staff"}, At(1700000000),
                                 At(1900000000)));
  EXPECT_EQ(sent() - before, 1u);
}

// The server's local zone for a test; calendar days across a change of summer time.
class LocalZone {
 public:
  // The old value is kept so the destructor can put it back. tzset makes the process's local-time
  // functions read the new TZ.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    // A TZ that was unset before is unset again, rather than set to an empty value.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(Events, DisplayWindowByOverlapInCalendarDays) {
  LocalZone zone("Europe/Berlin");
  // Sunday 2024-03-31 12:00 in Berlin, the day summer time began: a week back is 167 hours.
  const int64_t now = 1711879200, lower = 1711278000, upper = 1712484000;
  const int64_t cal = Cal(kOrg, true);
  for (const auto& [uid, start, end, repeats] :
       std::vector<std::tuple<std::string, int64_t, int64_t, bool>>{
           {"at-lower", lower, lower + kHour, false},
           {"ends-at-lower", lower - kHour, lower, false},
           {"runs-into", lower - 2 * kHour, lower + kHour, false},
           {"at-upper", upper, upper + kHour, false},
           {"before-upper", upper - 1, upper + kHour, false},
           {"far-past", now - 100 * 7 * 24 * kHour, now - 100 * 7 * 24 * kHour + kHour, false},
           {"repeats-far-past", now - 100 * 7 * 24 * kHour, now - 100 * 7 * 24 * kHour + kHour,
            true},
           {"repeats-far-ahead", now + 100 * 7 * 24 * kHour, now + 100 * 7 * 24 * kHour + kHour,
            true},
           // A to-do: no times, both kept at the epoch.
           {"untimed", 0, 0, false},
       }) {
    auto e = Event(cal, uid, start, end);
    e.Scheduled = repeats;
    Put(e);
  }
  const auto clock = std::chrono::system_clock::from_time_t(time_t(now));
  osteltypes::Calendar window;
  window.Id = cal;
  window.ShowFromNWeeks = 1;
  window.ShowToNWeeks = 1;
  // at-lower ends after the lower bound and runs-into crosses it. ends-at-lower ends exactly on it
  // and at-upper starts exactly on the upper bound, so both strict tests leave them out. The
  // repeating events and the untimed one are listed whatever their times.
  EXPECT_EQ(
      Uids(CalsGetCalendarObjects(c, *pools, kDomain, window, "", clock)),
      (Texts{"at-lower", "before-upper", "repeats-far-ahead", "repeats-far-past", "runs-into",
             "untimed"}));
  // far-past lies outside the window, so asking for its UID still gives nothing.
  EXPECT_EQ(Uids(CalsGetCalendarObjects(c, *pools, kDomain, window, "far-past", clock)), Texts{});
  EXPECT_EQ(Uids(CalsGetCalendarObjects(c, *pools, kDomain, window, "at-lower", clock)),
            Texts{"at-lower"});
  window.ShowFromNWeeks = window.ShowToNWeeks = 0;
  // With both counts 0 no bound is added, and all nine events are listed.
  EXPECT_EQ(Uids(CalsGetCalendarObjects(c, *pools, kDomain, window, "", clock)).size(), 9u);
  // Week counts beyond any stored calendar's are held at the largest.
  window.ShowFromNWeeks = window.ShowToNWeeks = INT64_MIN;
  EXPECT_TRUE(CalsGetCalendarObjects(c, *pools, kDomain, window, "", clock));
}

TEST_F(Events, BusyEventsOfAnAttendee) {
  // The busy range is ten hours, from rs to re.
  const int64_t rs = 1714550400, re = rs + 10 * kHour;
  const std::string ann = "ann@d.test", bob = "bob@d.test";
  // own is reached through its owner's access and team through the group grant. off is granted
  // directly but does not allow free-busy. closed has no grant. The last calendar is granted in
  // another domain, which the query's domain parameter does not match.
  const int64_t own = Cal(ann, true), team = Cal(bob, true), off = Cal(bob, false),
                closed = Cal(bob, true);
  PutDomainAlias("e.test");
  const int64_t elsewhere = Cal(bob, true, "e.test");
  Grant(team, "team", true);
  Grant(off, ann, false);
  EXPECT_FALSE(CalsAddCalendarAccess(c, *pools, {elsewhere, "e.test", ann, false, "read", false}));
  const Texts accepted = {"ann@d.test:ACCEPTED"};
  struct Ev {
    std::string uid;
    int64_t cal, start, end;
    std::string organizer;
    Texts people;
    bool transparent = false, repeats = false;
  };
  for (const Ev& e : std::vector<Ev>{
           {"starts-at-start", own, rs, rs + kHour, bob, accepted},
           {"starts-at-end", own, re, re + kHour, bob, accepted},
           {"runs-into", own, rs - kHour, rs + kHour, bob, accepted},
           {"ends-at-start", own, rs - kHour, rs, bob, accepted},
           {"repeats-from-before", own, rs - 30 * 24 * kHour, rs - 30 * 24 * kHour + kHour, bob,
            accepted, false, true},
           {"transparent", own, rs + kHour, rs + 2 * kHour, bob, accepted, true},
           {"free-busy-off", off, rs + kHour, rs + 2 * kHour, bob, accepted},
           {"tentative", team, rs + kHour, rs + 2 * kHour, bob, {"ann@d.test:TENTATIVE"}},
           {"lower-case-accepted", team, rs + kHour, rs + 2 * kHour, bob, {"ann@d.test:accepted"}},
           {"organised-without-rows", team, rs + kHour, rs + 2 * kHour, ann, {}},
           {"through-group", team, rs + 3 * kHour, rs + 4 * kHour, bob, accepted},
           {"not-reached", closed, rs + kHour, rs + 2 * kHour, bob, accepted},
           {"other-domain", elsewhere, rs + kHour, rs + 2 * kHour, bob, accepted},
       }) {
    auto o = Event(e.cal, e.uid, e.start, e.end, e.organizer, e.people);
    o.Transparent = e.transparent;
    o.Scheduled = e.repeats;
    Put(o);
  }
  auto busy = CalsGetBusyObjects(c, *pools, kDomain, ann, {"staff", "team"}, At(rs), At(re));
  // Among the events left out, starts-at-end and ends-at-start only touch the range. The repeating
  // one is outside it by its stored times. The others fail on transparency, on free-busy, on a
  // status that is not exactly ACCEPTED, on a calendar that is not reached, or on the domain.
  // organised-without-rows counts because the asking address is its organizer.
  EXPECT_EQ(Uids(busy),
            (Texts{"organised-without-rows", "runs-into", "starts-at-start", "through-group"}));
  for (const auto& o : *busy) EXPECT_EQ(o->Organizer, "") << "the organizer is not read";
  // Without groups, the team calendar is not reached and its two events drop out.
  EXPECT_EQ(Uids(CalsGetBusyObjects(c, *pools, kDomain, ann, {}, At(rs), At(re))),
            (Texts{"runs-into", "starts-at-start"}));
  // The same UID in two reachable calendars counts once per event row.
  Put(Event(team, "starts-at-start", rs, rs + kHour, bob, accepted));
  EXPECT_EQ(Uids(CalsGetBusyObjects(c, *pools, kDomain, ann, {"team"}, At(rs), At(re))),
            (Texts{"organised-without-rows", "runs-into", "starts-at-start", "starts-at-start",
                   "through-group"}));
}

TEST_F(Events, AnAnswerStoredWhileTheOrganizerWritesIsKept) {
  const int64_t mine = Cal(kOrg, true), copies = Cal("c@d.test", true);
  Put(Event(mine, "race", 1800000000, 1800000000 + kHour, kOrg,
            {"a@d.test:NEEDS-ACTION", "b@d.test:NEEDS-ACTION"}));
  // The attendee's answer, held open just before its commit.
  auto attendee = Connect();
  ASSERT_TRUE(attendee);
  // The attendee's transaction takes the UID lock and writes its answer, but stays uncommitted
  // until the organizer's write is blocked behind it.
  auto tx = ::pgsql::Tx::Begin(c, *attendee);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(CalsLockUid(c, *attendee, "race"));
  CalendarObjectWithData answer =
      Event(mine, "race", 1800000000, 1800000000 + kHour, kOrg, {"a@d.test:ACCEPTED"});
  ASSERT_FALSE(CalsUpdateAttendees(c, *attendee, "a@d.test", answer));

  // Meanwhile the organizer adds an attendee and stores the event in the new one's calendar.
  std::atomic<bool> done = false;
  CalendarObjectWithData w =
      Event(copies, "race", 1800000000, 1800000000 + kHour, kOrg,
            {"a@d.test:NEEDS-ACTION", "b@d.test:NEEDS-ACTION", "c@d.test:NEEDS-ACTION"});
  Error organizerErr;
  // The organizer's add waits in CalsLockUid inside WriteEvent. AwaitDoneOrBlocked returns once
  // the thread has finished or is waiting.
  std::thread organizer([&] {
    organizerErr = CalsAddCalendarObjectData(c, *pools, kOrg, kDomain, w);
    done = true;
  });
  ::pgsql::testing::AwaitDoneOrBlocked(c, *admin_, done);
  // After this commit the organizer's transaction goes on, and its read of the stored rows sees
  // ACCEPTED. That answer then beats the NEEDS-ACTION it submitted, both in the rows and in w.
  ASSERT_FALSE(tx->Commit(c));
  organizer.join();
  ASSERT_FALSE(organizerErr) << organizerErr.Text();
  EXPECT_EQ(Stored("race"),
            (Texts{"a@d.test:ACCEPTED", "b@d.test:NEEDS-ACTION", "c@d.test:NEEDS-ACTION"}));
  EXPECT_EQ(w.Attendees[0]->Partstat, "ACCEPTED");
}

TEST_F(Events, WritesAreWholeOrNothing) {
  const int64_t cal = Cal(kOrg, true);
  auto first = Event(cal, "dup", 1800000000, 1800000000 + kHour, kOrg, {"a@d.test:ACCEPTED"});
  Put(first);
  const std::string before = Everything();
  struct Case {
    std::string what;
    CalendarObjectWithData o;
  } cases[] = {
      {"the UID again in the calendar",
       Event(cal, "dup", 1800000000, 1800000000 + kHour, kOrg, {"b@d.test:ACCEPTED"})},
      {"data that is no JSON",
       [&] {
         auto o =
             Event(cal, "bad-json", 1800000000, 1800000000 + kHour, kOrg, {"b@d.test:ACCEPTED"});
         o.Data = "{not json";
         return o;
       }()},
  };
  for (Case& t : cases) {
    SCOPED_TRACE(t.what);
    auto people = t.o.Attendees;
    EXPECT_TRUE(CalsAddCalendarObjectData(c, *pools, kOrg, kDomain, t.o));
    // The id stays 0 because Adopt runs only after a commit.
    EXPECT_EQ(t.o.Id, 0) << "the caller's record stays as it was";
    EXPECT_EQ(Everything(), before);
  }
  // A replacement whose data fails leaves the event and its attendees as they were.
  auto bad = first;
  bad.Id = *Sql("select id from cals_objects where uid = 'dup'").Int(0, 0);
  bad.Data = "{";
  bad.Attendees = People({"z@d.test:ACCEPTED"});
  EXPECT_TRUE(CalsUpdateCalendarObjectData(c, *pools, kOrg, kDomain, bad));
  EXPECT_EQ(Everything(), before);
}

TEST_F(Events, ReadBackAndDeletes) {
  const int64_t cal = Cal(kOrg, true);
  auto e = Event(cal, "ev", 1800000000, 1800000000 + kHour, kOrg, {"a@d.test:NEEDS-ACTION"});
  // The extra spaces and unsorted keys show that the data is stored as jsonb, not as the text
  // sent.
  e.Data = R"({"b": 1,   "a": [1,2]})";
  // The odd microsecond count shows that change times are kept to the microsecond.
  e.UpdatedAt.At += std::chrono::microseconds(123457);
  e.Transparent = true;
  Put(e);
  auto got = CalsGetCalendarObjectData(c, *pools, kDomain, cal, "ev");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Data, R"({"a": [1, 2], "b": 1})") << "jsonb as the server normalises it";
  EXPECT_EQ((*got)->UpdatedAt.At, e.UpdatedAt.At) << "the same instant, to the microsecond";
  EXPECT_EQ((*got)->Start.At, e.Start.At);
  EXPECT_EQ((*got)->End.At, e.End.At);
  EXPECT_TRUE((*got)->Transparent);
  EXPECT_EQ((*got)->Organizer, kOrg);
  EXPECT_EQ(Shown((*got)->Attendees), Texts{"a@d.test:NEEDS-ACTION"});
  EXPECT_FALSE(*CalsGetCalendarObjectData(c, *pools, kDomain, cal, "absent"));

  // Deleting the event leaves the attendees of its UID; storing it again finds their answers.
  Sql("update cals_objects_attendees set partstat = 'ACCEPTED'");
  ASSERT_FALSE(CalsDeleteCalendarObject(c, *pools, kDomain, (*got)->Id, cal, At(1760000000)));
  // The calendar's change time becomes the time passed to the delete.
  EXPECT_EQ(Count("select extract(epoch from updated_at)::bigint from cals_calendars where id = $1",
                  {cal}),
            1760000000)
      << "the calendar's tag moves with the deletion";
  EXPECT_EQ(Count("select count(*) from cals_objects"), 0);
  EXPECT_EQ(Count("select count(*) from cals_objects_data"), 0);
  EXPECT_EQ(Stored("ev"), Texts{"a@d.test:ACCEPTED"});
  auto again = Event(cal, "ev", 1800000000, 1800000000 + kHour, kOrg, {"a@d.test:NEEDS-ACTION"});
  // The organizer adds the event again with NEEDS-ACTION for a. The stored ACCEPTED wins and is
  // written back into the record.
  ASSERT_FALSE(CalsAddCalendarObjectData(c, *pools, kOrg, kDomain, again));
  EXPECT_EQ(Shown(again.Attendees), Texts{"a@d.test:ACCEPTED"});
  EXPECT_GT(again.Id, (*got)->Id);

  // An event without its data row reads as none.
  Sql("delete from cals_objects_data");
  EXPECT_FALSE(*CalsGetCalendarObjectData(c, *pools, kDomain, cal, "ev"));

  // One attendee's answer moves every copy's change time.
  ASSERT_FALSE(CalsUpdateAttendee(c, *pools, "ev", kDomain, {"a@d.test", "DECLINED"},
                                  std::chrono::system_clock::from_time_t(1750000000)));
  EXPECT_EQ(Stored("ev"), Texts{"a@d.test:DECLINED"});
  EXPECT_EQ(Count("select count(*) from cals_objects where updated_at = to_timestamp(1750000000)"),
            1);
  auto attendees = CalsGetAttendees(c, *pools, kDomain, "ev");
  ASSERT_TRUE(attendees);
  EXPECT_EQ(Shown(*attendees), Texts{"a@d.test:DECLINED"});
}

// A multiget's read: the objects of many UIDs of one collection in one statement, each as
// the one-object read gives it, handed over as they come; the visitor's error stops it.
TEST_F(Events, ManyObjectsAreReadInOneStatement) {
  Domain("one.test", db_->params(), 1);  // one connection: its count tells the statements
  const int64_t cal = Cal(kOrg, true, "one.test"), other = Cal(kOrg, true, "one.test");
  auto put = [&](CalendarObjectWithData o) {
    EXPECT_FALSE(CalsAddCalendarObjectData(c, *pools, kOrg, "one.test", o));
  };
  put(Event(cal, "a", 1800000000, 1800000000 + kHour, kOrg, {"x@d.test:ACCEPTED", "w@d.test:"}));
  put(Event(cal, "b", 1800000000, 1800000000 + kHour, kOrg));
  put(Event(other, "c", 1800000000, 1800000000 + kHour, kOrg));
  osteltypes::Book book;
  book.Name = "b";
  osteltypes::BookAccess owner{0, "one.test", kOrg, true, "all", false};
  ASSERT_FALSE(BooksAddBook(c, *pools, book, owner));
  for (const char* uid : {"k1", "k2"}) {
    osteltypes::BookObjectWithData card;
    card.Uid = uid;
    card.BookId = book.Id;
    card.UpdatedAt = At(1700000000);
    card.Data = R"({"fn": ")" + std::string(uid) + R"("})";
    ASSERT_FALSE(BooksAddBookObjectData(c, *pools, kOrg, "one.test", card));
  }
  auto sent = [&] {
    auto lease = internal::Lease(c, *pools, "one.test");
    return lease ? (*lease)->StatementsSent() : 0;
  };

  std::map<std::string, Record<CalendarObjectWithData>> events;
  uint64_t before = sent();
  // c belongs to the other calendar and absent to no calendar, so only two objects come back, in
  // one statement.
  ASSERT_FALSE(CalsEachCalendarObjectData(c, *pools, "one.test", cal, {"a", "b", "c", "absent"},
                                          [&](Record<CalendarObjectWithData> o) -> Error {
                                            events[o->Uid] = o;
                                            return {};
                                          }));
  EXPECT_EQ(sent() - before, 1u);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [uid, o] : events) {
    auto one = CalsGetCalendarObjectData(c, *pools, "one.test", cal, uid);
    ASSERT_TRUE(one && *one) << uid;
    EXPECT_EQ(o->Id, (*one)->Id);
    EXPECT_EQ(o->Data, (*one)->Data);
    EXPECT_EQ(o->UpdatedAt.At, (*one)->UpdatedAt.At);
    EXPECT_EQ(o->Organizer, (*one)->Organizer);
    // The one-object read does not order its attendees. The multiget orders them by address, so
    // the single read's list is sorted before the two are compared.
    auto sorted = Shown((*one)->Attendees);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Shown(o->Attendees), sorted) << uid;
  }
  EXPECT_EQ(Shown(events["a"]->Attendees), (Texts{"w@d.test:", "x@d.test:ACCEPTED"}));

  Texts cards;
  before = sent();
  // k9 is not stored, and the order of the UIDs asked for does not matter.
  ASSERT_FALSE(BooksEachBookObjectData(c, *pools, "one.test", book.Id, {"k2", "k1", "k9"},
                                       [&](Record<osteltypes::BookObjectWithData> o) -> Error {
                                         cards.push_back(o->Uid + "=" + o->Data);
                                         return {};
                                       }));
  EXPECT_EQ(sent() - before, 1u);
  std::sort(cards.begin(), cards.end());
  EXPECT_EQ(cards, (Texts{R"(k1={"fn": "k1"})", R"(k2={"fn": "k2"})"}));

  const Error stop = commerr::New("client gone");
  int seen = 0;
  // The first visitor error ends the read, so the visitor is called only once although two objects
  // match.
  Error err = CalsEachCalendarObjectData(c, *pools, "one.test", cal, {"a", "b"},
                                         [&](Record<CalendarObjectWithData>) {
                                           ++seen;
                                           return stop;
                                         });
  EXPECT_TRUE(commerr::Is(err, stop)) << err.Text();
  EXPECT_EQ(seen, 1);
  // The connection serves on after the statement it stopped.
  EXPECT_TRUE(CalsGetCalendarObjectData(c, *pools, "one.test", cal, "b"));
}

TEST_F(Events, OrganizersOfAUidAcrossCalendars) {
  const int64_t a = Cal(kOrg, true), b = Cal("b@d.test", true);
  Put(Event(a, "u", 1800000000, 1800000000 + kHour, kOrg));
  Put(Event(b, "u", 1800000000, 1800000000 + kHour, kOrg));
  // Events under other UIDs do not add to the list for u. The one with an empty organizer is left
  // out by the query.
  Put(Event(b, "other", 1800000000, 1800000000 + kHour, "b@d.test"));
  Put(Event(b, "none", 1800000000, 1800000000 + kHour, ""));
  const struct {
    const char* uid;
    Texts want;
  } cases[] = {{"u", {kOrg}}, {"other", {"b@d.test"}}, {"none", {}}, {"absent", {}}};
  for (const auto& t : cases) {
    auto got = CalsGetUidOrganizers(c, *pools, kDomain, t.uid);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, t.want) << t.uid;
  }
  // Once the two copies of u have different organizers, both are returned, sorted.
  Sql("update cals_objects set organizer = 'z@d.test' where cal_id = $1 and uid = 'u'", {b});
  EXPECT_EQ(*CalsGetUidOrganizers(c, *pools, kDomain, "u"), (Texts{kOrg, "z@d.test"}));
}

// A write conditioned on the change time it read happens only while the object still has
// it; every write moves its collection's tag in the same transaction.
TEST_F(Events, ConditionalWritesAndTheCollectionTag) {
  const int64_t cal = Cal(kOrg, false);
  osteltypes::Book book;
  book.Name = "b";
  osteltypes::BookAccess owner{0, kDomain, kOrg, true, "all", false};
  ASSERT_FALSE(BooksAddBook(c, *pools, book, owner));
  auto ev = Event(cal, "ev", 1800000000, 1800000000 + kHour, kOrg, {"a@d.test:NEEDS-ACTION"});
  Put(ev);
  osteltypes::BookObjectWithData card;
  card.Uid = "card";
  card.BookId = book.Id;
  card.UpdatedAt = At(1700000000);
  card.Data = "{}";
  ASSERT_FALSE(BooksAddBookObjectData(c, *pools, kOrg, kDomain, card));
  auto tags = [&] {
    return Texts{std::to_string(Count("select extract(epoch from updated_at)::bigint from "
                                      "cals_calendars where id = $1",
                                      {cal})),
                 std::to_string(Count("select extract(epoch from updated_at)::bigint from "
                                      "books_books where id = $1",
                                      {book.Id}))};
  };
  // The adds set both collection tags to the objects' change time, 1700000000.
  EXPECT_EQ(tags(), (Texts{"1700000000", "1700000000"})) << "moved by the adds";

  const struct {
    const char* what;
    std::optional<int64_t> since;  // the change time the writer read
    bool stored;
  } cases[] = {
      {"another writer came first", 1699999999, false},
      {"still as read", 1700000000, true},
      {"read before the last write", 1700000000, false},
      {"no condition", std::nullopt, true},
  };
  int64_t at = 1700000000;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    const auto before = tags();
    auto e = ev;
    e.Id = *Sql("select id from cals_objects where uid = 'ev'").Int(0, 0);
    e.UpdatedAt = At(at + 100);
    e.Data = fmt::format(R"({{"at": {}}})", at + 100);
    auto k = card;
    k.UpdatedAt = At(at + 100);
    std::optional<osteltypes::Time> since;
    // The same read time conditions the event write and the contact write, so both kinds are
    // checked against the same cases.
    if (t.since) since = At(*t.since);
    Error eventErr = CalsUpdateCalendarObjectData(c, *pools, kOrg, kDomain, e, since);
    Error cardErr = BooksUpdateBookObjectData(c, *pools, kOrg, kDomain, k, since);
    if (!t.stored) {
      EXPECT_TRUE(commerr::Is(eventErr, osteltypes::EtagError)) << eventErr.Text();
      EXPECT_TRUE(commerr::Is(cardErr, osteltypes::EtagError)) << cardErr.Text();
      EXPECT_EQ(tags(), before);
      continue;
    }
    ASSERT_FALSE(eventErr) << eventErr.Text();
    ASSERT_FALSE(cardErr) << cardErr.Text();
    at += 100;
    EXPECT_EQ(tags(), (Texts{std::to_string(at), std::to_string(at)}));
    EXPECT_EQ(Count("select (d.data->>'at')::bigint from cals_objects_data d"), at);
  }
  // A UID stored meanwhile fails an add as a changed object does.
  auto twice = ev;
  // An add of a UID already stored fails with EtagError, the same error as a conditioned write
  // whose object changed since it was read.
  EXPECT_TRUE(commerr::Is(CalsAddCalendarObjectData(c, *pools, kOrg, kDomain, twice),
                          osteltypes::EtagError));
  auto again = card;
  EXPECT_TRUE(
      commerr::Is(BooksAddBookObjectData(c, *pools, kOrg, kDomain, again), osteltypes::EtagError));
}

TEST_F(Events, ContactsAreStoredWholeAndOutliveTheirBook) {
  osteltypes::Book book;
  book.Name = "b";
  osteltypes::BookAccess owner{0, kDomain, "ann@d.test", true, "all", false};
  ASSERT_FALSE(BooksAddBook(c, *pools, book, owner));
  osteltypes::BookObjectWithData card;
  card.Uid = "card-1";
  card.BookId = book.Id;
  card.UpdatedAt = At(1700000000);
  // The seven microseconds show that contacts keep change times to the microsecond too.
  card.UpdatedAt.At += std::chrono::microseconds(7);
  card.Data = R"({"fn":   "Ann"})";
  ASSERT_FALSE(BooksAddBookObjectData(c, *pools, "ann@d.test", kDomain, card));
  EXPECT_GT(card.Id, 0);
  auto dup = card;
  dup.Id = 0;
  // The duplicate add fails without setting an id and without adding a second data row.
  EXPECT_TRUE(BooksAddBookObjectData(c, *pools, "ann@d.test", kDomain, dup));
  EXPECT_EQ(dup.Id, 0);
  EXPECT_EQ(Count("select count(*) from books_objects_data"), 1);

  auto got = BooksGetBookObjectData(c, *pools, kDomain, book.Id, "card-1");
  ASSERT_TRUE(got && *got);
  // As with events, the data comes back as the server normalises jsonb.
  EXPECT_EQ((*got)->Data, R"({"fn": "Ann"})");
  EXPECT_EQ((*got)->UpdatedAt.At, card.UpdatedAt.At);
  EXPECT_FALSE(*BooksGetBookObjectData(c, *pools, kDomain, book.Id, "absent"));

  card.Data = R"({"fn": "Anna"})";
  card.UpdatedAt = At(1700000500);
  ASSERT_FALSE(BooksUpdateBookObjectData(c, *pools, "ann@d.test", kDomain, card));
  auto list = BooksGetBookObjects(c, *pools, kDomain, book, "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->UpdatedAt.At, card.UpdatedAt.At);
  EXPECT_EQ((*list)[0]->BookId, book.Id);
  EXPECT_TRUE(BooksGetBookObjects(c, *pools, kDomain, book, "absent")->empty());

  // Deleting the book leaves its contact rows. The object delete that follows removes both the
  // object row and its data row, although the book whose tag it moves is already gone.
  ASSERT_FALSE(BooksDeleteBook(c, *pools, kDomain, book.Id));
  EXPECT_EQ(Count("select count(*) from books_objects"), 1) << "the contacts stay";
  ASSERT_FALSE(BooksDeleteBookObject(c, *pools, kDomain, card.Id, book.Id, At(1760000000)));
  EXPECT_EQ(Count("select count(*) from books_objects") +
                Count("select count(*) from books_objects_data"),
            0);
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::sql
