// The page table and its pages. Texts from the request or stored data reach the page only
// through the toolkit's text and attribute builders, which escape them; addresses reach SQL
// only as bound values, and table names only through their hashed prefix.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <functional>
#include <unordered_map>
#include <vector>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/maildirexport/maildirexport.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/ctx_values.h"
#include "libs/osteltypes/errors.h"
#include "libs/plaztk/tk/menu.h"
#include "libs/plaztk/tk/result.h"
#include "libs/ulvalibs/userdb/userdb.h"
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "plugins/modules/mailstorage/pgsql2/web/web.h"

namespace plugins::modules::mailstorage::pgsql2::web {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace mexp = helpers::maildirexport;
using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;
using e::El;
using e::Els;
using Page = tk::Result;

namespace {

// Every menu form on these pages posts to this URI with this action name, and Frame adds the page
// action that Actions looks up.
constexpr const char* kCtlURI = "/ctl";
constexpr const char* kCtlAction = "mailstor_ctl";
// Button classes for the small block buttons. The outlined primary style is used for export and
// recovery clearing, and the danger style only for deleting mailboxes.
constexpr const char* kSmallPrimary = "btn btn-outline-primary btn-sm btn-block";
constexpr const char* kSmallDanger = "btn btn-outline-danger btn-sm btn-block";

// "invalid page", "invalid email"
const Error ErrInvalidPage = commerr::New("invalid page");
// Base errors that PageNumber and ExportAddress wrap with the offending value, made printable
// first.
const Error ErrInvalidEmail = commerr::New("invalid email");

// What every page of one request works with.
struct Env {
  // May be null. Every path that dereferences it runs after a null check, either here or in
  // Targets.
  std::shared_ptr<pool::Pool> pools;
  // May be null. Both export pages check it before anything else.
  std::shared_ptr<mexp::Exporter> exporter;
  // The plugin's settings root. It is the first part of the default quota key and is passed on to
  // the tools and to the exporter.
  std::string root;
  std::string domain;
};

using PageFunc = std::function<Page(const ctx::Context&, const Env&, const Params&)>;

// A missing key and an empty value both give an empty string, so every page treats an absent field
// as an empty one.
std::string Value(const Params& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// A posted value for a log line, control characters replaced.
std::string Printable(std::string text) {
  // Bytes below 0x20 and DEL become '?', so a posted value cannot break a debug log line into
  // several. Bytes of 0x80 and above are left as they are.
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return text;
}

// The full trace goes only to the debug log. The page itself shows a fixed generic message, so no
// error detail reaches the browser.
Page TracedServerError(const ctx::Context& c, const Error& err) {
  journal::Debug(c, Trace(err));
  Page r;
  r.Title = "Ошибка";
  r.Block =
      e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text("ошибка сервера"));
  return r;
}

// The three routing fields are written after the caller's params, so a caller's extra keys can
// never override them.
Params Frame(Params params, const Env& env, const Params& request, std::string_view action) {
  params["sub_action"] = std::string(action);
  params["PluginName"] = Value(request, "PluginName");
  params["MailDomain"] = env.domain;
  return params;
}

El menuItem(const Env& env, const Params& request, std::string_view action, std::string_view label,
            std::string_view cls, Params params = {}) {
  return tk::NewMenu(kCtlURI).Item(kCtlAction, label, cls,
                                   Frame(std::move(params), env, request, action));
}

El menuConfirmItem(const Env& env, const Params& request, std::string_view action,
                   std::string_view label, std::string_view warn, std::string_view cls,
                   Params params = {}) {
  return tk::NewMenu(kCtlURI).ConfirmedMenuItem(kCtlAction, label, cls, warn,
                                                Frame(std::move(params), env, request, action));
}

// Wraps one control in a spaced list item for the page's control column.
El Control(El form) { return e::Li({{"class", "mb-1"}}, std::move(form)); }

El HeaderCell(std::string_view title) { return e::Th({{"scope", "col"}}, e::Text(title)); }

// A posted page number; an empty one is none (0).
Result<int64_t> PageNumber(const std::string& text) {
  // An empty field is the only input that gives 0. Text with trailing characters, such as "3x",
  // fails because the parse must reach the end of the string.
  if (text.empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size())
    return Err(commerr::Wrap(ErrInvalidPage, fmt::format("invalid page: {}", Printable(text))));
  return v;
}

Page pageMain(const ctx::Context&, const Env& env, const Params& p) {
  Page r;
  r.Title = "Панель управления почтовым хранилищем";
  r.Block = e::Ul(
      {{"class", "list-group"}},
      e::Li({{"class", "list-group-item list-group-item-action"}},
            menuItem(env, p, "mailboxes", "Почтовые ящики", "btn btn-link", {{"page", "1"}})));
  return r;
}

Page pageMailboxes(const ctx::Context& c, const Env& env, const Params& p) {
  const std::string search = Value(p, "search");
  auto asked = PageNumber(Value(p, "page"));
  // A malformed page number fails the whole page. A number parsed as -2 gets past this check and
  // is raised to 1 below.
  if (!asked) return TracedServerError(c, asked.error());
  // No page is the first page, and so is a page below it.
  const int64_t page = std::max<int64_t>(*asked, 1);
  if (!env.pools) return TracedServerError(c, pool::ErrRegistryClosed);
  auto boxes = sql::GetMboxes(c, *env.pools, env.domain, page, kPageSize, search);
  if (!boxes) return TracedServerError(c, boxes.error());
  auto cv = ctx_funcs::FindCtxValues(c);
  if (!cv || !cv->Settings) return TracedServerError(c, commerr::New("no settings database"));
  // The default quota comes from the key "<root>|<domain>|DefaultUserQuota". It is used for every
  // mailbox whose own quota is -1.
  auto defQuota =
      cv->Settings->GetInt(c, fmt::format("{}|{}|DefaultUserQuota", env.root, env.domain));
  if (!defQuota) return TracedServerError(c, defQuota.error());
  // The recovery folder name is needed by GetMboxInfo to report each mailbox's recovery size
  // separately.
  auto recovery = tools::GetRecoveryName(c, env.root, env.domain);
  if (!recovery) return TracedServerError(c, recovery.error());

  const std::string pageText = fmt::format("{}", page);
  // These are the list position and filter. Row actions and page-wide actions carry them, so the
  // handlers can redraw the same view afterwards.
  const Params here{{"page", pageText}, {"search", search}};
  Els rows;
  for (const auto& mb : boxes->Rows) {
    // Each row issues its own info query and quota lookup, so a page costs up to 2 × kPageSize
    // extra calls. Any single failure replaces the whole page with the error page.
    auto info = sql::GetMboxInfo(c, *env.pools, env.domain, mb, *recovery);
    if (!info) return TracedServerError(c, info.error());
    auto quota = ulvalibs::userdb::GetUserQuotaMB(c, env.domain, mb.Email);
    if (quota.err) return TracedServerError(c, quota.err);
    const int64_t q = quota.value == -1 ? *defQuota : quota.value;
    // Sizes are shown in MiB. For example, 3145728 bytes / 1048576 gives "3.00 MB".
    const double used = static_cast<double>(info->Size) / 1048576.0;
    const double rec = static_cast<double>(info->RecoverySize) / 1048576.0;
    // A zero quota shows 0% instead of dividing by zero. For example, 5 MB used against q = 100
    // gives 5%.
    const double percent = q != 0 ? used / static_cast<double>(q) * 100.0 : 0.0;
    // Adding "email" makes Targets act on this one mailbox rather than on the page.
    Params carried = here;
    carried["email"] = mb.Email;
    auto item = [](El form) { return e::Span({{"class", "dropdown-item"}}, std::move(form)); };
    El actions = e::Div({{"class", "dropdown"}},
                        e::TextButton({{"class", "btn btn-link btn-sm btn-block dropdown-toggle"},
                                       {"data-toggle", "dropdown"},
                                       {"aria-expanded", "false"}},
                                      "Действия"),
                        e::Div({{"class", "dropdown-menu dropdown-menu-right border"}},
                               item(menuItem(env, p, "page_export_mailbox", "Экспорт ящика",
                                             kSmallPrimary, carried)),
                               item(menuConfirmItem(env, p, "clear_recovery", "Очистить RECOVERY",
                                                    "Очистить папку восстановления без возможности "
                                                    "восстановления?",
                                                    kSmallPrimary, carried)),
                               item(menuConfirmItem(env, p, "delete_mailbox", "Удалить",
                                                    fmt::format("Удалить ящик {}?", mb.Email),
                                                    kSmallDanger, carried))));
    rows.push_back(e::Tr(
        e::Td(e::Text(mb.Email)), e::Td(e::Text(fmt::format("{}", info->Count))),
        e::Td(e::Text(fmt::format("{:.2f} MB", used))), e::Td(e::Text(fmt::format("{} MB", q))),
        e::Td(e::Text(fmt::format("{:.0f}%", percent))),
        e::Td(e::Text(fmt::format("{:.2f} MB", rec))), e::Td(e::Text(mb.Prefix)), e::Td(actions)));
  }

  const int64_t total = boxes->Total;
  // Ceiling division. For example, total 41 with 20 per page gives 2 + 1 = 3 pages, and total 40
  // gives exactly 2.
  const int64_t pages = total / kPageSize + (total % kPageSize != 0 ? 1 : 0);
  El paginator;
  if (pages > 1) {
    // Both values are clamped to INT_MAX before narrowing for the toolkit's int parameters. With
    // one page or none, the paginator stays a default El.
    paginator = tk::Paginator(
        static_cast<int>(std::min<int64_t>(pages, INT_MAX)),
        static_cast<int>(std::min<int64_t>(page, INT_MAX)), [&](int n, const std::string& cls) {
          // Each page link keeps the current search, so paging does not drop the filter.
          return menuItem(env, p, "mailboxes", fmt::format("{}", n), cls,
                          {{"page", fmt::format("{}", n)}, {"search", search}});
        });
  }
  El line = e::P({}, e::Text(search.empty() ? fmt::format("Почтовых ящиков в списке: {}", total)
                                            : fmt::format("Найдено почтовых ящиков: {}", total)));
  El table = e::Table({{"class", "table"}},
                      e::Thead(e::Tr(HeaderCell("Email ящика"), HeaderCell("Кол-во писем"),
                                     HeaderCell("Размер ящика"), HeaderCell("Квота"),
                                     HeaderCell("Использовано"), HeaderCell("Размер RECOVERY"),
                                     HeaderCell("Префикс таблиц ящика"), HeaderCell(""))),
                      e::Tbody(std::move(rows)));

  Page r;
  r.Title = fmt::format("Почтовые ящики домена {}", env.domain);
  r.Block = e::Group({line, table, paginator});
  // The filter form posts back to "mailboxes" with the typed text in "search". It carries no page,
  // so a new search starts at page 1.
  r.Controls.push_back(Control(tk::NewMenu(kCtlURI).SmallInputValueItem(
      kCtlAction, "Фильтр", "search", "Искать", search, "btn btn-outline-primary btn-sm",
      Frame({}, env, p, "mailboxes"))));
  if (!search.empty())
    r.Controls.push_back(Control(menuItem(env, p, "mailboxes", "Сбросить фильтр",
                                          "btn btn-outline-secondary btn-sm btn-block")));
  // The bulk actions are offered only when the current page has rows.
  if (!boxes->Rows.empty()) {
    // Passing "here" gives Targets a page number, so only the mailboxes listed on this page under
    // this search are acted on.
    r.Controls.push_back(Control(
        menuConfirmItem(env, p, "clear_recovery", "Очистить RECOVERY на странице",
                        "Очистить все папки восстановления на странице?", kSmallPrimary, here)));
    // No page is posted here, which Targets treats as every mailbox of the domain, regardless of
    // the filter.
    r.Controls.push_back(
        Control(menuConfirmItem(env, p, "clear_recovery", "Очистить все RECOVERY",
                                "Очистить все папки восстановления?", kSmallPrimary)));
    r.Controls.push_back(
        Control(menuConfirmItem(env, p, "delete_mailbox", "Удалить на странице",
                                "Удалить все ящики на странице?", kSmallDanger, here)));
    r.Controls.push_back(Control(menuConfirmItem(env, p, "delete_mailbox", "Удалить все",
                                                 "Удалить все ящики?", kSmallDanger)));
  }
  // Back returns to the control panel.
  r.BackAction = tk::BackAction{kCtlAction, Frame({}, env, p, "main")};
  return r;
}

// The mailboxes a deletion or clearing acts on: the posted address when it is one of the
// domain's mailboxes, else the posted page of the list (no page: every mailbox).
Result<std::vector<std::string>> Targets(const ctx::Context& c, const Env& env, const Params& p) {
  // This check also covers the dereferences of env.pools in both handlers, since they only
  // continue when Targets returns a value.
  if (!env.pools) return Err(pool::ErrRegistryClosed);
  // Lowercased so that both the single-address path and the list path hand lowercase addresses to
  // the handlers.
  const std::string email = helpers::utf8::AsciiLower(Value(p, "email"));
  // The page is parsed even when an email is given, so a malformed page fails a single-mailbox
  // action as well.
  auto page = PageNumber(Value(p, "page"));
  if (!page) return Err(page.error());
  if (!email.empty()) {
    // Another domain's mailbox is never touched from this domain's page.
    if (!sql::MboxExists(c, *env.pools, env.domain, email)) return std::vector<std::string>{};
    return std::vector<std::string>{email};
  }
  // Only a missing page means every mailbox; a posted page below 1 is no page of the list.
  if (!Value(p, "page").empty() && *page < 1)
    return Err(commerr::Wrap(ErrInvalidPage, fmt::format("invalid page: {}", *page)));
  // The search is applied only for a numbered page. For page 0 it is dropped, so "every mailbox"
  // ignores any filter.
  auto boxes = sql::GetMboxes(c, *env.pools, env.domain, *page, kPageSize,
                              *page == 0 ? std::string() : Value(p, "search"));
  if (!boxes) return Err(boxes.error());
  std::vector<std::string> out;
  for (const auto& mb : boxes->Rows) out.push_back(helpers::utf8::AsciiLower(mb.Email));
  return out;
}

// Keeps only the list position, plugin and filter for the redraw. Missing keys become empty
// strings, which pageMailboxes reads as page 1 and no filter.
Params Following(const Params& p) {
  Params next;
  for (const char* k : {"page", "PluginName", "search"}) next[k] = Value(p, k);
  return next;
}

Page handleDeleteMailbox(const ctx::Context& c, const Env& env, const Params& p) {
  auto targets = Targets(c, env, p);
  if (!targets) return TracedServerError(c, targets.error());
  // The connection lookups are skipped when nothing matched, for example a foreign address. The
  // list is then simply redrawn.
  if (!targets->empty()) {
    auto conn = tools::ConnStr(c, env.root, env.domain);
    if (!conn) return TracedServerError(c, conn.error());
    // The domain's pool is fetched once, and each mailbox below takes its own lease from it.
    auto dp = env.pools->Get(c, env.domain);
    if (!dp) return TracedServerError(c, dp.error());
    for (const auto& email : *targets) {
      const std::string prefix = tools::GetPrefix(email);
      // The prefix is checked before it is quoted into the table name in the drop statement below.
      // An invalid prefix stops the loop.
      if (!migrate::ValidPrefix(prefix)) return TracedServerError(c, sql::ErrBadPrefix);
      // Per mailbox, the order is: its tables are unmigrated, then its migrations table is
      // dropped, then its row is deleted. If any step fails, mailboxes handled earlier stay
      // deleted and later ones are untouched.
      if (Error err = migrate::MboxUnMigrate(c, tools::StripPoolParams(*conn), prefix))
        return TracedServerError(c, err);
      auto lease = (*dp)->Acquire(c);
      if (!lease) return TracedServerError(c, lease.error());
      auto dropped =
          (*lease)->Exec(c, fmt::format("drop table if exists \"{}_schema_migrations\";", prefix));
      if (!dropped) return TracedServerError(c, dropped.error());
      // The address goes in only as the bound value $1.
      auto removed = (*lease)->Exec(c, "delete from mailboxes where email = $1;", {email});
      if (!removed) return TracedServerError(c, removed.error());
    }
  }
  // After the action, the list is redrawn at the page and filter the form carried.
  return pageMailboxes(c, env, Following(p));
}

Page handleClearRecovery(const ctx::Context& c, const Env& env, const Params& p) {
  auto targets = Targets(c, env, p);
  if (!targets) return TracedServerError(c, targets.error());
  auto recovery = tools::GetRecoveryName(c, env.root, env.domain);
  if (!recovery) return TracedServerError(c, recovery.error());
  // The recovery folder of each target's tables is truncated in turn, and the loop stops at the
  // first error.
  for (const auto& email : *targets)
    if (Error err =
            sql::TruncateFolder(c, *env.pools, env.domain, tools::GetPrefix(email), *recovery))
      return TracedServerError(c, err);
  return pageMailboxes(c, env, Following(p));
}

// The mailbox of the page's domain named by "email": its local part, one safe path element.
Result<std::pair<std::string, std::string>> ExportAddress(const Env& env, const Params& p) {
  const std::string email = Value(p, "email");
  // When there is no '@', this npos makes substr take the whole string. The npos test below comes
  // first, so substr(at + 1) only runs with a real '@'.
  const auto at = email.find('@');
  const std::string local = helpers::utf8::AsciiLower(email.substr(0, at));
  if (at == std::string::npos || email.find('@', at + 1) != std::string::npos ||
      !ostelfuncs::IsSafeKeyPart(local) ||
      helpers::utf8::AsciiLower(email.substr(at + 1)) != helpers::utf8::AsciiLower(env.domain))
    return Err(commerr::Wrap(ErrInvalidEmail, fmt::format("invalid email: {}", Printable(email))));
  return std::pair{local, local + "@" + helpers::utf8::AsciiLower(env.domain)};
}

Page pageExportMailbox(const ctx::Context& c, const Env& env, const Params& p) {
  if (!env.exporter) return TracedServerError(c, commerr::New("no export tracker"));
  auto address = ExportAddress(env, p);
  if (!address) return TracedServerError(c, address.error());
  // It is handed "export_mailbox", the Actions entry of handleExportMailbox, together with the
  // control URI and action for the exporter page's forms.
  auto block = mexp::GetWebPage(c, *env.exporter, address->second, p, env.root, "export_mailbox",
                                kCtlURI, kCtlAction);
  if (!block) return TracedServerError(c, block.error());
  Page r;
  r.Title = fmt::format("Экспорт ящика {}", address->second);
  r.Block = std::move(*block);
  // Back returns to the list with the page and filter that the export page was opened with.
  r.BackAction = tk::BackAction{
      kCtlAction,
      Frame({{"page", Value(p, "page")}, {"search", Value(p, "search")}}, env, p, "mailboxes")};
  return r;
}

Page handleExportMailbox(const ctx::Context& c, const Env& env, const Params& p) {
  if (!env.exporter) return TracedServerError(c, commerr::New("no export tracker"));
  auto address = ExportAddress(env, p);
  if (!address) return TracedServerError(c, address.error());
  const std::string target = Value(p, "target_folder");
  // The target folder is checked before the tracker gets any work.
  if (!mexp::IsAllowedTarget(target))
    return TracedServerError(
        c, commerr::New(fmt::format("invalid target folder: {}", Printable(target))));
  // The tracker owns and joins the export task, so the task may keep a plain pointer to it.
  mexp::Exporter* tracker = env.exporter.get();
  const std::string local = address->first;
  const std::string email = address->second;
  // Env is captured by value, so the task holds its own references to the pools for as long as it
  // runs.
  auto estimate = [env, local](const ctx::Context& tc) {
    return EstimatedSize(tc, env.pools, env.root, env.domain, local);
  };
  auto work = [tracker, env, local, email, target](const ctx::Context& tc) {
    return ExportMailbox(tc, env.pools, env.root, env.domain, local, target, [&](double pc) {
      // A failure to record progress is only logged, and the export carries on.
      if (Error err = tracker->SetProgress(env.root, email, pc)) journal::Debug(tc, Trace(err));
    });
  };
  // Start receives both the size estimate and the export work. If it fails, nothing runs and the
  // error page is shown.
  if (Error err = tracker->Start(env.root, email, target, estimate, work))
    return TracedServerError(c, err);
  Params next = mexp::GetExportParams(p, email);
  // The plugin name is added after GetExportParams so that the redrawn status page's forms still
  // route back to this plugin.
  next["PluginName"] = Value(p, "PluginName");
  return pageExportMailbox(c, env, next);
}

const std::unordered_map<std::string_view, PageFunc>& Actions() {
  // The table is built once, on first use. Its string_view keys point at literals, so they stay
  // valid for the life of the program.
  static const std::unordered_map<std::string_view, PageFunc> table = {
      {"main", pageMain},
      {"mailboxes", pageMailboxes},
      {"delete_mailbox", handleDeleteMailbox},
      {"clear_recovery", handleClearRecovery},
      {"page_export_mailbox", pageExportMailbox},
      {"export_mailbox", handleExportMailbox},
  };
  return table;
}

}  // namespace

Result<std::any> Web(const ctx::Context& c, std::shared_ptr<pool::Pool> pools,
                     std::shared_ptr<mexp::Exporter> exporter, const std::string& root,
                     const std::string& domain, const std::string& action, const Params& params) {
  const auto& actions = Actions();
  auto it = actions.find(action);
  // An unknown action is returned as an error rather than a page, so the caller can tell it apart
  // from a page failure.
  if (it == actions.end()) return Err(osteltypes::ErrDoActionNotFound);
  Params p = params;
  // The settings root is added to a copy of the request, replacing any posted value of the same
  // name.
  p["sdbPluginRoot"] = root;
  Env env{std::move(pools), std::move(exporter), root, domain};
  // The page is returned inside std::any, as the header's declaration of Web states.
  return std::any(it->second(c, env, p));
}

}  // namespace plugins::modules::mailstorage::pgsql2::web
