// The pages that calendars and address books share: the area menu, the domain choice, the
// list of one's own collections, the list of those shared with one, the delete of one, a
// page or all, and the access pages (grants to addresses and to groups). A Family names the
// actions, the texts and the storage operations of one kind of collection.
//
// Who acts: the administrator's own console ("/ctl") works on the domain's common
// collections, owned by the name "admin"; a mailbox user (or the administrator acting for a
// mailbox in "/user_ctl") on that mailbox's own. Every page that names one collection first
// checks that the acting user owns it. Every form drawn for "/user_ctl" carries the acting
// user as "user_email", so the administrator acting for a mailbox stays with it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ctl_ng/actions/collections/list_tools.h"
#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/values.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/menu.h"
#include "libs/plaztk/tk/result.h"
#include "plugins/actions/mailstorage/grants.h"

namespace ctl_ng::actions::collections {

using plaztk::elements::El;
using plaztk::elements::Els;
using plaztk::elements::Params;
using plaztk::tk::Result;

inline constexpr int64_t kPageSize = 20;

struct Owned {
  int64_t id = 0;
  std::string name;
};
struct Shared {
  std::string name, owner, permissions;
};
struct Grant {
  std::string accessTo, permissions;
};
template <class R>
struct Listing {
  std::vector<R> rows;
  int64_t total = 0;
};

using plugins::actions::mailstorage::Grantee;

// The storage operations of one kind of collection.
struct Storage {
  commerr::Result<Listing<Owned>> (*owned)(const ctx::Context&, const std::string& domain,
                                           const std::string& user, const std::string& search,
                                           int64_t page, int64_t size);
  // Whether the user owns the collection of that id in the domain.
  commerr::Result<bool> (*owns)(const ctx::Context&, const std::string& domain,
                                const std::string& user, int64_t id);
  commerr::Error (*drop)(const ctx::Context&, const std::string& domain, const std::string& user,
                         int64_t id, const std::string& search, int64_t page, int64_t size);
  commerr::Result<Listing<Shared>> (*shared)(const ctx::Context&, const std::string& domain,
                                             const std::string& user,
                                             const std::vector<std::string>& groups,
                                             const std::string& search, int64_t page, int64_t size);
  commerr::Result<Listing<Grant>> (*grants)(const ctx::Context&, const std::string& domain,
                                            int64_t id, bool groups, const std::string& search,
                                            int64_t page, int64_t size);
  commerr::Error (*grant)(const ctx::Context&, const std::string& domain, int64_t id,
                          const Grantee& to, const std::string& permissions);
  commerr::Error (*regrant)(const ctx::Context&, const std::string& domain, int64_t id,
                            const Grantee& to, const std::string& permissions);
  commerr::Error (*revoke)(const ctx::Context&, const std::string& domain, int64_t id,
                           const Grantee& to, const std::string& search, int64_t page,
                           int64_t size);
};

struct Family {
  std::string_view prefix;  // "cals_": the common action names follow it
  std::string_view menu;    // the area menu's action
  std::string_view menuTitle;
  std::string_view idKey, nameKey;
  std::string_view updatePage;  // the row's properties button
  std::string_view remove;      // the row's, the page's and the all delete
  std::string_view settings;    // the administrator's settings entry; empty: none
  std::string_view adminTitle;  // the common collections: menu entry and list title
  std::string_view userTitle;   // one's own: menu entry and list title
  std::string_view domainsTitle;
  std::string_view askOne, askPage, askAll;
  std::string_view countFound, countAll;
  // The create control: its action, its field is nameKey.
  std::string_view create, createPlaceholder;
  // Whether the create control carries the list's parameters (a form page follows) or only
  // the domain (the collection is made at once).
  bool createCarriesList = false;
  std::string_view accessMenuTitle, emailListTitle, groupListTitle;

  const Storage* storage;

  std::string Act(std::string_view suffix) const;
};

// The console a page is drawn for, decided by the session: the administrator's own console
// without "user_email", the mailbox console otherwise.
class Console {
 public:
  Console(const structs::Session& s, const Params& p);

  bool admin() const { return admin_; }
  const std::string& uri() const { return menu_.uri(); }
  const plaztk::tk::Menu& m() const { return menu_; }
  // p with the acting user for "/user_ctl".
  Params Carry(Params p) const;
  // The hidden fields a hand-made form of this console starts with.
  Els Hidden(std::string_view action) const;
  // The page block: the back button carries the acting user too.
  Result Framed(Result r, El content) const;
  Result Fail(const ctx::Context& c, const commerr::Error& err) const;

 private:
  bool admin_;
  std::string user_;
  plaztk::tk::Menu menu_;
};

// The value of key, empty when absent.
std::string Value(const Params& p, std::string_view key);

inline const commerr::Error ErrBadNumber = commerr::New("not a decimal integer");
inline const commerr::Error ErrNotOwner = commerr::New("no such collection of this user");

// The record of the id posted under idKey when the session's user owns it (get is the
// storage's lookup of one owned record); else the error to show.
template <class R>
commerr::Result<osteltypes::Record<R>> OwnRecord(
    commerr::Result<osteltypes::Record<R>> (*get)(const ctx::Context&, const std::string&,
                                                  const std::string&, int64_t),
    const ctx::Context& c, const structs::Session& s, const Params& p, std::string_view idKey) {
  auto id = ParseInt64(Value(p, idKey));
  if (!id) return commerr::Err(commerr::Wrap(ErrBadNumber, std::string(idKey)));
  auto rec = get(c, s.Domain, s.User, *id);
  if (!rec) return commerr::Err(rec.error());
  if (!*rec) return commerr::Err(ErrNotOwner);
  return *rec;
}

// The caption of a permission: "Полный", "Только чтение", or empty for anything else.
std::string_view PermissionDesc(std::string_view permission);
// "all" and "read".
const std::vector<std::string>& Permissions();

// A posted form of console with hidden fields, then body.
El PostForm(const Console& con, std::string_view action, const Params& hidden, Els body,
            Params attrs = {});
// The properties form of the creation, properties and settings pages: the centred table of
// rows, then a last row of an empty cell and one holding the submit button and lastHidden.
El PropertyForm(const Console& con, std::string_view action, const Params& hidden,
                std::string_view tableStyle, Els rows, std::string_view submit, El lastHidden);

// The storage's records as the pages use them; null rows are left out.
template <class R>
commerr::Result<Listing<Owned>> OwnedOf(commerr::Result<osteltypes::Page<R>> page) {
  if (!page) return commerr::Unexpected(page.error());
  Listing<Owned> out;
  out.total = page->Total;
  for (const auto& r : page->Rows)
    if (r) out.rows.push_back({r->Id, r->Name});
  return out;
}
template <class R>
commerr::Result<Listing<Shared>> SharedOf(commerr::Result<osteltypes::Page<R>> page) {
  if (!page) return commerr::Unexpected(page.error());
  Listing<Shared> out;
  out.total = page->Total;
  for (const auto& r : page->Rows)
    if (r) out.rows.push_back({r->Name, r->Owner, r->Permissions});
  return out;
}
template <class R>
commerr::Result<Listing<Grant>> GrantsOf(commerr::Result<osteltypes::Page<R>> page) {
  if (!page) return commerr::Unexpected(page.error());
  Listing<Grant> out;
  out.total = page->Total;
  for (const auto& r : page->Rows)
    if (r) out.rows.push_back({r->AccessTo, r->Permissions});
  return out;
}
template <class R>
commerr::Result<bool> Found(commerr::Result<osteltypes::Record<R>> r) {
  if (!r) return commerr::Unexpected(r.error());
  return *r != nullptr;
}

Result Menu(const Family& f, const ctx::Context& c, structs::Session& s, Params& p);
Result Domains(const Family& f, const ctx::Context& c, structs::Session& s, Params& p);
Result MyList(const Family& f, const ctx::Context& c, structs::Session& s, Params& p);
Result SharedList(const Family& f, const ctx::Context& c, structs::Session& s, Params& p);
Result Delete(const Family& f, const ctx::Context& c, structs::Session& s, Params& p);
// The posted id of a collection that the session user owns; else the error to show.
commerr::Result<int64_t> OwnedId(const Family& f, const ctx::Context& c, const structs::Session& s,
                                 const Params& p);

Result EditAccess(const Family& f, const ctx::Context& c, structs::Session& s, Params& p);
Result AccessList(const Family& f, bool groups, const ctx::Context& c, structs::Session& s,
                  Params& p);
Result AddAccessMenu(const Family& f, bool groups, const ctx::Context& c, structs::Session& s,
                     Params& p);
Result AddAccess(const Family& f, bool groups, const ctx::Context& c, structs::Session& s,
                 Params& p);
Result UpdateAccess(const Family& f, bool groups, const ctx::Context& c, structs::Session& s,
                    Params& p);
Result DeleteAccess(const Family& f, bool groups, const ctx::Context& c, structs::Session& s,
                    Params& p);

// The Storage of the facades of one kind of collection: its owned list and lookup, its
// delete, its shared list, and its grants (a Grants of the mail-storage facades).
template <auto kList, auto kOne, auto kDrop, auto kShared, const auto& kGrants>
struct StorageOf {
  static commerr::Result<Listing<Owned>> owned(const ctx::Context& c, const std::string& domain,
                                               const std::string& user, const std::string& search,
                                               int64_t page, int64_t size) {
    return OwnedOf(kList(c, domain, user, search, page, size));
  }
  static commerr::Result<bool> owns(const ctx::Context& c, const std::string& domain,
                                    const std::string& user, int64_t id) {
    return Found(kOne(c, domain, user, id));
  }
  static commerr::Result<Listing<Shared>> shared(const ctx::Context& c, const std::string& domain,
                                                 const std::string& user,
                                                 const std::vector<std::string>& groups,
                                                 const std::string& search, int64_t page,
                                                 int64_t size) {
    return SharedOf(kShared(c, domain, user, groups, 0, search, page, size));
  }
  static commerr::Result<Listing<Grant>> grants(const ctx::Context& c, const std::string& domain,
                                                int64_t id, bool groups, const std::string& search,
                                                int64_t page, int64_t size) {
    return GrantsOf(kGrants.List(c, domain, id, groups, search, page, size));
  }
  static commerr::Error grant(const ctx::Context& c, const std::string& domain, int64_t id,
                              const Grantee& to, const std::string& permissions) {
    return kGrants.Add(c, domain, id, to, permissions);
  }
  static commerr::Error regrant(const ctx::Context& c, const std::string& domain, int64_t id,
                                const Grantee& to, const std::string& permissions) {
    return kGrants.Update(c, domain, id, to, permissions);
  }
  static commerr::Error revoke(const ctx::Context& c, const std::string& domain, int64_t id,
                               const Grantee& to, const std::string& search, int64_t page,
                               int64_t size) {
    return kGrants.Revoke(c, domain, id, to, search, page, size);
  }
  static constexpr Storage kStorage{owned, owns, kDrop, shared, grants, grant, regrant, revoke};
};

// The pages both kinds of collection share, as console actions of the family F.
template <const Family& F>
struct Pages {
  static Result Menu(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::Menu(F, c, s, p);
  }
  static Result Domains(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::Domains(F, c, s, p);
  }
  static Result MyList(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::MyList(F, c, s, p);
  }
  static Result SharedList(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::SharedList(F, c, s, p);
  }
  static Result Delete(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::Delete(F, c, s, p);
  }
  static Result EditAccess(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::EditAccess(F, c, s, p);
  }
  // Groups: the group branch, else the address branch.
  template <bool Groups>
  static Result AccessList(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::AccessList(F, Groups, c, s, p);
  }
  template <bool Groups>
  static Result AddAccessMenu(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::AddAccessMenu(F, Groups, c, s, p);
  }
  template <bool Groups>
  static Result AddAccess(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::AddAccess(F, Groups, c, s, p);
  }
  template <bool Groups>
  static Result UpdateAccess(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::UpdateAccess(F, Groups, c, s, p);
  }
  template <bool Groups>
  static Result DeleteAccess(const ctx::Context& c, structs::Session& s, Params& p) {
    return collections::DeleteAccess(F, Groups, c, s, p);
  }
};

}  // namespace ctl_ng::actions::collections
