/*
 * Runs named storage actions through one lookup table. Do finds the handler for a name, writes the
 * storage's settings root and pool registry into the argument map, and calls the handler. Each
 * local handler first calls Common to read the root, the domain and, when it needs the database,
 * the pool registry from the arguments. It then calls the sql, settings or tools layer and wraps
 * the answer as a std::any of an osteltypes value kind. Shared-folder, calendar and book actions
 * are implemented in other modules but are reached through the same table.
 */
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/helpers/imap_utf7.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/storage_config.h"
#include "libs/osteltypes/values.h"
#include "libs/pgsql/tx.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/modules/mailstorage/pgsql2/actions/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/books/books.h"
#include "plugins/modules/mailstorage/pgsql2/calendars/calendars.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::actions {

namespace el = plaztk::elements;
using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;
using ctx::Context;
using osteltypes::Arg;
using osteltypes::DoArgs;
using osteltypes::RecordList;
using osteltypes::RuleStruct;

namespace {

// What every handler starts from.
struct Base {
  std::string root;
  std::string domain;
  // Borrowed from the std::shared_ptr held in the argument map, so it is valid only while that map
  // lives; nothing here owns it.
  pool::Pool* pools = nullptr;
};

// Any missing or mistyped argument ends the handler with Arg's error. Handlers that only read
// settings pass needPools = false, so they work without a "pools" entry and never touch the
// database.
Result<Base> Common(const DoArgs& args, bool needPools = true) {
  Base b;
  auto root = Arg<std::string>(args, "sdb_plugin_root");
  if (!root) return Err(root.error());
  auto domain = Arg<std::string>(args, "mail_domain");
  if (!domain) return Err(domain.error());
  b.root = *root;
  b.domain = *domain;
  if (needPools) {
    auto pools = Arg<std::shared_ptr<pool::Pool>>(args, "pools");
    if (!pools) return Err(pools.error());
    // An entry that exists but holds a null pointer is also refused, so later code can dereference
    // pools without checking.
    if (!*pools)
      return Err(commerr::Wrap(osteltypes::ErrInvalidActionArgument, "argument pools is empty"));
    b.pools = pools->get();
  }
  return b;
}

// The table set of an address, lower-cased first: the registry keys mailboxes so.
std::string PrefixOf(const std::string& email) {
  return tools::GetPrefix(helpers::utf8::ToLower(email));
}

// --- rules ----------------------------------------------------------------------------------

Result<std::any> ReadGlobalRules(const Context& c, const DoArgs& args, const std::string& table) {
  auto b = Common(args);
  if (!b) return Err(b.error());
  // table is either "global_rules" or "outgoing_global_rules", chosen by the ActionMap entry that
  // calls this.
  auto rules = sql::GetGlobalRules(c, *b->pools, b->domain, table);
  if (!rules) return Err(rules.error());
  RecordList<RuleStruct> out;
  // RecordList holds shared pointers, so each row is moved into its own heap record rather than
  // copied.
  for (auto& r : *rules) out.push_back(std::make_shared<RuleStruct>(std::move(r)));
  return std::any(std::move(out));
}

Result<std::any> SaveGlobalRules(const Context& c, const DoArgs& args, const std::string& table) {
  auto b = Common(args);
  if (!b) return Err(b.error());
  auto rules = Arg<RecordList<RuleStruct>>(args, "rules");
  if (!rules) return Err(rules.error());
  std::vector<RuleStruct> list;
  for (const auto& r : *rules)
    if (r) list.push_back(*r);
  // An Error converts to true only when the save failed.
  if (Error err = sql::SaveGlobalRules(c, *b->pools, b->domain, table, list)) return Err(err);
  // An empty std::any is the answer for actions that succeed without a value.
  return std::any();
}

// --- settings and folders -------------------------------------------------------------------

Result<std::any> GetSystemFolders(const Context& c, const DoArgs& args) {
  auto b = Common(args, false);
  if (!b) return Err(b.error());
  auto dirs = tools::GetDefDirs(c, b->root, b->domain);
  if (!dirs) return Err(dirs.error());
  // INBOX leads the list as is, and each default folder name follows in IMAP modified UTF-7, in
  // the order GetDefDirs gives.
  osteltypes::TextList out = {"INBOX"};
  for (const auto& [role, name] : *dirs) out.push_back(helpers::ToImap4Utf7(name));
  return std::any(std::move(out));
}

Result<std::any> GetConfig(const Context& c, const DoArgs& args) {
  auto b = Common(args, false);
  if (!b) return Err(b.error());
  auto p = settings::GetParams(c, b->root, b->domain);
  if (!p) return Err(p.error());
  // The passwords stay in the settings database.
  nlohmann::ordered_json j = {
      {"Host", p->Host},
      {"Port", p->Port},
      {"MboxesDb", p->MboxesDb},
      {"User", p->User},
      {"Pass", ""},
      {"MaxConn", p->MaxConn},
      {"IMAPDefaultFolders", osteltypes::FoldersConfig(p->IMAPDefaultFolders)},
      {"RecoveryEnabled", p->RecoveryEnabled},
      {"SmartHost", osteltypes::SmartHostConfig(p->SmartHost)},
      {"DefaultUserQuota", p->DefaultUserQuota},
      {"TrashAdditionalQuota", p->TrashAdditionalQuota},
      {"QuotaNotifyThreshold", p->QuotaNotifyThreshold}};
  return std::any(std::move(j));
}

Result<std::any> GetHost(const Context& c, const DoArgs& args) {
  auto b = Common(args, false);
  if (!b) return Err(b.error());
  auto p = settings::GetParams(c, b->root, b->domain);
  if (!p) return Err(p.error());
  return std::any(osteltypes::Text(p->Host));
}

Result<std::any> GetQuotaThreshold(const Context& c, const DoArgs& args) {
  auto b = Common(args, false);
  if (!b) return Err(b.error());
  auto db = settings::Db(c);
  if (!db) return Err(db.error());
  // The key is "<root>|<domain>|QuotaNotifyThreshold", read straight from the settings database
  // and not through GetParams.
  auto v = (*db)->GetInt(c, fmt::format("{}|{}|QuotaNotifyThreshold", b->root, b->domain));
  if (!v) return Err(v.error());
  // A stored 0 means unset and becomes 90; any other value, such as 75, is returned unchanged. A
  // failed read is an error, not 90.
  return std::any(osteltypes::Integer(*v == 0 ? 90 : *v));
}

Result<std::any> DeletedMsgCount(const Context& c, const DoArgs& args) {
  auto b = Common(args);
  if (!b) return Err(b.error());
  auto local = Arg<std::string>(args, "local_part");
  if (!local) return Err(local.error());
  auto path = Arg<std::string>(args, "path");
  if (!path) return Err(path.error());
  // The address is rebuilt as local_part + "@" + domain before it is lower-cased, so "U" and "u"
  // count the same mailbox.
  auto n = sql::GetDeletedCount(c, *b->pools, b->domain, PrefixOf(*local + "@" + b->domain), *path);
  if (!n) return Err(n.error());
  return std::any(osteltypes::Count(*n));
}

Result<std::any> GetCheckBlock(const Context&, const DoArgs&) {
  // A single console row that asks for the connection check.
  return std::any(
      osteltypes::ElementList{plaztk::tk::CheckRow("mailstor_check", "Проверить подключение")});
}

// Connects with the settings under "mail_domain" (the console's temporary name for a posted
// form), migrates, and proves that tables can be made. The pool made for the name is closed
// before the answer: the name is never used again.
Result<std::any> Check(const Context& c, const DoArgs& args) {
  auto b = Common(args);
  if (!b) return Err(b.error());
  // The work is in a lambda so that every early return still reaches CloseDomain below.
  auto run = [&]() -> Error {
    auto p = b->pools->Get(c, b->domain);
    if (!p) return Trace(p.error());
    auto l = (*p)->Acquire(c);
    if (!l) return Trace(l.error());
    // The probe runs inside a transaction on the connection it acquired.
    auto tx = ::pgsql::Tx::Begin(c, **l);
    if (!tx) return Trace(tx.error());
    // Creating and then dropping a scratch table proves that the role has DDL rights and leaves
    // nothing behind. A role without create rights fails here with the server's "permission
    // denied".
    for (const char* q : {"create table foo_bar(id bigint not null);", "drop table foo_bar;"})
      if (auto r = (*l)->Exec(c, q); !r) return Trace(r.error());
    return Trace(tx->Commit(c));
  };
  Error err = run();
  // The pool made for the temporary domain name is closed on success and on failure alike.
  b->pools->CloseDomain(b->domain);
  if (err) return Err(err);
  return std::any();
}

// --- recovery -------------------------------------------------------------------------------

Result<std::any> RecoveryGetHide(const Context& c, const DoArgs& args) {
  auto b = Common(args);
  if (!b) return Err(b.error());
  auto user = Arg<std::string>(args, "user");
  if (!user) return Err(user.error());
  // The hide flag is kept per user for the recovery folder, whose name comes from the domain's
  // settings.
  auto name = tools::GetRecoveryName(c, b->root, b->domain);
  if (!name) return Err(name.error());
  auto hide = sql::RecoveryGetHide(c, *b->pools, b->domain, *user, *name);
  if (!hide) return Err(hide.error());
  return std::any(osteltypes::Flag(*hide));
}

Result<std::any> RecoverySetHide(const Context& c, const DoArgs& args) {
  auto b = Common(args);
  if (!b) return Err(b.error());
  auto user = Arg<std::string>(args, "user");
  if (!user) return Err(user.error());
  auto hide = Arg<osteltypes::Flag>(args, "hide");
  if (!hide) return Err(hide.error());
  auto name = tools::GetRecoveryName(c, b->root, b->domain);
  if (!name) return Err(name.error());
  if (Error err = sql::RecoverySetHide(c, *b->pools, b->domain, *user, *name, *hide))
    return Err(err);
  return std::any();
}

Result<std::any> RecoveryIsEnabled(const Context& c, const DoArgs& args) {
  auto b = Common(args, false);
  if (!b) return Err(b.error());
  auto on = tools::IsRecoveryEnabled(c, b->root, b->domain);
  if (!on) return Err(on.error());
  return std::any(osteltypes::Flag(*on));
}

// --- daily counters -------------------------------------------------------------------------

Result<std::any> IncDailySentMsgCount(const Context& c, const DoArgs& args) {
  auto b = Common(args);
  if (!b) return Err(b.error());
  auto email = Arg<std::string>(args, "email");
  if (!email) return Err(email.error());
  // The argument must be of kind osteltypes::Integer; a value of another integer type is refused
  // as an invalid argument.
  auto internal = Arg<osteltypes::Integer>(args, "internal_count");
  if (!internal) return Err(internal.error());
  auto external = Arg<osteltypes::Integer>(args, "external_count");
  if (!external) return Err(external.error());
  if (Error err = sql::IncDailySentMsgCount(c, *b->pools, b->domain, PrefixOf(*email), *internal,
                                            *external))
    return Err(err);
  return std::any();
}

Result<std::any> GetDailySentMsgCount(const Context& c, const DoArgs& args) {
  auto b = Common(args);
  if (!b) return Err(b.error());
  auto email = Arg<std::string>(args, "email");
  if (!email) return Err(email.error());
  auto type = Arg<std::string>(args, "type");
  if (!type) return Err(type.error());
  auto n = sql::GetDailySentMsgCount(c, *b->pools, b->domain, PrefixOf(*email), *type);
  if (!n) return Err(n.error());
  return std::any(osteltypes::Integer(*n));
}

// Every mailbox gets its reset even when one fails; the first failure is the answer.
Result<std::any> ResetDailySentMsgCount(const Context& c, const DoArgs& args) {
  auto b = Common(args);
  if (!b) return Err(b.error());
  // The rows of this listing are the mailboxes whose counters are reset below.
  auto all = sql::GetMboxes(c, *b->pools, b->domain, 0, 0, "");
  if (!all) return Err(all.error());
  Error first;
  for (const auto& mb : all->Rows) {
    Error err = sql::ResetDailySentMsgCount(c, *b->pools, b->domain, mb.Prefix);
    // Only the first error is kept and the loop goes on. With mailboxes a, b and c where b fails,
    // a and c are still reset and b's error is the answer.
    if (err && !first) first = err;
  }
  if (first) return Err(first);
  return std::any();
}

}  // namespace

const std::unordered_map<std::string_view, Handler>& ActionMap() {
  // A function-local static is built once, and thread-safely, on the first call. The captureless
  // lambdas convert to the plain function pointer Handler.
  static const std::unordered_map<std::string_view, Handler> table = {
      {"get_parsed_global_rules",
       [](const Context& c, const DoArgs& a) { return ReadGlobalRules(c, a, "global_rules"); }},
      {"get_parsed_outgoing_global_rules",
       [](const Context& c, const DoArgs& a) {
         return ReadGlobalRules(c, a, "outgoing_global_rules");
       }},
      {"save_global_rules",
       [](const Context& c, const DoArgs& a) { return SaveGlobalRules(c, a, "global_rules"); }},
      {"save_outgoing_global_rules",
       [](const Context& c, const DoArgs& a) {
         return SaveGlobalRules(c, a, "outgoing_global_rules");
       }},
      {"get_system_folders", GetSystemFolders},
      {"get_config", GetConfig},
      {"get_quota_threshold_percents", GetQuotaThreshold},
      {"get_deleted_msg_count", DeletedMsgCount},
      {"get_host", GetHost},
      {"get_check_block", GetCheckBlock},
      {"check", Check},
      {"recovery_get_hide", RecoveryGetHide},
      {"recovery_set_hide", RecoverySetHide},
      {"recovery_is_enabled", RecoveryIsEnabled},
      {"inc_daily_sent_msg_count", IncDailySentMsgCount},
      {"reset_daily_sent_msg_count", ResetDailySentMsgCount},
      {"get_daily_sent_msg_count", GetDailySentMsgCount},
      {"create_shared_folder", createSharedFolder},
      {"delete_shared_folder", deleteSharedFolder},
      {"shared_folder_add_access", sharedFolderAddAccess},
      {"shared_folder_del_access", sharedFolderDelAccess},
      {"shared_folder_del_all_access", sharedFolderDelAllAccess},
      {"have_shared_folders", haveSharedFolders},
      {"get_shared_folders_names_and_owners", getSharedFoldersNamesAndOwners},
      {"shared_folder_exists", sharedFolderExists},
      {"is_shared_folder_owner", isSharedFolderOwner},
      {"get_shared_folder", getSharedFolder},
      {"get_shared_folder_root", getSharedFolderRoot},
      {"supports_calendars_and_books", calendars::SupportsCalendarsAndBooks},
      {"cals_add_calendar", calendars::AddCalendar},
      {"cals_get_user_calendars", calendars::GetUserCalendars},
      {"cals_get_user_calendar", calendars::GetUserCalendar},
      {"cals_update_calendar", calendars::UpdateCalendar},
      {"cals_update_calendar_updated_at", calendars::UpdateCalendarUpdatedAt},
      {"cals_delete_calendar", calendars::DeleteCalendar},
      {"cals_add_calendar_access", calendars::AddCalendarAccess},
      {"cals_get_calendar_access", calendars::GetCalendarAccess},
      {"cals_update_calendar_access", calendars::UpdateCalendarAccess},
      {"cals_delete_calendar_access", calendars::DeleteCalendarAccess},
      {"cals_get_shared_calendars", calendars::GetSharedCalendars},
      {"cals_get_calendar_objects", calendars::GetCalendarObjects},
      {"cals_get_busy_objects", calendars::GetBusyObjects},
      {"cals_get_calendar_object_data", calendars::GetCalendarObjectData},
      {"cals_each_calendar_object_data", calendars::EachCalendarObjectData},
      {"cals_add_calendar_object_data", calendars::AddCalendarObjectData},
      {"cals_delete_calendar_object", calendars::DeleteCalendarObject},
      {"cals_update_calendar_object_data", calendars::UpdateCalendarObjectData},
      {"cals_get_attendees", calendars::GetAttendees},
      {"cals_get_uid_organizers", calendars::GetUidOrganizers},
      {"cals_update_attendee", calendars::UpdateAttendee},
      {"books_add_book", books::AddBook},
      {"books_get_user_books", books::GetUserBooks},
      {"books_get_user_book", books::GetUserBook},
      {"books_update_book", books::UpdateBook},
      {"books_delete_book", books::DeleteBook},
      {"books_add_book_access", books::AddBookAccess},
      {"books_get_book_access", books::GetBookAccess},
      {"books_update_book_access", books::UpdateBookAccess},
      {"books_delete_book_access", books::DeleteBookAccess},
      {"books_get_shared_books", books::GetSharedBooks},
      {"books_update_book_updated_at", books::UpdateBookUpdatedAt},
      {"books_add_book_object_data", books::AddBookObjectData},
      {"books_get_book_object_data", books::GetBookObjectData},
      {"books_each_book_object_data", books::EachBookObjectData},
      {"books_get_book_objects", books::GetBookObjects},
      {"books_delete_book_object", books::DeleteBookObject},
      {"books_update_book_object_data", books::UpdateBookObjectData},
  };
  return table;
}

Result<std::any> Do(const Context& c, std::string_view action, DoArgs args,
                    const std::string& sdbPluginRoot, std::shared_ptr<pool::Pool> pools) {
  const auto& table = ActionMap();
  // An unknown name returns before the arguments are changed or any handler runs.
  if (!table.contains(action)) return Err(osteltypes::ErrDoActionNotFound);
  const Handler handler = table.find(action)->second;
  // These two writes replace whatever the caller put under these keys. A foreign root or pool
  // registry in args is therefore never seen by a handler.
  args["sdb_plugin_root"] = osteltypes::Text(sdbPluginRoot);
  // The map keeps the registry alive for the whole handler call, which is what makes Base::pools
  // valid.
  args["pools"] = std::move(pools);
  auto r = handler(c, args);
  if (!r) return Err(r.error());
  return r;
}

}  // namespace plugins::modules::mailstorage::pgsql2::actions
