// The calendar and address-book facades against the real plugin on the shared test server:
// what the DAV service and the console pages do, call by call, with the facades checking
// every answer's kind.
#include <gtest/gtest.h>

#include "libs/ostelfuncs/registry.h"
#include "plugins/actions/mailstorage/books.h"
#include "plugins/actions/mailstorage/calendars.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/test_env.h"
#include "plugins/modules/mailstorage/pgsql2/plugin/plugin.h"

namespace plugins::modules::mailstorage::pgsql2::plugin {
namespace {

namespace fa = plugins::actions::mailstorage;
using osteltypes::Time;
using testenv::kDomain;

// Both mailboxes are in the test domain. Ann owns everything created here, and bob is reached only
// through grants.
const std::string kAnn = "ann@d.test", kBob = "bob@d.test";

// Each test gets its own plugin instance, initialised and registered as the domain's mail storage.
// The test relies on the pool registry to reach it.
class Facades : public testenv::PgDomain {
 public:
  void SetUp() override {
    PgDomain::SetUp();
    // When the base fixture skipped the test, nothing is initialised or registered.
    if (IsSkipped()) return;
    // Init creates the plugin's connection pool, so it must run before the facades can reach the
    // plugin.
    ASSERT_TRUE(st->Init(c));
    ASSERT_FALSE(env.pool->Set(c, "pgStorage", osteltypes::kMailstorage, st));
    // Binds kDomain to the storage registered just above under "pgStorage".
    ASSERT_FALSE(ostelfuncs::SetMailStorage(c, {kDomain, "pgStorage", "PostgreSQL"}));
  }
  // The plugin's export jobs keep the pass's context, which holds the pool that holds the plugin.
  void TearDown() override {
    env.pool->Unset("pgStorage", osteltypes::kMailstorage);
    PgDomain::TearDown();
  }
  // Now(3600) is one hour from now; the second Time member is always 0 here.
  static Time Now(int64_t shiftSeconds = 0) {
    return Time{std::chrono::system_clock::now() + std::chrono::seconds(shiftSeconds), 0};
  }
  std::shared_ptr<osteltypes::MailstoragePlugin> st = New();
};

TEST_F(Facades, CalendarsThroughTheFacades) {
  EXPECT_TRUE(fa::HaveCalendarsAndBooks(c));
  // The test domain must be the only domain reported.
  EXPECT_EQ(*fa::GetDomainsSupportsCalendarsAndBooks(c), std::vector<std::string>{kDomain});

  ASSERT_FALSE(fa::AddUserCalendar(c, kDomain, kAnn, "Work", 1, 2, true, "#112233"));
  auto own = fa::GetUserCalendars(c, kDomain, kAnn, "", 0, 0);
  ASSERT_TRUE(own) << own.error().Text();
  ASSERT_EQ(own->Total, 1);
  osteltypes::Calendar cal = *own->Rows[0];
  EXPECT_EQ(cal.Color, "#112233");
  EXPECT_TRUE(*fa::GetUserCalendar(c, kDomain, kAnn, cal.Id));
  EXPECT_FALSE(*fa::GetUserCalendar(c, kDomain, kBob, cal.Id)) << "not bob's: a typed null";
  cal.Name = "Работа";
  ASSERT_FALSE(fa::UpdateUserCalendar(c, kDomain, kAnn, cal));

  ASSERT_FALSE(fa::kCalendarGrants.Add(c, kDomain, cal.Id, {kBob, false}, "read"));
  // Update changes the existing grant rather than adding one, so List still shows a single row,
  // now with "all".
  ASSERT_FALSE(fa::kCalendarGrants.Update(c, kDomain, cal.Id, {kBob, false}, "all"));
  auto grants = fa::kCalendarGrants.List(c, kDomain, cal.Id, false, "", 1, 10);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->Rows.size(), 1u);
  EXPECT_EQ(grants->Rows[0]->Permissions, "all");
  // Bob finds the calendar under the search "раб" although its name starts with a capital "Р".
  // Sharing and search therefore both apply to the renamed calendar.
  auto shared = fa::GetSharedCalendars(c, kDomain, kBob, {}, 0, "раб", 0, 0);
  ASSERT_TRUE(shared) << shared.error().Text();
  ASSERT_EQ(shared->Total, 1);
  EXPECT_EQ(shared->Rows[0]->Owner, kAnn);
  EXPECT_EQ(shared->Rows[0]->Name, "Работа");
  const Time tag = shared->Rows[0]->UpdatedAt;
  // Bumping the ctag must move the calendar's UpdatedAt forward, as seen again through bob's
  // shared view filtered by this calendar's id.
  ASSERT_FALSE(fa::UpdateCalendarCtag(c, kDomain, cal.Id));
  auto moved = fa::GetSharedCalendars(c, kDomain, kBob, {}, cal.Id, "", 0, 0);
  ASSERT_TRUE(moved);
  EXPECT_GT(moved->Rows[0]->UpdatedAt.At, tag.At);

  osteltypes::CalendarObjectWithData ev;
  ev.CalId = cal.Id;
  ev.Uid = "meeting";
  ev.Start = Now(3600);
  ev.End = Now(7200);
  ev.UpdatedAt = Now();
  ev.Organizer = kAnn;
  ev.Data = R"({"summary": "Планёрка"})";
  ev.Attendees = {std::make_shared<osteltypes::CalendarAttendee>(
      osteltypes::CalendarAttendee{kBob, "NEEDS-ACTION"})};
  ASSERT_FALSE(fa::AddCalendarObjectData(c, kAnn, kDomain, ev));
  auto listed = fa::GetCalendarObjects(c, kDomain, cal);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  ev.Id = (*listed)[0]->Id;
  auto one = fa::GetCalendarObjectData(c, kDomain, cal.Id, "meeting");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->Data, R"({"summary": "Планёрка"})");
  // The stored time comes back truncated to microseconds, so the comparison floors the sent time
  // the same way.
  EXPECT_EQ((*one)->UpdatedAt.At, std::chrono::floor<std::chrono::microseconds>(ev.UpdatedAt.At));

  ASSERT_FALSE(fa::UpdateAttendee(c, kDomain, "meeting", {kBob, "ACCEPTED"}));
  auto attendees = fa::GetAttendees(c, kDomain, "meeting");
  ASSERT_TRUE(attendees);
  ASSERT_EQ(attendees->size(), 1u);
  EXPECT_EQ((*attendees)[0]->Partstat, "ACCEPTED");
  // The one-day window from now covers the event, which runs from one to two hours ahead.
  auto busy = fa::GetBusyObjects(c, kDomain, kBob, {}, Now(), Now(86400));
  ASSERT_TRUE(busy) << busy.error().Text();
  EXPECT_EQ(busy->size(), 1u) << "bob accepted, and reaches the calendar through his grant";
  // The organizer's replacement cannot take bob's answer back.
  ev.Data = R"({"summary": "Планёрка", "location": "5"})";
  ASSERT_FALSE(fa::UpdateCalendarObjectData(c, kAnn, kDomain, ev));
  // Bob's reply survives the organizer's update of the event data.
  EXPECT_EQ((*fa::GetAttendees(c, kDomain, "meeting"))[0]->Partstat, "ACCEPTED");

  ASSERT_FALSE(fa::DeleteCalendarObject(c, kDomain, cal.Id, "meeting"));
  EXPECT_FALSE(*fa::GetCalendarObjectData(c, kDomain, cal.Id, "meeting"));
  // After this revoke and the calendar deletion below, bob sees no shared calendar and ann owns
  // none.
  ASSERT_FALSE(fa::kCalendarGrants.Revoke(c, kDomain, cal.Id, {"", false}, "", 0, 0));
  EXPECT_EQ(fa::GetSharedCalendars(c, kDomain, kBob, {}, 0, "", 0, 0)->Total, 0);
  ASSERT_FALSE(fa::DeleteUserCalendar(c, kDomain, kAnn, 0, "", 0, 0));
  EXPECT_EQ(fa::GetUserCalendars(c, kDomain, kAnn, "", 0, 0)->Total, 0);
}

TEST_F(Facades, AddressBooksThroughTheFacades) {
  ASSERT_FALSE(fa::AddUserBook(c, kDomain, kAnn, "Contacts"));
  auto own = fa::GetUserBooks(c, kDomain, kAnn, "", 1, 10);
  ASSERT_TRUE(own) << own.error().Text();
  ASSERT_EQ(own->Total, 1);
  osteltypes::Book book = *own->Rows[0];
  EXPECT_FALSE(*fa::GetUserBook(c, kDomain, kBob, book.Id));
  book.Name = "Друзья";
  ASSERT_FALSE(fa::UpdateUserBook(c, kDomain, kAnn, book));
  // The grant goes to "team" with the flag set. Bob reaches the book only by passing "team" in
  // GetSharedBooks' list argument.
  ASSERT_FALSE(fa::kBookGrants.Add(c, kDomain, book.Id, {"team", true}, "read"));
  auto shared = fa::GetSharedBooks(c, kDomain, kBob, {"team"}, 0, "", 0, 0);
  ASSERT_TRUE(shared) << shared.error().Text();
  ASSERT_EQ(shared->Total, 1);
  EXPECT_EQ(shared->Rows[0]->Name, "Друзья");
  EXPECT_EQ(shared->Rows[0]->Permissions, "read");
  // With the flag set, List counts the single grant made above.
  EXPECT_EQ(fa::kBookGrants.List(c, kDomain, book.Id, true, "", 0, 0)->Total, 1);
  ASSERT_FALSE(fa::UpdateBookCtag(c, kDomain, book.Id));

  osteltypes::BookObjectWithData card;
  card.BookId = book.Id;
  card.Uid = "card";
  card.UpdatedAt = Now();
  card.Data = R"({"fn": "Боб"})";
  ASSERT_FALSE(fa::AddBookObjectData(c, kAnn, kDomain, card));
  auto cards = fa::GetBookObjects(c, kDomain, book);
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 1u);
  card.Id = (*cards)[0]->Id;
  card.Data = R"({"fn": "Боб Б."})";
  // The update is found by card.Id, taken from the listing, and must replace the data that
  // GetBookObjectData returns.
  ASSERT_FALSE(fa::UpdateBookObjectData(c, kAnn, kDomain, card));
  auto one = fa::GetBookObjectData(c, kDomain, book.Id, "card");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->Data, R"({"fn": "Боб Б."})");
  ASSERT_FALSE(fa::DeleteBookObject(c, kDomain, book.Id, "card"));
  EXPECT_FALSE(*fa::GetBookObjectData(c, kDomain, book.Id, "card"));
  ASSERT_FALSE(fa::kBookGrants.Revoke(c, kDomain, book.Id, {"team", true}, "", 0, 0));
  ASSERT_FALSE(fa::DeleteUserBook(c, kDomain, kAnn, book.Id, "", 0, 0));
  // Once the book is gone, ann is left with no shared books either.
  EXPECT_EQ(fa::GetSharedBooks(c, kDomain, kAnn, {}, 0, "", 0, 0)->Total, 0);
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::plugin
