// The typed getters and setters of a settings database, written once over the few
// primitives each database provides (its SQL, its locks and its connections stay its own).
// A scalar is a list of one; a scalar read is the first value of its type or the zero
// value; every typed call maps to exactly one primitive call, except a read that the
// context's SettingsReads answers (settings_reads.h), which makes none.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/settings_reads.h"

namespace osteltypes {

enum class DbType { kInt, kFloat, kString };
// One stored value, and the values of one key of one type, in their order.
using DbValue = SettingsReads::Value;
using DbValues = SettingsReads::Values;

inline DbType TypeOf(const DbValue& v) { return static_cast<DbType>(v.index()); }
inline DbType TypeOf(const DbValues& v) { return static_cast<DbType>(v.index()); }

// A list read of one type as the result of ReadValues.
template <class T>
Result<DbValues> ToDbValues(Result<std::vector<T>> l) {
  if (!l) return commerr::Unexpected(l.error());
  return DbValues(std::move(*l));
}

class TypedSettingsDb : public SettingsDbPlugin {
 public:
  Result<bool> GetBool(const Context& c, const std::string& key) override {
    SettingsReads* reads = SettingsReads::Of(c);
    if (!reads) return ReadBool(c, key);
    if (auto kept = reads->FindBool(key)) return *kept;
    auto r = ReadBool(c, key);
    if (r) reads->KeepBool(key, *r);
    return r;
  }
  Result<int64_t> GetInt(const Context& c, const std::string& key) override {
    return First<int64_t>(c, key, DbType::kInt);
  }
  Result<double> GetFloat(const Context& c, const std::string& key) override {
    return First<double>(c, key, DbType::kFloat);
  }
  Result<std::string> GetString(const Context& c, const std::string& key) override {
    return First<std::string>(c, key, DbType::kString);
  }
  Result<std::vector<int64_t>> GetIntList(const Context& c, const std::string& key) override {
    return All<int64_t>(c, key, DbType::kInt);
  }
  Result<std::vector<double>> GetFloatList(const Context& c, const std::string& key) override {
    return All<double>(c, key, DbType::kFloat);
  }
  Result<std::vector<std::string>> GetStringList(const Context& c,
                                                 const std::string& key) override {
    return All<std::string>(c, key, DbType::kString);
  }

  Error SetBool(const Context& c, const std::string& key, bool v) override {
    return Written(c, key, WriteBool(c, key, v));
  }
  Error SetInt(const Context& c, const std::string& key, int64_t v) override {
    return Written(c, key, WriteValues(c, key, std::vector<int64_t>{v}, true));
  }
  Error SetFloat(const Context& c, const std::string& key, double v) override {
    return Written(c, key, WriteValues(c, key, std::vector<double>{v}, true));
  }
  Error SetString(const Context& c, const std::string& key, const std::string& v) override {
    return Written(c, key, WriteValues(c, key, std::vector<std::string>{v}, true));
  }
  Error SetIntList(const Context& c, const std::string& key,
                   const std::vector<int64_t>& v) override {
    return Written(c, key, WriteValues(c, key, v, false));
  }
  Error SetFloatList(const Context& c, const std::string& key,
                     const std::vector<double>& v) override {
    return Written(c, key, WriteValues(c, key, v, false));
  }
  Error SetStringList(const Context& c, const std::string& key,
                      const std::vector<std::string>& v) override {
    return Written(c, key, WriteValues(c, key, v, false));
  }

  Error IntListAppend(const Context& c, const std::string& key, int64_t v) override {
    return Written(c, key, AppendValue(c, key, v));
  }
  Error FloatListAppend(const Context& c, const std::string& key, double v) override {
    return Written(c, key, AppendValue(c, key, v));
  }
  Error StrListAppend(const Context& c, const std::string& key, const std::string& v) override {
    return Written(c, key, AppendValue(c, key, v));
  }
  Error IntListExclude(const Context& c, const std::string& key, int64_t v) override {
    return Written(c, key, ExcludeValue(c, key, v));
  }
  Error FloatListExclude(const Context& c, const std::string& key, double v) override {
    return Written(c, key, ExcludeValue(c, key, v));
  }
  Error StrListExclude(const Context& c, const std::string& key, const std::string& v) override {
    return Written(c, key, ExcludeValue(c, key, v));
  }
  Error Del(const Context& c, const std::string& key) final {
    return Written(c, key, DelKey(c, key));
  }

  bool IntListContains(const Context& c, const std::string& key, int64_t v) override {
    return Contained(c, key, v);
  }
  bool FloatListContains(const Context& c, const std::string& key, double v) override {
    return Contained(c, key, v);
  }
  bool StrListContains(const Context& c, const std::string& key, const std::string& v) override {
    return Contained(c, key, v);
  }

 protected:
  // The key's values of type t in order (a value of another type reads as the zero value
  // of t, or is left out, as the database keeps them); first_only: only the first is wanted
  // (the scalar getters). The result holds a list of type t.
  virtual Result<DbValues> ReadValues(const Context& c, const std::string& key, DbType t,
                                      bool first_only) = 0;
  virtual Result<bool> ReadBool(const Context& c, const std::string& key) = 0;
  // Replaces the key's values by v; scalar: one value written by SetInt, SetFloat or
  // SetString.
  virtual Error WriteValues(const Context& c, const std::string& key, const DbValues& v,
                            bool scalar) = 0;
  virtual Error WriteBool(const Context& c, const std::string& key, bool v) = 0;
  virtual Error AppendValue(const Context& c, const std::string& key, const DbValue& v) = 0;
  // Removes every value of the key equal to v.
  virtual Error ExcludeValue(const Context& c, const std::string& key, const DbValue& v) = 0;
  // False also on an error.
  virtual bool ContainsValue(const Context& c, const std::string& key, const DbValue& v) = 0;
  // Removes the key with every value.
  virtual Error DelKey(const Context& c, const std::string& key) = 0;

 private:
  // A write through a context with a view: what the view kept of the key is forgotten,
  // whether the write succeeded or not (a failed one may still have changed the key).
  static Error Written(const Context& c, const std::string& key, Error err) {
    if (SettingsReads* reads = SettingsReads::Of(c)) reads->Forget(key);
    return err;
  }
  bool Contained(const Context& c, const std::string& key, const DbValue& v) {
    SettingsReads* reads = SettingsReads::Of(c);
    if (!reads) return ContainsValue(c, key, v);
    if (auto kept = reads->FindContains(key, v)) return *kept;
    bool in = ContainsValue(c, key, v);
    reads->KeepContains(key, v, in);
    return in;
  }
  Result<DbValues> Viewed(const Context& c, const std::string& key, DbType t, bool first_only) {
    SettingsReads* reads = SettingsReads::Of(c);
    if (!reads) return ReadValues(c, key, t, first_only);
    int type = static_cast<int>(t);
    if (auto kept = reads->FindValues(key, type, first_only)) return std::move(*kept);
    auto r = ReadValues(c, key, t, first_only);
    if (r) reads->KeepValues(key, type, first_only, *r);
    return r;
  }
  template <class T>
  Result<std::vector<T>> All(const Context& c, const std::string& key, DbType t) {
    auto r = Viewed(c, key, t, false);
    if (!r) return commerr::Unexpected(r.error());
    auto* v = std::get_if<std::vector<T>>(&*r);
    if (!v) return commerr::Err(commerr::New("settings values of another type"));
    return std::move(*v);
  }
  template <class T>
  Result<T> First(const Context& c, const std::string& key, DbType t) {
    auto r = Viewed(c, key, t, true);
    if (!r) return commerr::Unexpected(r.error());
    auto* v = std::get_if<std::vector<T>>(&*r);
    if (!v) return commerr::Err(commerr::New("settings values of another type"));
    return v->empty() ? T{} : std::move(v->front());
  }
};

}  // namespace osteltypes
