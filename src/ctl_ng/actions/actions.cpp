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
#include "ctl_ng/actions/smtp_acl/smtp_acl.h"
#include "ctl_ng/actions/smtp_queue/smtp_queue.h"
#include "ctl_ng/actions/userdb/userdb.h"
#include "ctl_ng/tools/tools.h"

namespace ctl_ng::actions {

const commerr::Error ErrNoSuchAction = commerr::New("no such action");

plaztk::tk::Result Unavailable(const ctx::Context&, structs::Session&, Params&) {
  return tools::Error("страница недоступна");
}

namespace {

// One entry per action. The comment before each group names the package below ctl_ng/actions
// whose handler serves it; actions whose page is not part of this build show Unavailable.
// An action that both consoles offer uses the same handler in both tables.

Table MakeList() {
  return {
      // dashboard: Page
      {"main", dashboard::Page},
      // settings: Page, Update
      {"settings", settings::Page},
      {"update_settings", settings::Update},
      // dkim: ListPage, GenPage, Save, Delete
      {"dkim", dkim::ListPage},
      {"dkim_genkey", dkim::GenPage},
      {"save_dkim_key", dkim::Save},
      {"delete_dkim_key", dkim::Delete},
      // smtp_acl: WhiteListIPs, WhiteListEmails, BlackListIPs, BlackListEmails, WhitelistIP,
      // UnWhitelistIP, WhitelistEmail, UnWhitelistEmail, BlacklistIP, UnBlacklistIP,
      // BlacklistEmail, UnBlacklistEmail
      {"ips_whitelist", smtp_acl::WhiteListIPs},
      {"senders_whitelist", smtp_acl::WhiteListEmails},
      {"ips_blacklist", smtp_acl::BlackListIPs},
      {"senders_blacklist", smtp_acl::BlackListEmails},
      {"whitelist_ip", smtp_acl::WhitelistIP},
      {"unwhitelist_ip", smtp_acl::UnWhitelistIP},
      {"whitelist_sender", smtp_acl::WhitelistEmail},
      {"unwhitelist_sender", smtp_acl::UnWhitelistEmail},
      {"blacklist_ip", smtp_acl::BlacklistIP},
      {"unblacklist_ip", smtp_acl::UnBlacklistIP},
      {"blacklist_sender", smtp_acl::BlacklistEmail},
      {"unblacklist_sender", smtp_acl::UnBlacklistEmail},
      // ban: ListPage, UnBan
      {"banned_ips", ban::ListPage},
      {"unban_ip", ban::UnBan},
      // userdb: ListPage, SelectType, Edit, Add, Update, Delete, Ctl, CheckSettings
      {"userdb_providers", userdb::ListPage},
      {"add_userdb_provider", userdb::SelectType},
      {"edit_userdb_provider", userdb::Edit},
      {"add_usedb_provider_settings", userdb::Add},
      {"update_userdb_provider_settings", userdb::Update},
      {"delete_userdb_provider", userdb::Delete},
      {"userdb_ctl", userdb::Ctl},
      {"userdb_check", userdb::CheckSettings},
      // mailstore: ListPage, SelectType, Edit, Add, Update, Delete, Ctl, CheckSettings
      {"mail_storages", mailstore::ListPage},
      {"add_mail_storage", mailstore::SelectType},
      {"edit_mail_storage", mailstore::Edit},
      {"add_mail_storage_settings", mailstore::Add},
      {"update_mail_storage_settings", mailstore::Update},
      {"delete_mail_storage", mailstore::Delete},
      {"mailstor_ctl", mailstore::Ctl},
      {"mailstor_check", mailstore::CheckSettings},
      // rules: Domains, RulesTypes
      {"rules_domains", Unavailable},
      {"rules_rules_types", Unavailable},
      // rules/global_rules: ListPage, Edit, EditProcess, Delete, Move, Enable
      {"rules_global_list", Unavailable},
      {"rules_global_rule_edit", Unavailable},
      {"rules_global_rule_edit_process", Unavailable},
      {"rules_global_rule_delete", Unavailable},
      {"rules_global_rule_move", Unavailable},
      {"rules_global_rule_enable", Unavailable},
      // rules/outgoing_global_rules: ListPage, Move, Edit, EditProcess, Delete, Enable
      {"rules_outgoing_global_list", Unavailable},
      {"rules_outgoing_global_rule_move", Unavailable},
      {"rules_outgoing_global_rule_edit", Unavailable},
      {"rules_outgoing_global_rule_edit_process", Unavailable},
      {"rules_outgoing_global_rule_delete", Unavailable},
      {"rules_outgoing_global_rule_enable", Unavailable},
      // rules/address_global_rules: ListPage, Move, Edit, EditProcess, Delete, Enable
      {"rules_address_global_list", Unavailable},
      {"rules_address_global_rule_move", Unavailable},
      {"rules_address_global_rule_edit", Unavailable},
      {"rules_address_global_rule_edit_process", Unavailable},
      {"rules_address_global_rule_delete", Unavailable},
      {"rules_address_global_rule_enable", Unavailable},
      // shared_folders/sf_acts: Domains, FolderList, AddFolderPage, HandleAddFolder, EditFolder,
      // HandleDeleteFolder, EmailAccess, GroupAccess, HandleDeleteEmailAccess,
      // HandleAddEmailAccess, HandleDeleteGroupAccess, HandleAddGroupAccess
      {"shared_folder_domains", Unavailable},
      {"sf_folder_list", Unavailable},
      {"sf_add_folder_page", Unavailable},
      {"sf_add_folder", Unavailable},
      {"sf_edit_folder", Unavailable},
      {"sf_delete_folder", Unavailable},
      {"sf_email_access", Unavailable},
      {"sf_group_access", Unavailable},
      {"sf_delete_email_access", Unavailable},
      {"sf_add_email_access", Unavailable},
      {"sf_delete_group_access", Unavailable},
      {"sf_add_group_access", Unavailable},
      // smtp_queue: Page, SelectType, Edit, Save, Ctl, CheckSettings
      {"smtp_queue", smtp_queue::Page},
      {"smtp_queue_type", smtp_queue::SelectType},
      {"edit_smtp_queue", smtp_queue::Edit},
      {"save_smtp_queue", smtp_queue::Save},
      {"smtp_queue_ctl", smtp_queue::Ctl},
      {"smtp_queue_check", smtp_queue::CheckSettings},
      // settingsdb: Page, SelectType, Edit, Save, Ctl, CheckSettings
      {"settingsdb", settingsdb::Page},
      {"settingsdb_type", settingsdb::SelectType},
      {"edit_settingsdb", settingsdb::Edit},
      {"save_settingsdb", settingsdb::Save},
      {"settingsdb_ctl", settingsdb::Ctl},
      {"settingsdb_check", settingsdb::CheckSettings},
      // misc: ListPage, Edit, Ctl
      {"misc", misc::ListPage},
      {"edit_misc", misc::Edit},
      {"misc_ctl", misc::Ctl},
      // migrate: ListPage, Edit, Delete, Save
      {"migration", migrate::ListPage},
      {"migration_edit", migrate::Edit},
      {"migration_delete", migrate::Delete},
      {"migration_save", migrate::Save},
      // cals: Calendars, Domains, Settings, SettingsUpdate, MyList, AddCalendar, DeleteCalendar,
      // AddCalendarPage, UpdateCalendarPage, UpdateCalendar, EditAccess, EmailAccess,
      // AddEmailAccess, AddEmailAccessMenu, UpdateAccessEmailPermissions, DeleteEmailAccess,
      // GroupAccess, AddGroupAccessMenu, AddGroupAccess, DeleteGroupAccess,
      // UpdateAccessGroupPermissions
      {"calendars", Unavailable},
      {"cals_domains", Unavailable},
      {"cals_settings", Unavailable},
      {"cals_settings_update", Unavailable},
      {"cals_my_list", Unavailable},
      {"cals_add_calendar", Unavailable},
      {"cals_delete_calendar", Unavailable},
      {"cals_add_calendar_page", Unavailable},
      {"cals_update_calendar_page", Unavailable},
      {"cals_update_calendar", Unavailable},
      {"cals_edit_access", Unavailable},
      {"cals_email_access", Unavailable},
      {"cals_add_email_access", Unavailable},
      {"cals_add_email_access_menu", Unavailable},
      {"cals_update_email_access_perm", Unavailable},
      {"cals_delete_email_access", Unavailable},
      {"cals_group_access", Unavailable},
      {"cals_add_group_access_menu", Unavailable},
      {"cals_add_group_access", Unavailable},
      {"cals_delete_group_access", Unavailable},
      {"cals_update_group_access_perm", Unavailable},
      // books: Books, Domains, MyList, AddBook, DeleteBook, UpdateBookPage, UpdateBook, EditAccess,
      // EmailAccess, AddEmailAccess, AddEmailAccessMenu, UpdateAccessEmailPermissions,
      // DeleteEmailAccess, GroupAccess, AddGroupAccessMenu, AddGroupAccess, DeleteGroupAccess,
      // UpdateAccessGroupPermissions
      {"books", Unavailable},
      {"books_domains", Unavailable},
      {"books_my_list", Unavailable},
      {"books_add_book", Unavailable},
      {"books_delete_book", Unavailable},
      {"books_update_book_page", Unavailable},
      {"books_update_book", Unavailable},
      {"books_edit_access", Unavailable},
      {"books_email_access", Unavailable},
      {"books_add_email_access", Unavailable},
      {"books_add_email_access_menu", Unavailable},
      {"books_update_email_access_perm", Unavailable},
      {"books_delete_email_access", Unavailable},
      {"books_group_access", Unavailable},
      {"books_add_group_access_menu", Unavailable},
      {"books_add_group_access", Unavailable},
      {"books_delete_group_access", Unavailable},
      {"books_update_group_access_perm", Unavailable},
  };
}

Table MakeUserList(const Table& kList) {
  return {
      // The shared pages, with the handlers of the administrator table.
      // shared_folders/sf_acts
      {"sf_folder_list", kList.at("sf_folder_list")},
      {"sf_add_folder_page", kList.at("sf_add_folder_page")},
      {"sf_add_folder", kList.at("sf_add_folder")},
      {"sf_edit_folder", kList.at("sf_edit_folder")},
      {"sf_delete_folder", kList.at("sf_delete_folder")},
      {"sf_email_access", kList.at("sf_email_access")},
      {"sf_group_access", kList.at("sf_group_access")},
      {"sf_delete_email_access", kList.at("sf_delete_email_access")},
      {"sf_add_email_access", kList.at("sf_add_email_access")},
      {"sf_delete_group_access", kList.at("sf_delete_group_access")},
      {"sf_add_group_access", kList.at("sf_add_group_access")},
      // cals
      {"calendars", kList.at("calendars")},
      {"cals_my_list", kList.at("cals_my_list")},
      {"cals_add_calendar", kList.at("cals_add_calendar")},
      {"cals_delete_calendar", kList.at("cals_delete_calendar")},
      {"cals_add_calendar_page", kList.at("cals_add_calendar_page")},
      {"cals_update_calendar_page", kList.at("cals_update_calendar_page")},
      {"cals_update_calendar", kList.at("cals_update_calendar")},
      {"cals_edit_access", kList.at("cals_edit_access")},
      {"cals_email_access", kList.at("cals_email_access")},
      {"cals_add_email_access", kList.at("cals_add_email_access")},
      {"cals_add_email_access_menu", kList.at("cals_add_email_access_menu")},
      {"cals_update_email_access_perm", kList.at("cals_update_email_access_perm")},
      {"cals_delete_email_access", kList.at("cals_delete_email_access")},
      {"cals_group_access", kList.at("cals_group_access")},
      {"cals_add_group_access_menu", kList.at("cals_add_group_access_menu")},
      {"cals_add_group_access", kList.at("cals_add_group_access")},
      {"cals_delete_group_access", kList.at("cals_delete_group_access")},
      {"cals_update_group_access_perm", kList.at("cals_update_group_access_perm")},
      // books
      {"books", kList.at("books")},
      {"books_domains", kList.at("books_domains")},
      {"books_my_list", kList.at("books_my_list")},
      {"books_add_book", kList.at("books_add_book")},
      {"books_delete_book", kList.at("books_delete_book")},
      {"books_update_book_page", kList.at("books_update_book_page")},
      {"books_update_book", kList.at("books_update_book")},
      {"books_edit_access", kList.at("books_edit_access")},
      {"books_email_access", kList.at("books_email_access")},
      {"books_add_email_access", kList.at("books_add_email_access")},
      {"books_add_email_access_menu", kList.at("books_add_email_access_menu")},
      {"books_update_email_access_perm", kList.at("books_update_email_access_perm")},
      {"books_delete_email_access", kList.at("books_delete_email_access")},
      {"books_group_access", kList.at("books_group_access")},
      {"books_add_group_access_menu", kList.at("books_add_group_access_menu")},
      {"books_add_group_access", kList.at("books_add_group_access")},
      {"books_delete_group_access", kList.at("books_delete_group_access")},
      {"books_update_group_access_perm", kList.at("books_update_group_access_perm")},
      // The mailbox user's own pages.
      // profile: Page
      {"main", profile::Page},
      // user_rules: ListPage, Edit, EditProcess, Delete, Move, Enable
      {"rules", Unavailable},
      {"rule_edit", Unavailable},
      {"rule_edit_process", Unavailable},
      {"rule_delete", Unavailable},
      {"rule_move", Unavailable},
      {"rule_enable", Unavailable},
      // recovery: Settings, SettingsUpdate
      {"recovery_settings", recovery::Settings},
      {"recovery_settings_update", recovery::SettingsUpdate},
      // cals: SharedList
      {"cals_shared_list", Unavailable},
      // books: SharedList
      {"books_shared_list", Unavailable},
  };
}

}  // namespace

const Table& List() {
  static const Table list = MakeList();
  return list;
}

const Table& UserList() {
  static const Table list = MakeUserList(List());
  return list;
}

commerr::Result<plaztk::tk::Result> Do(const Table& list, const ctx::Context& c,
                                       structs::Session& s, std::string_view action, Params& p) {
  auto it = list.find(action);
  if (it == list.end()) return commerr::Err(ErrNoSuchAction);
  auto domain = p.find("mail_domain");
  s.Domain = domain == p.end() ? std::string() : domain->second;
  return it->second(c, s, p);
}

commerr::Result<plaztk::tk::Result> UserDo(const Table& list, const ctx::Context& c,
                                           structs::Session& s, std::string_view action,
                                           Params& p) {
  auto it = list.find(action);
  if (it == list.end()) return commerr::Err(ErrNoSuchAction);
  return it->second(c, s, p);
}

commerr::Result<plaztk::tk::Result> Do(const ctx::Context& c, structs::Session& s,
                                       std::string_view action, Params& p) {
  return Do(List(), c, s, action, p);
}

commerr::Result<plaztk::tk::Result> UserDo(const ctx::Context& c, structs::Session& s,
                                           std::string_view action, Params& p) {
  return UserDo(UserList(), c, s, action, p);
}

}  // namespace ctl_ng::actions
