// The page table and its pages. Texts from the request or the queue reach the page only
// through the toolkit's text and attribute builders, which escape them.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"
#include "libs/plaztk/tk/menu.h"
#include "libs/plaztk/tk/result.h"
#include "plugins/modules/smtpqueue/common/queue_common.h"
#include "plugins/modules/smtpqueue/web/web.h"

namespace plugins::modules::smtpqueue::web {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
using commerr::Error;
using commerr::Trace;
using e::El;
using e::Els;
using osteltypes::QueueItem;
using Page = tk::Result;

namespace {

constexpr const char* kCtlURI = "/ctl";
constexpr const char* kCtlAction = "smtp_queue_ctl";
constexpr uint64_t kPageSize = common::kPageSize;
// Past this page number the first entry's offset no longer fits the stores' 64-bit
// offsets; no queue is that long, so such a page is empty.
constexpr int64_t kLastPossiblePage = INT64_MAX / static_cast<int64_t>(kPageSize);

// These are the button classes shared by the four bulk actions on a filtered list.
constexpr const char* kBulkSuccess = "btn btn-outline-success btn-sm btn-block";
constexpr const char* kBulkDanger = "btn btn-outline-danger btn-sm btn-block";

// A missing key yields an empty string, so an absent search or PluginName behaves like an empty
// one.
std::string Value(const Params& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// The console error block; the error goes to the debug log only.
Page TracedServerError(const ctx::Context& c, const Error& err) {
  journal::Debug(c, Trace(err));
  // The user sees only a generic message. The error's detail stays in the debug log.
  Page r;
  r.Title = "Ошибка";
  r.Block =
      e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text("ошибка сервера"));
  return r;
}

// Sets sub_action and PluginName after the carried parameters, so a carried key of the same name
// can never change which page the item leads to.
Params Frame(Params params, std::string_view plugin, std::string_view action) {
  params["sub_action"] = std::string(action);
  params["PluginName"] = std::string(plugin);
  return params;
}

El menuItem(std::string_view plugin, std::string_view action, std::string_view label,
            std::string_view cls, Params params = {}) {
  // Every menu item posts to /ctl with the one action kCtlAction. The page it opens is chosen by
  // sub_action, which Web looks up in WebActions.
  return tk::NewMenu(kCtlURI).Item(kCtlAction, label, cls,
                                   Frame(std::move(params), plugin, action));
}

El menuConfirmItem(std::string_view plugin, std::string_view action, std::string_view label,
                   std::string_view warn, std::string_view cls, Params params = {}) {
  return tk::NewMenu(kCtlURI).ConfirmedMenuItem(kCtlAction, label, cls, warn,
                                                Frame(std::move(params), plugin, action));
}

El menuInputItem(std::string_view plugin, std::string_view action, std::string_view placeholder,
                 std::string_view submit, std::string_view name, std::string_view value,
                 std::string_view cls, Params params = {}) {
  return tk::NewMenu(kCtlURI).SmallInputValueItem(kCtlAction, placeholder, name, submit, value, cls,
                                                  Frame(std::move(params), plugin, action));
}

El HeaderCell(std::string_view title) { return e::Th({{"scope", "col"}}, e::Text(title)); }

El Control(El form) { return e::Li({{"class", "mb-1"}}, std::move(form)); }

tk::BackAction BackToMain(const std::string& plugin) {
  return {kCtlAction, {{"sub_action", "main"}, {"PluginName", plugin}}};
}

// A page number as a form posts it; a number below 1 is the first page.
commerr::Result<int64_t> PageNumber(const Params& p) {
  // A parse error is returned to the caller. Any parsed value below 1 becomes page 1, so "0" and
  // "-5" both show the first page.
  auto n = common::ParseDecimal(Value(p, "page"));
  if (!n) return commerr::Err(n.error());
  return std::max<int64_t>(*n, 1);
}

// Copies only the named keys. A key absent from p is still set, to an empty string.
Params Only(const Params& p, std::initializer_list<const char*> keys) {
  Params out;
  for (const char* k : keys) out[k] = Value(p, k);
  return out;
}

// The entry page links to the status page and to page 1 of the entry list.
Page pageMain(const ctx::Context&, QueueOps&, const Params& p) {
  const std::string plugin = Value(p, "PluginName");
  auto item = [](El form) {
    return e::Li({{"class", "list-group-item list-group-item-action"}}, std::move(form));
  };
  Page r;
  r.Title = "Панель управления очередью SMTP";
  r.Block = e::Ul(
      {{"class", "list-group"}},
      item(menuItem(plugin, "status_control", "Состояние очереди и управление ею", "btn btn-link")),
      item(menuItem(plugin, "queue_messages", "Список писем в очереди", "btn btn-link",
                    {{"page", "1"}})));
  return r;
}

Page pageStatusControl(const ctx::Context& c, QueueOps& ops, const Params& p) {
  // The status counts come straight from the queue. If they cannot be read, the whole page becomes
  // the error block.
  auto n = ops.queueStatus(c);
  if (!n) return TracedServerError(c, n.error());
  const std::string plugin = Value(p, "PluginName");
  auto count = [](int64_t v) { return e::Td(e::Text(fmt::format("{}", v))); };
  El table = e::Table({{"class", "table"}},
                      e::Thead(e::Tr(HeaderCell("Всего"), HeaderCell("Новые"),
                                     HeaderCell("Ожидающие повторную отправку"))),
                      e::Tbody(e::Tr(count(n->all), count(n->fresh), count(n->waiting))));
  El actions =
      e::Div({{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
             menuConfirmItem(plugin, "delete_all_from_queue", "Очистить всю очередь",
                             "Удалить все письма из очереди?", "btn btn-outline-danger"),
             menuConfirmItem(plugin, "delete_failed_from_queue", "Удалить ожидающие повтора",
                             "Удалить письма, ожидающие повторной отправки/доставки?",
                             "btn btn-outline-danger"),
             menuConfirmItem(plugin, "force_process_queue", "Обработать ожидающие повтора",
                             "Письма, ожидающие повторной отправки/доставки, будут обработаны "
                             "немедленно.",
                             "btn btn-outline-success"));
  Page r;
  r.Title = "Состояние очереди и управление ею";
  r.Block = e::Group({table, actions});
  r.BackAction = BackToMain(plugin);
  return r;
}

// A whole-queue action, then the status page.
template <class Fn>
Page WholeQueue(const ctx::Context& c, QueueOps& ops, const Params& p, Fn&& act) {
  // The status page after the action gets only PluginName, so other posted parameters do not reach
  // it.
  if (Error err = act()) return TracedServerError(c, err);
  return pageStatusControl(c, ops, Only(p, {"PluginName"}));
}

Page handleForceProcessQueue(const ctx::Context& c, QueueOps& ops, const Params& p) {
  return WholeQueue(c, ops, p, [&] { return ops.retryAll(c); });
}

Page handleDeleteAllFromQueue(const ctx::Context& c, QueueOps& ops, const Params& p) {
  return WholeQueue(c, ops, p, [&] { return ops.clearQueue(c, true); });
}

Page handleDeleteFailedFromQueue(const ctx::Context& c, QueueOps& ops, const Params& p) {
  return WholeQueue(c, ops, p, [&] { return ops.clearQueue(c, false); });
}

// The "process now" button is built only for entries that have been retried at least once. The
// delete button is built for every entry.
El EntryRow(const std::string& plugin, const QueueItem& q, const std::vector<int64_t>& schedule) {
  Params id{{"qid", q.QId}};
  El retry = q.RetryCount > 0 ? menuConfirmItem(plugin, "process_item", "Обработать",
                                                "Письмо будет обработано немедленно",
                                                "btn btn-outline-success", id)
                              : nullptr;
  El buttons = e::Div({{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}}, retry,
                      menuConfirmItem(plugin, "delete_item", "Удалить",
                                      "Удалить письмо из очереди?", "btn btn-outline-danger", id));
  // The next-try column is worked out from the entry's last try and the retry schedule (see
  // NextTry).
  return e::Tr(e::Td(e::Text(q.SenderEmail)), e::Td(e::Text(q.RcptEmail)),
               e::Td(e::Text(ShowTime(q.RecvTimestamp))), e::Td(e::Text(NextTry(q, schedule))),
               e::Td(buttons));
}

Page pageQueueMessages(const ctx::Context& c, QueueOps& ops, const Params& p) {
  auto page = PageNumber(p);
  if (!page) return TracedServerError(c, page.error());
  const std::string plugin = Value(p, "PluginName");
  const std::string search = Value(p, "search");
  const bool filtered = !search.empty();
  auto count = filtered ? ops.searchItemsCount(c, search) : ops.itemsCount(c);
  if (!count) return TracedServerError(c, count.error());
  // Ceiling division. With a page size of 20, 45 entries give 2 + 1 = 3 pages and 40 entries give
  // exactly 2.
  const uint64_t pages = *count / kPageSize + (*count % kPageSize != 0 ? 1 : 0);

  Els rows;
  // A page past the last one, or an empty queue, lists no rows. Checking page <= pages also keeps
  // the offset below the count, so it cannot overflow.
  if (pages > 0 && static_cast<uint64_t>(*page) <= pages) {
    // Page n starts at (n - 1) * kPageSize. With a page size of 20, page 3 starts at offset 40.
    const uint64_t offset = (static_cast<uint64_t>(*page) - 1) * kPageSize;
    auto items = filtered ? ops.getSearchItemsChunk(c, search, offset, kPageSize)
                          : ops.getItemsChunk(c, offset, kPageSize);
    if (!items) return TracedServerError(c, items.error());
    // The retry schedule is read only when there are rows to show. Failing to read it turns the
    // page into the error block.
    auto schedule = ctx_funcs::GetCtxParams(c)->Queue->RetryStrategy.Get(c);
    if (!schedule) return TracedServerError(c, schedule.error());
    for (const auto& q : *items) rows.push_back(EntryRow(plugin, q, *schedule));
  }

  El paginator;
  if (pages > 1) {
    // Each page link carries the search text, so moving between pages keeps the filter.
    auto pageItem = [&](int n, const std::string& cls) {
      Params carried{{"page", fmt::format("{}", n)}};
      if (filtered) carried["search"] = search;
      return menuItem(plugin, "queue_messages", fmt::format("{}", n), cls, std::move(carried));
    };
    // The toolkit counts pages in int; no queue has more pages than that.
    paginator = tk::Paginator(static_cast<int>(std::min<uint64_t>(pages, INT_MAX)),
                              static_cast<int>(std::min<int64_t>(*page, INT_MAX)), pageItem);
  }
  El line = e::P({}, e::Text(filtered ? fmt::format("Найдено писем: {}", *count)
                                      : fmt::format("Всего писем в очереди: {}", *count)));
  El table = e::Table({{"class", "table"}},
                      e::Thead(e::Tr(HeaderCell("Отправитель"), HeaderCell("Получатель"),
                                     HeaderCell("Добавлено в очередь"),
                                     HeaderCell("Будет обработано"), HeaderCell("Действие"))),
                      e::Tbody(std::move(rows)));

  Page r;
  r.Title = "Список писем в очереди SMTP";
  r.Block = e::Group({line, table, paginator});
  // Submitting a search always returns to page 1, since the old page number may not exist in the
  // filtered result.
  r.Controls.push_back(
      Control(menuInputItem(plugin, "queue_messages", "Фильтр", "Искать", "search", search,
                            "btn btn-outline-primary btn-sm btn-block", {{"page", "1"}})));
  if (filtered) {
    r.Controls.push_back(
        Control(menuItem(plugin, "queue_messages", "Сбросить фильтр",
                         "btn btn-outline-secondary btn-sm btn-block", {{"page", "1"}})));
  }
  // Bulk actions appear only for a filter that matched something. The per-page ones carry the
  // current page, and "delete all" carries only the search.
  if (filtered && *count > 0) {
    const Params both{{"search", search}, {"page", fmt::format("{}", *page)}};
    r.Controls.push_back(Control(
        menuItem(plugin, "process_all_search_items", "Обработать все", kBulkSuccess, both)));
    r.Controls.push_back(Control(menuItem(plugin, "process_page_search_items",
                                          "Обработать на странице", kBulkSuccess, both)));
    r.Controls.push_back(Control(menuItem(plugin, "delete_all_search_items", "Удалить все",
                                          kBulkDanger, {{"search", search}})));
    r.Controls.push_back(Control(
        menuItem(plugin, "delete_page_search_items", "Удалить на странице", kBulkDanger, both)));
  }
  r.BackAction = BackToMain(plugin);
  return r;
}

// Renders the list from page 1, keeping only the given keys of the request, since the entry just
// changed may have shifted or emptied the current page.
Page ListOnFirstPage(const ctx::Context& c, QueueOps& ops, const Params& p,
                     std::initializer_list<const char*> keep) {
  Params next = Only(p, keep);
  next["page"] = "1";
  return pageQueueMessages(c, ops, next);
}

Page handleProcessItem(const ctx::Context& c, QueueOps& ops, const Params& p) {
  // A missing qid is passed on as an empty string. The store's answer decides the outcome.
  if (Error err = ops.retryItem(c, Value(p, "qid"))) return TracedServerError(c, err);
  return ListOnFirstPage(c, ops, p, {"PluginName"});
}

Page handleDeleteItem(const ctx::Context& c, QueueOps& ops, const Params& p) {
  if (Error err = ops.clearItem(c, Value(p, "qid"))) return TracedServerError(c, err);
  return ListOnFirstPage(c, ops, p, {"PluginName"});
}

Page handleRetryAllSearchItems(const ctx::Context& c, QueueOps& ops, const Params& p) {
  const std::string search = Value(p, "search");
  // The match count is read first and handed to the retry, which works over that many matching
  // entries.
  auto count = ops.searchItemsCount(c, search);
  if (!count) return TracedServerError(c, count.error());
  ops.retryAllSearchItems(c, search, *count);
  // Shows the same page and filter again, so the user stays where the form was sent from.
  return pageQueueMessages(c, ops, Only(p, {"PluginName", "page", "search"}));
}

// A per-page action on the page the form was sent from.
template <class Fn>
Error OnPage(const Params& p, Fn&& act) {
  // A bad page number becomes a traced error. A page past kLastPossiblePage does nothing and
  // succeeds, because its first offset would overflow.
  auto page = PageNumber(p);
  if (!page) return Trace(page.error());
  if (*page > kLastPossiblePage) return {};
  if (Error err = act(static_cast<uint64_t>(*page))) return Trace(err);
  return {};
}

Page handleRetryPageSearchItems(const ctx::Context& c, QueueOps& ops, const Params& p) {
  const std::string search = Value(p, "search");
  if (Error err = OnPage(p, [&](uint64_t n) { return ops.retryPageSearchItems(c, search, n); }))
    return TracedServerError(c, err);
  return pageQueueMessages(c, ops, Only(p, {"PluginName", "page", "search"}));
}

Page handleDeleteAllSearchItems(const ctx::Context& c, QueueOps& ops, const Params& p) {
  const std::string search = Value(p, "search");
  auto count = ops.searchItemsCount(c, search);
  if (!count) return TracedServerError(c, count.error());
  ops.clearAllSearchItems(c, search, *count);
  // After every match is deleted, the list returns to page 1 with the filter kept, which will then
  // most likely show no entries.
  return ListOnFirstPage(c, ops, p, {"PluginName", "search"});
}

Page handleDeletePageSearchItems(const ctx::Context& c, QueueOps& ops, const Params& p) {
  const std::string search = Value(p, "search");
  if (Error err = OnPage(p, [&](uint64_t n) { return ops.clearPageSearchItems(c, search, n); }))
    return TracedServerError(c, err);
  return ListOnFirstPage(c, ops, p, {"PluginName", "search"});
}

}  // namespace

// Built once, on first use. Its keys are the sub_action values that the menu items post, and a
// page missing from this map cannot be reached.
const std::unordered_map<std::string_view, PageFunc>& WebActions() {
  static const std::unordered_map<std::string_view, PageFunc> actions = {
      {"main", pageMain},
      {"status_control", pageStatusControl},
      {"force_process_queue", handleForceProcessQueue},
      {"delete_all_from_queue", handleDeleteAllFromQueue},
      {"delete_failed_from_queue", handleDeleteFailedFromQueue},
      {"queue_messages", pageQueueMessages},
      {"process_item", handleProcessItem},
      {"delete_item", handleDeleteItem},
      {"process_all_search_items", handleRetryAllSearchItems},
      {"process_page_search_items", handleRetryPageSearchItems},
      {"delete_all_search_items", handleDeleteAllSearchItems},
      {"delete_page_search_items", handleDeletePageSearchItems},
  };
  return actions;
}

// Returns ErrDoActionNotFound for an unknown sub_action. Otherwise it wraps the returned Page in
// std::any for the plugin caller.
commerr::Result<std::any> Web(const ctx::Context& c, QueueOps& ops, const std::string& action,
                              const Params& params) {
  const auto& actions = WebActions();
  auto it = actions.find(action);
  if (it == actions.end()) return commerr::Err(osteltypes::ErrDoActionNotFound);
  return std::any(it->second(c, ops, params));
}

// Formats in local time as dd.mm.yyyy hh:mm:ss. If localtime_r cannot convert the value, the raw
// seconds are shown instead.
std::string ShowTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return fmt::format("{}", unix_seconds);
  // tm_year is widened before adding 1900, so a year near the int limit cannot overflow.
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}:{:02d}", tm.tm_mday, tm.tm_mon + 1,
                     int64_t{tm.tm_year} + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Fresh entries, entries never tried and an empty schedule all show "immediately". Otherwise the
// retry count picks the schedule step, capped at its last one. For example, RetryCount 5 with a
// 3-step schedule uses schedule[2], so the next try is LastTryTimestamp + schedule[2].
std::string NextTry(const QueueItem& q, const std::vector<int64_t>& schedule) {
  if (q.RetryCount <= 0 || q.LastTryTimestamp == 0 || schedule.empty()) return "Немедленно";
  const size_t step = static_cast<size_t>(std::min<uint64_t>(
      static_cast<uint64_t>(q.RetryCount), static_cast<uint64_t>(schedule.size())));
  int64_t at = 0;
  // Stored values are not trusted to stay in range.
  if (__builtin_add_overflow(q.LastTryTimestamp, schedule[step - 1], &at))
    at = schedule[step - 1] > 0 ? INT64_MAX : INT64_MIN;
  return ShowTime(at);
}

}  // namespace plugins::modules::smtpqueue::web
