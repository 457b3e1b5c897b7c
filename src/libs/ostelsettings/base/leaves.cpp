/*
 * Implements the typed settings leaves by forwarding every call to the settings database plugin,
 * which is looked up through the leaf's context values at the time of the call. Db resolves the
 * plugin or fails with ErrSettingsDbNotOpen. Read and Write wrap one plugin call and return a
 * lookup failure as is, while a plugin error passes through Err or Trace. The Must forms and
 * SetFromWeb turn any failure into a thrown commerr::Panic. The list Append and Exclude operations
 * make one plugin call per value inside a single Write.
 */
#include "libs/ostelsettings/base/leaves.h"

#include "libs/ostelsettings/base/web_values.h"

namespace ostelsettings::base {

const commerr::Error ErrSettingsDbNotOpen = commerr::New("settings database is not open");

using commerr::Err;
using commerr::Trace;

namespace {

// Marked noreturn so that callers such as MustValue need no return after a failed check.
[[noreturn]] void Throw(const Error& err) { throw commerr::Panic(err); }

// Takes the Result by value so the held value can be moved out and not copied.
template <class T>
T MustValue(Result<T> r) {
  if (!r) Throw(r.error());
  return std::move(*r);
}

// Runs op(db) for the plugin of the leaf, tracing its error.
template <class Op>
Error Write(const Result<std::shared_ptr<osteltypes::SettingsDbPlugin>>& db, Op op) {
  // A failed lookup is returned as is, not passed through Trace.
  if (!db) return db.error();
  if (Error err = op(**db)) return Trace(err);
  return {};
}

template <class T, class Op>
Result<T> Read(const Result<std::shared_ptr<osteltypes::SettingsDbPlugin>>& db, Op op) {
  // Turns the lookup Error into a failed Result<T>.
  if (!db) return commerr::Unexpected(db.error());
  Result<T> r = op(**db);
  // A plugin failure is rewrapped through Err; a success is returned unchanged.
  if (!r) return Err(r.error());
  return r;
}

}  // namespace

// lock() fails once the context values are destroyed, and that case gives the same sentinel as a
// missing plugin. The returned shared_ptr copy keeps the plugin alive for the whole operation,
// even if Settings is replaced meanwhile.
Result<std::shared_ptr<osteltypes::SettingsDbPlugin>> Leaf::Db() const {
  auto cv = CV.lock();
  if (!cv || !cv->Settings) return Err(ErrSettingsDbNotOpen);
  return cv->Settings;
}

// ---- Bool ----

Result<bool> Bool::Get(const Context& c) const {
  return Read<bool>(Db(), [&](auto& db) { return db.GetBool(c, Name); });
}
bool Bool::MustGet(const Context& c) const { return MustValue(Get(c)); }
Error Bool::Set(const Context& c, bool v) const {
  return Write(Db(), [&](auto& db) { return db.SetBool(c, Name, v); });
}
void Bool::MustSet(const Context& c, bool v) const { commerr::MustOk(Set(c, v)); }
Error Bool::Del(const Context& c) const {
  return Write(Db(), [&](auto& db) { return db.Del(c, Name); });
}
void Bool::MustDel(const Context& c) const { commerr::MustOk(Del(c)); }
// WebBool yields a plain bool, so this throws only when the store itself fails.
void Bool::SetFromWeb(const Context& c, std::string_view text) const { MustSet(c, WebBool(text)); }

// ---- Int64 ----

Result<int64_t> Int64::Get(const Context& c) const {
  return Read<int64_t>(Db(), [&](auto& db) { return db.GetInt(c, Name); });
}
int64_t Int64::MustGet(const Context& c) const { return MustValue(Get(c)); }
Error Int64::Set(const Context& c, int64_t v) const {
  return Write(Db(), [&](auto& db) { return db.SetInt(c, Name, v); });
}
void Int64::MustSet(const Context& c, int64_t v) const { commerr::MustOk(Set(c, v)); }
Error Int64::Del(const Context& c) const {
  return Write(Db(), [&](auto& db) { return db.Del(c, Name); });
}
void Int64::MustDel(const Context& c) const { commerr::MustOk(Del(c)); }
void Int64::SetFromWeb(const Context& c, std::string_view text) const {
  auto v = WebInt64(text);
  // A parse failure throws before any plugin call, so the stored value stays as it was.
  if (!v) Throw(Trace(v.error()));
  MustSet(c, *v);
}

// ---- String ----

Result<std::string> String::Get(const Context& c) const {
  return Read<std::string>(Db(), [&](auto& db) { return db.GetString(c, Name); });
}
std::string String::MustGet(const Context& c) const { return MustValue(Get(c)); }
Error String::Set(const Context& c, const std::string& v) const {
  return Write(Db(), [&](auto& db) { return db.SetString(c, Name, v); });
}
void String::MustSet(const Context& c, const std::string& v) const { commerr::MustOk(Set(c, v)); }
Error String::Del(const Context& c) const {
  return Write(Db(), [&](auto& db) { return db.Del(c, Name); });
}
void String::MustDel(const Context& c) const { commerr::MustOk(Del(c)); }
void String::SetFromWeb(const Context& c, std::string_view text) const {
  MustSet(c, WebString(text));
}

// ---- StringList ----

Result<std::vector<std::string>> StringList::Get(const Context& c) const {
  return Read<std::vector<std::string>>(Db(), [&](auto& db) { return db.GetStringList(c, Name); });
}
std::vector<std::string> StringList::MustGet(const Context& c) const { return MustValue(Get(c)); }
Error StringList::Set(const Context& c, const std::vector<std::string>& v) const {
  return Write(Db(), [&](auto& db) { return db.SetStringList(c, Name, v); });
}
void StringList::MustSet(const Context& c, const std::vector<std::string>& v) const {
  commerr::MustOk(Set(c, v));
}
Error StringList::Del(const Context& c) const {
  return Write(Db(), [&](auto& db) { return db.Del(c, Name); });
}
void StringList::MustDel(const Context& c) const { commerr::MustOk(Del(c)); }
void StringList::SetFromWeb(const Context& c, std::string_view text) const {
  MustSet(c, WebStringList(text));
}
// The loop runs inside one Write and stops at the first failing value. Values before it stay
// appended, and the failing error is traced once by Write.
Error StringList::Append(const Context& c, const std::vector<std::string>& values) const {
  return Write(Db(), [&](auto& db) {
    for (const auto& v : values)
      if (Error err = db.StrListAppend(c, Name, v)) return err;
    return Error();
  });
}
void StringList::MustAppend(const Context& c, const std::vector<std::string>& values) const {
  commerr::MustOk(Append(c, values));
}
Error StringList::Exclude(const Context& c, const std::vector<std::string>& values) const {
  return Write(Db(), [&](auto& db) {
    for (const auto& v : values)
      if (Error err = db.StrListExclude(c, Name, v)) return err;
    return Error();
  });
}
void StringList::MustExclude(const Context& c, const std::vector<std::string>& values) const {
  commerr::MustOk(Exclude(c, values));
}
// A missing plugin also gives false, so "absent" and "database unavailable" look the same to the
// caller.
bool StringList::Contains(const Context& c, const std::string& v) const {
  auto db = Db();
  return db && (*db)->StrListContains(c, Name, v);
}

// ---- Int64List ----

Result<std::vector<int64_t>> Int64List::Get(const Context& c) const {
  return Read<std::vector<int64_t>>(Db(), [&](auto& db) { return db.GetIntList(c, Name); });
}
std::vector<int64_t> Int64List::MustGet(const Context& c) const { return MustValue(Get(c)); }
Error Int64List::Set(const Context& c, const std::vector<int64_t>& v) const {
  return Write(Db(), [&](auto& db) { return db.SetIntList(c, Name, v); });
}
void Int64List::MustSet(const Context& c, const std::vector<int64_t>& v) const {
  commerr::MustOk(Set(c, v));
}
// Int64List has no Del, so SetFromWeb with text that keeps no lines is the way to store an empty
// list.
void Int64List::SetFromWeb(const Context& c, std::string_view text) const {
  MustSet(c, WebInt64List(text));
}
Error Int64List::Append(const Context& c, const std::vector<int64_t>& values) const {
  return Write(Db(), [&](auto& db) {
    for (int64_t v : values)
      if (Error err = db.IntListAppend(c, Name, v)) return err;
    return Error();
  });
}
void Int64List::MustAppend(const Context& c, const std::vector<int64_t>& values) const {
  commerr::MustOk(Append(c, values));
}
Error Int64List::Exclude(const Context& c, const std::vector<int64_t>& values) const {
  return Write(Db(), [&](auto& db) {
    for (int64_t v : values)
      if (Error err = db.IntListExclude(c, Name, v)) return err;
    return Error();
  });
}
void Int64List::MustExclude(const Context& c, const std::vector<int64_t>& values) const {
  commerr::MustOk(Exclude(c, values));
}
bool Int64List::Contains(const Context& c, int64_t v) const {
  auto db = Db();
  return db && (*db)->IntListContains(c, Name, v);
}

}  // namespace ostelsettings::base
