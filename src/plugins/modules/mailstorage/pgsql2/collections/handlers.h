// What the calendar and address-book actions share: reading their arguments (the mail domain
// under "domain", ids and week counts as Id, the optional "pagination") and the handlers of
// the registry and its grants, written once over a Family that names the kind's operations
// and the key its id travels under.
//
// Every handler reads all of its arguments before any SQL: a missing one, one of another
// kind or a null record reference is ErrInvalidActionArgument naming the key, and nothing is
// written. No handler checks ownership or permission: callers do.
#pragma once

#include <any>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace plugins::modules::mailstorage::pgsql2::collections {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using ctx::Context;
using osteltypes::Arg;
using osteltypes::DoArgs;

// The storage's pool registry, which the dispatch puts under "pools", and the mail domain
// (under domainKey).
struct Target {
  pool::Pool* pools = nullptr;
  std::string domain;
};

inline Result<Target> TargetOf(const DoArgs& args, const std::string& domainKey = "domain") {
  auto pools = Arg<std::shared_ptr<pool::Pool>>(args, "pools");
  if (!pools) return Err(pools.error());
  if (!*pools)
    return Err(commerr::Wrap(osteltypes::ErrInvalidActionArgument, "argument pools is empty"));
  auto domain = Arg<osteltypes::Text>(args, domainKey);
  if (!domain) return Err(domain.error());
  return Target{pools->get(), *domain};
}

// The named text arguments, in order.
template <size_t N>
Result<std::array<std::string, N>> Texts(const DoArgs& args, const char* const (&keys)[N]) {
  std::array<std::string, N> out;
  for (size_t i = 0; i < N; ++i) {
    auto v = Arg<osteltypes::Text>(args, keys[i]);
    if (!v) return Err(v.error());
    out[i] = std::move(*v);
  }
  return out;
}

inline Result<int64_t> IdArg(const DoArgs& args, const std::string& key) {
  auto v = Arg<osteltypes::Id>(args, key);
  if (!v) return Err(v.error());
  return v->v;
}

// A record reference that must point at a record.
template <class R>
Result<osteltypes::Record<R>> RecordArg(const DoArgs& args, const std::string& key) {
  auto v = Arg<osteltypes::Record<R>>(args, key);
  if (!v) return Err(v.error());
  if (!*v)
    return Err(commerr::Wrap(osteltypes::ErrInvalidActionArgument,
                             "invalid action argument: " + key + " is empty"));
  return *v;
}

// No search and no paging when absent or of another kind.
inline osteltypes::Pagination PaginationArg(const DoArgs& args) {
  auto it = args.find("pagination");
  if (it == args.end()) return {};
  if (auto* p = std::any_cast<osteltypes::Pagination>(&it->second)) return *p;
  return {};
}

template <class R>
Result<std::any> PageAnswer(Result<osteltypes::Page<R>> page) {
  if (!page) return Err(page.error());
  return std::any(osteltypes::PaginationResult{std::move(page->Rows), page->Total});
}

template <class T>
Result<std::any> ListAnswer(Result<osteltypes::RecordList<T>> list) {
  if (!list) return Err(list.error());
  return std::any(std::move(*list));
}

inline Result<std::any> Done(Error err) {
  if (err) return Err(err);
  return std::any();
}

inline osteltypes::Time Now() { return osteltypes::Time{std::chrono::system_clock::now(), 0}; }

// "domain", "user" and the "object" record of a writer of an event or a contact.
template <class R>
struct ObjectWrite {
  Target t;
  std::string user;
  osteltypes::Record<R> object;
};

template <class R>
Result<ObjectWrite<R>> ObjectWriteArgs(const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto user = Arg<osteltypes::Text>(args, "user");
  if (!user) return Err(user.error());
  auto object = RecordArg<R>(args, "object");
  if (!object) return Err(object.error());
  return ObjectWrite<R>{*t, *user, *object};
}

// The optional "if_updated_at" of an object update: the change time the stored object must
// still have for the write to happen.
inline Result<std::optional<osteltypes::Time>> IfUpdatedAtArg(const DoArgs& args) {
  auto it = args.find("if_updated_at");
  if (it == args.end()) return std::optional<osteltypes::Time>();
  auto v = Arg<osteltypes::TimePointValue>(args, "if_updated_at");
  if (!v) return Err(v.error());
  return std::optional<osteltypes::Time>(*v);
}

// "domain", the collection's id under idKey, "object_uid": one event or contact.
struct ObjectKey {
  Target t;
  int64_t id = 0;
  std::string uid;
};

inline Result<ObjectKey> ObjectKeyArgs(const DoArgs& args, const std::string& idKey) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto id = IdArg(args, idKey);
  if (!id) return Err(id.error());
  auto uid = Arg<osteltypes::Text>(args, "object_uid");
  if (!uid) return Err(uid.error());
  return ObjectKey{*t, *id, *uid};
}

// "domain", the collection's id under idKey, "object_uids" and the visitor "each" (the
// function that takes each record as it is read, so that a large answer is never held whole;
// its error stops the reading and is the action's): the events or contacts of a multiget.
template <class R>
struct ObjectsVisit {
  Target t;
  int64_t id = 0;
  std::vector<std::string> uids;
  std::function<Error(osteltypes::Record<R>)> each;
};

template <class R>
Result<ObjectsVisit<R>> ObjectsVisitArgs(const DoArgs& args, const std::string& idKey) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto id = IdArg(args, idKey);
  if (!id) return Err(id.error());
  auto uids = Arg<osteltypes::TextList>(args, "object_uids");
  if (!uids) return Err(uids.error());
  auto each = Arg<std::function<Error(osteltypes::Record<R>)>>(args, "each");
  if (!each) return Err(each.error());
  if (!*each)
    return Err(commerr::Wrap(osteltypes::ErrInvalidActionArgument, "argument each is empty"));
  return ObjectsVisit<R>{*t, *id, std::move(*uids), std::move(*each)};
}

// --- the registry handlers of a Family ------------------------------------------------------
// A Family has the types Item, Shared and Access, kIdKey, the member pointer kAccessId and
// the operations UserList, SharedList, Delete, SetUpdatedAt, AddAccess, GetAccess,
// UpdateAccess and DeleteAccess of package sql.

// "domain", "user", "pagination": the collections the user owns.
template <class F>
Result<std::any> GetUserCollections(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto user = Arg<osteltypes::Text>(args, "user");
  if (!user) return Err(user.error());
  return PageAnswer(F::UserList(c, *t->pools, t->domain, *user, 0, PaginationArg(args)));
}

// "domain", "user", the id: the user's collection of that id, or a null reference.
template <class F>
Result<std::any> GetUserCollection(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto user = Arg<osteltypes::Text>(args, "user");
  if (!user) return Err(user.error());
  auto id = IdArg(args, F::kIdKey);
  if (!id) return Err(id.error());
  auto page = F::UserList(c, *t->pools, t->domain, *user, *id, {});
  if (!page) return Err(page.error());
  if (page->Rows.empty()) return std::any(osteltypes::Record<typename F::Item>());
  return std::any(page->Rows.front());
}

template <class F>
Result<std::any> DeleteCollection(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto id = IdArg(args, F::kIdKey);
  if (!id) return Err(id.error());
  return Done(F::Delete(c, *t->pools, t->domain, *id));
}

// Moves the collection's change time to now.
template <class F>
Result<std::any> TouchCollection(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto id = IdArg(args, F::kIdKey);
  if (!id) return Err(id.error());
  typename F::Item item;
  item.Id = *id;
  item.UpdatedAt = Now();
  return Done(F::SetUpdatedAt(c, *t->pools, t->domain, item));
}

// "domain", "user", "groups", the id (0: all), "pagination": what the user reaches.
template <class F>
Result<std::any> GetSharedCollections(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto user = Arg<osteltypes::Text>(args, "user");
  if (!user) return Err(user.error());
  auto groups = Arg<osteltypes::TextList>(args, "groups");
  if (!groups) return Err(groups.error());
  auto id = IdArg(args, F::kIdKey);
  if (!id) return Err(id.error());
  return PageAnswer(
      F::SharedList(c, *t->pools, t->domain, *user, *groups, *id, PaginationArg(args)));
}

// The grant named by "domain", "access_to", the id and "is_group", with "permissions" when
// withPermissions.
template <class F>
Result<typename F::Access> GrantArg(const DoArgs& args, bool withPermissions) {
  auto t = Texts(args, {"domain", "access_to"});
  if (!t) return Err(t.error());
  typename F::Access a;
  a.Domain = (*t)[0];
  a.AccessTo = (*t)[1];
  if (withPermissions) {
    auto perm = Arg<osteltypes::Text>(args, "permissions");
    if (!perm) return Err(perm.error());
    a.Permissions = *perm;
  }
  auto id = IdArg(args, F::kIdKey);
  if (!id) return Err(id.error());
  a.*F::kAccessId = *id;
  auto group = Arg<osteltypes::Flag>(args, "is_group");
  if (!group) return Err(group.error());
  a.IsGroup = *group;
  return a;
}

// The grant and the pool registry; the grant's domain chooses the pool.
template <class F, class Op>
Result<std::any> ChangeGrant(const DoArgs& args, bool withPermissions, Op op) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto a = GrantArg<F>(args, withPermissions);
  if (!a) return Err(a.error());
  return Done(op(*t->pools, *a));
}

template <class F>
Result<std::any> AddGrant(const Context& c, const DoArgs& args) {
  return ChangeGrant<F>(args, true, [&](pool::Pool& p, const typename F::Access& a) {
    return F::AddAccess(c, p, a);
  });
}

template <class F>
Result<std::any> UpdateGrant(const Context& c, const DoArgs& args) {
  return ChangeGrant<F>(args, true, [&](pool::Pool& p, const typename F::Access& a) {
    return F::UpdateAccess(c, p, a);
  });
}

template <class F>
Result<std::any> DeleteGrant(const Context& c, const DoArgs& args) {
  return ChangeGrant<F>(args, false, [&](pool::Pool& p, const typename F::Access& a) {
    return F::DeleteAccess(c, p, a);
  });
}

// "domain", the id, "is_group", "pagination": one kind of grants, the owner's row left out.
template <class F>
Result<std::any> GetGrants(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto id = IdArg(args, F::kIdKey);
  if (!id) return Err(id.error());
  auto group = Arg<osteltypes::Flag>(args, "is_group");
  if (!group) return Err(group.error());
  return PageAnswer(F::GetAccess(c, *t->pools, t->domain, *id, *group, PaginationArg(args)));
}

}  // namespace plugins::modules::mailstorage::pgsql2::collections
