/*
 * Maps the action names of the two web consoles to their page handlers and runs them. Every action
 * is one row of kPages, marked with the consoles that offer it. TableOf filters the rows by a
 * console bit into a lookup table, and List and UserList each build theirs once, on first use. Do
 * and UserDo look an action up in such a table and call its handler with the context, session and
 * request parameters; Do first copies the request's mail_domain into the session. An action
 * missing from the table yields ErrNoSuchAction, and no handler runs.
 */
#include "ctl_ng/actions/actions.h"

#include "ctl_ng/actions/ban/ban.h"
#include "ctl_ng/actions/dashboard/dashboard.h"
#include "ctl_ng/actions/dkim/dkim.h"
#include "ctl_ng/actions/mailstore/mailstore.h"
#include "ctl_ng/actions/migrate/migrate.h"
#include "ctl_ng/actions/misc/misc.h"
#include "ctl_ng/actions/profile/profile.h"
#include "ctl_ng/actions/recovery/recovery.h"
#include "ctl_ng/actions/settings/settings.h"
#include "ctl_ng/actions/settingsdb/settingsdb.h"
#include "ctl_ng/actions/shared_folders/sf_acts/sf_acts.h"
#include "ctl_ng/actions/smtp_acl/smtp_acl.h"
#include "ctl_ng/actions/smtp_queue/smtp_queue.h"
#include "ctl_ng/actions/userdb/userdb.h"
#include "ctl_ng/tools/tools.h"

namespace ctl_ng::actions {

// Returned unwrapped by Do and UserDo for an action name the chosen table lacks, so callers can
// recognize it as this very value.
const commerr::Error ErrNoSuchAction = commerr::New("no such action");

// Handler for every row whose page is not in this build. It ignores the context, session and
// parameters and always answers the same tools::Error. Such actions are therefore found by Do,
// with no ErrNoSuchAction, but show only that message.
plaztk::tk::Result Unavailable(const ctx::Context&, structs::Session&, Params&) {
  return tools::Error("страница недоступна");
}

namespace {

// Which console offers a page: "/ctl" (the administrator's) or "/user_ctl" (the mailbox user's).
enum Consoles : unsigned { kAdmin = 1, kUser = 2, kBoth = kAdmin | kUser };

// A table row: the action name as it arrives in the request, the handler that serves it, and the
// console bits that decide which of the two tables receives the row. The names are string literals
// with static storage, so they stay valid for the whole program, however a table keeps them.
struct Row {
  const char* action;
  ActFunc handler;
  // TableOf tests this with a bitwise AND, so kBoth (1|2 = 3) matches either console's bit, while
  // kAdmin and kUser each match one.
  Consoles consoles;
};

// One row per action. The comment before each group names the package below ctl_ng/actions
// whose handler serves it; actions whose page is not part of this build show Unavailable
// (their comment lists the handlers they are waiting for, in row order). A page that both
// consoles offer is one row, so both use the same handler.
constexpr Row kPages[] = {
    // dashboard
    {"main", dashboard::Page, kAdmin},
    // settings
    {"settings", settings::Page, kAdmin},
    {"update_settings", settings::Update, kAdmin},
    // dkim
    {"dkim", dkim::ListPage, kAdmin},
    {"dkim_genkey", dkim::GenPage, kAdmin},
    {"save_dkim_key", dkim::Save, kAdmin},
    {"delete_dkim_key", dkim::Delete, kAdmin},
    // smtp_acl
    {"ips_whitelist", smtp_acl::WhiteListIPs, kAdmin},
    {"senders_whitelist", smtp_acl::WhiteListEmails, kAdmin},
    {"ips_blacklist", smtp_acl::BlackListIPs, kAdmin},
    {"senders_blacklist", smtp_acl::BlackListEmails, kAdmin},
    {"whitelist_ip", smtp_acl::WhitelistIP, kAdmin},
    {"unwhitelist_ip", smtp_acl::UnWhitelistIP, kAdmin},
    {"whitelist_sender", smtp_acl::WhitelistEmail, kAdmin},
    {"unwhitelist_sender", smtp_acl::UnWhitelistEmail, kAdmin},
    {"blacklist_ip", smtp_acl::BlacklistIP, kAdmin},
    {"unblacklist_ip", smtp_acl::UnBlacklistIP, kAdmin},
    {"blacklist_sender", smtp_acl::BlacklistEmail, kAdmin},
    {"unblacklist_sender", smtp_acl::UnBlacklistEmail, kAdmin},
    // ban
    {"banned_ips", ban::ListPage, kAdmin},
    {"unban_ip", ban::UnBan, kAdmin},
    // userdb
    {"userdb_providers", userdb::ListPage, kAdmin},
    {"add_userdb_provider", userdb::SelectType, kAdmin},
    {"edit_userdb_provider", userdb::Edit, kAdmin},
    {"add_usedb_provider_settings", userdb::Add, kAdmin},
    {"update_userdb_provider_settings", userdb::Update, kAdmin},
    {"delete_userdb_provider", userdb::Delete, kAdmin},
    {"userdb_ctl", userdb::Ctl, kAdmin},
    {"userdb_check", userdb::CheckSettings, kAdmin},
    // mailstore
    {"mail_storages", mailstore::ListPage, kAdmin},
    {"add_mail_storage", mailstore::SelectType, kAdmin},
    {"edit_mail_storage", mailstore::Edit, kAdmin},
    {"add_mail_storage_settings", mailstore::Add, kAdmin},
    {"update_mail_storage_settings", mailstore::Update, kAdmin},
    {"delete_mail_storage", mailstore::Delete, kAdmin},
    {"mailstor_ctl", mailstore::Ctl, kAdmin},
    {"mailstor_check", mailstore::CheckSettings, kAdmin},
    // rules: Domains, RulesTypes
    {"rules_domains", Unavailable, kAdmin},
    {"rules_rules_types", Unavailable, kAdmin},
    // rules/global_rules: ListPage, Edit, EditProcess, Delete, Move, Enable
    {"rules_global_list", Unavailable, kAdmin},
    {"rules_global_rule_edit", Unavailable, kAdmin},
    {"rules_global_rule_edit_process", Unavailable, kAdmin},
    {"rules_global_rule_delete", Unavailable, kAdmin},
    {"rules_global_rule_move", Unavailable, kAdmin},
    {"rules_global_rule_enable", Unavailable, kAdmin},
    // rules/outgoing_global_rules: ListPage, Move, Edit, EditProcess, Delete, Enable
    {"rules_outgoing_global_list", Unavailable, kAdmin},
    {"rules_outgoing_global_rule_move", Unavailable, kAdmin},
    {"rules_outgoing_global_rule_edit", Unavailable, kAdmin},
    {"rules_outgoing_global_rule_edit_process", Unavailable, kAdmin},
    {"rules_outgoing_global_rule_delete", Unavailable, kAdmin},
    {"rules_outgoing_global_rule_enable", Unavailable, kAdmin},
    // rules/address_global_rules: ListPage, Move, Edit, EditProcess, Delete, Enable
    {"rules_address_global_list", Unavailable, kAdmin},
    {"rules_address_global_rule_move", Unavailable, kAdmin},
    {"rules_address_global_rule_edit", Unavailable, kAdmin},
    {"rules_address_global_rule_edit_process", Unavailable, kAdmin},
    {"rules_address_global_rule_delete", Unavailable, kAdmin},
    {"rules_address_global_rule_enable", Unavailable, kAdmin},
    // shared_folders/sf_acts
    {"shared_folder_domains", shared_folders::sf_acts::Domains, kAdmin},
    {"sf_folder_list", shared_folders::sf_acts::FolderList, kBoth},
    {"sf_add_folder_page", shared_folders::sf_acts::AddFolderPage, kBoth},
    {"sf_add_folder", shared_folders::sf_acts::HandleAddFolder, kBoth},
    {"sf_edit_folder", shared_folders::sf_acts::EditFolder, kBoth},
    {"sf_delete_folder", shared_folders::sf_acts::HandleDeleteFolder, kBoth},
    {"sf_email_access", shared_folders::sf_acts::EmailAccess, kBoth},
    {"sf_group_access", shared_folders::sf_acts::GroupAccess, kBoth},
    {"sf_delete_email_access", shared_folders::sf_acts::HandleDeleteEmailAccess, kBoth},
    {"sf_add_email_access", shared_folders::sf_acts::HandleAddEmailAccess, kBoth},
    {"sf_delete_group_access", shared_folders::sf_acts::HandleDeleteGroupAccess, kBoth},
    {"sf_add_group_access", shared_folders::sf_acts::HandleAddGroupAccess, kBoth},
    // smtp_queue
    {"smtp_queue", smtp_queue::Page, kAdmin},
    {"smtp_queue_type", smtp_queue::SelectType, kAdmin},
    {"edit_smtp_queue", smtp_queue::Edit, kAdmin},
    {"save_smtp_queue", smtp_queue::Save, kAdmin},
    {"smtp_queue_ctl", smtp_queue::Ctl, kAdmin},
    {"smtp_queue_check", smtp_queue::CheckSettings, kAdmin},
    // settingsdb
    {"settingsdb", settingsdb::Page, kAdmin},
    {"settingsdb_type", settingsdb::SelectType, kAdmin},
    {"edit_settingsdb", settingsdb::Edit, kAdmin},
    {"save_settingsdb", settingsdb::Save, kAdmin},
    {"settingsdb_ctl", settingsdb::Ctl, kAdmin},
    {"settingsdb_check", settingsdb::CheckSettings, kAdmin},
    // misc
    {"misc", misc::ListPage, kAdmin},
    {"edit_misc", misc::Edit, kAdmin},
    {"misc_ctl", misc::Ctl, kAdmin},
    // migrate
    {"migration", migrate::ListPage, kAdmin},
    {"migration_edit", migrate::Edit, kAdmin},
    {"migration_delete", migrate::Delete, kAdmin},
    {"migration_save", migrate::Save, kAdmin},
    // cals: Calendars, Domains, Settings, SettingsUpdate, MyList, AddCalendar, DeleteCalendar,
    // AddCalendarPage, UpdateCalendarPage, UpdateCalendar, EditAccess, EmailAccess,
    // AddEmailAccess, AddEmailAccessMenu, UpdateAccessEmailPermissions, DeleteEmailAccess,
    // GroupAccess, AddGroupAccessMenu, AddGroupAccess, DeleteGroupAccess,
    // UpdateAccessGroupPermissions
    {"calendars", Unavailable, kBoth},
    {"cals_domains", Unavailable, kAdmin},
    {"cals_settings", Unavailable, kAdmin},
    {"cals_settings_update", Unavailable, kAdmin},
    {"cals_my_list", Unavailable, kBoth},
    {"cals_add_calendar", Unavailable, kBoth},
    {"cals_delete_calendar", Unavailable, kBoth},
    {"cals_add_calendar_page", Unavailable, kBoth},
    {"cals_update_calendar_page", Unavailable, kBoth},
    {"cals_update_calendar", Unavailable, kBoth},
    {"cals_edit_access", Unavailable, kBoth},
    {"cals_email_access", Unavailable, kBoth},
    {"cals_add_email_access", Unavailable, kBoth},
    {"cals_add_email_access_menu", Unavailable, kBoth},
    {"cals_update_email_access_perm", Unavailable, kBoth},
    {"cals_delete_email_access", Unavailable, kBoth},
    {"cals_group_access", Unavailable, kBoth},
    {"cals_add_group_access_menu", Unavailable, kBoth},
    {"cals_add_group_access", Unavailable, kBoth},
    {"cals_delete_group_access", Unavailable, kBoth},
    {"cals_update_group_access_perm", Unavailable, kBoth},
    // books: Books, Domains, MyList, AddBook, DeleteBook, UpdateBookPage, UpdateBook, EditAccess,
    // EmailAccess, AddEmailAccess, AddEmailAccessMenu, UpdateAccessEmailPermissions,
    // DeleteEmailAccess, GroupAccess, AddGroupAccessMenu, AddGroupAccess, DeleteGroupAccess,
    // UpdateAccessGroupPermissions
    {"books", Unavailable, kBoth},
    {"books_domains", Unavailable, kBoth},
    {"books_my_list", Unavailable, kBoth},
    {"books_add_book", Unavailable, kBoth},
    {"books_delete_book", Unavailable, kBoth},
    {"books_update_book_page", Unavailable, kBoth},
    {"books_update_book", Unavailable, kBoth},
    {"books_edit_access", Unavailable, kBoth},
    {"books_email_access", Unavailable, kBoth},
    {"books_add_email_access", Unavailable, kBoth},
    {"books_add_email_access_menu", Unavailable, kBoth},
    {"books_update_email_access_perm", Unavailable, kBoth},
    {"books_delete_email_access", Unavailable, kBoth},
    {"books_group_access", Unavailable, kBoth},
    {"books_add_group_access_menu", Unavailable, kBoth},
    {"books_add_group_access", Unavailable, kBoth},
    {"books_delete_group_access", Unavailable, kBoth},
    {"books_update_group_access_perm", Unavailable, kBoth},
    // The mailbox user's own pages.
    // profile
    {"main", profile::Page, kUser},
    // user_rules: ListPage, Edit, EditProcess, Delete, Move, Enable
    {"rules", Unavailable, kUser},
    {"rule_edit", Unavailable, kUser},
    {"rule_edit_process", Unavailable, kUser},
    {"rule_delete", Unavailable, kUser},
    {"rule_move", Unavailable, kUser},
    {"rule_enable", Unavailable, kUser},
    // recovery
    {"recovery_settings", recovery::Settings, kUser},
    {"recovery_settings_update", recovery::SettingsUpdate, kUser},
    // cals: SharedList
    {"cals_shared_list", Unavailable, kUser},
    // books: SharedList
    {"books_shared_list", Unavailable, kUser},
};

// Collects the rows whose console bits share a bit with console, in kPages order. Example: for
// kUser (2), a kBoth row (3) passes since 3 & 2 = 2, and a kAdmin row (1) fails since 1 & 2 = 0.
// This filtering lets "main" appear twice in kPages, once for the dashboard (kAdmin) and once for
// the profile page (kUser), with each table receiving only one of them.
Table TableOf(Consoles console) {
  Table t;
  // Each table gets its own entry, so a kBoth row puts the same handler into both the admin table
  // and the user table.
  for (const Row& p : kPages)
    if (p.consoles & console) t.emplace(p.action, p.handler);
  return t;
}

}  // namespace

// The administrator console's table, built from kPages on the first call. The function-local
// static is initialized once even if several threads call at the same time. Later calls return the
// same object, so the references handed out stay valid for the rest of the program.
const Table& List() {
  static const Table list = TableOf(kAdmin);
  return list;
}

// The mailbox user's table, built the same way with the kUser bit. It holds the kBoth rows plus
// the user-only pages, such as profile's "main" and the recovery settings.
const Table& UserList() {
  static const Table list = TableOf(kUser);
  return list;
}

// Looks the action up in the given table; taking the table as a parameter lets a caller dispatch
// against a table of its own. The session is touched only after a match, so an unknown action
// leaves s unchanged and returns ErrNoSuchAction.
commerr::Result<plaztk::tk::Result> Do(const Table& list, const ctx::Context& c,
                                       structs::Session& s, std::string_view action, Params& p) {
  auto it = list.find(action);
  if (it == list.end()) return commerr::Err(ErrNoSuchAction);
  // The session's Domain is overwritten on every found action: with the mail_domain parameter when
  // present, otherwise with an empty string. A domain from an earlier request thus does not carry
  // over into one that names none. It is set before the handler runs, so the handler sees it.
  auto domain = p.find("mail_domain");
  s.Domain = domain == p.end() ? std::string() : domain->second;
  // The handler's result is passed back as a success value as it is. A handler reports problems
  // through the plaztk::tk::Result it returns, as Unavailable does with its error page, not
  // through this function's error.
  return it->second(c, s, p);
}

// Same lookup for the user console, but the session's Domain is left as it is; no request
// parameter changes it here.
commerr::Result<plaztk::tk::Result> UserDo(const Table& list, const ctx::Context& c,
                                           structs::Session& s, std::string_view action,
                                           Params& p) {
  auto it = list.find(action);
  if (it == list.end()) return commerr::Err(ErrNoSuchAction);
  return it->second(c, s, p);
}

// Dispatches against the administrator table from List.
commerr::Result<plaztk::tk::Result> Do(const ctx::Context& c, structs::Session& s,
                                       std::string_view action, Params& p) {
  return Do(List(), c, s, action, p);
}

// Dispatches against the user table from UserList.
commerr::Result<plaztk::tk::Result> UserDo(const ctx::Context& c, structs::Session& s,
                                           std::string_view action, Params& p) {
  return UserDo(UserList(), c, s, action, p);
}

}  // namespace ctl_ng::actions
