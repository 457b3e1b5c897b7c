/*
 * Defines the calendar family for the shared collection pages and adds the calendar-only pages:
 * two-step creation, property editing and the administrator's global settings. Defaults and global
 * values come from ctx_funcs::GetCtxParams(c)->Cals, and every form is built from a
 * SettingsDescriptor through tools::ConstructParams inside PanicToError. The saving pages read the
 * posted fields under the descriptor keys ("cal_name", "AllowFreebusy", "ShowFromNWeeks",
 * "ShowToNWeeks", "cal_color"), so a renamed key must change on both sides. Global settings are
 * set through SetFromWeb and then written out with cfg::SaveCfg.
 */
#include "ctl_ng/actions/cals/cals.h"

#include <fmt/format.h>

#include "cfg/node_config.h"
#include "ctl_ng/actions/collections/family.h"
#include "ctl_ng/actions/collections/list_tools.h"
#include "ctl_ng/tools/settings_form.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelsettings/settings.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/actions/mailstorage/calendars.h"
#include "util/own_senders.h"

namespace ctl_ng::actions::cals {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace col = collections;
namespace storage = plugins::actions::mailstorage;
using col::Console;
using col::Value;

namespace {

// The labels below are shared so the add, edit and settings forms show the same texts.
constexpr std::string_view kCentred = "margin-left: auto; margin-right: auto;";
constexpr std::string_view kCentredWide =
    "margin-left: auto; margin-right: auto; min-width: 400px;";
constexpr std::string_view kFreebusy = "Предоставлять информацию о занятом времени (Free/Busy)";
constexpr std::string_view kFromWeeks = "Не отображать события старше N недель";
constexpr std::string_view kToWeeks = "Не отображать события новее N недель";
// Preset colour of the creation form only; editing shows the calendar's stored colour.
constexpr std::string_view kDefaultColor = "#007bff";

}  // namespace

// createCarriesList is true and create names the intermediate page AddCalendarPage, which takes
// the name typed in the list; settings names the administrator's global page.
const col::Family kCalendars{
    .prefix = "cals_",
    .menu = "calendars",
    .menuTitle = "Календари",
    .idKey = "cal_id",
    .nameKey = "cal_name",
    .updatePage = "cals_update_calendar_page",
    .remove = "cals_delete_calendar",
    .settings = "cals_settings",
    .adminTitle = "Общие календари",
    .userTitle = "Мои календари",
    .domainsTitle = "Общие календари для домена",
    .askOne = "Удалить календарь \"{}\"?",
    .askPage = "Удалить все календари на странице?",
    .askAll = "Удалить все календари?",
    .countFound = "Найдено календарей: {}",
    .countAll = "Календарей в списке: {}",
    .create = "cals_add_calendar_page",
    .createPlaceholder = "название календаря",
    .createCarriesList = true,
    .accessMenuTitle = "Редактирование доступа к календарю \"{}\"",
    .emailListTitle = "Список доступа для адресов email к календарю \"{}\"",
    .groupListTitle = "Список доступа для групп к календарю \"{}\"",
    .storage = &col::StorageOf<storage::GetUserCalendars, storage::GetUserCalendar,
                               storage::DeleteUserCalendar, storage::GetSharedCalendars,
                               storage::kCalendarGrants>::kStorage,
};

Result AddCalendarPage(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  // The name typed in the list is shown as fixed text and sent on in a hidden field, since this
  // form has no input for it.
  const std::string name = Value(p, "cal_name");
  // A failed read is thrown on to the request's own failure handling.
  const auto& cals = *ctx_funcs::GetCtxParams(c)->Cals;
  const bool freebusy = cals.AllowFreebusy.MustGet(c);
  const int64_t from = cals.ShowFromNWeeks.MustGet(c);
  const int64_t to = cals.ShowToNWeeks.MustGet(c);
  // The name row comes first; the generated rows are appended after it.
  e::Els rows{e::Tr(e::Td(e::Text("Название")), e::Td(e::Text(name)))};
  const osteltypes::SettingsDescriptor descriptor{
      {osteltypes::kSettingBool, "AllowFreebusy", std::string(kFreebusy), freebusy},
      {osteltypes::kSettingInt, "ShowFromNWeeks", std::string(kFromWeeks), from},
      {osteltypes::kSettingInt, "ShowToNWeeks", std::string(kToWeeks), to},
      {osteltypes::kSettingColor, "cal_color", "Цвет", std::string(kDefaultColor)}};
  // Failed reads above stay outside this guard; only building the rows is caught here.
  if (auto err = noerrors::PanicToError([&] {
        for (auto& r : tools::ConstructParams(descriptor)) rows.push_back(std::move(r));
      })) {
    return con.Fail(c, err);
  }
  Result r;
  r.Title = "Добавить календарь";
  // Unlike the edit page, the back button keeps only the domain, not every posted parameter.
  r.BackAction = tk::BackAction{"cals_my_list", {{"mail_domain", Value(p, "mail_domain")}}};
  return con.Framed(
      std::move(r),
      col::PropertyForm(con, "cals_add_calendar", {{"mail_domain", Value(p, "mail_domain")}},
                        kCentredWide, std::move(rows), "Добавить", tk::Hidden("cal_name", name)));
}

Result AddCalendar(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  // Unlike UpdateCalendar, which refuses an unparsable number, the week counts go through
  // Int64OrZero; the checkbox counts as set only when it posts "on", so an unticked box, which
  // browsers do not send, gives false.
  if (auto err = storage::AddUserCalendar(
          c, s.Domain, s.User, Value(p, "cal_name"), col::Int64OrZero(Value(p, "ShowFromNWeeks")),
          col::Int64OrZero(Value(p, "ShowToNWeeks")), Value(p, "AllowFreebusy") == "on",
          Value(p, "cal_color"))) {
    return con.Fail(c, err);
  }
  // As with books, the list after creation gets only the carried parameters, without
  // "mail_domain".
  Params next = con.Carry({});
  return Pages::MyList(c, s, next);
}

Result UpdateCalendarPage(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  auto cal = col::OwnRecord(storage::GetUserCalendar, c, s, p, "cal_id");
  if (!cal) return con.Fail(c, cal.error());
  // k refers into the loaded record; the form is built from its current values.
  const osteltypes::Calendar& k = **cal;
  e::Els rows;
  const osteltypes::SettingsDescriptor descriptor{
      {osteltypes::kSettingText, "cal_name", "Название", k.Name},
      {osteltypes::kSettingBool, "AllowFreebusy", std::string(kFreebusy), k.AllowFreebusy},
      {osteltypes::kSettingInt, "ShowFromNWeeks", std::string(kFromWeeks), k.ShowFromNWeeks},
      {osteltypes::kSettingInt, "ShowToNWeeks", std::string(kToWeeks), k.ShowToNWeeks},
      {osteltypes::kSettingColor, "cal_color", "Цвет", k.Color}};
  if (auto err = noerrors::PanicToError([&] { rows = tools::ConstructParams(descriptor); }))
    return con.Fail(c, err);
  Result r;
  r.Title = fmt::format("Настройки календаря \"{}\"", k.Name);
  r.BackAction = tk::BackAction{"cals_my_list", p};
  return con.Framed(std::move(r), col::PropertyForm(con, "cals_update_calendar",
                                                    {{"mail_domain", Value(p, "mail_domain")}},
                                                    kCentredWide, std::move(rows), "Сохранить",
                                                    tk::Hidden("cal_id", std::to_string(k.Id))));
}

Result UpdateCalendar(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  auto cal = col::OwnRecord(storage::GetUserCalendar, c, s, p, "cal_id");
  if (!cal) return con.Fail(c, cal.error());
  // Copy of the stored record, so fields the form does not cover keep their values.
  osteltypes::Calendar k = **cal;
  k.Name = Value(p, "cal_name");
  // Both numbers are checked before anything is written; a bad one fails the whole update with
  // ErrBadNumber wrapped with the field name, and the calendar stays unchanged.
  auto from = col::ParseInt64(Value(p, "ShowFromNWeeks"));
  if (!from) return con.Fail(c, commerr::Trace(commerr::Wrap(col::ErrBadNumber, "ShowFromNWeeks")));
  auto to = col::ParseInt64(Value(p, "ShowToNWeeks"));
  if (!to) return con.Fail(c, commerr::Trace(commerr::Wrap(col::ErrBadNumber, "ShowToNWeeks")));
  k.ShowFromNWeeks = *from;
  k.ShowToNWeeks = *to;
  k.AllowFreebusy = Value(p, "AllowFreebusy") == "on";
  k.Color = Value(p, "cal_color");
  if (auto err = storage::UpdateUserCalendar(c, s.Domain, s.User, k)) return con.Fail(c, err);
  Params next = con.Carry({{"mail_domain", Value(p, "mail_domain")}});
  return Pages::MyList(c, s, next);
}

// Here the reads of the global values are inside PanicToError, so a failed MustGet becomes an
// error page, unlike in AddCalendarPage.
Result Settings(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  e::Els rows;
  if (auto err = noerrors::PanicToError([&] {
        const auto& cals = *ctx_funcs::GetCtxParams(c)->Cals;
        const osteltypes::SettingsDescriptor descriptor{
            {osteltypes::kSettingBool, "AllowFreebusy", "Доступ к Free/Busy по умолчанию",
             cals.AllowFreebusy.MustGet(c)},
            {osteltypes::kSettingInt, "ShowFromNWeeks", std::string(kFromWeeks),
             cals.ShowFromNWeeks.MustGet(c)},
            {osteltypes::kSettingInt, "ShowToNWeeks", std::string(kToWeeks),
             cals.ShowToNWeeks.MustGet(c)},
            {osteltypes::kSettingText, "CalSenderLP",
             "Локальная часть (до @) адреса отправителя оповещений", util::CalendarSenderLP(c)}};
        rows = tools::ConstructParams(descriptor);
      })) {
    return con.Fail(c, err);
  }
  Result r;
  r.Title = "Общие настройки календарей";
  r.BackAction = tk::BackAction{"calendars", {}};
  // No hidden field is needed, hence nullptr; the form posts straight to "cals_settings_update".
  return con.Framed(std::move(r), col::PropertyForm(con, "cals_settings_update", {}, kCentred,
                                                    std::move(rows), "Сохранить", nullptr));
}

Result SettingsUpdate(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  // In this order; the first value refused stops the rest, the earlier ones stay stored.
  if (auto err = noerrors::PanicToError([&] {
        const auto& cals = *ctx_funcs::GetCtxParams(c)->Cals;
        cals.ShowFromNWeeks.SetFromWeb(c, Value(p, "ShowFromNWeeks"));
        cals.ShowToNWeeks.SetFromWeb(c, Value(p, "ShowToNWeeks"));
        cals.AllowFreebusy.SetFromWeb(c, Value(p, "AllowFreebusy"));
        cals.SenderLP.SetFromWeb(c, Value(p, "CalSenderLP"));
      })) {
    return con.Fail(c, err);
  }
  // Not turned into a page: the request's failure handling answers it.
  if (auto err = cfg::SaveCfg()) throw commerr::Panic(commerr::Trace(err));
  Params none;
  // After saving, the calendar menu is shown with no parameters.
  return Pages::Menu(c, s, none);
}

}  // namespace ctl_ng::actions::cals
