#include "ctl_ng/actions/mailstore/mailstore.h"

#include <fmt/format.h>

#include "ctl_ng/actions/mailstore/entry_form.h"
#include "ctl_ng/actions/mailstore/entry_rules.h"
#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/tools.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/ostelfuncs/registry.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/storages.h"

namespace ctl_ng::actions::mailstore {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace facade = plugins::actions::mailstorage;
using pattern::Fail;
using pattern::Value;

namespace {

// "mail storage <domain> is served by another plugin": a posted plugin that does not
// match the registry.
const commerr::Error ErrOtherPlugin = commerr::New("mail storage is served by another plugin");

// The registry record of exactly that domain with exactly that plugin.
commerr::Error CheckRecord(const ctx::Context& c, const std::string& domain,
                           const std::string& plugin) {
  if (!ostelfuncs::IsSafeKeyPart(domain)) return commerr::Trace(ostelfuncs::ErrUnsafeKeyPart);
  auto rec = ostelfuncs::GetMailStorage(c, domain);
  if (!rec) return commerr::Trace(rec.error());
  if (rec->PluginName != plugin)
    return commerr::Trace(commerr::Wrap(
        ErrOtherPlugin, fmt::format("mail storage {} is served by another plugin", domain)));
  return {};
}

// A domain already registered in any letter case.
commerr::Error CheckNewDomain(const ctx::Context& c, const std::string& domain) {
  auto list = facade::GetStorageList(c);
  if (!list) return commerr::Trace(list.error());
  for (const auto& s : *list)
    if (helpers::utf8::ToLower(s.MailDomain) == domain)
      return commerr::Trace(facade::ErrPluginsMailStorageDomainExists);
  return {};
}

struct StorageForm {
  std::string plugin;
  std::string desc;
  osteltypes::MailStorage entry;
  osteltypes::SettingsDescriptor rows;
  bool adding = false;
  bool checked = false;
};

commerr::Result<StorageForm> addOrEdit(const ctx::Context& c, int64_t idx, Params& p) {
  StorageForm f;
  f.adding = idx == 0;
  if (!f.adding) {
    auto entry = facade::GetStorageByIdx(c, idx - 1);
    if (!entry) return commerr::Err(entry.error());
    f.entry = std::move(*entry);
    f.plugin = f.entry.PluginName;
    f.desc = f.entry.PluginDesc;
    auto rows = facade::LoadStorageSettings(c, f.plugin, f.entry.MailDomain);
    if (!rows) return commerr::Err(rows.error());
    f.rows = std::move(*rows);
  } else {
    f.plugin = Value(p, "storage_type");
    auto desc = facade::GetStorageDesc(c, f.plugin);
    if (!desc) return commerr::Err(desc.error());
    f.desc = std::move(*desc);
    auto rows = facade::GetEmptyStorageSettings(c, f.plugin);
    if (!rows) return commerr::Err(rows.error());
    f.rows = std::move(*rows);
  }
  // After a check "mail_domain" holds the temporary id the check ran under (its settings
  // are gone already) and "orig_mail_domain" what was typed.
  const std::string key = Value(p, "mail_domain");
  p["mail_domain"] = Value(p, "orig_mail_domain");
  f.checked = IsCheckedForm(key);
  if (f.checked && f.adding) f.entry.MailDomain = p["mail_domain"];
  return f;
}

// The form again with nothing typed kept but the position and the plugin, and msg.
Result Refused(const ctx::Context& c, structs::Session& s, const Params& p, const char* msg) {
  Params fresh = {
      {"idx", Value(p, "idx")}, {"storage_type", Value(p, "storage_type")}, {"err_msg", msg}};
  return Edit(c, s, fresh);
}

Result Save(const ctx::Context& c, structs::Session& s, Params& p, bool adding) {
  auto posted = tools::PopFromMap("mail_domain", p);
  if (!posted) return Fail(c, posted.error());
  auto domain = AcceptMailDomain(c, *posted);
  if (!domain) return Refused(c, s, p, "Неправильный почтовый домен");
  auto plugin = tools::PopFromMap("plugin_name", p);
  if (!plugin) return Fail(c, plugin.error());
  if (adding) {
    if (auto err = CheckNewDomain(c, *domain)) return Fail(c, err);
    if (auto err = facade::CreateStorage(c, *domain, *plugin, p)) return Fail(c, err);
  } else {
    if (auto err = CheckRecord(c, *domain, *plugin)) return Fail(c, err);
    if (auto err = facade::SaveStorageSettings(c, *domain, *plugin, p)) return Fail(c, err);
  }
  Params none;
  return ListPage(c, s, none);
}

}  // namespace

Result ListPage(const ctx::Context& c, structs::Session&, Params&) {
  auto list = facade::GetStorageList(c);
  if (!list) return Fail(c, list.error());
  e::Els rows;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& s = (*list)[i];
    rows.push_back(pattern::PluginRow(
        "edit_mail_storage", EntryCaption(s.MailDomain, s.PluginDesc),
        {{"idx", std::to_string(i + 1)}}, facade::StorageWebExists(c, s.PluginName), "mailstor_ctl",
        {{"MailDomain", s.MailDomain}, {"PluginName", s.PluginName}}));
  }
  return ListOf("Хранилища почты", std::move(rows), "Нет существующих хранилищ почты",
                "add_mail_storage", "Добавить хранилище");
}

Result SelectType(const ctx::Context& c, structs::Session&, Params&) {
  return pattern::SelectType(c, facade::GetProviderPluginNamesDesc(c),
                             {"Выбор типа добавляемого хранилища",
                              "Тип хранилища",
                              "edit_mail_storage",
                              "storage_type",
                              {{"idx", "0"}}});
}

Result Edit(const ctx::Context& c, structs::Session&, Params& p) {
  auto idx = ParseIdx(p);
  if (!idx) return Fail(c, idx.error());
  auto f = addOrEdit(c, *idx, p);
  if (!f) return Fail(c, f.error());
  const std::string& domain = f->entry.MailDomain;
  tk::Result r;
  const char* save = f->adding ? "add_mail_storage_settings" : "update_mail_storage_settings";
  r.Title = f->adding ? "Добавление хранилища почты"
                      : fmt::format("Параметры хранилища почты домена {}", domain);
  r.BackAction = tk::BackAction{"mail_storages", {}};
  pattern::EditForm form;
  if (!f->adding) form.hidden.push_back({"mail_domain", domain});
  form.hidden.push_back({"plugin_name", f->plugin});
  form.hidden.push_back({"storage_type", Value(p, "storage_type")});
  form.hidden.push_back({"action", save});
  form.hidden.push_back({"idx", Value(p, "idx")});
  form.typeLabel = "Тип хранилища";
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

Result Delete(const ctx::Context& c, structs::Session& s, Params& p) {
  auto domain = tools::PopFromMap("mail_domain", p);
  if (!domain) return Fail(c, domain.error());
  auto plugin = tools::PopFromMap("plugin_name", p);
  if (!plugin) return Fail(c, plugin.error());
  if (!ostelfuncs::IsSafeKeyPart(*domain)) return Fail(c, ostelfuncs::ErrUnsafeKeyPart);
  if (auto err = facade::RemoveStorage(c, *plugin, *domain)) return Fail(c, err);
  Params none;
  return ListPage(c, s, none);
}

Result CheckSettings(const ctx::Context& c, structs::Session& s, Params& p) {
  // The typed domain names the stored settings a blank password is taken from; one that
  // fails the domain rule is kept for the form but never given to the plugin.
  const std::string typed = Value(p, "mail_domain");
  auto domain = typed.empty() ? std::optional<std::string>("") : AcceptMailDomain(c, typed);
  p["mail_domain"] = domain.value_or("");
  pattern::NoteCheck(c, facade::CheckSettings(c, Value(p, "plugin_name"), p), p);
  p["orig_mail_domain"] = typed;
  return Edit(c, s, p);
}

Result Ctl(const ctx::Context& c, structs::Session&, Params& p) {
  auto sub = tools::PopFromMap("sub_action", p);
  if (!sub) return Fail(c, sub.error());
  const std::string plugin = Value(p, "PluginName");
  const std::string domain = Value(p, "MailDomain");
  if (auto err = CheckRecord(c, domain, plugin)) return Fail(c, err);
  return pattern::CtlResult(c, facade::Web(c, plugin, domain, *sub, p),
                            "mailstor_ctl returns invalid result");
}

}  // namespace ctl_ng::actions::mailstore
