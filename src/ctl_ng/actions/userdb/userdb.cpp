#include "ctl_ng/actions/userdb/userdb.h"

#include <fmt/format.h>

#include "ctl_ng/actions/mailstore/entry_form.h"
#include "ctl_ng/actions/mailstore/entry_rules.h"
#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/tools.h"
#include "libs/errobjs/errobjs.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/actions/userdb/providers.h"
#include "plugins/actions/userdb/userdb.h"

namespace ctl_ng::actions::userdb {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace facade = plugins::actions::userdb;
using namespace ctl_ng::actions::mailstore;  // the rules and rows both families share
using pattern::Fail;
using pattern::Value;

namespace {

const commerr::Error ErrOtherPlugin = commerr::New("source is served by another plugin");

// The registry record of that source id with exactly that plugin.
commerr::Result<osteltypes::UserDBProvider> Record(const ctx::Context& c, const std::string& id,
                                                   const std::string& plugin) {
  if (!ostelfuncs::IsSafeKeyPart(id)) return commerr::Err(ostelfuncs::ErrUnsafeKeyPart);
  auto rec = ostelfuncs::GetUserDBProvider(c, id);
  if (!rec) return commerr::Err(rec.error());
  if (rec->PluginName != plugin)
    return commerr::Err(
        commerr::Wrap(ErrOtherPlugin, fmt::format("source {} is served by another plugin", id)));
  return rec;
}

// A name that another source has already.
commerr::Error CheckFreeName(const ctx::Context& c, const std::string& name,
                             const std::string& ownID) {
  auto all = ostelfuncs::GetUserProviders(c);
  if (!all) return commerr::Trace(all.error());
  for (const auto& p : *all)
    if (p.Name == name && p.SourceID != ownID)
      return commerr::Trace(errobjs::ErrPluginsUserDBProviderNameExists);
  return {};
}

struct SourceForm {
  std::string plugin;
  std::string desc;
  osteltypes::UserDBProvider entry;
  osteltypes::SettingsDescriptor rows;
  bool adding = false;
  bool checked = false;
};

commerr::Result<SourceForm> addOrEdit(const ctx::Context& c, int64_t idx, const Params& p) {
  SourceForm f;
  f.adding = idx == 0;
  if (!f.adding) {
    auto entry = facade::GetProviderByIdx(c, idx - 1);
    if (!entry) return commerr::Err(entry.error());
    f.entry = std::move(*entry);
    f.plugin = f.entry.PluginName;
    f.desc = f.entry.PluginDesc;
    auto rows = facade::LoadProviderSettings(c, f.plugin, f.entry.SourceID);
    if (!rows) return commerr::Err(rows.error());
    f.rows = std::move(*rows);
  } else {
    f.plugin = Value(p, "provider_type");
    auto desc = facade::GetPoviderDesc(c, f.plugin);
    if (!desc) return commerr::Err(desc.error());
    f.desc = std::move(*desc);
    auto rows = facade::GetEmptyProviderSettings(c, f.plugin);
    if (!rows) return commerr::Err(rows.error());
    f.rows = std::move(*rows);
  }
  // After a check "source_id" holds the temporary id it ran under (its settings are gone
  // already): the form shows what was posted.
  f.checked = IsCheckedForm(Value(p, "source_id"));
  if (f.checked) {
    f.entry.Name = Value(p, "name");
    if (f.adding) f.entry.MailDomain = Value(p, "mail_domain");
    f.entry.UseInGal = Value(p, "use_in_gal") == "on";
  }
  return f;
}

Result Refused(const ctx::Context& c, structs::Session& s, const Params& p, const char* msg) {
  Params fresh = {
      {"idx", Value(p, "idx")}, {"provider_type", Value(p, "provider_type")}, {"err_msg", msg}};
  return Edit(c, s, fresh);
}

Result Save(const ctx::Context& c, structs::Session& s, Params& p, bool adding) {
  auto name = tools::PopFromMap("name", p);
  if (!name) return Fail(c, name.error());
  if (!AcceptSourceName(c, *name)) return Refused(c, s, p, "Неправильное название провайдера");
  auto posted = tools::PopFromMap("mail_domain", p);
  if (!posted) return Fail(c, posted.error());
  auto domain = AcceptMailDomain(c, *posted);
  if (!domain) return Refused(c, s, p, "Неправильный почтовый домен");
  auto plugin = tools::PopFromMap("plugin_name", p);
  if (!plugin) return Fail(c, plugin.error());
  std::string id;
  if (!adding) {
    auto posted_id = tools::PopFromMap("id", p);
    if (!posted_id) return Fail(c, posted_id.error());
    id = std::move(*posted_id);
  }
  auto flag = tools::PopFromMap("use_in_gal", p);
  if (!flag) return Fail(c, flag.error());
  const bool use_in_gal = *flag == "on";
  if (adding) {
    if (auto err = facade::CreateProvider(c, *name, *domain, use_in_gal, *plugin, p))
      return Fail(c, err);
  } else {
    auto rec = Record(c, id, *plugin);
    if (!rec) return Fail(c, rec.error());
    if (auto err = CheckFreeName(c, *name, id)) return Fail(c, err);
    if (auto err =
            facade::SaveProviderSettings(c, *name, rec->MailDomain, use_in_gal, *plugin, id, p))
      return Fail(c, err);
  }
  Params none;
  return ListPage(c, s, none);
}

}  // namespace

Result ListPage(const ctx::Context& c, structs::Session&, Params&) {
  auto list = ostelfuncs::GetUserProviders(c);
  if (!list) return Fail(c, list.error());
  e::Els rows;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& s = (*list)[i];
    rows.push_back(pattern::PluginRow("edit_userdb_provider", EntryCaption(s.Name, s.PluginDesc),
                                      {{"idx", std::to_string(i + 1)}},
                                      facade::ProviderWebExists(c, s.PluginName), "userdb_ctl",
                                      {{"SourceID", s.SourceID}, {"PluginName", s.PluginName}}));
  }
  return ListOf("Провайдеры БД пользователей", std::move(rows), "Нет существующих провайдеров",
                "add_userdb_provider", "Добавить провайдер");
}

Result SelectType(const ctx::Context& c, structs::Session&, Params&) {
  return pattern::SelectType(c, facade::GetProviderPluginNamesDesc(c),
                             {"Выбор типа добавляемого провайдера",
                              "Тип провайдера",
                              "edit_userdb_provider",
                              "provider_type",
                              {{"idx", "0"}}});
}

Result Edit(const ctx::Context& c, structs::Session&, Params& p) {
  auto idx = ParseIdx(p);
  if (!idx) return Fail(c, idx.error());
  auto f = addOrEdit(c, *idx, p);
  if (!f) return Fail(c, f.error());
  const auto& entry = f->entry;
  tk::Result r;
  const char* save = f->adding ? "add_usedb_provider_settings" : "update_userdb_provider_settings";
  r.Title = f->adding
                ? "Добавление провайдера БД пользователей"
                : fmt::format("Параметры провайдера БД пользователей домена {}", entry.MailDomain);
  r.BackAction = tk::BackAction{"userdb_providers", {}};
  pattern::EditForm form;
  if (!f->adding) form.hidden.push_back({"id", entry.SourceID});
  form.hidden.push_back({"provider_type", Value(p, "provider_type")});
  form.hidden.push_back({"plugin_name", f->plugin});
  form.hidden.push_back({"action", save});
  form.hidden.push_back({"idx", Value(p, "idx")});
  // An existing source keeps its domain: it is posted back, not typed.
  if (!f->adding) form.hidden.push_back({"mail_domain", entry.MailDomain});
  form.typeLabel = "Тип провайдера";
  form.desc = f->desc;
  form.fixedRows.push_back(TextRow("Название провайдера", "name", entry.Name));
  form.fixedRows.push_back(Row("Использовать источник в Глобальной адресной книге",
                               tk::Checkbox("use_in_gal", "form-control", entry.UseInGal)));
  if (f->adding)
    form.fixedRows.push_back(TextRow("Почтовый домен", "mail_domain", entry.MailDomain));
  form.descriptorRows = DescriptorRows(f->rows, p, f->checked);
  form.checkBlock = CheckBlock(facade::GetCheckSettingsBlock(c, f->plugin, entry.SourceID));
  form.submit = SubmitFor(f->adding);
  if (!f->adding) {
    r.Controls.push_back(DeleteControl("Удалить провайдер?", "delete_userdb_provider",
                                       {{"id", entry.SourceID}, {"plugin_name", f->plugin}}));
  }
  return pattern::Framed(std::move(r), pattern::DrawEditForm(p, form));
}

Result Add(const ctx::Context& c, structs::Session& s, Params& p) { return Save(c, s, p, true); }

Result Update(const ctx::Context& c, structs::Session& s, Params& p) {
  return Save(c, s, p, false);
}

Result Delete(const ctx::Context& c, structs::Session& s, Params& p) {
  auto plugin = tools::PopFromMap("plugin_name", p);
  if (!plugin) return Fail(c, plugin.error());
  auto id = tools::PopFromMap("id", p);
  if (!id) return Fail(c, id.error());
  if (!ostelfuncs::IsSafeKeyPart(*id)) return Fail(c, ostelfuncs::ErrUnsafeKeyPart);
  if (auto err = facade::RemoveProvider(c, *plugin, *id)) return Fail(c, err);
  Params none;
  return ListPage(c, s, none);
}

Result CheckSettings(const ctx::Context& c, structs::Session& s, Params& p) {
  // The check takes a blank password from the stored settings of the source being edited;
  // which source that is comes from its verified id, never from a posted key.
  p.erase("source_id");
  const std::string plugin = Value(p, "plugin_name");
  if (auto id = Value(p, "id"); !id.empty() && Record(c, id, plugin)) p["source_id"] = id;
  pattern::NoteCheck(c, facade::CheckSettings(c, plugin, p), p);
  return Edit(c, s, p);
}

Result Ctl(const ctx::Context& c, structs::Session&, Params& p) {
  auto sub = tools::PopFromMap("sub_action", p);
  if (!sub) return Fail(c, sub.error());
  const std::string plugin = Value(p, "PluginName");
  const std::string id = Value(p, "SourceID");
  if (auto rec = Record(c, id, plugin); !rec) return Fail(c, rec.error());
  return pattern::CtlResult(c, facade::Web(c, plugin, id, *sub, p),
                            "userdb_ctl returns invalid result");
}

}  // namespace ctl_ng::actions::userdb
