/*
 * Loads, saves and deletes the settings of one LDAP source, stored as one key per field named
 * "<root>|<id>|<field>" plus a string list at "<root>|SourceIDs" that names the sources. All three
 * operations walk the record with ForEachField. GetSettings reads each key with the typed getter
 * that matches the field's C++ type. SaveSettings walks a default record only for names and types,
 * and writes the posted form value converted to that type. DeleteSettings removes each key. An id
 * must be listed before GetSettings will read it, and SaveSettings lists it before writing.
 * SettingsForm turns a record into the console's rows, with dependent rows nested in groups.
 */
#include "plugins/modules/userdb/ldap/tools/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/text.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/ostelsettings/base/leaves.h"
#include "libs/ostelsettings/base/web_values.h"
#include "libs/osteltypes/ctx_values.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"

namespace plugins::modules::userdb::ldap::tools {
namespace {

using osteltypes::SettingsDescriptor;
using osteltypes::SettingsRow;
using P = LdapConnectionParams;

// Walked for the names and types of the fields.
const LdapConnectionParams kZero;

// Returns null when the context carries no values, so every caller must check the result before
// use.
osteltypes::SettingsDbPlugin* Db(const Context& c) {
  auto cv = ctx_funcs::FindCtxValues(c);
  return cv ? cv->Settings.get() : nullptr;
}

// For a root "R" this is "R|SourceIDs", a single string list that holds every saved source id.
std::string IdListKey(const std::string& root) { return root + "|SourceIDs"; }

// An id that could not be saved (it would not stay one part of a key) is never listed.
bool Listed(const Context& c, osteltypes::SettingsDbPlugin* db, const std::string& root,
            const std::string& id) {
  // A null database, an unsafe id and a false answer from the list lookup all mean "not listed".
  // GetSettings therefore reports each of them as ErrNoSuchID. The safety check runs first, so an
  // unsafe id never reaches the database.
  return db && ostelfuncs::IsSafeKeyPart(id) && db->StrListContains(c, IdListKey(root), id);
}

// The match is exact and case-sensitive, so "On", "true" and "YES" count as unticked. An absent
// box arrives here as "" and stores false.
bool Ticked(const std::string& v) { return v == "on" || v == "1" || v == "yes"; }

// A leaf row has four slots: kind, key, label and value.
SettingsRow Row(int64_t kind, const char* key, const char* label, osteltypes::SettingsValue v) {
  return {kind, key, label, std::move(v)};
}
SettingsRow Text(const char* key, const char* label, const std::string& v) {
  return Row(osteltypes::kSettingText, key, label, v);
}
SettingsRow Box(const char* key, const char* label, bool v) {
  return Row(osteltypes::kSettingBool, key, label, v);
}
// A nested row has only a kind and its sub-rows; the sub-rows sit in slot 1, which is where the
// test's Flatten looks for them.
SettingsRow Group(SettingsDescriptor rows) {
  return {int64_t{osteltypes::kSettingNested}, std::move(rows)};
}

}  // namespace

// Built once on first use; a function-local static is initialised thread-safely.
const std::string& SdbPluginRoot() {
  static const std::string root =
      fmt::format("plugins|{}|{}", int{osteltypes::kUserDB}, kPluginName);
  return root;
}

// For root "R", id "s1" and field "CacheTTL" this gives "R|s1|CacheTTL". It does no checking
// itself, so callers must refuse ids that are unsafe as key parts first.
std::string FieldKey(const std::string& root, const std::string& id, const char* field) {
  return fmt::format("{}|{}|{}", root, id, field);
}

Result<LdapConnectionParams> GetSettings(const Context& c, const std::string& root,
                                         const std::string& id) {
  auto* db = Db(c);
  // An unlisted id fails here, before any field key is read.
  if (!Listed(c, db, root, id)) return commerr::Err(plugin_errors::ErrNoSuchID);
  LdapConnectionParams p;
  Error err;
  // ForEachField over a non-const record hands out mutable references, so each field is filled in
  // place.
  structs::ForEachField(p, [&](const char* name, auto& field) {
    // A lambda cannot stop ForEachField, so once one read has failed every later field is skipped
    // here.
    if (err) return;
    using T = std::remove_reference_t<decltype(field)>;
    const std::string key = FieldKey(root, id, name);
    // The getter is chosen at compile time from the field type. CacheTTL is the only int64_t field
    // and ConnectURIs is the only list, which is why the final else branch reads a string list.
    Result<T> r = [&] {
      if constexpr (std::is_same_v<T, int64_t>)
        return db->GetInt(c, key);
      else if constexpr (std::is_same_v<T, bool>)
        return db->GetBool(c, key);
      else if constexpr (std::is_same_v<T, std::string>)
        return db->GetString(c, key);
      else
        return db->GetStringList(c, key);
    }();
    if (r)
      field = std::move(*r);
    else
      err = r.error();
  });
  // The first failing read is returned untraced, and the partly filled record is dropped.
  if (err) return commerr::Err(err);
  // The floor is applied on read too, so a key written by other means still obeys it: a stored 0
  // loads as 10.
  if (p.CacheTTL < structs::kMinCacheTTL) p.CacheTTL = structs::kMinCacheTTL;
  return p;
}

// Gives 20 top-level rows and 40 leaf rows once groups are opened, one leaf per field. Each
// checkbox comes just before the group of rows it enables. The CacheTTL row carries a fifth slot,
// its minimum.
SettingsDescriptor SettingsForm(const LdapConnectionParams& p) {
  using osteltypes::kSettingIntMin;
  using osteltypes::kSettingPassword;
  using osteltypes::kSettingTextList;
  return {
      {int64_t{kSettingIntMin}, "CacheTTL", "Cache TTL (seconds)", p.CacheTTL,
       structs::kMinCacheTTL},
      Row(kSettingTextList, "ConnectURIs", "LDAP connection URIs (one per line)", p.ConnectURIs),
      Group({Text("ConnectBindDN", "BindDN", p.ConnectBindDN),
             // The stored password never travels into a page.
             Row(kSettingPassword, "ConnectPassword", "Password", std::string()),
             Text("ConnectBaseDN", "Base DN", p.ConnectBaseDN)}),
      Text("UserObjectclass", "objectClass for user", p.UserObjectclass),
      Text("UserMailAttr", "Attr for mailbox e-mail", p.UserMailAttr),
      Text("UserQuotaAttr", "Attr for mailbox quota (value in MB)", p.UserQuotaAttr),
      Text("MemberofAttr", "User memberOf attr", p.MemberofAttr),
      Text("UserAddSearchFilter", "Additional user search filter", p.UserAddSearchFilter),
      Box("EmailGroups", "Use groups", p.EmailGroups),
      Group(
          {Text("GroupObjectclass", "objectClass for group", p.GroupObjectclass),
           Text("GroupNameAttr", "Attr for group name", p.GroupNameAttr),
           Text("GroupMailAttr", "Attr for group email", p.GroupMailAttr),
           Text("GroupMemberAttr", "Attr for group members", p.GroupMemberAttr),
           Box("GroupMemberDn", "Group member attr contains DN", p.GroupMemberDn),
           Group({Text("UserRDNAttr", "Attr for user RDN", p.UserRDNAttr)}),
           Text("GroupAddSearchFilter", "Additional group search filter", p.GroupAddSearchFilter)}),
      Box("EmailRedirect", "Use mailbox alias (redirect list)", p.EmailRedirect),
      Group({Text("AliasObjectclass", "objectClass for alias", p.AliasObjectclass),
             Text("AliasMailAttr", "Attr for alias email", p.AliasMailAttr),
             Text("AliasRedirectAttr", "Attr for email redirect to", p.AliasRedirectAttr)}),
      Box("EmailAlternate", "Use mailbox alternative email", p.EmailAlternate),
      Group({Text("AlternateMailAttr", "Attr for mailbox alternative email", p.AlternateMailAttr)}),
      Text("MasterUserGroupNameAttr", "Attr for group name of master-users",
           p.MasterUserGroupNameAttr),
      Text("MasterUserGroup", "Group name of master-users", p.MasterUserGroup),
      Text("GALObjectsFilter", "GAL objects filter", p.GALObjectsFilter),
      Group({Text("GALUserNameAttr", "GAL attr for user name", p.GALUserNameAttr),
             Text("GALUserEmailAttr", "GAL attr for user email", p.GALUserEmailAttr),
             Text("GALUserAltEmailAttr", "GAL attr for alternative user email",
                  p.GALUserAltEmailAttr),
             Text("GALUserPhoneAttr", "GAL attr for user phone", p.GALUserPhoneAttr),
             Text("GALUserPhotoAttr", "GAL attr for user photo", p.GALUserPhotoAttr),
             Text("GALUserBirthdayAttr", "GAL attr for user birthday", p.GALUserBirthdayAttr),
             Text("GALUserAddressAttr", "GAL attr for user address", p.GALUserAddressAttr),
             Text("GALUserOrganizationAttr", "GAL attr for user organization",
                  p.GALUserOrganizationAttr),
             Text("GALUserRoleAttr", "GAL attr for user role", p.GALUserRoleAttr)}),
      Group({Text("GALGroupNameAttr", "GAL attr for group name", p.GALGroupNameAttr),
             Text("GALGroupEmailAttr", "GAL attr for group email", p.GALGroupEmailAttr)}),
      Group({Text("GALAliasNameAttr", "GAL attr for alias name", p.GALAliasNameAttr),
             Text("GALAliasEmailAttr", "GAL attr for alias email", p.GALAliasEmailAttr)}),
  };
}

// Writes one key at a time, so a failing write leaves the fields before it already stored.
Error SaveSettings(const Context& c, const std::string& root, const std::string& id,
                   const osteltypes::FormValues& options) {
  auto* db = Db(c);
  // With no database, nothing is listed or written.
  if (!db) return commerr::Trace(ostelsettings::base::ErrSettingsDbNotOpen);
  // An unsafe id is refused before it could be added to the id list.
  if (!ostelfuncs::IsSafeKeyPart(id)) return commerr::Trace(ostelfuncs::ErrUnsafeKeyPart);
  // The id is listed before CacheTTL is parsed, so it stays listed even when the save later fails,
  // as the test expects.
  if (!db->StrListContains(c, IdListKey(root), id))
    if (Error e = db->StrListAppend(c, IdListKey(root), id)) return commerr::Trace(e);
  // A missing form key reads as "". An absent checkbox therefore stores false and an absent text
  // field stores an empty string.
  auto opt = [&](const char* name) -> std::string {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  };
  // CacheTTL is parsed once, before any field key is written, so a bad value leaves every stored
  // field untouched. The test shows "", "ten", "10s" and " 10" all being rejected.
  auto ttl = ostelsettings::base::WebInt64(opt("CacheTTL"));
  if (!ttl) return commerr::Trace(ttl.error());
  Error err;
  // kZero only supplies each field's name and type; the values come from the posted form.
  structs::ForEachField(kZero, [&](const char* field, const auto& zero) {
    if (err) return;
    using T = std::remove_cvref_t<decltype(zero)>;
    const std::string key = FieldKey(root, id, field);
    const std::string name = field;
    const std::string v = opt(field);
    if constexpr (std::is_same_v<T, int64_t>) {
      // CacheTTL is the only int64_t field. Posted 5 or -7 stores 10; 3600 stores 3600.
      err = db->SetInt(c, key, std::max(*ttl, structs::kMinCacheTTL));
    } else if constexpr (std::is_same_v<T, bool>) {
      err = db->SetBool(c, key, Ticked(v));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      // Splitting on '\n' keeps empty pieces and any trailing '\r'. For example, "a\n\nb\n" gives
      // "a", "", "b", "".
      std::vector<std::string> lines;
      for (std::string_view rest = v;;) {
        const size_t nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        // With no newline left, substr(0, npos) takes the rest, so the last piece is kept even
        // without a final newline.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      err = db->SetStringList(c, key, helpers::StringSliceWoSpaces(lines));
    } else if (name == "ConnectPassword") {
      // An empty password is never written, so posting the form's blank password row keeps the
      // stored one.
      if (!v.empty()) err = db->SetString(c, key, v);
    } else if (name == "UserAddSearchFilter" || name == "GroupAddSearchFilter") {
      // Only the two extra filters are trimmed, and only at their ends. Other text fields such as
      // " mail " are stored exactly as posted.
      err = db->SetString(c, key, std::string(helpers::TrimSpace(v)));
    } else {
      err = db->SetString(c, key, v);
    }
  });
  if (err) return commerr::Trace(err);
  return {};
}

// Unlists the id first and then deletes its 40 field keys.
Error DeleteSettings(const Context& c, const std::string& root, const std::string& id) {
  auto* db = Db(c);
  // Returned untraced so callers can compare it with ==, as the test does.
  if (!Listed(c, db, root, id)) return plugin_errors::ErrNoSuchSourceID;
  // Unlisting comes first, so even if a key deletion fails partway through, GetSettings already
  // refuses the id.
  if (Error e = db->StrListExclude(c, IdListKey(root), id)) return commerr::Trace(e);
  Error err;
  structs::ForEachField(kZero, [&](const char* field, const auto&) {
    // The first failing delete stops the rest; keys after it stay in the database.
    if (!err) err = db->Del(c, FieldKey(root, id, field));
  });
  if (err) return commerr::Trace(err);
  return {};
}

}  // namespace plugins::modules::userdb::ldap::tools
