/*
 * Drives the mailbox export helper through its public calls with a fake clock and a fake
 * free-space figure. ExportTest builds one Exporter over the test environment's settings database
 * and hands it now_ and free_ through lambdas, so a test can move time and disk space between
 * calls; the control page is rendered through GetWebPage. A job is started with an estimate
 * callback and a work callback. Tests block the work on an atomic flag, inspect GetInfo and the
 * page while it runs, then release it and call Wait before checking the end state. Further tests
 * cover the stored JSON form, duration texts and the request-parameter helpers.
 */
#include "libs/helpers/maildirexport/maildirexport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace helpers::maildirexport {
namespace {

using namespace std::chrono_literals;
using osteltypes::testing::ErrFakeFailure;
using ostel_testing::PassEnv;

// The settings root the export records live under; it is passed unchanged to every Exporter call.
constexpr char kRoot[] = "plugins|2|pgStorage";
// kRoot extended by the mail domain of the test addresses: the key holding the a.test records,
// which StoredFormAndPageDefaults writes directly.
constexpr char kKey[] = "plugins|2|pgStorage|a.test|ExportInfos";

class ExportTest : public ::testing::Test {
 protected:
  // Both callbacks read the atomics on every call, so assigning now_ or free_ changes what the
  // exporter sees next, also from the thread running the work; the free-space lambda ignores its
  // argument.
  ExportTest()
      : ex_(
            env_.c, [this] { return now_.load(); },
            [this](const std::string&) -> commerr::Result<uint64_t> { return free_.load(); }) {}
  // Export folders sit under the environment's own directory; Target() and Target("other") are
  // siblings.
  std::string Target(const std::string& sub = "out") { return env_.dir() + "/exports/" + sub; }
  // Renders the control page for email with optional form values; a missing element fails the test
  // and yields the empty string, so later find checks fail as well.
  std::string Page(const std::string& email, const osteltypes::FormValues& params = {}) {
    auto el =
        GetWebPage(env_.c, ex_, email, params, kRoot, "export_mailbox", "/ctl", "mailstor_ctl");
    EXPECT_TRUE(el);
    return el ? plaztk::elements::Render(*el, 0) : "";
  }
  // An estimate callback that always reports bytes.
  static Exporter::EstimateFunc Estimate(int64_t bytes) {
    return [bytes](const ctx::Context&) -> commerr::Result<int64_t> { return bytes; };
  }
  PassEnv env_;
  // A fixed start time that tests advance by assignment.
  std::atomic<TimePoint> now_{TimePoint(std::chrono::seconds(1700000000))};
  // 1 MiB reported free unless a test lowers it.
  std::atomic<uint64_t> free_{1 << 20};
  Exporter ex_;
};

TEST_F(ExportTest, RunsToFinishedAndShowsTheResultOnce) {
  std::atomic<bool> release{false};
  // Start reports success at once; the work callback spins until release is set, which keeps the
  // job Active for the checks below.
  ASSERT_FALSE(ex_.Start(kRoot, "bob@a.test", Target(), Estimate(100),
                         [&](const ctx::Context&) -> commerr::Error {
                           while (!release) std::this_thread::sleep_for(1ms);
                           return {};
                         }));
  // The target folder already exists before the work has run, with owner-only permissions.
  struct stat st {};
  ASSERT_EQ(::stat(Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto info = ex_.GetInfo(kRoot, "bob@a.test");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Status, Active);
  EXPECT_EQ(info->TargetFolder, Target());
  // 99.9 percent is stored as 99: the fraction is dropped, not rounded.
  ASSERT_FALSE(ex_.SetProgress(kRoot, "bob@a.test", 99.9));
  EXPECT_EQ(*ex_.GetInfo(kRoot, "bob@a.test")->PercentComplete, 99);
  // While active the page shows the percentage and a disabled start button.
  std::string running = Page("bob@a.test");
  EXPECT_NE(running.find("Выгрузка запущена: 99%"), std::string::npos) << running;
  EXPECT_NE(running.find("btn btn-outline-info btn-block disabled"), std::string::npos);
  // A second start while one runs changes nothing.
  ASSERT_FALSE(ex_.Start(kRoot, "bob@a.test", Target("other"), Estimate(1), nullptr));
  EXPECT_FALSE(std::filesystem::exists(Target("other")));

  // Releasing lets the work return; Wait blocks until the job has ended, so the status below is
  // settled.
  release = true;
  ex_.Wait();
  info = ex_.GetInfo(kRoot, "bob@a.test");
  EXPECT_EQ(info->Status, Finished);
  // The first render after the finish shows the success alert with the duration.
  std::string done = Page("bob@a.test");
  EXPECT_NE(done.find("Выгрузка завершена за "), std::string::npos) << done;
  EXPECT_NE(done.find("alert alert-success"), std::string::npos);
  // A second render shows no alert and offers the start button again, and the record is gone: a
  // finished result is shown once, then dropped.
  std::string idle = Page("bob@a.test");
  EXPECT_EQ(idle.find("alert"), std::string::npos);
  EXPECT_NE(idle.find("Начать выгрузку"), std::string::npos);
  EXPECT_EQ(ex_.GetInfo(kRoot, "bob@a.test")->Status, NotFound);
}

TEST_F(ExportTest, FailedStarts) {
  // With an estimate of 1000 bytes, 1050 free is refused while 2000 free (below) is accepted; the
  // relative and ".." paths are refused when the folder is made.
  struct Case {
    const char* name;
    std::string target;
    int64_t estimate;  // -1: the estimate fails
    uint64_t free;
    std::string shown;
  } cases[] = {
      {"too little space", Target("a"), 1000, 1050, "Недостаточно места в целевой папке"},
      {"estimate fails", Target("b"), -1, 1 << 20, "Возникла ошибка в процессе выгрузки"},
      {"relative folder", "relative/x", 1, 1 << 20, "Не получилось создать папку: "},
      {"dot-dot folder", env_.dir() + "/../x", 1, 1 << 20, "Не получилось создать папку: "},
  };
  // One email is reused across cases; an Error record left by a case does not stop the next Start.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    free_ = tc.free;
    // A negative estimate selects a callback that fails with ErrFakeFailure.
    auto est = tc.estimate < 0 ? Exporter::EstimateFunc([](const ctx::Context&) {
      return commerr::Result<int64_t>(commerr::Err(ErrFakeFailure));
    })
                               : Estimate(tc.estimate);
    bool worked = false;
    // Start returns no error in any case: each failure shows only in the status and the page, and
    // the work callback is never reached.
    ASSERT_FALSE(ex_.Start(kRoot, "bob@a.test", tc.target, est, [&](const ctx::Context&) {
      worked = true;
      return commerr::Error();
    }));
    ex_.Wait();
    EXPECT_FALSE(worked);
    EXPECT_EQ(ex_.GetInfo(kRoot, "bob@a.test")->Status, Error);
    std::string page = Page("bob@a.test");
    EXPECT_NE(page.find(tc.shown), std::string::npos) << page;
    EXPECT_NE(page.find("alert alert-danger"), std::string::npos);
  }
  // Enough space: started.
  free_ = 2000;
  // Here the checks pass and the work runs but fails; this ends in the same Error status and
  // generic message as the failed estimate.
  ASSERT_FALSE(ex_.Start(kRoot, "bob@a.test", Target("c"), Estimate(1000),
                         [](const ctx::Context&) { return commerr::Error(ErrFakeFailure); }));
  ex_.Wait();
  EXPECT_EQ(ex_.GetInfo(kRoot, "bob@a.test")->Status, Error);
  EXPECT_NE(Page("bob@a.test").find("Возникла ошибка в процессе выгрузки"), std::string::npos);
}

TEST_F(ExportTest, SilentJobIsDroppedAndProgressAfterwardsChangesNothing) {
  std::atomic<bool> release{false};
  ASSERT_FALSE(ex_.Start(kRoot, "bob@a.test", Target(), Estimate(1), [&](const ctx::Context&) {
    while (!release) std::this_thread::sleep_for(1ms);
    return commerr::Error();
  }));
  // Sixty seconds without an update still count as active.
  now_ = now_.load() + 60s;
  EXPECT_EQ(ex_.GetInfo(kRoot, "bob@a.test")->Status, Active);
  // One more second and GetInfo reports NotFound: a job silent for between 60 and 61 seconds is
  // dropped from view.
  now_ = now_.load() + 1s;
  EXPECT_EQ(ex_.GetInfo(kRoot, "bob@a.test")->Status, NotFound);
  EXPECT_NE(Page("bob@a.test").find("Начать выгрузку"), std::string::npos);
  // Progress for a dropped job is accepted without error but does not bring it back.
  ASSERT_FALSE(ex_.SetProgress(kRoot, "bob@a.test", 50));
  EXPECT_EQ(ex_.GetInfo(kRoot, "bob@a.test")->Status, NotFound);
  // Once the work really ends, the record comes back as Finished.
  release = true;
  ex_.Wait();
  EXPECT_EQ(ex_.GetInfo(kRoot, "bob@a.test")->Status, Finished);  // shown once later
}

TEST_F(ExportTest, StoredFormAndPageDefaults) {
  ExportInfo i;
  i.Status = Error;
  i.Error = "x";
  i.Duration = 1500ms;
  i.LastUpdate = TimePoint(std::chrono::seconds(1700000000) + 250ms);
  i.TargetFolder = "/t";
  std::string json = EncodeInfos({{"b@a.test", i}, {"a@a.test", ExportInfo{}}});
  // A default record encodes as status 0, empty error, null percentage, zero duration and the Unix
  // epoch as LastUpdate.
  EXPECT_EQ(json.find("{\"a@a.test\":{\"Status\":0,\"Error\":\"\",\"PercentComplete\":null,"
                      "\"Duration\":0,\"LastUpdate\":\"1970-01-01T00:00:00Z\""),
            0u)
      << json;
  // Fractional seconds of LastUpdate are written (".25") and survive the round trip below.
  EXPECT_NE(json.find("\"LastUpdate\":\"2023-11-14T22:13:20.25Z\",\"TargetFolder\":\"/t\""),
            std::string::npos);
  auto back = DecodeInfos(json);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["b@a.test"].LastUpdate, i.LastUpdate);
  EXPECT_EQ((*back)["b@a.test"].Duration, i.Duration);
  EXPECT_EQ((*back)["b@a.test"].Error, "x");
  EXPECT_FALSE((*back)["a@a.test"].PercentComplete);
  // Malformed JSON in the store fails every operation of that domain.
  ASSERT_FALSE(env_.db().SetString(env_.c, kKey, "{not json"));
  // GetInfo returns an error, and Start returns one at once.
  EXPECT_FALSE(ex_.GetInfo(kRoot, "bob@a.test"));
  EXPECT_TRUE(ex_.Start(kRoot, "bob@a.test", Target(), Estimate(1), nullptr));
  // An empty stored value reads as no records at all, so GetInfo reports NotFound rather than
  // failing.
  ASSERT_FALSE(env_.db().SetString(env_.c, kKey, ""));
  EXPECT_EQ(ex_.GetInfo(kRoot, "bob@a.test")->Status, NotFound);
  // No domain, no key.
  EXPECT_TRUE(commerr::Is(ex_.GetInfo(kRoot, "bob").error(), ErrInvalidEmail));
  // A "|" in the domain is refused too; it is the separator of the key path, as in kKey.
  EXPECT_TRUE(commerr::Is(ex_.GetInfo(kRoot, "bob@a|b").error(), ErrInvalidEmail));

  // Without target_folder in the form the page proposes /var/export/ plus the email and has no
  // export-host field; a supplied target_folder is echoed instead.
  std::string page = Page("bob@a.test");
  EXPECT_NE(page.find("value=\"/var/export/bob@a.test\""), std::string::npos) << page;
  EXPECT_EQ(page.find("Хост выгрузки"), std::string::npos);
  EXPECT_NE(Page("bob@a.test", {{"target_folder", "/srv/x"}}).find("value=\"/srv/x\""),
            std::string::npos);
}

// Durations in Go's time.Duration text form: units down to nanoseconds, fractions without trailing
// zeros, and hours followed by minutes and seconds, as 3600s giving 1h0m0s.
TEST(GoDuration, Texts) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"},         {999ns, "999ns"},  {1500ns, "1.5µs"}, {1500us, "1.5ms"},
               {62500ms, "1m2.5s"}, {3600s, "1h0m0s"}, {3723s, "1h2m3s"}, {1s, "1s"}};
  for (const auto& tc : cases) EXPECT_EQ(GoDuration(tc.d), tc.want);
}

TEST(ExportParams, CopiesTheKnownEntries) {
  auto out = GetExportParams({{"PluginName", "pg"}, {"junk", "x"}}, "bob@a.test");
  // The unknown key junk is dropped; the result holds six entries, absent ones as empty text and
  // email from the argument.
  EXPECT_EQ(out.size(), 6u);
  EXPECT_EQ(out["PluginName"], "pg");
  EXPECT_EQ(out["MailDomain"], "");
  EXPECT_EQ(out["email"], "bob@a.test");
  // GetExportData returns the email and target_folder values as a pair.
  EXPECT_EQ(GetExportData({{"email", "e"}, {"target_folder", "/t"}}),
            (std::pair<std::string, std::string>{"e", "/t"}));
}

}  // namespace
}  // namespace helpers::maildirexport
