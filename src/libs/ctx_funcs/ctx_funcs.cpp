/*
 * Stores the pass values and the settings in a context under fixed keys and reads them back;
 * storing the values also hands their Debug field to the journal as its debug flag.
 */
#include "libs/ctx_funcs/ctx_funcs.h"

#include "libs/journal/debug_flag.h"

namespace ctx_funcs {

using ValuesPtr = std::shared_ptr<osteltypes::CtxValuesStruct>;
using ParamsPtr = std::shared_ptr<ostelsettings::Settings>;

ctx::Context SetCtxValues(const ctx::Context& c, ValuesPtr v) {
  // A null pointer is stored as is, with no debug flag, since there is no Debug field to point at.
  if (!v) return ctx::WithValue(c, kCtxValues, std::move(v));
  // Aliasing pointer: it keeps the whole struct alive but points at its Debug member.
  std::shared_ptr<const bool> debug(v, &v->Debug);
  return journal::WithDebugFlag(ctx::WithValue(c, kCtxValues, std::move(v)), std::move(debug));
}

ctx::Context SetCtxParams(const ctx::Context& c, ParamsPtr p) {
  return ctx::WithValue(c, kCtxParams, std::move(p));
}

ValuesPtr FindCtxValues(const ctx::Context& c) {
  const std::any* v = c.Value(kCtxValues);
  if (!v) return nullptr;
  const ValuesPtr* p = std::any_cast<ValuesPtr>(v);
  return p ? *p : nullptr;
}

ValuesPtr GetCtxValues(const ctx::Context& c) {
  ValuesPtr v = FindCtxValues(c);
  if (!v) throw commerr::Panic(std::string("context has no ctx_values"));
  return v;
}

ParamsPtr GetCtxParams(const ctx::Context& c) {
  const std::any* v = c.Value(kCtxParams);
  const ParamsPtr* p = v ? std::any_cast<ParamsPtr>(v) : nullptr;
  if (!p || !*p) throw commerr::Panic(std::string("context has no ctx_params"));
  return *p;
}

}  // namespace ctx_funcs
