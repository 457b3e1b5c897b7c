/*
 * Tests of the value-kind rules in values.h. ValueAs accepts an answer only when it holds exactly
 * the asked type. RecordOrNone turns an empty value, NoRecord and a null reference into a null
 * record. PageOf needs a PaginationResult whose Res is a list of the asked record type. Arg
 * reports a missing argument and a mistyped one as a single error, comparable with commerr::Is and
 * naming the key.
 */
#include "libs/osteltypes/values.h"

#include <gtest/gtest.h>

namespace osteltypes {
namespace {

TEST(ValueKinds, KindsAreDistinct) {
  // Each answer is accepted only as its own kind.
  struct Case {
    const char* name;
    std::any v;
    // One expectation per kind: whether ValueAs of that kind accepts v.
    bool text, id, integer, count, flag, list;
  } cases[] = {
      {"text", Text("x"), true, false, false, false, false, false},
      {"id", Id{3}, false, true, false, false, false, false},
      {"integer", Integer{3}, false, false, true, false, false, false},
      {"count", Count{3}, false, false, false, true, false, false},
      {"flag", Flag{true}, false, false, false, false, true, false},
      {"text list", TextList{"a"}, false, false, false, false, false, true},
      {"int", 3, false, false, false, false, false, false},
      {"C string", "x", false, false, false, false, false, false},
      {"nothing", std::any(), false, false, false, false, false, false},
  };
  // A plain int and a C string (const char*) are refused by Integer and Text alike, because
  // any_cast matches only the exact stored type; an empty any matches no kind.
  for (const auto& tc : cases) {
    EXPECT_EQ(ValueAs<Text>(tc.v).has_value(), tc.text) << tc.name;
    EXPECT_EQ(ValueAs<Id>(tc.v).has_value(), tc.id) << tc.name;
    EXPECT_EQ(ValueAs<Integer>(tc.v).has_value(), tc.integer) << tc.name;
    EXPECT_EQ(ValueAs<Count>(tc.v).has_value(), tc.count) << tc.name;
    EXPECT_EQ(ValueAs<Flag>(tc.v).has_value(), tc.flag) << tc.name;
    EXPECT_EQ(ValueAs<TextList>(tc.v).has_value(), tc.list) << tc.name;
  }
  // The error comes back unwrapped, so it compares equal to the sentinel with == as well as by its
  // text.
  auto bad = ValueAs<Text>(Id{1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrUnknownResultType);
  EXPECT_EQ(bad.error().Text(), "unknown result type");
}

TEST(ValueKinds, RecordOrNone) {
  auto cal = std::make_shared<Calendar>();
  cal->Id = 9;
  auto got = RecordOrNone<Calendar>(cal);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Id, 9);
  // Each of the three forms of "none" is a success holding a null pointer, not an error.
  for (std::any none : {std::any(), std::any(NoRecord{}), std::any(Record<Calendar>())}) {
    auto r = RecordOrNone<Calendar>(none);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nullptr);
  }
  // A record of another type, a record by value and a list are not the promised kind.
  for (std::any other : {std::any(std::make_shared<Book>()), std::any(Calendar{}),
                         std::any(RecordList<Calendar>{cal})}) {
    // A shared_ptr<Book>, a Calendar held by value and a RecordList are each a different stored
    // type from Record<Calendar>, so the cast fails.
    auto r = RecordOrNone<Calendar>(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrUnknownResultType);
  }
}

TEST(ValueKinds, PageOf) {
  auto cal = std::make_shared<Calendar>();
  // Total is carried over from the PaginationResult as given (7), even though Rows holds only 2
  // entries.
  auto ok = PageOf<Calendar>(PaginationResult{RecordList<Calendar>{cal, cal}, 7});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Rows.size(), 2u);
  EXPECT_EQ(ok->Total, 7);
  // Refused: a bare list with no PaginationResult, a page of another record type, a page whose Res
  // is a single reference, and an empty any.
  for (std::any bad :
       {std::any(RecordList<Calendar>{cal}), std::any(PaginationResult{RecordList<Book>{}, 1}),
        std::any(PaginationResult{cal, 1}), std::any()}) {
    auto r = PageOf<Calendar>(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrUnknownResultType);
  }
}

TEST(ValueKinds, Arg) {
  // A missing argument and one of another kind are the one comparable error, naming the key.
  const DoArgs args = {{"id", Id{4}}, {"count", 3}};
  auto got = Arg<Id>(args, "id");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->v, 4);
  // "count" holds a plain int (3), not an Integer, and "id" holds an Id, so both fail just like
  // the absent key; the error text contains the key in every case.
  for (const char* key : {"absent", "count", "id"}) {
    auto r = Arg<Integer>(args, key);
    ASSERT_FALSE(r) << key;
    EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidActionArgument)) << key;
    EXPECT_NE(r.error().Text().find(key), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace osteltypes
