/*
 * The mail-storage pages, built mostly by handing the table kPages to the shared family pages;
 * this file keeps only what depends on a storage's key, the mail domain. Edit draws the form from
 * addOrEdit, which loads the entry for the posted "idx" and puts the typed domain back after a
 * check. CheckSettings runs the plugin's check under a domain that passed the domain rule, stores
 * "orig_mail_domain", then redraws through Edit. Add and Update both go through Save, which takes
 * the domain and plugin out of the params before the rest is handed to the facade, and ends on the
 * list.
 */
#include "ctl_ng/actions/mailstore/mailstore.h"

#include <fmt/format.h>

#include "ctl_ng/actions/mailstore/entry_form.h"
#include "ctl_ng/actions/mailstore/entry_rules.h"
#include "ctl_ng/actions/mailstore/family_pages.h"
#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/tools.h"
#include "libs/helpers/utf8/utf8.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/storages.h"

namespace ctl_ng::actions::mailstore {

namespace tk = plaztk::tk;
namespace facade = plugins::actions::mailstorage;
using pattern::Fail;
using pattern::Value;

namespace {

// The storage family's table for the shared pages; edit is this file's Edit, so a form that
// family::Refused sends back is redrawn here.
const family::Family kPages{
    .plugins = facade::kStorages,
    .what = "mail storage",
    .chooseTitle = "Выбор типа добавляемого хранилища",
    .typeLabel = "Тип хранилища",
    .typeField = "storage_type",
    .keyField = "mail_domain",
    .title = "Хранилища почты",
    .emptyText = "Нет существующих хранилищ почты",
    .addAction = "add_mail_storage",
    .addLabel = "Добавить хранилище",
    .editAction = "edit_mail_storage",
    .ctlAction = "mailstor_ctl",
    .ctlKeyField = "MailDomain",
    .edit = Edit,
};

// A domain already registered in any letter case.
commerr::Error CheckNewDomain(const ctx::Context& c, const std::string& domain) {
  auto list = facade::GetStorageList(c);
  if (!list) return commerr::Trace(list.error());
  // Stored domains are lower-cased before the compare, so with an accepted "example.org" a stored
  // "Example.org" counts as taken.
  for (const auto& s : *list)
    if (helpers::utf8::ToLower(s.MailDomain) == domain)
      return commerr::Trace(facade::ErrPluginsMailStorageDomainExists);
  return {};
}

commerr::Result<family::EntryForm<osteltypes::MailStorage>> addOrEdit(const ctx::Context& c,
                                                                      Params& p) {
  // The member pointer tells the shared loader that a storage's plugin settings are looked up by
  // its MailDomain.
  auto f = family::LoadEntryForm(c, kPages, p, facade::GetStorageByIdx,
                                 &osteltypes::MailStorage::MailDomain);
  if (!f) return commerr::Err(f.error());
  // After a check "mail_domain" holds the temporary id the check ran under (its settings
  // are gone already) and "orig_mail_domain" what was typed.
  const std::string key = Value(p, "mail_domain");
  // From here on "mail_domain" holds the domain as typed, which is the value DescriptorRows and
  // the form below see.
  p["mail_domain"] = Value(p, "orig_mail_domain");
  // The check is detected from the key it ran under; a new entry then takes the typed domain so
  // its domain row is not blank.
  f->checked = IsCheckedForm(key);
  if (f->checked && f->adding) f->entry.MailDomain = p["mail_domain"];
  return f;
}

Result Save(const ctx::Context& c, structs::Session& s, Params& p, bool adding) {
  // The domain and plugin are taken from p first, so what is left in p is what CreateStorage or
  // SaveStorageSettings receive.
  auto posted = tools::PopFromMap("mail_domain", p);
  if (!posted) return Fail(c, posted.error());
  auto domain = AcceptMailDomain(c, *posted);
  // A domain the rule refuses redraws the form with a message rather than an error page.
  if (!domain) return family::Refused(c, s, kPages, p, "Неправильный почтовый домен");
  auto plugin = tools::PopFromMap("plugin_name", p);
  if (!plugin) return Fail(c, plugin.error());
  if (adding) {
    // A new storage needs a domain not yet registered in any letter case before it is created.
    if (auto err = CheckNewDomain(c, *domain)) return Fail(c, err);
    if (auto err = facade::CreateStorage(c, *domain, *plugin, p)) return Fail(c, err);
  } else {
    // An existing storage's settings are written only when the registry record names the posted
    // plugin.
    if (auto err = family::CheckRecord(c, kPages, *domain, *plugin)) return Fail(c, err);
    if (auto err = facade::SaveStorageSettings(c, *domain, *plugin, p)) return Fail(c, err);
  }
  return family::ListPage(c, kPages);
}

}  // namespace

Result ListPage(const ctx::Context& c, structs::Session&, Params&) {
  return family::ListPage(c, kPages);
}

Result SelectType(const ctx::Context& c, structs::Session&, Params&) {
  return family::SelectType(c, kPages);
}

Result Edit(const ctx::Context& c, structs::Session&, Params& p) {
  auto f = addOrEdit(c, p);
  if (!f) return Fail(c, f.error());
  const std::string& domain = f->entry.MailDomain;
  tk::Result r;
  // The form posts back to Add or Update according to whether idx was 0.
  const char* save = f->adding ? "add_mail_storage_settings" : "update_mail_storage_settings";
  r.Title = f->adding ? "Добавление хранилища почты"
                      : fmt::format("Параметры хранилища почты домена {}", domain);
  r.BackAction = tk::BackAction{"mail_storages", {}};
  pattern::EditForm form;
  // A stored storage's domain travels as a hidden field; a new one gets an editable domain row
  // instead.
  if (!f->adding) form.hidden.push_back({"mail_domain", domain});
  form.hidden.push_back({"plugin_name", f->plugin});
  form.hidden.push_back({"storage_type", Value(p, "storage_type")});
  form.hidden.push_back({"action", save});
  // idx is posted back so a refused or checked form reloads the same entry.
  form.hidden.push_back({"idx", Value(p, "idx")});
  form.typeLabel = kPages.typeLabel;
  form.desc = f->desc;
  if (f->adding) form.fixedRows.push_back(TextRow("Почтовый домен", "mail_domain", domain));
  form.descriptorRows = DescriptorRows(f->rows, p, f->checked);
  // A typed domain reaches the plugin only when it may be one.
  form.checkBlock = CheckBlock(
      facade::GetCheckSettingsBlock(c, f->plugin, NormalMailDomain(domain).value_or("")));
  form.submit = SubmitFor(f->adding);
  if (!f->adding) {
    r.Controls.push_back(DeleteControl("Удалить хранилище?", "delete_mail_storage",
                                       {{"mail_domain", domain}, {"plugin_name", f->plugin}}));
  }
  return pattern::Framed(std::move(r), pattern::DrawEditForm(p, form));
}

Result Add(const ctx::Context& c, structs::Session& s, Params& p) { return Save(c, s, p, true); }

Result Update(const ctx::Context& c, structs::Session& s, Params& p) {
  return Save(c, s, p, false);
}

Result Delete(const ctx::Context& c, structs::Session&, Params& p) {
  return family::Delete(c, kPages, p);
}

Result CheckSettings(const ctx::Context& c, structs::Session& s, Params& p) {
  // The typed domain names the stored settings a blank password is taken from; one that
  // fails the domain rule is kept for the form but never given to the plugin.
  const std::string typed = Value(p, "mail_domain");
  // An empty field is passed as empty; a non-empty one the rule refuses becomes empty as well.
  auto domain = typed.empty() ? std::optional<std::string>("") : AcceptMailDomain(c, typed);
  p["mail_domain"] = domain.value_or("");
  // NoteCheck records the plugin's answer in p for the redrawn form.
  pattern::NoteCheck(c, facade::CheckSettings(c, Value(p, "plugin_name"), p), p);
  // Set after the check, so addOrEdit puts this typed value back into "mail_domain".
  p["orig_mail_domain"] = typed;
  return Edit(c, s, p);
}

Result Ctl(const ctx::Context& c, structs::Session&, Params& p) {
  return family::Ctl(c, kPages, p);
}

}  // namespace ctl_ng::actions::mailstore
