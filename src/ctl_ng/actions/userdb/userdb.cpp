/*
 * Pages for user-database sources, built on the mailstore family helpers that both families share.
 * kPages gives those helpers the action names, field names and captions, and the list, type
 * choice, delete and control pages come straight from them. This file adds the entry form and its
 * saving. Edit draws a form that posts to Add or Update, and both reach Save. Save validates the
 * name and domain, then creates or updates the source through the plugin facade, and ends on the
 * list or, when there is a note, on the form again. CheckSettings runs the plugin's check and
 * redraws Edit with the posted values.
 */
#include "ctl_ng/actions/userdb/userdb.h"

#include <fmt/format.h>

#include "ctl_ng/actions/mailstore/entry_form.h"
#include "ctl_ng/actions/mailstore/entry_rules.h"
#include "ctl_ng/actions/mailstore/family_pages.h"
#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/tools.h"
#include "libs/errobjs/errobjs.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/errors.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/actions/userdb/providers.h"
#include "plugins/actions/userdb/userdb.h"

namespace ctl_ng::actions::userdb {

namespace tk = plaztk::tk;
namespace facade = plugins::actions::userdb;
using namespace ctl_ng::actions::mailstore;  // the rules and rows both families share
using pattern::Fail;
using pattern::Value;

namespace {

// The family helpers read every action and field name from here, so any rename must match the
// actions the console dispatches. edit points back at this file's Edit.
const family::Family kPages{
    .plugins = facade::kSources,
    .what = "source",
    .chooseTitle = "Выбор типа добавляемого провайдера",
    .typeLabel = "Тип провайдера",
    .typeField = "provider_type",
    .keyField = "id",
    .title = "Провайдеры БД пользователей",
    .emptyText = "Нет существующих провайдеров",
    .addAction = "add_userdb_provider",
    .addLabel = "Добавить провайдер",
    .editAction = "edit_userdb_provider",
    .ctlAction = "userdb_ctl",
    .ctlKeyField = "SourceID",
    .edit = Edit,
};

// A name that another source has already.
commerr::Error CheckFreeName(const ctx::Context& c, const std::string& name,
                             const std::string& ownID) {
  // Scans every provider and refuses only a name match with a different SourceID, so saving a
  // source under its own current name passes. The comparison is exact, so names that differ only
  // in case both pass.
  auto all = ostelfuncs::GetUserProviders(c);
  if (!all) return commerr::Trace(all.error());
  for (const auto& p : *all)
    if (p.Name == name && p.SourceID != ownID)
      return commerr::Trace(errobjs::ErrPluginsUserDBProviderNameExists);
  return {};
}

commerr::Result<family::EntryForm<osteltypes::UserDBProvider>> addOrEdit(const ctx::Context& c,
                                                                         const Params& p) {
  // The entry is looked up by idx through GetProviderByIdx. The member pointer names the field
  // that holds the source id.
  auto f = family::LoadEntryForm(c, kPages, p, facade::GetProviderByIdx,
                                 &osteltypes::UserDBProvider::SourceID);
  if (!f) return commerr::Err(f.error());
  // After a check "source_id" holds the temporary id it ran under (its settings are gone
  // already): the form shows what was posted.
  f->checked = IsCheckedForm(Value(p, "source_id"));
  // Only the posted name, flag and, for a new source, domain replace the loaded values; an
  // existing source's domain stays as loaded.
  if (f->checked) {
    f->entry.Name = Value(p, "name");
    if (f->adding) f->entry.MailDomain = Value(p, "mail_domain");
    // An unchecked box is not posted at all, so anything other than "on" reads as false.
    f->entry.UseInGal = Value(p, "use_in_gal") == "on";
  }
  return f;
}

Result Save(const ctx::Context& c, structs::Session& s, Params& p, bool adding) {
  auto name = tools::PopFromMap("name", p);
  if (!name) return Fail(c, name.error());
  // Bad input returns to the form through Refused with a message rather than failing the page. The
  // name is checked before the domain.
  if (!AcceptSourceName(c, *name))
    return family::Refused(c, s, kPages, p, "Неправильное название провайдера");
  auto posted = tools::PopFromMap("mail_domain", p);
  if (!posted) return Fail(c, posted.error());
  // An update validates the domain too; it comes from the hidden field that Edit adds for an
  // existing source.
  auto domain = AcceptMailDomain(c, *posted);
  if (!domain) return family::Refused(c, s, kPages, p, "Неправильный почтовый домен");
  auto plugin = tools::PopFromMap("plugin_name", p);
  if (!plugin) return Fail(c, plugin.error());
  std::string id;
  // Only an update reads id; adding never does.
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
    // A source keeps the domain it was created for: the one posted is not stored.
    if (auto err = family::CheckRecord(c, kPages, id, *plugin)) return Fail(c, err);
    if (auto err = CheckFreeName(c, *name, id)) return Fail(c, err);
    auto note = facade::SaveProviderSettings(c, *name, *domain, use_in_gal, *plugin, id, p);
    // A refusal the administrator can act on is said on the form, which shows the source
    // as it is kept.
    if (!note && commerr::Is(note.error(), osteltypes::ErrSettingsRefused))
      return family::Refused(c, s, kPages, p, commerr::UnTrace(note.error()).Text());
    if (!note) return Fail(c, note.error());
    // A note (a new, empty database started) is shown above the saved form.
    if (!note->empty()) {
      // The redraw carries only idx, the type and the note; the posted settings are left out of
      // it.
      Params saved = {{"idx", Value(p, "idx")},
                      {std::string(kPages.typeField), Value(p, kPages.typeField)},
                      {"ok_msg", *note}};
      return Edit(c, s, saved);
    }
  }
  // Adding, and an update with an empty note, both end on the list.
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
  const auto& entry = f->entry;
  tk::Result r;
  // Whether the form posts to the add or the update action is fixed by whether the entry is new.
  const char* save = f->adding ? "add_usedb_provider_settings" : "update_userdb_provider_settings";
  r.Title = f->adding
                ? "Добавление провайдера БД пользователей"
                : fmt::format("Параметры провайдера БД пользователей домена {}", entry.MailDomain);
  r.BackAction = tk::BackAction{"userdb_providers", {}};
  pattern::EditForm form;
  // An existing source's id and domain travel as hidden fields because the form has no inputs for
  // them; Update and CheckSettings read id.
  if (!f->adding) form.hidden.push_back({"id", entry.SourceID});
  form.hidden.push_back({"provider_type", Value(p, "provider_type")});
  form.hidden.push_back({"plugin_name", f->plugin});
  form.hidden.push_back({"action", save});
  // idx is posted back so that a redraw after a note or a check finds the same entry.
  form.hidden.push_back({"idx", Value(p, "idx")});
  // An existing source keeps its domain: it is posted back, not typed.
  if (!f->adding) form.hidden.push_back({"mail_domain", entry.MailDomain});
  form.typeLabel = kPages.typeLabel;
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

Result Delete(const ctx::Context& c, structs::Session&, Params& p) {
  return family::Delete(c, kPages, p);
}

Result CheckSettings(const ctx::Context& c, structs::Session& s, Params& p) {
  // The check takes a blank password from the stored settings of the source being edited;
  // which source that is comes from its verified id, never from a posted key.
  p.erase("source_id");
  const std::string plugin = Value(p, "plugin_name");
  // The id is kept only when it is non-empty and CheckRecord returns no error. Otherwise the check
  // runs with no source_id, so no stored source is named.
  if (auto id = Value(p, "id"); !id.empty() && !family::CheckRecord(c, kPages, id, plugin))
    p["source_id"] = id;
  // Between the erase and Edit only the check and NoteCheck touch p. Any source_id that Edit then
  // finds came from them or from the verified id.
  pattern::NoteCheck(c, facade::CheckSettings(c, plugin, p), p);
  return Edit(c, s, p);
}

Result Ctl(const ctx::Context& c, structs::Session&, Params& p) {
  return family::Ctl(c, kPages, p);
}

}  // namespace ctl_ng::actions::userdb
