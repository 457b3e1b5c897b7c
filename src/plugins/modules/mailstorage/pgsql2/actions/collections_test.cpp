// The calendar and address-book actions through the storage's dispatch, on the shared test
// server: every action with every argument missing or of another kind, then whole.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "plugins/modules/mailstorage/pgsql2/sql/test_env.h"

namespace plugins::modules::mailstorage::pgsql2::actions {
namespace {

using namespace osteltypes;  // NOLINT: the value kinds throughout
using sql::testenv::kDomain;
using sql::testenv::kRoot;

// Whether an answer is of the kind the facades take.
using Check = std::function<bool(const std::any&)>;

// Is<T> passes only when the answer holds exactly a T; any_cast through a pointer gives null for
// any other stored type and for an empty any.
template <class T>
Check Is() {
  return [](const std::any& v) { return std::any_cast<T>(&v) != nullptr; };
}

template <class R>
Check PageIs() {
  // PageIs passes when PageOf<R> applied to the answer yields a value that tests true.
  return [](const std::any& v) { return bool(PageOf<R>(v)); };
}

template <class R>
Check RecordIs() {
  // The kind alone is not enough: a Record<R> that is null also fails.
  return [](const std::any& v) {
    auto* r = std::any_cast<Record<R>>(&v);
    return r && *r;
  };
}

// Used for actions that answer nothing; an any holding any value fails.
const Check kNothing = [](const std::any& v) { return !v.has_value(); };

class CollectionActions : public sql::testenv::MailDb {
 protected:
  // Every call goes through the one dispatch Do as kRoot, with the fixture's connection and pools.
  // The test therefore meets the same action lookup and argument checks that any caller meets.
  Result<std::any> Run(std::string_view action, DoArgs args) {
    return Do(c, action, std::move(args), kRoot, pools);
  }
  // Every row of the calendar and address-book tables.
  std::string Everything() {
    // One line per table, each the table's rows as text sorted and joined by ';'. coalesce turns
    // an empty table into an empty line, so two snapshots are equal exactly when no row in these
    // tables was added, removed or changed. Sorting keeps the snapshot independent of the order in
    // which the server returns the rows.
    std::string out;
    for (const char* t : {"cals_calendars", "cals_calendars_access", "cals_objects",
                          "cals_objects_data", "cals_objects_attendees", "books_books",
                          "books_books_access", "books_objects", "books_objects_data"})
      out +=
          *Sql(std::string("select coalesce(string_agg(t::text, ';' order by t::text), '') from ") +
               t + " t")
               .String(0, 0) +
          "\n";
    return out;
  }
  // Reads the first column of the first row as an integer; the query must return one row.
  int64_t Num(const std::string& q) { return *Sql(q).Int(0, 0); }
};

// Seeds one calendar and one book for ann, plus one stored event and one stored contact. It then
// runs the 37 cases in order on the same database.
TEST_F(CollectionActions, EveryArgumentIsCheckedBeforeAnyWriteAndWholeCallsAnswerTheirKind) {
  for (const char* a : {"cals_add_calendar", "books_add_book"})
    ASSERT_TRUE(Run(a, {{"domain", Text(kDomain)},
                        {"user", Text("ann@d.test")},
                        {"name", Text("first")},
                        {"from_weeks", Id{0}},
                        {"to_weeks", Id{0}},
                        {"allow_fb", true},
                        {"color", Text("#000000")}}));
  // Each query expects exactly one row: the cases add the "second" collections only later.
  const int64_t cal = Num("select id from cals_calendars"),
                book = Num("select id from books_books");
  // Each call builds a new event in the seeded calendar, organised by ann, with bob as its single
  // attendee.
  auto event = [&](const std::string& uid) {
    auto o = std::make_shared<CalendarObjectWithData>();
    o->CalId = cal;
    o->Uid = uid;
    o->Organizer = "ann@d.test";
    o->Data = "{}";
    o->Attendees = {std::make_shared<CalendarAttendee>(CalendarAttendee{"bob@d.test", "ACCEPTED"})};
    return o;
  };
  auto contact = [&](const std::string& uid) {
    auto o = std::make_shared<BookObjectWithData>();
    o->BookId = book;
    o->Uid = uid;
    o->Data = "{}";
    return o;
  };
  // Records carrying only an id, for the list actions that take a whole collection record.
  auto calRec = std::make_shared<Calendar>();
  calRec->Id = cal;
  auto bookRec = std::make_shared<Book>();
  bookRec->Id = book;
  // This object is kept: the update case later passes the same pointer, and the delete cases
  // remove it by the UID "stored".
  auto stored = event("stored");
  ASSERT_TRUE(Run("cals_add_calendar_object_data",
                  {{"domain", Text(kDomain)}, {"user", Text("ann@d.test")}, {"object", stored}}));
  // card is kept so that the check after the loop can read the Id written into it.
  auto card = contact("stored");
  ASSERT_TRUE(Run("books_add_book_object_data",
                  {{"domain", Text(kDomain)}, {"user", Text("ann@d.test")}, {"object", card}}));
  const Text d(kDomain), ann("ann@d.test"), bob("bob@d.test");
  // A default pagination. The refusal loop skips the "pagination" key because that argument is
  // optional.
  const Pagination all{};

  // Each case holds an action, its full argument set, and the check its successful answer must
  // pass.
  struct Case {
    std::string action;
    DoArgs args;
    Check answer;
  } cases[] = {
      {"supports_calendars_and_books",
       {},
       [](const std::any& v) {
         // The capability probe must answer a bool that is true, not merely any bool.
         auto* b = std::any_cast<bool>(&v);
         return b && *b;
       }},
      {"cals_add_calendar",
       {{"domain", d},
        {"user", ann},
        {"name", Text("second")},
        {"from_weeks", Id{1}},
        {"to_weeks", Id{2}},
        {"allow_fb", false},
        {"color", Text("#ffffff")}},
       kNothing},
      {"cals_get_user_calendars",
       {{"domain", d}, {"user", ann}, {"pagination", all}},
       PageIs<Calendar>()},
      {"cals_get_user_calendar",
       {{"domain", d}, {"user", ann}, {"cal_id", Id{cal}}},
       RecordIs<Calendar>()},
      {"cals_update_calendar",
       {{"domain", d},
        {"cal_id", Id{cal}},
        {"name", Text("renamed")},
        {"from_weeks", Id{1}},
        {"to_weeks", Id{1}},
        {"allow_fb", true},
        {"color", Text("#111111")}},
       kNothing},
      {"cals_update_calendar_updated_at", {{"domain", d}, {"cal_id", Id{cal}}}, kNothing},
      {"cals_add_calendar_access",
       {{"domain", d},
        {"access_to", bob},
        {"permissions", Text("read")},
        {"cal_id", Id{cal}},
        {"is_group", false}},
       kNothing},
      {"cals_get_calendar_access",
       {{"domain", d}, {"cal_id", Id{cal}}, {"is_group", false}, {"pagination", all}},
       PageIs<CalendarAccess>()},
      {"cals_update_calendar_access",
       {{"domain", d},
        {"access_to", bob},
        {"permissions", Text("all")},
        {"cal_id", Id{cal}},
        {"is_group", false}},
       kNothing},
      {"cals_get_shared_calendars",
       {{"domain", d},
        {"user", bob},
        {"groups", TextList{"team"}},
        {"cal_id", Id{0}},
        {"pagination", all}},
       PageIs<SharedCalendar>()},
      {"cals_get_calendar_objects",
       {{"domain", d}, {"cal", calRec}},
       Is<RecordList<CalendarObject>>()},
      {"cals_get_busy_objects",
       {{"domain", d},
        {"attendee", bob},
        {"start", TimePointValue{}},
        {"end", TimePointValue{std::chrono::system_clock::now(), 0}},
        {"groups", TextList{}}},
       Is<RecordList<CalendarObject>>()},
      {"cals_get_calendar_object_data",
       {{"domain", d}, {"cal_id", Id{cal}}, {"object_uid", Text("stored")}},
       RecordIs<CalendarObjectWithData>()},
      {"cals_add_calendar_object_data",
       {{"domain", d}, {"user", ann}, {"object", event("new")}},
       kNothing},
      {"cals_update_calendar_object_data",
       {{"domain", d}, {"user", bob}, {"object", stored}},
       kNothing},
      {"cals_get_attendees",
       {{"domain", d}, {"object_uid", Text("stored")}},
       Is<RecordList<CalendarAttendee>>()},
      {"cals_get_uid_organizers", {{"domain", d}, {"object_uid", Text("stored")}}, Is<TextList>()},
      {"cals_update_attendee",
       {{"domain", d},
        {"object_uid", Text("stored")},
        {"attendee",
         std::make_shared<CalendarAttendee>(CalendarAttendee{"bob@d.test", "DECLINED"})}},
       kNothing},
      {"books_add_book", {{"domain", d}, {"user", ann}, {"name", Text("second")}}, kNothing},
      {"books_get_user_books", {{"domain", d}, {"user", ann}, {"pagination", all}}, PageIs<Book>()},
      {"books_get_user_book",
       {{"domain", d}, {"user", ann}, {"book_id", Id{book}}},
       RecordIs<Book>()},
      {"books_update_book",
       {{"domain", d}, {"book_id", Id{book}}, {"name", Text("renamed")}},
       kNothing},
      {"books_update_book_updated_at", {{"domain", d}, {"book_id", Id{book}}}, kNothing},
      {"books_add_book_access",
       {{"domain", d},
        {"access_to", bob},
        {"permissions", Text("read")},
        {"book_id", Id{book}},
        {"is_group", false}},
       kNothing},
      {"books_get_book_access",
       {{"domain", d}, {"book_id", Id{book}}, {"is_group", false}, {"pagination", all}},
       PageIs<BookAccess>()},
      {"books_update_book_access",
       {{"domain", d},
        {"access_to", bob},
        {"permissions", Text("all")},
        {"book_id", Id{book}},
        {"is_group", false}},
       kNothing},
      {"books_get_shared_books",
       {{"domain", d},
        {"user", bob},
        {"groups", TextList{}},
        {"book_id", Id{book}},
        {"pagination", all}},
       PageIs<SharedBook>()},
      {"books_get_book_objects", {{"domain", d}, {"book", bookRec}}, Is<RecordList<BookObject>>()},
      {"books_get_book_object_data",
       {{"domain", d}, {"book_id", Id{book}}, {"object_uid", Text("stored")}},
       RecordIs<BookObjectWithData>()},
      {"books_add_book_object_data",
       {{"domain", d}, {"user", ann}, {"object", contact("new")}},
       kNothing},
      {"books_update_book_object_data", {{"domain", d}, {"user", ann}, {"object", card}}, kNothing},
      {"books_delete_book_object",
       {{"domain", d}, {"book_id", Id{book}}, {"object_uid", Text("stored")}},
       kNothing},
      {"books_delete_book_access",
       {{"domain", d}, {"access_to", bob}, {"book_id", Id{book}}, {"is_group", false}},
       kNothing},
      {"books_delete_book", {{"domain", d}, {"book_id", Id{book}}}, kNothing},
      {"cals_delete_calendar_object",
       {{"domain", d}, {"cal_id", Id{cal}}, {"object_uid", Text("stored")}},
       kNothing},
      {"cals_delete_calendar_access",
       {{"domain", d}, {"access_to", bob}, {"cal_id", Id{cal}}, {"is_group", false}},
       kNothing},
      {"cals_delete_calendar", {{"domain", d}, {"cal_id", Id{cal}}}, kNothing},
  };
  // Adding or removing a case changes the count and fails here.
  EXPECT_EQ(std::size(cases), 37u) << "every calendar and address-book action";
  // The cases share the database and run in order. The deletes at the end remove what the earlier
  // cases and the seed made, and books_delete_book runs after every other book case.
  for (Case& t : cases) {
    SCOPED_TRACE(t.action);
    const std::string before = Everything();
    for (const auto& [key, value] : t.args) {
      if (key == "pagination") continue;  // optional
      // Both copies differ from the full set in this one key only.
      DoArgs missing = t.args, other = t.args;
      missing.erase(key);
      // A double is a kind outside the contract for every argument here.
      other[key] = 2.5;  // no kind of the contract
      // For example, dropping "cal_id" from cals_get_user_calendar must fail as an invalid
      // argument whose text contains "cal_id".
      for (DoArgs* args : {&missing, &other}) {
        auto r = Run(t.action, *args);
        ASSERT_FALSE(r) << key;
        EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidActionArgument)) << r.error().Text();
        EXPECT_NE(r.error().Text().find(key), std::string::npos) << r.error().Text();
      }
      // Only calendar-object arguments get this third variant: the right kind, but a null record.
      if (value.type() == typeid(Record<CalendarObjectWithData>)) {
        DoArgs null = t.args;
        null[key] = Record<CalendarObjectWithData>();
        auto r = Run(t.action, null);
        ASSERT_FALSE(r);
        EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidActionArgument));
      }
    }
    // This compares against the snapshot taken before every refused variant of this action, so
    // together they wrote nothing.
    EXPECT_EQ(Everything(), before) << "a refused call writes nothing";
    // With all refusals checked, the full call must succeed and its answer must pass the case's
    // check.
    auto r = Run(t.action, t.args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(t.answer(*r)) << "answer of another kind";
  }
  // The caller's records got what the writes give back.
  EXPECT_GT(card->Id, 0);
  // The sum is 0 only if both deletes by UID removed their "stored" row.
  EXPECT_EQ(Num("select count(*) from cals_objects where uid = 'stored'") +
                Num("select count(*) from books_objects where uid = 'stored'"),
            0)
      << "both deletes by UID took effect";
}

// An event that falls outside its calendar's window is missing from the listing, yet the delete by
// UID still finds it. A UID that matches nothing is accepted and changes only the calendar's tag.
TEST_F(CollectionActions, DeletesByUidFindTheirObjectWhereverItLiesAndPassOverAbsentOnes) {
  ASSERT_TRUE(Run("cals_add_calendar", {{"domain", Text(kDomain)},
                                        {"user", Text("ann@d.test")},
                                        {"name", Text("narrow")},
                                        {"from_weeks", Id{1}},
                                        {"to_weeks", Id{1}},
                                        {"allow_fb", true},
                                        {"color", Text("#000000")}}));
  // This calendar is the only one created in this test.
  const int64_t cal = Num("select id from cals_calendars");
  auto old = std::make_shared<CalendarObjectWithData>();
  old->CalId = cal;
  old->Uid = "long-ago";
  old->Data = "{}";
  // An event of 2001, far outside the calendar's window (an object left at the epoch has no
  // times and is listed in every window).
  old->Start.At = old->End.At = std::chrono::system_clock::from_time_t(1000000000);
  ASSERT_TRUE(Run("cals_add_calendar_object_data",
                  {{"domain", Text(kDomain)}, {"user", Text("ann@d.test")}, {"object", old}}));
  auto calRec = std::make_shared<Calendar>();
  calRec->Id = cal;
  // With one week on each side, the 2001 event falls outside the window, so the list action
  // answers empty while the row still exists.
  calRec->ShowFromNWeeks = calRec->ShowToNWeeks = 1;
  auto listed = Run("cals_get_calendar_objects", {{"domain", Text(kDomain)}, {"cal", calRec}});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::any_cast<RecordList<CalendarObject>>(*listed).empty());
  const std::string before = Everything();
  // Both id keys go to both actions, so one argument set serves both; book_id reuses the
  // calendar's id. No object has the UID "absent".
  for (const char* action : {"cals_delete_calendar_object", "books_delete_book_object"}) {
    auto r = Run(action, {{"domain", Text(kDomain)},
                          {"cal_id", Id{cal}},
                          {"book_id", Id{cal}},
                          {"object_uid", Text("absent")}});
    // An absent UID is not an error.
    EXPECT_TRUE(r) << action;
  }
  // A delete moves its collection's tag in its own transaction, as the DAV service's DELETE
  // moves it even for an absent object; nothing else changes.
  EXPECT_EQ(Num("select count(*) from cals_calendars where updated_at > 'epoch'"), 1);
  // Resets the tag, so the comparison below holds only if the tag was the one change.
  Sql("update cals_calendars set updated_at = 'epoch'");
  EXPECT_EQ(Everything(), before);
  // The event that the window hid from the listing is still found and deleted.
  ASSERT_TRUE(
      Run("cals_delete_calendar_object",
          {{"domain", Text(kDomain)}, {"cal_id", Id{cal}}, {"object_uid", Text("long-ago")}}));
  EXPECT_EQ(Num("select count(*) from cals_objects"), 0);
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::actions
