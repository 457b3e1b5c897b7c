// The redirect pages: list, new redirect, a redirect's data, deleting a redirect.
#include <fmt/format.h>

#include "libs/plaztk/tk/widgets.h"
#include "plugins/modules/userdb/jsonfile/web/frame.h"
#include "plugins/modules/userdb/jsonfile/web/page_funcs.h"

namespace plugins::modules::userdb::jsonfile::web {

namespace {

using structs::JsonRedirect;

// SaveRedirect's refusal texts, one for each place an address can already be taken; the checks run
// in the order these are declared.
constexpr const char* errSaveRedirectEmailExistInUser =
    "В БД есть пользователь с таким адресом e-mail";
constexpr const char* errSaveRedirectEmailExistInUserAlternate =
    "У какого-то пользователя в альтернативных e-mail есть указанный e-mail группы";
constexpr const char* errSaveRedirectEmailExistInGroup = "В БД есть группа с таким адресом e-mail";
constexpr const char* errSaveRedirectEmailExistInGroupAlternate =
    "У какой-то группы в альтернативных e-mail есть указанный e-mail перенаправления";
constexpr const char* errSaveRedirectEmailExist =
    "Перенаправление с таким адресом e-mail существует";

// A missing rid is looked up as the empty string. When nothing matches, the result is
// ErrNoSuchRid, so the console shows its error page instead of a form.
commerr::Result<const JsonRedirect*> RedirectOf(const LoadedJson& j, const Params& params) {
  const JsonRedirect* r = j.RedirectByRid(MapItemDefaultEmpty("rid", params));
  if (!r) return commerr::Err(ErrNoSuchRid);
  return r;
}

Page RedirectList(const ctx::Context& c, LoadedJson& j) {
  // The list is built from a parameter set made by Fresh from j, not from the posted one.
  Params fresh = Fresh(j);
  return pageRedirectList(c, j, fresh);
}

// One form serves both the new and the edit case: a null r selects the new redirect's action and
// button, with no id field and no delete control.
tk::Result RedirectForm(const LoadedJson& j, const Params& params, std::string title,
                        const std::string& name, const std::string& email,
                        const std::string& destinations, const JsonRedirect* r) {
  tk::Result page;
  page.Title = std::move(title);
  page.Block =
      FormBlock(j, params,
                {.inputs = {tk::BsInput("name", "Название", name),
                            tk::BsInput("email", "Адрес e-mail", email),
                            tk::BsTextarea("destinationEmails", "Список e-mail назначения",
                                           destinations, 0, 0)},
                 .idName = r ? "rid" : "",
                 .idValue = r ? r->Rid : "",
                 .subAction = r ? "update_redirect" : "save_new_redirect",
                 .submit = r ? "Сохранить параметры перенаправления" : "Создать перенаправление",
                 .allInList = true});
  // Only an existing redirect gets the delete control, which asks for confirmation and posts its
  // rid.
  if (r)
    page.Controls = {DeleteControl(j, "delete_redirect", "Удалить перенаправление",
                                   "Удалить перенаправление?", "rid", r->Rid)};
  page.BackAction = back("redirect_list", j.PluginName, j.ID);
  return page;
}

// The checks and the save of a new (self none) or edited redirect.
Page SaveRedirect(const ctx::Context& c, LoadedJson& j, Params& params, const JsonRedirect* self) {
  // The page that re-shows the form on a refusal: the edit page for an update, the new-redirect
  // page otherwise.
  const ActionFunc form = self ? ActionFunc(pageEditRedirect) : ActionFunc(pageAddRedirect);
  const std::string email = Trim(MapItemDefaultEmpty("email", params));
  const std::string name = Trim(MapItemDefaultEmpty("name", params));
  // The destination text is kept raw so that a refused form shows it back as typed; it is only
  // trimmed for the emptiness check.
  const std::string destText = MapItemDefaultEmpty("destinationEmails", params);
  // The empty-field checks run in the order address, name, destinations, and the first failure is
  // the one shown.
  if (email.empty()) return ErrSaveObjectEmptyField(c, "Адрес e-mail", j, params, form);
  if (name.empty()) return ErrSaveObjectEmptyField(c, "Название", j, params, form);
  if (Trim(destText).empty())
    return ErrSaveObjectEmptyField(c, "Список e-mail назначения", j, params, form);
  // The first match wins. A user or group holding the address refuses even an update. A redirect
  // match is skipped only when it is this redirect, so an edit can keep its own address.
  const char* msg = nullptr;
  if (j.UserByEmail(email))
    msg = errSaveRedirectEmailExistInUser;
  else if (j.UserByAlternate(email))
    msg = errSaveRedirectEmailExistInUserAlternate;
  else if (j.GroupByEmail(email))
    msg = errSaveRedirectEmailExistInGroup;
  else if (j.GroupByAlternate(email))
    msg = errSaveRedirectEmailExistInGroupAlternate;
  else if (const auto* r = j.RedirectByEmail(email); r && r != self)
    msg = errSaveRedirectEmailExist;
  if (msg) return Refuse(c, msg, j, params, form);

  // The destination list is stored only after every check has passed, so a refusal leaves the
  // database untouched.
  auto destinations = CleanList(destText);
  if (self) {
    // self is read-only, so the redirect is found again by Rid to get a mutable element; self was
    // just found, so idx is a valid position.
    const int idx = j.RedirectIdxByRid(self->Rid);
    JsonRedirect& r = j.MutableDB().Redirects->at(static_cast<size_t>(idx));
    r.Email = email;
    r.Destinations = std::move(destinations);
    r.Name = name;
  } else {
    auto& redirects = j.MutableDB().Redirects;
    // Redirects is optional, so a database that has none yet gets an empty list before the first
    // push.
    if (!redirects) redirects.emplace();
    redirects->push_back(
        {.Rid = NewID(), .Email = email, .Destinations = std::move(destinations), .Name = name});
  }
  // A failed save is returned as an error for the console's error page, not as a refusal shown on
  // the form.
  if (auto err = Save(c, j)) return commerr::Err(err);
  return RedirectList(c, j);
}

}  // namespace

Page pageRedirectList(const ctx::Context&, LoadedJson& j, Params&) {
  std::vector<ListRow> rows;
  // The rows keep the stored order, and each edit button posts its row's rid.
  for (const auto& r : structs::Items(j.DB().Redirects))
    rows.push_back({{r.Name, r.Email},
                    {MenuItem(j.ID, j.PluginName, "edit_redirect", "Редактировать",
                              "btn btn-outline-primary", {{"rid", r.Rid}})}});
  return ListPage(j, "Список перенаправлений в базе JSON", {"Название", "Адрес e-mail", "Действие"},
                  rows, "Перенаправления отсутствуют", "add_redirect", "Добавить перенаправление");
}

Page pageAddRedirect(const ctx::Context&, LoadedJson& j, Params& params) {
  // Posted values are shown back, so a refused new redirect keeps what was typed.
  return RedirectForm(j, params, "Создание нового перенаправления",
                      MapItemDefaultEmpty("name", params), MapItemDefaultEmpty("email", params),
                      MapItemDefaultEmpty("destinationEmails", params), nullptr);
}

Page handleSaveNewRedirect(const ctx::Context& c, LoadedJson& j, Params& params) {
  return SaveRedirect(c, j, params, nullptr);
}

Page pageEditRedirect(const ctx::Context&, LoadedJson& j, Params& params) {
  auto found = RedirectOf(j, params);
  if (!found) return commerr::Err(found.error());
  const JsonRedirect& r = **found;
  // MapItemDefault prefers a posted value over the stored one, so after a refusal the form shows
  // the edit that was attempted. The stored destinations are joined one per line.
  return RedirectForm(
      j, params, fmt::format("Редактирование параметров перенаправления [{}]", r.Email),
      MapItemDefault("name", r.Name, params), MapItemDefault("email", r.Email, params),
      MapItemDefault("destinationEmails", JoinLines(structs::Items(r.Destinations)), params), &r);
}

Page handleUpdateRedirect(const ctx::Context& c, LoadedJson& j, Params& params) {
  auto found = RedirectOf(j, params);
  if (!found) return commerr::Err(found.error());
  return SaveRedirect(c, j, params, *found);
}

Page handleDeleteRedirect(const ctx::Context& c, LoadedJson& j, Params& params) {
  const int idx = j.RedirectIdxByRid(MapItemDefaultEmpty("rid", params));
  // An unknown rid shows the list and changes nothing, whereas edit and update return
  // ErrNoSuchRid.
  if (idx < 0) return RedirectList(c, j);
  auto& redirects = *j.MutableDB().Redirects;
  redirects.erase(redirects.begin() + idx);
  if (auto err = Save(c, j)) return commerr::Err(err);
  return RedirectList(c, j);
}

}  // namespace plugins::modules::userdb::jsonfile::web
