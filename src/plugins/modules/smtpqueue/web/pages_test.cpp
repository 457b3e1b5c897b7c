// The page rules over a recording double of the store operations (the stores' own
// operations have their tests; the real pages over both stores are tested through the
// console in tests/test_console_queue.py).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "libs/osteltypes/errors.h"
#include "libs/plaztk/htmlprobe/html_probe.h"
#include "libs/plaztk/tk/result.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "plugins/modules/smtpqueue/web/web.h"

namespace plugins::modules::smtpqueue::web {
namespace {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using osteltypes::QueueItem;

// The one error every failing fake call returns; the tests recognize the error page by its look,
// not by this text.
const Error kBroken = commerr::New("store broken");

// Answers from a list of entries; records the calls; fails where told to.
class FakeOps : public QueueOps {
 public:
  // The entries the fake serves: both counts return its size and both chunk calls slice it.
  std::vector<QueueItem> items;
  // When set, every call still records itself and then fails with kBroken; the two "all matches"
  // calls return nothing and only record.
  bool fail = false;
  // The log the tests compare with; each entry names the call and its arguments, so one comparison
  // checks which calls ran, their order and their arguments.
  std::vector<std::string> calls;

  Result<Counts> queueStatus(const ctx::Context&) override {
    calls.push_back("status");
    if (fail) return Err(kBroken);
    // Fixed counts, whatever items holds.
    return Counts{7, 3, 4};
  }
  Result<uint64_t> itemsCount(const ctx::Context&) override {
    calls.push_back("count");
    if (fail) return Err(kBroken);
    return items.size();
  }
  Result<uint64_t> searchItemsCount(const ctx::Context&, const std::string& s) override {
    // The filter only goes into the log: every entry counts as a match.
    calls.push_back("search count " + s);
    if (fail) return Err(kBroken);
    return items.size();
  }
  Result<std::vector<QueueItem>> getItemsChunk(const ctx::Context&, uint64_t offset,
                                               uint64_t limit) override {
    // Records offset and limit, e.g. page 2 of 50 gives "chunk 50 50".
    calls.push_back("chunk " + std::to_string(offset) + " " + std::to_string(limit));
    return Chunk(offset, limit);
  }
  Result<std::vector<QueueItem>> getSearchItemsChunk(const ctx::Context&, const std::string& s,
                                                     uint64_t offset, uint64_t limit) override {
    // Only the search and the offset are logged here, not the limit.
    calls.push_back("search chunk " + s + " " + std::to_string(offset));
    return Chunk(offset, limit);
  }
  Error retryAll(const ctx::Context&) override { return Note("retry all"); }
  Error retryItem(const ctx::Context&, const std::string& qid) override {
    return Note("retry " + qid);
  }
  Error clearQueue(const ctx::Context&, bool all) override {
    return Note(all ? "clear all" : "clear waiting");
  }
  Error clearItem(const ctx::Context&, const std::string& qid) override {
    return Note("clear " + qid);
  }
  Error retryPageSearchItems(const ctx::Context&, const std::string& s, uint64_t page) override {
    return Note("retry page " + s + " " + std::to_string(page));
  }
  Error clearPageSearchItems(const ctx::Context&, const std::string& s, uint64_t page) override {
    return Note("clear page " + s + " " + std::to_string(page));
  }
  void retryAllSearchItems(const ctx::Context&, const std::string& s, uint64_t n) override {
    calls.push_back("retry matches " + s + " " + std::to_string(n));
  }
  void clearAllSearchItems(const ctx::Context&, const std::string& s, uint64_t n) override {
    calls.push_back("clear matches " + s + " " + std::to_string(n));
  }

 private:
  // The call is logged before fail is checked, so a failing action still shows in calls.
  Error Note(std::string call) {
    calls.push_back(std::move(call));
    return fail ? kBroken : Error{};
  }
  // The slice [offset, offset + limit) cut at the end of items: with 120 entries, offset 100 and
  // limit 50 give the 20 entries 100..119, and an offset past the end gives none.
  Result<std::vector<QueueItem>> Chunk(uint64_t offset, uint64_t limit) {
    if (fail) return Err(kBroken);
    std::vector<QueueItem> out;
    for (uint64_t i = offset; i < items.size() && i < offset + limit; ++i) out.push_back(items[i]);
    return out;
  }
};

class QueuePages : public ::testing::Test {
 protected:
  // Fixing TZ to UTC and calling tzset makes ShowTime's server-zone output match the expected
  // strings on any host.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override {
    // The pages read this schedule of waits in seconds for the "Будет обработано" column; Set
    // returns an empty error on success.
    ASSERT_FALSE(env.settings().Queue->RetryStrategy.Set(env.c, {300, 600, 1800}));
  }

  // Adds a plugin name with angle brackets so the escaping test can follow it into every form; the
  // action must succeed, and its std::any must hold a plaztk::tk::Result or any_cast throws.
  plaztk::tk::Result Page(const std::string& action, Params p) {
    p["PluginName"] = "q<1>";
    auto r = Web(env.c, ops, action, p);
    EXPECT_TRUE(r) << r.error().Text();
    return std::any_cast<plaztk::tk::Result>(*r);
  }
  // The block and then each control, so page queries see buttons and bars too.
  static std::string Html(const plaztk::tk::Result& r) {
    std::string out = plaztk::elements::Render(r.Block, 0);
    for (const auto& c : r.Controls) out += plaztk::elements::Render(c, 0);
    return out;
  }
  // Strips spaces and newlines at both ends; an all-blank string ends up empty, since both finds
  // give npos.
  static std::string Trim(std::string s) {
    s.erase(0, s.find_first_not_of(" \n"));
    s.erase(s.find_last_not_of(" \n") + 1);
    return s;
  }
  // The server error page is told apart by four marks together: its title, no controls, no back
  // action and the "ошибка сервера" text.
  static bool IsError(const plaztk::tk::Result& r) {
    return r.Title == "Ошибка" && r.Controls.empty() && !r.BackAction &&
           Html(r).find("ошибка сервера") != std::string::npos;
  }
  // Entries with ids id0, id1, ... and a retry count of 0.
  void Fill(size_t n) {
    for (size_t i = 0; i < n; ++i)
      ops.items.push_back({"id" + std::to_string(i), 0, 0, "m", "h", "ip", false, 0, "s@x", "r@y"});
  }

  ostel_testing::PassEnv env;
  FakeOps ops;
};

TEST_F(QueuePages, TimesAndNextTries) {
  const std::vector<int64_t> schedule{300, 600, 1800};
  // 1709647629 is 14:07:09 UTC on 5 March 2024, shown day first.
  EXPECT_EQ(ShowTime(1709647629), "05.03.2024 14:07:09");
  EXPECT_EQ(ShowTime(0), "01.01.1970 00:00:00");
  // Times no calendar holds come out as numbers, never as garbage or a crash.
  EXPECT_EQ(ShowTime(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(ShowTime(INT64_MIN), "-9223372036854775808");

  struct Case {
    int64_t retries, last_try;
    std::vector<int64_t> schedule;
    std::string shown;
  };
  // A retry count n takes the schedule's wait n−1: 1 gives 14:07:09 + 300 s = 14:12:09, and 3, 9
  // and INT64_MAX all take the last wait, 1800 s, giving 14:37:09. A zero last try, an empty
  // schedule and a count of 0 or below are due at once. A sum past the int64 range is expected to
  // stop at INT64_MAX or INT64_MIN and be shown as that number.
  const Case cases[] = {
      {0, 1709647629, schedule, "Немедленно"},
      {2, 0, schedule, "Немедленно"},  // retried from the console
      {1, 1709647629, schedule, "05.03.2024 14:12:09"},
      {3, 1709647629, schedule, "05.03.2024 14:37:09"},
      {9, 1709647629, schedule, "05.03.2024 14:37:09"},  // past the end: the last wait
      {INT64_MAX, 1709647629, schedule, "05.03.2024 14:37:09"},
      {2, 1709647629, {}, "Немедленно"},
      {1, INT64_MAX, {INT64_MAX}, "9223372036854775807"},
      {1, INT64_MIN, {-1}, "-9223372036854775808"},
      {-4, 1709647629, schedule, "Немедленно"},
  };
  for (const auto& k : cases) {
    QueueItem q;
    q.RetryCount = k.retries;
    q.LastTryTimestamp = k.last_try;
    EXPECT_EQ(NextTry(q, k.schedule), k.shown) << k.retries << " " << k.last_try;
  }
}

TEST_F(QueuePages, PageNumbers) {
  // 120 entries make three pages of 50.
  Fill(120);
  struct Case {
    std::string page;
    std::string read;  // the chunk call; empty: none
    bool error;
  };
  // A page that is not a plain whole number in range gives the error page without a store call; 0
  // and below read page 1, page n reads offset (n−1)·50, and a page past the last only counts.
  const Case cases[] = {
      {"", "", true},
      {"x", "", true},
      {"1.5", "", true},
      {" 2", "", true},
      {"99999999999999999999", "", true},
      {"-9223372036854775808", "chunk 0 50", false},
      {"0", "chunk 0 50", false},
      {"2", "chunk 50 50", false},
      {"3", "chunk 100 50", false},
      {"4", "", false},  // past the last: the count, no rows
      {"9223372036854775807", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.page);
    ops.calls.clear();
    auto r = Page("queue_messages", {{"page", k.page}});
    EXPECT_EQ(IsError(r), k.error);
    if (k.error) {
      EXPECT_TRUE(ops.calls.empty());
      continue;
    }
    // The count always comes first, then the chunk if the page has rows.
    std::vector<std::string> want{"count"};
    if (!k.read.empty()) want.push_back(k.read);
    EXPECT_EQ(ops.calls, want);
    plaztk::htmlprobe::Doc doc(Html(r));
    EXPECT_EQ(Trim(doc.String("//p")), "Всего писем в очереди: 120");
    // Three pages: the bar always has all three.
    EXPECT_EQ(doc.Strings("//div[contains(@class,'justify-content-center')]//input[@type='submit']"
                          "/@value"),
              (std::vector<std::string>{"1", "2", "3"}));
    // The last page holds 120 − 100 = 20 rows.
    EXPECT_EQ(doc.Count("//tbody/tr"),
              k.read.empty() ? 0u : (k.read == "chunk 100 50" ? 20u : 50u));
  }
  // Per-page actions: the same rules; a page no queue reaches does nothing.
  for (const auto& [page, call] : std::vector<std::pair<std::string, std::string>>{
           {"-1", "clear page a 1"}, {"2", "clear page a 2"}, {"9223372036854775807", ""}}) {
    ops.calls.clear();
    // Page −1 clears page 1 and page 2 clears page 2; for a page past every queue the first store
    // call is the search count, and no clear runs.
    Page("delete_page_search_items", {{"page", page}, {"search", "a"}});
    EXPECT_EQ(ops.calls.front(), call.empty() ? "search count a" : call) << page;
  }
  ops.calls.clear();
  // A bad page on an action fails before any store call, as it does on the list.
  EXPECT_TRUE(IsError(Page("process_page_search_items", {{"page", "z"}, {"search", "a"}})));
  EXPECT_TRUE(ops.calls.empty());
}

TEST_F(QueuePages, StoredAndTypedTextsAreEscaped) {
  // The id, the sender and the recipient carry markup and quotes; retry count 2.
  ops.items.push_back({"<b>id</b>", 2, 1709647629, "m", "h", "ip", false, 1709647000,
                       "<script>alert(1)</script>@x", "\"r\"@y"});
  auto r = Page("queue_messages", {{"page", "1"}, {"search", "<script>'\""}});
  std::string html = Html(r);
  // Neither tag survives in the raw markup, so stored and typed texts were both escaped.
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  plaztk::htmlprobe::Doc doc(html);
  EXPECT_EQ(doc.Count("//script"), 0u);
  EXPECT_EQ(doc.Count("//tbody/tr"), 1u);
  // The parsed cell equals the stored text, so it was escaped and not stripped.
  EXPECT_EQ(Trim(doc.String("//tbody/tr/td[1]")), "<script>alert(1)</script>@x");
  // Retry count 2 takes the second wait, 600 s: 14:07:09 + 10 min.
  EXPECT_EQ(Trim(doc.String("//tbody/tr/td[4]")), "05.03.2024 14:17:09");
  EXPECT_EQ(doc.String("//input[@name='search']/@value"), "<script>'\"");
  // The entry's two forms each carry its id.
  EXPECT_EQ(doc.Strings("//input[@name='qid']/@value"),
            (std::vector<std::string>{"<b>id</b>", "<b>id</b>"}));
  // With a search the summary reads "Найдено" and shows the search count.
  EXPECT_EQ(Trim(doc.String("//p")), "Найдено писем: 1");
  // The plugin name from the request travels in every form, as text.
  EXPECT_EQ(doc.Count("//input[@name='PluginName' and @value!='q<1>']"), 0u);
}

TEST_F(QueuePages, FailuresGiveTheErrorBlock) {
  Fill(3);
  ops.fail = true;
  // Eleven page actions; the parameters cover what any of them reads.
  for (const char* action : {"status_control", "force_process_queue", "delete_all_from_queue",
                             "delete_failed_from_queue", "queue_messages", "process_item",
                             "delete_item", "process_all_search_items", "process_page_search_items",
                             "delete_all_search_items", "delete_page_search_items"}) {
    EXPECT_TRUE(IsError(Page(action, {{"page", "1"}, {"search", "s"}, {"qid", "id1"}}))) << action;
  }
  // The schedule cannot be read: an empty queue does not need it.
  ops.fail = false;
  // Closing the settings database makes the retry schedule unreadable.
  ASSERT_FALSE(env.db().Close(env.c));
  EXPECT_TRUE(IsError(Page("queue_messages", {{"page", "1"}})));
  ops.items.clear();
  // The same page over an empty queue still renders, because no row needs the schedule.
  EXPECT_FALSE(IsError(Page("queue_messages", {{"page", "1"}})));

  // Web is called directly because an unknown action is an error result, not a page, and Page
  // expects success.
  auto unknown = Web(env.c, ops, "drop_table", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(commerr::Is(unknown.error(), osteltypes::ErrDoActionNotFound));
}

}  // namespace
}  // namespace plugins::modules::smtpqueue::web
