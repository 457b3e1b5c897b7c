#include "dav/caldav/caldav.h"

#include <gtest/gtest.h>

#include "dav/middlewares/middlewares.h"
#include "libs/commerr/error.h"

namespace dav::caldav {
namespace {

TEST(GetCalIdObjectUid, Table) {
  const struct {
    const char* path;
    bool ok;
    int64_t id;
    const char* uid;
  } cases[] = {
      {"/caldav/USER/calendars/12/ev1.ics", true, 12, "ev1"},
      {"/caldav/USER/calendars/12/", true, 12, ""},
      {"/caldav/USER/calendars/12/a/b.ics", true, 12, "a/b"},
      {"/caldav/USER/calendars/+7/x.ics", true, 7, "x"},
      {"/caldav/USER/calendars/-3/x.ics", true, -3, "x"},
      // One ".ics" comes off, and only at the end.
      {"/caldav/USER/calendars/1/x.ics.ics", true, 1, "x.ics"},
      {"/caldav/USER/calendars/1/x.icsy", true, 1, "x.icsy"},
      {"/caldav/USER/calendars/12", false, 0, ""},
      {"", false, 0, ""},
      {"/caldav/USER/calendars/x/ev.ics", false, 0, ""},
      {"/caldav/USER/calendars//ev.ics", false, 0, ""},
      {"/caldav/USER/calendars/+-1/ev.ics", false, 0, ""},
      {"/caldav/USER/calendars/1 /ev.ics", false, 0, ""},
      {"/caldav/USER/calendars/99999999999999999999/ev.ics", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = getCalIdObjectUid(c.path);
    ASSERT_EQ(bool(got), c.ok) << c.path;
    if (!got) {
      EXPECT_TRUE(commerr::IsTracedError(got.error())) << c.path;
      continue;
    }
    EXPECT_EQ(got->calId, c.id) << c.path;
    EXPECT_EQ(got->uid, c.uid) << c.path;
  }
  EXPECT_EQ(commerr::UnTrace(getCalIdObjectUid("/caldav/u/calendars/12").error()).Text(),
            "bad path format: /caldav/u/calendars/12");
}

TEST(Paths, UserUnescaped) {
  ctx::Context c = *middlewares::WithLogin(ctx::Background(), "a+b@ex.test", "");
  Backend b;
  EXPECT_EQ(*b.CurrentUserPrincipal(c), "/caldav/a+b@ex.test/");
  EXPECT_EQ(b.CalendarHomeSetPath(c), "/caldav/a+b@ex.test/calendars/");
  EXPECT_EQ(b.UserAddressSetPath(c), "mailto:a+b@ex.test");
  EXPECT_EQ(b.UserOutboxInboxPath(c), std::make_pair(std::string("/caldav/a+b@ex.test/outbox/"),
                                                     std::string("/caldav/a+b@ex.test/inbox/")));
  EXPECT_EQ(formFullPath("a+b@ex.test", 7, "u/1"), "/caldav/a+b@ex.test/calendars/7/u/1.ics");
  EXPECT_EQ(getUserDomain("a@b@c"), "b");
  EXPECT_EQ(getUserDomain("a@b"), "b");
  EXPECT_EQ(getUserDomain("ab"), "");
}

TEST(ETagOf, Table) {
  using namespace std::chrono;
  const auto at = sys_days{2024y / 3 / 9} + 7h + 5min + 3s;
  const struct {
    osteltypes::Time t;
    const char* want;
  } cases[] = {
      {{at, 0}, "2024-03-09 07:05:03 +0000 UTC"},
      {{at + 120ms, 3 * 3600}, "2024-03-09 10:05:03.12 +0300 +03"},
      {{at + 1ns, -(5 * 3600 + 30 * 60)}, "2024-03-09 01:35:03.000000001 -0530 -0530"},
  };
  for (const auto& c : cases) EXPECT_EQ(ETagOf(c.t), c.want);
}

}  // namespace
}  // namespace dav::caldav
