/*
 * Wraps the settings-database plugin held in the context values in helpers that throw instead of
 * returning errors. Each Must* call looks up the plugin, passes the key and value on, and turns a
 * failed result into a commerr::Panic. That Panic carries the plugin's error, traced at the
 * helper's own call site. Callers group several calls inside noerrors::PanicToError and get one
 * error back. StrListContains is the member that answers false, and does not throw, when no plugin
 * is set.
 */
#include "libs/ostelfuncs/raw_keys.h"

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/base/leaves.h"

namespace ostelfuncs {
namespace {

// The pass's plugin; a context without context values is a programming fault (throws).
osteltypes::SettingsDbPlugin& Db(const ctx::Context& c) {
  auto cv = ctx_funcs::GetCtxValues(c);
  // A context whose values carry no settings plugin fails here with ErrSettingsDbNotOpen, so no
  // Must* call ever reaches a null plugin.
  if (!cv->Settings)
    throw commerr::Panic(commerr::Trace(ostelsettings::base::ErrSettingsDbNotOpen));
  return *cv->Settings;
}

// The defaulted loc is filled in where Value is called, so the trace frame points at the Must*
// helper in this file rather than at Value; the tests look for that frame.
template <class T>
T Value(commerr::Result<T> r, commerr::SourceLocation loc = commerr::SourceLocation::current()) {
  if (!r) throw commerr::Panic(commerr::Trace(r.error(), loc));
  return std::move(*r);
}

// Counterpart of Value for writes that return only an Error: a set error is thrown, traced at the
// calling helper.
void Ok(const commerr::Error& err,
        commerr::SourceLocation loc = commerr::SourceLocation::current()) {
  if (err) throw commerr::Panic(commerr::Trace(err, loc));
}

}  // namespace

std::string MustGetString(const ctx::Context& c, const std::string& key) {
  return Value(Db(c).GetString(c, key));
}
void MustSetString(const ctx::Context& c, const std::string& key, const std::string& v) {
  Ok(Db(c).SetString(c, key, v));
}
int64_t MustGetInt(const ctx::Context& c, const std::string& key) {
  return Value(Db(c).GetInt(c, key));
}
void MustSetInt(const ctx::Context& c, const std::string& key, int64_t v) {
  Ok(Db(c).SetInt(c, key, v));
}
bool MustGetBool(const ctx::Context& c, const std::string& key) {
  return Value(Db(c).GetBool(c, key));
}
void MustSetBool(const ctx::Context& c, const std::string& key, bool v) {
  Ok(Db(c).SetBool(c, key, v));
}
void MustDel(const ctx::Context& c, const std::string& key) { Ok(Db(c).Del(c, key)); }
std::vector<int64_t> MustGetIntList(const ctx::Context& c, const std::string& key) {
  return Value(Db(c).GetIntList(c, key));
}
std::vector<std::string> MustGetStringList(const ctx::Context& c, const std::string& key) {
  return Value(Db(c).GetStringList(c, key));
}
// Skips Db on purpose: a missing plugin answers false here instead of throwing, though a context
// with no values at all still throws.
bool StrListContains(const ctx::Context& c, const std::string& key, const std::string& v) {
  auto cv = ctx_funcs::GetCtxValues(c);
  return cv->Settings && cv->Settings->StrListContains(c, key, v);
}
void StringListMustAppend(const ctx::Context& c, const std::string& key, const std::string& v) {
  Ok(Db(c).StrListAppend(c, key, v));
}
void StringListMustExclude(const ctx::Context& c, const std::string& key, const std::string& v) {
  Ok(Db(c).StrListExclude(c, key, v));
}

}  // namespace ostelfuncs
