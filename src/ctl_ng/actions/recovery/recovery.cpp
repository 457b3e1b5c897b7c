/*
 * Shows and stores one mailbox flag that decides whether the recovery folder is displayed. The
 * flag is kept in storage as "hide", and the form's single check box shows its inverse.
 * SettingsUpdate writes the posted box, puts a success text under "ok_msg" in the same Params and
 * calls Settings, which reads the flag back from storage and draws the form under that alert.
 */
#include "ctl_ng/actions/recovery/recovery.h"

#include "ctl_ng/actions/profile/profile.h"
#include "ctl_ng/macros/page.h"
#include "ctl_ng/tools/settings_form.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/actions/mailstorage/rules_recovery.h"

namespace ctl_ng::actions::recovery {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace storage = plugins::actions::mailstorage;

namespace {

// Serves both as the form's post target and as the URI the page block is drawn under.
constexpr std::string_view kUserCtlURI = "/user_ctl";

using profile::UserFail;

}  // namespace

Result Settings(const ctx::Context& c, structs::Session& s, Params& p) {
  e::El alert;
  // Without a non-empty "ok_msg" the alert stays an empty element, and the group below draws only
  // the form.
  if (auto ok = p.find("ok_msg"); ok != p.end() && !ok->second.empty()) {
    alert = e::DivLine({{"class", "alert alert-success"}, {"role", "alert"}}, e::Text(ok->second));
  }
  auto hidden = storage::GetRecoveryHide(c, s.Domain, s.User);
  // A storage read failure yields the user failure page, and no form is built.
  if (!hidden) return UserFail(c, hidden.error());

  e::Els rows;
  const osteltypes::SettingsDescriptor descriptor = {
      {osteltypes::kSettingBool, "show_recovery", "Отображать папку восстановления", !*hidden}};
  // No posted values: the box always shows what the storage keeps.
  if (auto err = noerrors::PanicToError([&] { rows = tools::ConstructParams(descriptor); })) {
    return UserFail(c, err);
  }
  // The left cell is left blank so that the submit button sits under the value column.
  rows.push_back(e::Tr(e::Td(e::Text("")),
                       e::Td(tk::Submit("Сохранить", "btn btn-outline-success btn-block"))));
  // The acting user travels with the form, so the administrator acting for a mailbox goes on
  // acting for it.
  e::El form = e::Form(
      {{"method", "post"},
       {"accept-charset", "utf-8"},
       {"enctype", "application/x-www-form-urlencoded"},
       {"action", std::string(kUserCtlURI)}},
      tk::Hidden("action", "recovery_settings_update"), tk::Hidden("user_email", s.User),
      e::Table({{"class", "table w-auto"}, {"style", "margin-left: auto; margin-right: auto;"}},
               e::Tbody(std::move(rows))));
  tk::Result r;
  r.Title = "Настройки папки восстановления";
  return macros::Block(kUserCtlURI, std::move(r), e::Group({alert, form}));
}

Result SettingsUpdate(const ctx::Context& c, structs::Session& s, Params& p) {
  auto show = p.find("show_recovery");
  // Only the exact text "on" shows the folder. "On", "off" or a missing field all store hide =
  // true.
  const bool hide = show == p.end() || show->second != "on";
  if (auto err = storage::SetRecoveryHide(c, s.Domain, s.User, hide)) return UserFail(c, err);
  // Settings reads the flag again from storage, so the page shows what was stored rather than what
  // was posted.
  p["ok_msg"] = "Настройки обновлены";
  return Settings(c, s, p);
}

}  // namespace ctl_ng::actions::recovery
