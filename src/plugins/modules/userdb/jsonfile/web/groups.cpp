// The group pages (list, new group, a group's data, deleting a group) and the members page
// of one group with its four actions.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>

#include "libs/plaztk/tk/widgets.h"
#include "plugins/modules/userdb/jsonfile/web/frame.h"
#include "plugins/modules/userdb/jsonfile/web/page_funcs.h"

namespace plugins::modules::userdb::jsonfile::web {

namespace {

namespace e = plaztk::elements;

// These are the refusal texts shown above the group form; GroupConflict returns the first one that
// applies.
constexpr const char* errSaveGroupNameExist = "Группа с таким именем уже существует";
constexpr const char* errSaveGroupEmailExist = "Группа с таким адресом e-mail существует";
constexpr const char* errSaveGroupEmailExistInUser =
    "В БД есть пользователь с таким адресом e-mail";
constexpr const char* errSaveGroupEmailExistInUserAlternate =
    "У какого-то пользователя в альтернативных e-mail есть указанный e-mail группы";
constexpr const char* errSaveGroupEmailExistInRedirect =
    "В БД есть перенаправление с таким адресом e-mail";
constexpr const char* errSaveGroupEmailExistInGroupAlternate =
    "У какой-то группы в альтернативных e-mail есть указанный e-mail группы";
constexpr const char* errSaveGroupAlternateExistInUserAlternate =
    "У какого-то пользователя в альтернативных e-mail есть один из указанных альтернативных "
    "e-mail группы";
constexpr const char* errSaveGroupAlternateExistInUserEmail =
    "В БД есть пользователь с e-mail из указанных альтернативных e-mail группы";
constexpr const char* errSaveGroupAlternateExistInRedirect =
    "В БД есть перенаправление с e-mail из указанных альтернативных e-mail группы";
constexpr const char* errSaveGroupAlternateExistInGroupEmail =
    "В БД есть группа с e-mail из указанных альтернативных e-mail группы";
constexpr const char* errSaveGroupAlternateExistInGroupAlternate =
    "У какой-то группы в альтернативных e-mail есть один из указанных альтернативных e-mail "
    "группы";
// This message is shown on the members page when adding a group would close a loop.
constexpr const char* errSaveGroupLoopDetected =
    "При добавлении группы найдена петля групп-участников";

// The first conflict of a group's name and addresses, or nothing. self is the group being
// edited (none for a new group). Its own name, address and alternates never refuse it,
// except that its new address may not be one of its stored alternates nor its stored address
// one of its new alternates.
const char* GroupConflict(const LoadedJson& j, const std::string& name, const std::string& email,
                          const std::vector<std::string>& alts, const JsonGroup* self) {
  // other() treats the edited group itself as no conflict, and a null lookup is never a conflict.
  auto other = [&](const JsonGroup* g) { return g != nullptr && g != self; };
  // The checks run in a fixed order and the first hit gives the message. For example, an address
  // used both as a user's address and in a redirect reports the user.
  if (other(j.GroupByName(name))) return errSaveGroupNameExist;
  if (other(j.GroupByEmail(email))) return errSaveGroupEmailExist;
  if (j.UserByEmail(email)) return errSaveGroupEmailExistInUser;
  if (j.UserByAlternate(email)) return errSaveGroupEmailExistInUserAlternate;
  if (j.RedirectByEmail(email)) return errSaveGroupEmailExistInRedirect;
  if (j.GroupByAlternate(email)) return errSaveGroupEmailExistInGroupAlternate;
  // Each alternate is checked in list order against users, redirects and groups. Only the
  // group-alternate check skips the edited group, so keeping an existing alternate does not refuse
  // the edit.
  for (const auto& alt : alts) {
    if (j.UserByAlternate(alt)) return errSaveGroupAlternateExistInUserAlternate;
    if (j.UserByEmail(alt)) return errSaveGroupAlternateExistInUserEmail;
    if (j.RedirectByEmail(alt)) return errSaveGroupAlternateExistInRedirect;
    if (j.GroupByEmail(alt)) return errSaveGroupAlternateExistInGroupEmail;
    if (other(j.GroupByAlternate(alt))) return errSaveGroupAlternateExistInGroupAlternate;
  }
  return nullptr;
}

// A gid that names no group makes ErrNoSuchGid the request's error, not a refusal.
commerr::Result<const JsonGroup*> GroupOf(const LoadedJson& j, const Params& params) {
  const JsonGroup* g = j.GroupByGid(MapItemDefaultEmpty("gid", params));
  if (!g) return commerr::Err(ErrNoSuchGid);
  return g;
}

// The changeable copy of the group (found by GroupOf, so it exists).
JsonGroup& Mutable(LoadedJson& j, const JsonGroup* g) {
  // It looks the position up again by Gid and returns that entry of MutableDB(), where the
  // handlers make their changes.
  const int idx = j.GroupIdxByGid(g->Gid);
  return j.MutableDB().Groups->at(static_cast<size_t>(idx));
}

// The list is shown with fresh parameters, so the saved form's values are dropped.
Page GroupList(const ctx::Context& c, LoadedJson& j) {
  Params fresh = Fresh(j);
  return pageGroupList(c, j, fresh);
}

// Besides the frame it carries only the gid, so the members page opens without the posted
// selections or any message.
Page Members(const ctx::Context& c, LoadedJson& j, const std::string& gid) {
  Params fresh = Fresh(j);
  fresh["gid"] = gid;
  return pageGroupMembers(c, j, fresh);
}

// A non-null g makes this the edit form: it adds the gid field, posts update_group and gets a
// delete control. With a null g it posts save_new_group. The field values come from the caller,
// which has already chosen typed or stored ones.
tk::Result GroupForm(const LoadedJson& j, const Params& params, std::string title,
                     const std::string& name, const std::string& email, const std::string& alts,
                     const JsonGroup* g) {
  tk::Result r;
  r.Title = std::move(title);
  r.Block =
      FormBlock(j, params,
                {.inputs = {tk::BsInput("groupName", "Имя группы", name),
                            tk::BsInput("email", "Адрес e-mail", email),
                            tk::BsTextarea("alternateEmails",
                                           "Список дополнительных адресов e-mail", alts, 0, 0)},
                 .idName = g ? "gid" : "",
                 .idValue = g ? g->Gid : "",
                 .subAction = g ? "update_group" : "save_new_group",
                 .submit = g ? "Сохранить параметры группы" : "Создать группу",
                 .allInList = true});
  if (g)
    r.Controls = {
        DeleteControl(j, "delete_group", "Удалить группу", "Удалить группу?", "gid", g->Gid)};
  // Both the new and the edit form go back to the group list.
  r.BackAction = back("group_list", j.PluginName, j.ID);
  return r;
}

// Whether adding m to g closes a loop: m is g, or g is reached from m through member
// groups. Each group is walked once, so loops elsewhere in the file end the walk; the walk
// keeps its own stack, so a long chain in a hand-edited file cannot exhaust the thread's.
bool loopDetected(const LoadedJson& j, const JsonGroup& g, const JsonGroup& m) {
  // Adding a group to itself is the shortest loop, so it is caught before the walk.
  if (m.Gid == g.Gid) return true;
  // This is a depth-first walk from m. For example, with g = A and m = B, where B lists C and C
  // lists A: the walk takes B, sees C, takes C, finds A and returns true.
  std::unordered_set<const JsonGroup*> walked{&m};
  std::vector<const JsonGroup*> todo{&m};
  while (!todo.empty()) {
    const JsonGroup* cur = todo.back();
    todo.pop_back();
    for (const auto& id : structs::Items(cur->MemberGroups)) {
      if (id == g.Gid) return true;
      // A member id that names no group is skipped.
      const JsonGroup* next = j.GroupByGid(id);
      if (next && walked.insert(next).second) todo.push_back(next);
    }
  }
  return false;
}

struct Entry {
  std::string label, id;
};

// For example, name "N" and email "n@x" give "N (n@x)".
std::string Label(const std::string& name, const std::string& email) {
  return fmt::format("{} ({})", name, email);
}

// Sorted by the labels' bytes.
void SortEntries(std::vector<Entry>& list) {
  // The sort is stable, so entries with equal labels keep the order they have in the file.
  std::stable_sort(list.begin(), list.end(),
                   [](const Entry& a, const Entry& b) { return a.label < b.label; });
}

tk::KvList Options(const std::vector<Entry>& list) {
  // The first option is empty and selected, so submitting without a choice posts an empty id,
  // which the member handlers treat as nothing to do.
  tk::KvList out{{"", "", "selected"}};
  for (const auto& en : list) out.push_back({en.label, en.id, ""});
  return out;
}

std::string Labels(const std::vector<Entry>& list) {
  std::vector<std::string> labels;
  for (const auto& en : list) labels.push_back(en.label);
  // The labels are joined by ", ", so no members gives an empty line.
  return fmt::format("{}", fmt::join(labels, ", "));
}

El MemberForm(const LoadedJson& j, const JsonGroup& g, const std::string& select,
              const std::vector<Entry>& options, std::string_view subAction,
              std::string_view submit, std::string_view cls, std::string_view confirm) {
  e::Params attrs{{"action", "/ctl"},
                  {"method", "post"},
                  {"accept-charset", "utf-8"},
                  {"enctype", "application/x-www-form-urlencoded"}};
  // Only the remove forms pass a confirm text; when they do, the form carries it and the confirm
  // script runs on submit.
  if (!confirm.empty()) {
    attrs["data-confirm"] = std::string(confirm);
    attrs["onsubmit"] = std::string(tk::kConfirmScript);
  }
  // The select's name is the parameter the handler reads, and the gid field ties the post to this
  // group.
  return e::Form(std::move(attrs), tk::BsSelect(select, Options(options)), tk::Hidden("gid", g.Gid),
                 tk::Hidden("SourceID", j.ID), tk::Hidden("action", "userdb_ctl"),
                 tk::Hidden("sub_action", subAction), tk::Hidden("PluginName", j.PluginName),
                 tk::Submit(submit, cls));
}

El MemberList(std::string_view title, const std::vector<Entry>& members, El removeForm,
              El addForm) {
  // The list has four rows: the title, the current member labels, the remove form and the add
  // form.
  e::Params item{{"class", "list-group-item"}};
  return e::Ul({{"class", "list-group"}}, e::Li(item, e::Text(title)),
               e::Li(item, e::Text(Labels(members))), e::Li(item, std::move(removeForm)),
               e::Li(item, std::move(addForm)));
}

}  // namespace

Page pageGroupList(const ctx::Context&, LoadedJson& j, Params&) {
  std::vector<ListRow> rows;
  // Each row holds the group's name and address, then edit and members buttons that carry the gid.
  for (const auto& g : structs::Items(j.DB().Groups))
    rows.push_back({{g.Name, g.Email},
                    {MenuItem(j.ID, j.PluginName, "edit_group", "Редактировать",
                              "btn btn-outline-primary", {{"gid", g.Gid}}),
                     MenuItem(j.ID, j.PluginName, "group_members", "Участники",
                              "btn btn-outline-success", {{"gid", g.Gid}})}});
  // The third head label is the title for the button column that ListPage adds.
  return ListPage(j, "Список групп в базе JSON", {"Имя", "Адрес e-mail", "Действие"}, rows,
                  "Группы отсутствуют", "add_group", "Добавить группу");
}

Page pageAddGroup(const ctx::Context&, LoadedJson& j, Params& params) {
  // Only typed values fill the new-group form, so a refusal keeps them and a first visit shows the
  // form empty.
  return GroupForm(j, params, "Создание новой группы", MapItemDefaultEmpty("groupName", params),
                   MapItemDefaultEmpty("email", params),
                   MapItemDefaultEmpty("alternateEmails", params), nullptr);
}

Page pageEditGroup(const ctx::Context&, LoadedJson& j, Params& params) {
  // Typed values win when present, even when empty, so a refused edit shows what was typed. On a
  // first visit they are absent, so the stored values show.
  auto g = GroupOf(j, params);
  if (!g) return commerr::Err(g.error());
  const JsonGroup& group = **g;
  return GroupForm(
      j, params, fmt::format("Редактирование параметров группы [{}]", group.Name),
      MapItemDefault("groupName", group.Name, params), MapItemDefault("email", group.Email, params),
      MapItemDefault("alternateEmails", JoinLines(structs::Items(group.AlternateEmails)), params),
      &group);
}

namespace {

// The checks and the save of a new (self none) or edited group.
Page SaveGroup(const ctx::Context& c, LoadedJson& j, Params& params, const JsonGroup* self,
               const std::string& nameIn, const std::string& emailIn, const std::string& altText) {
  // This picks which page a refusal shows again: the edit form for an existing group, otherwise
  // the add form.
  const ActionFunc form = self ? ActionFunc(pageEditGroup) : ActionFunc(pageAddGroup);
  // The name and address are trimmed before the checks and the save, so surrounding spaces never
  // reach the file and never count in a comparison.
  const std::string name = Trim(nameIn), email = Trim(emailIn);
  auto alts = CleanList(altText);
  // The empty-field checks come before GroupConflict, so an empty name is reported as empty, not
  // as a clash.
  if (name.empty()) return ErrSaveObjectEmptyField(c, "Имя", j, params, form);
  if (email.empty()) return ErrSaveObjectEmptyField(c, "Адрес e-mail", j, params, form);
  if (const char* msg = GroupConflict(j, name, email, alts, self))
    return Refuse(c, msg, j, params, form);
  if (self) {
    // The stored group is edited in place, so its gid and member lists are kept.
    JsonGroup& g = Mutable(j, self);
    g.Name = name;
    g.Email = email;
    g.AlternateEmails = std::move(alts);
  } else {
    auto& groups = j.MutableDB().Groups;
    // A file without a group list gets an empty one first.
    if (!groups) groups.emplace();
    // No member list until a member is added: null in the file.
    groups->push_back({.Gid = NewID(),
                       .Name = name,
                       .Email = email,
                       .AlternateEmails = std::move(alts),
                       .MemberGroups = std::nullopt,
                       .MemberUsers = std::nullopt});
  }
  // The list comes back only after a successful write; a failed write is the request's error.
  if (auto err = Save(c, j)) return commerr::Err(err);
  return GroupList(c, j);
}

}  // namespace

Page handleSaveNewGroup(const ctx::Context& c, LoadedJson& j, Params& params) {
  // All three fields default to empty, so a post without groupName is refused as an empty name.
  return SaveGroup(c, j, params, nullptr, MapItemDefaultEmpty("groupName", params),
                   MapItemDefaultEmpty("email", params),
                   MapItemDefaultEmpty("alternateEmails", params));
}

Page handleUpdateGroup(const ctx::Context& c, LoadedJson& j, Params& params) {
  auto g = GroupOf(j, params);
  if (!g) return commerr::Err(g.error());
  const JsonGroup* self = *g;
  // Only the name has no stored fallback: a post without groupName is refused, while a missing
  // address or alternates field keeps the stored value.
  return SaveGroup(
      c, j, params, self, MapItemDefaultEmpty("groupName", params),
      MapItemDefault("email", self->Email, params),
      MapItemDefault("alternateEmails", JoinLines(structs::Items(self->AlternateEmails)), params));
}

Page handleDeleteGroup(const ctx::Context& c, LoadedJson& j, Params& params) {
  // A gid that names no group shows the list again without an error.
  const std::string gid = MapItemDefaultEmpty("gid", params);
  const int idx = j.GroupIdxByGid(gid);
  if (idx < 0) return GroupList(c, j);
  auto& groups = *j.MutableDB().Groups;
  // Before the group is removed, its gid is taken out of every group's member groups, first
  // occurrence per group, so no list keeps pointing at it.
  for (auto& g : groups)
    if (int k = memberGroupIdxByGid(g, gid); k >= 0)
      g.MemberGroups->erase(g.MemberGroups->begin() + k);
  // The loop changes only member lists, never the group list, so the idx found before it still
  // names the group.
  groups.erase(groups.begin() + idx);
  if (auto err = Save(c, j)) return commerr::Err(err);
  return GroupList(c, j);
}

Page pageGroupMembers(const ctx::Context&, LoadedJson& j, Params& params) {
  auto found = GroupOf(j, params);
  if (!found) return commerr::Err(found.error());
  const JsonGroup& g = **found;
  // These are the group's member lists exactly as they stand in the file.
  const auto& memberUids = structs::Items(g.MemberUsers);
  const auto& memberGids = structs::Items(g.MemberGroups);

  // A member id that names nothing (deleted elsewhere, or a hand edit) is shown as the id,
  // so that it can still be removed.
  std::vector<Entry> users, groups, usersToAdd, groupsToAdd;
  for (const auto& uid : memberUids) {
    const auto* u = j.UserByUid(uid);
    users.push_back({u ? Label(u->DisplayName, u->Email) : uid, uid});
  }
  for (const auto& gid : memberGids) {
    const auto* m = j.GroupByGid(gid);
    groups.push_back({m ? Label(m->Name, m->Email) : gid, gid});
  }
  for (const auto& u : structs::Items(j.DB().Users))
    if (std::find(memberUids.begin(), memberUids.end(), u.Uid) == memberUids.end())
      usersToAdd.push_back({Label(u.DisplayName, u.Email), u.Uid});
  // The group itself and its current member groups are left out of the add choices; deeper loops
  // are caught by loopDetected when the add is posted.
  for (const auto& m : structs::Items(j.DB().Groups))
    if (m.Gid != g.Gid &&
        std::find(memberGids.begin(), memberGids.end(), m.Gid) == memberGids.end())
      groupsToAdd.push_back({Label(m.Name, m.Email), m.Gid});
  // All four lists are sorted by label, so the page's order does not depend on the file's.
  for (auto* list : {&users, &groups, &usersToAdd, &groupsToAdd}) SortEntries(*list);

  tk::Result r;
  r.Title = fmt::format("Участники группы [{}]", g.Name);
  // The alert comes first, then the user and group sections, each with its remove and add forms.
  r.Block = e::Group(
      {ErrAlert(params),
       MemberList("Пользователи", users,
                  MemberForm(j, g, "memberUidToDelete", users, "delete_member_user_from_group",
                             "Удалить существующего пользователя из группы",
                             "btn btn-outline-danger", "Удалить пользователя из группы?"),
                  MemberForm(j, g, "memberUidToAdd", usersToAdd, "add_user_to_group",
                             "Добавить пользователя в группу", "btn btn-outline-success", "")),
       MemberList("Группы", groups,
                  MemberForm(j, g, "memberGidToDelete", groups, "delete_member_group_from_group",
                             "Удалить существующую группу из группы", "btn btn-outline-danger",
                             "Удалить группу из группы?"),
                  MemberForm(j, g, "memberGidToAdd", groupsToAdd, "add_group_to_group",
                             "Добавить группу в группу", "btn btn-outline-success", ""))});
  r.BackAction = back("group_list", j.PluginName, j.ID);
  return r;
}

namespace {

// Removes the first occurrence of the chosen id from one member list of the group.
Page RemoveMember(const ctx::Context& c, LoadedJson& j, const Params& params, const char* field,
                  structs::List<std::string> JsonGroup::*list,
                  int (*idxOf)(const JsonGroup&, std::string_view)) {
  auto g = GroupOf(j, params);
  if (!g) return commerr::Err(g.error());
  // The gid is copied out before any change, and the members page is then found by this value.
  const std::string gid = (*g)->Gid;
  // The choice is trimmed. An empty choice, or an id not in the list, leaves the group unchanged
  // and just shows the page again.
  const std::string id = Trim(MapItemDefaultEmpty(field, params));
  if (int k = id.empty() ? -1 : idxOf(**g, id); k >= 0) {
    // A found index means the list is present, so it can be dereferenced; Mutable reaches the same
    // group in the changeable database.
    auto& mutableList = *(Mutable(j, *g).*list);
    mutableList.erase(mutableList.begin() + k);
    // The file is written only when something was removed.
    if (auto err = Save(c, j)) return commerr::Err(err);
  }
  return Members(c, j, gid);
}

void Append(structs::List<std::string>& list, const std::string& id) {
  // A null list, as a new group has, is made empty before the first member goes in.
  if (!list) list.emplace();
  list->push_back(id);
}

}  // namespace

Page handleDeleteUserFromGroup(const ctx::Context& c, LoadedJson& j, Params& params) {
  // This picks the user list, its form field and its finder for the shared removal.
  return RemoveMember(c, j, params, "memberUidToDelete", &JsonGroup::MemberUsers,
                      memberUserIdxByUid);
}

Page handleDeleteGroupFromGroup(const ctx::Context& c, LoadedJson& j, Params& params) {
  return RemoveMember(c, j, params, "memberGidToDelete", &JsonGroup::MemberGroups,
                      memberGroupIdxByGid);
}

Page handleAddUserToGroup(const ctx::Context& c, LoadedJson& j, Params& params) {
  auto g = GroupOf(j, params);
  if (!g) return commerr::Err(g.error());
  const std::string gid = (*g)->Gid;
  const std::string uid = Trim(MapItemDefaultEmpty("memberUidToAdd", params));
  // An empty choice or a user already in the group changes nothing, so this path never lists a uid
  // twice.
  if (uid.empty() || memberUserIdxByUid(**g, uid) >= 0) return Members(c, j, gid);
  // A uid that names no user is the request's error, not a refusal.
  if (!j.UserByUid(uid)) return commerr::Err(ErrNoSuchUid);
  Append(Mutable(j, *g).MemberUsers, uid);
  if (auto err = Save(c, j)) return commerr::Err(err);
  return Members(c, j, gid);
}

Page handleAddGroupToGroup(const ctx::Context& c, LoadedJson& j, Params& params) {
  auto g = GroupOf(j, params);
  if (!g) return commerr::Err(g.error());
  const std::string gid = (*g)->Gid;
  const std::string id = Trim(MapItemDefaultEmpty("memberGidToAdd", params));
  // The guards are the same as for adding a user: an empty choice or an existing member shows the
  // page unchanged.
  if (id.empty() || memberGroupIdxByGid(**g, id) >= 0) return Members(c, j, gid);
  const JsonGroup* m = j.GroupByGid(id);
  if (!m) return commerr::Err(ErrNoSuchGid);
  // A loop is a refusal: the members page comes back with the message, since params still hold the
  // gid.
  if (loopDetected(j, **g, *m))
    return Refuse(c, errSaveGroupLoopDetected, j, params, pageGroupMembers);
  // Only after all checks pass does the group's list change and the file get written.
  Append(Mutable(j, *g).MemberGroups, id);
  if (auto err = Save(c, j)) return commerr::Err(err);
  return Members(c, j, gid);
}

}  // namespace plugins::modules::userdb::jsonfile::web
