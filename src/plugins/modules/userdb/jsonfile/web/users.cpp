// The user pages: list, new user, a user's data, a user's password, deleting a user.
#include <fmt/format.h>

#include <charconv>

#include "libs/plaztk/tk/widgets.h"
#include "plugins/modules/userdb/jsonfile/web/frame.h"
#include "plugins/modules/userdb/jsonfile/web/page_funcs.h"

namespace plugins::modules::userdb::jsonfile::web {

namespace {

using structs::JsonUser;

// Alert texts for refused user saves; AddressConflict returns one of them, and the save handlers
// show it above the refilled form.
constexpr const char* errSaveUserEmailExist =
    "Другой пользователь с таким адресом e-mail уже есть в БД";
constexpr const char* errSaveUserEmailInAlternate =
    "Указанный адрес e-mail есть в списке альтернатиных e-mail другого пользователя";
constexpr const char* errSaveUserEmailExistInGroup = "В БД есть группа с таким адресом e-mail";
constexpr const char* errSaveUserEmailExistInGroupAlternate =
    "В БД есть группа с таким альтернативным адресом e-mail";
constexpr const char* errSaveUserEmailExistInRedirect =
    "В БД есть перенаправление с таким адресом e-mail";
constexpr const char* errSaveUserAlternateExist =
    "Один или несколько альтернативных адресов e-mail есть в альтернативных адресах другого "
    "пользователя";
constexpr const char* errSaveUserALternateInEmail =
    "Один или несколько альтернативных адресов e-mail есть в адресе e-mail другого пользователя";
constexpr const char* errSaveUserALternateInRedirect =
    "Один или несколько альтернативных адресов e-mail есть в адресе e-mail какого-то "
    "перенаправления";
constexpr const char* errSaveUserAlternateExistInGroupAlternate =
    "Один или несколько альтернативных адресов e-mail есть в альтернативных адресах какой-то "
    "группы";
constexpr const char* errSaveUserPasswordNotMatch = "Пароли не совпадают";

// The quota field: empty gives dflt, a text that is not a decimal integer gives 0.
int64_t QuotaOf(std::string_view text, int64_t dflt) {
  // Surrounding spaces are ignored, so " 25 " gives 25.
  std::string t = Trim(text);
  if (t.empty()) return dflt;
  std::string_view digits = t;
  // std::from_chars does not accept a leading '+', so it is dropped first: "+25" gives 25.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Trailing text ("12x") and values outside int64_t both give 0; a leading minus is parsed, so
  // "-1" gives -1.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

// The first address conflict of a user's addresses with the other objects of the database,
// or nothing. self is the user being edited (none for a new user): its own addresses never
// refuse it.
const char* AddressConflict(const LoadedJson& j, const std::string& email,
                            const std::vector<std::string>& alts, const JsonUser* self) {
  // Only a user that is found and is not self counts; groups and redirects have no such exclusion.
  auto other = [&](const JsonUser* u) { return u != nullptr && u != self; };
  // The primary address is checked first: against users' primaries, users' alternates, group
  // addresses, group alternates and redirects. The first hit decides the message.
  if (other(j.UserByEmail(email))) return errSaveUserEmailExist;
  if (other(j.UserByAlternate(email))) return errSaveUserEmailInAlternate;
  if (j.GroupByEmail(email)) return errSaveUserEmailExistInGroup;
  if (j.GroupByAlternate(email)) return errSaveUserEmailExistInGroupAlternate;
  if (j.RedirectByEmail(email)) return errSaveUserEmailExistInRedirect;
  // Each alternate is then checked in list order, and the first clash wins. An alternate matching
  // a group's primary address reuses the primary-address group message.
  for (const auto& alt : alts) {
    if (other(j.UserByAlternate(alt))) return errSaveUserAlternateExist;
    if (other(j.UserByEmail(alt))) return errSaveUserALternateInEmail;
    if (j.RedirectByEmail(alt)) return errSaveUserALternateInRedirect;
    if (j.GroupByEmail(alt)) return errSaveUserEmailExistInGroup;
    if (j.GroupByAlternate(alt)) return errSaveUserAlternateExistInGroupAlternate;
  }
  // nullptr means the addresses clash with nothing.
  return nullptr;
}

// Reads uid from the params. A uid matching no user gives ErrNoSuchUid, which callers return as an
// error instead of a page.
commerr::Result<const JsonUser*> UserOf(const LoadedJson& j, const Params& params) {
  const JsonUser* u = j.UserByUid(MapItemDefaultEmpty("uid", params));
  if (!u) return commerr::Err(ErrNoSuchUid);
  return u;
}

Page UserList(const ctx::Context& c, LoadedJson& j) {
  // The list is built from Fresh(j) instead of the posted params, so it is used after a save and
  // does not take the submitted fields.
  Params fresh = Fresh(j);
  return pageUserList(c, j, fresh);
}

}  // namespace

// One row per user, in stored order: display name, primary email, and edit and set-password
// buttons that each carry the user's uid.
Page pageUserList(const ctx::Context&, LoadedJson& j, Params&) {
  std::vector<ListRow> rows;
  for (const auto& u : structs::Items(j.DB().Users))
    rows.push_back({{u.DisplayName, u.Email},
                    {MenuItem(j.ID, j.PluginName, "edit_user", "Редактировать",
                              "btn btn-outline-primary", {{"uid", u.Uid}}),
                     MenuItem(j.ID, j.PluginName, "reset_user_password", "Установить пароль",
                              "btn btn-outline-success", {{"uid", u.Uid}})}});
  return ListPage(j, "Список пользователей в базе JSON",
                  {"Полное имя", "Основной e-mail", "Действие"}, rows, "Пользователи отсутствуют",
                  "add_user", "Добавить пользователя");
}

// The new-user form, refilled from the posted params except the two password fields. The quota
// goes through QuotaOf with -1, so the shown value is what a save would store.
Page pageAddUser(const ctx::Context&, LoadedJson& j, Params& params) {
  tk::Result r;
  r.Title = "Создание нового пользователя";
  r.Block = FormBlock(
      j, params,
      {.inputs = {tk::BsInput("displayName", "Полное имя",
                              MapItemDefaultEmpty("displayName", params)),
                  tk::BsInput("email", "Адрес e-mail", MapItemDefaultEmpty("email", params)),
                  tk::BsTextarea("alternateEmails", "Список дополнительных адресов e-mail",
                                 MapItemDefaultEmpty("alternateEmails", params), 5, 40),
                  tk::BsNumberMin("quota", "Квота",
                                  QuotaOf(MapItemDefaultEmpty("quota", params), -1), -1),
                  tk::BsPassword("password", "Пароль"),
                  tk::BsPassword("passVerify", "Повтор пароля")},
       .idName = "",
       .idValue = "",
       .subAction = "save_new_user",
       .submit = "Создать пользователя"});
  r.BackAction = back("user_list", j.PluginName, j.ID);
  return r;
}

// Checks run in a fixed order: name, email, address clashes, password match, blank password. Each
// refusal shows pageAddUser again with the posted values and writes nothing.
Page handleSaveNewUser(const ctx::Context& c, LoadedJson& j, Params& params) {
  const std::string name = Trim(MapItemDefaultEmpty("displayName", params));
  const std::string email = Trim(MapItemDefaultEmpty("email", params));
  // Passwords are taken exactly as typed.
  const std::string password = MapItemDefaultEmpty("password", params);
  const std::string verify = MapItemDefaultEmpty("passVerify", params);
  // CleanList turns the text area into the alternates list that is stored.
  auto alts = CleanList(MapItemDefaultEmpty("alternateEmails", params));
  // An empty quota stores -1, and a non-numeric one stores 0.
  const int64_t quota = QuotaOf(MapItemDefaultEmpty("quota", params), -1);

  if (name.empty()) return ErrSaveObjectEmptyField(c, "Полное имя", j, params, pageAddUser);
  if (email.empty()) return ErrSaveObjectEmptyField(c, "Адрес e-mail", j, params, pageAddUser);
  // Address clashes are checked before passwords, so a clash is reported even when the passwords
  // differ.
  if (const char* msg = AddressConflict(j, email, alts, nullptr))
    return Refuse(c, msg, j, params, pageAddUser);
  // The comparison is exact, so "pw" and "pw " do not match.
  if (password != verify) return Refuse(c, errSaveUserPasswordNotMatch, j, params, pageAddUser);
  if (Trim(password).empty()) return ErrSaveObjectEmptyField(c, "Пароль", j, params, pageAddUser);

  auto& users = j.MutableDB().Users;
  // Users is optional in the file and is created when the first user is added.
  if (!users) users.emplace();
  // The new user is appended at the end with a fresh uid. The password is stored only as
  // udb::PasswordDigest of the typed text.
  users->push_back({.Uid = NewID(),
                    .Email = email,
                    .Password = udb::PasswordDigest(password),
                    .DisplayName = name,
                    .AlternateEmails = std::move(alts),
                    .Quota = quota});
  // A failed save is returned as an error instead of a page.
  if (auto err = Save(c, j)) return commerr::Err(err);
  return UserList(c, j);
}

// The edit form takes each field from the posted params when present, else from the stored user. A
// refused update therefore shows what was posted.
Page pageEditUser(const ctx::Context&, LoadedJson& j, Params& params) {
  auto u = UserOf(j, params);
  if (!u) return commerr::Err(u.error());
  const JsonUser& user = **u;
  // An empty or missing posted quota shows the stored quota; a non-numeric one shows 0.
  std::string quota = Trim(MapItemDefaultEmpty("quota", params));
  tk::Result r;
  r.Title = fmt::format("Редактирование параметров пользователя [{}]", user.DisplayName);
  r.Block = FormBlock(
      j, params,
      {.inputs = {tk::BsInput("displayName", "Полное имя",
                              MapItemDefault("displayName", user.DisplayName, params)),
                  tk::BsInput("email", "Адрес e-mail", MapItemDefault("email", user.Email, params)),
                  tk::BsTextarea(
                      "alternateEmails", "Список дополнительных адресов e-mail",
                      MapItemDefault("alternateEmails",
                                     JoinLines(structs::Items(user.AlternateEmails)), params),
                      5, 40),
                  tk::BsNumberMin("quota", "Квота", QuotaOf(quota, user.Quota), -1)},
       .idName = "uid",
       .idValue = user.Uid,
       .subAction = "update_user",
       .submit = "Сохранить параметры пользователя"});
  // The delete control posts delete_user with the uid, behind a confirmation prompt.
  r.Controls = {DeleteControl(j, "delete_user", "Удалить пользователя", "Удалить пользователя?",
                              "uid", user.Uid)};
  r.BackAction = back("user_list", j.PluginName, j.ID);
  return r;
}

// Fields that are not posted keep their stored values, so posting only uid saves the user
// unchanged.
Page handleUpdateUser(const ctx::Context& c, LoadedJson& j, Params& params) {
  auto u = UserOf(j, params);
  if (!u) return commerr::Err(u.error());
  const JsonUser* self = *u;
  const std::string name = Trim(MapItemDefault("displayName", self->DisplayName, params));
  const std::string email = Trim(MapItemDefault("email", self->Email, params));
  auto alts = CleanList(
      MapItemDefault("alternateEmails", JoinLines(structs::Items(self->AlternateEmails)), params));
  // An empty quota keeps the stored quota, unlike a new user, which gets -1.
  const int64_t quota = QuotaOf(MapItemDefaultEmpty("quota", params), self->Quota);

  if (name.empty()) return ErrSaveObjectEmptyField(c, "Полное имя", j, params, pageEditUser);
  if (email.empty()) return ErrSaveObjectEmptyField(c, "Адрес e-mail", j, params, pageEditUser);
  // Passing self lets the user keep or swap its own primary and alternate addresses.
  if (const char* msg = AddressConflict(j, email, alts, self))
    return Refuse(c, msg, j, params, pageEditUser);

  // The index is looked up again so the change can go through MutableDB. UserOf has already found
  // this uid, so idx is not negative here.
  const int idx = j.UserIdxByUid(self->Uid);
  JsonUser& user = j.MutableDB().Users->at(static_cast<size_t>(idx));
  // The uid, password and place in the list stay; only these four fields change.
  user.Email = email;
  user.DisplayName = name;
  user.AlternateEmails = std::move(alts);
  user.Quota = quota;
  if (auto err = Save(c, j)) return commerr::Err(err);
  return UserList(c, j);
}

// The password form shows only the two password fields and has no delete control.
Page pageResetUserPassword(const ctx::Context&, LoadedJson& j, Params& params) {
  auto u = UserOf(j, params);
  if (!u) return commerr::Err(u.error());
  tk::Result r;
  r.Title = fmt::format("Новый пароль пользователя [{}]", (*u)->DisplayName);
  r.Block = FormBlock(j, params,
                      {.inputs = {tk::BsPassword("password", "Пароль"),
                                  tk::BsPassword("passVerify", "Повтор пароля")},
                       .idName = "uid",
                       .idValue = (*u)->Uid,
                       .subAction = "save_new_password",
                       .submit = "Сохранить пароль"});
  r.BackAction = back("user_list", j.PluginName, j.ID);
  return r;
}

// Same password rules as for a new user: the match is checked first, then a whitespace-only
// password is refused.
Page handleSaveNewPassword(const ctx::Context& c, LoadedJson& j, Params& params) {
  auto u = UserOf(j, params);
  if (!u) return commerr::Err(u.error());
  const std::string password = MapItemDefaultEmpty("password", params);
  if (password != MapItemDefaultEmpty("passVerify", params))
    return Refuse(c, errSaveUserPasswordNotMatch, j, params, pageResetUserPassword);
  if (Trim(password).empty())
    return ErrSaveObjectEmptyField(c, "Пароль", j, params, pageResetUserPassword);
  const int idx = j.UserIdxByUid((*u)->Uid);
  // Only the digest is stored, computed from the password exactly as typed.
  j.MutableDB().Users->at(static_cast<size_t>(idx)).Password = udb::PasswordDigest(password);
  if (auto err = Save(c, j)) return commerr::Err(err);
  return UserList(c, j);
}

// An unknown uid shows the list and saves nothing, so a repeated delete is harmless.
Page handleDeleteUser(const ctx::Context& c, LoadedJson& j, Params& params) {
  const std::string uid = MapItemDefaultEmpty("uid", params);
  const int idx = j.UserIdxByUid(uid);
  if (idx < 0) return UserList(c, j);
  auto& db = j.MutableDB();
  // The uid is removed from each group's MemberUsers before the user goes. For each group only the
  // index memberUserIdxByUid returns is erased.
  if (db.Groups)
    for (auto& g : *db.Groups)
      if (int k = memberUserIdxByUid(g, uid); k >= 0)
        g.MemberUsers->erase(g.MemberUsers->begin() + k);
  // idx was checked as not negative above, so the erase is in range.
  db.Users->erase(db.Users->begin() + idx);
  if (auto err = Save(c, j)) return commerr::Err(err);
  return UserList(c, j);
}

}  // namespace plugins::modules::userdb::jsonfile::web
