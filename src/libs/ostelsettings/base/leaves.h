// Typed leaves of the settings tree: each is bound to one flat key of the settings
// database and to the context values of its pass, and forwards every operation to the
// settings database plugin held there at the moment of the call. Nothing is cached.
//
// The plain operations return the plugin's error traced; the Must forms and SetFromWeb
// throw it (commerr::Panic) for sequences run inside noerrors::PanicToError.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/ctx_values.h"

namespace ostelsettings::base {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using CV = std::weak_ptr<osteltypes::CtxValuesStruct>;

// "settings database is not open": a leaf used while the pass has no settings database.
extern const commerr::Error ErrSettingsDbNotOpen;

class Leaf {
 public:
  Leaf(base::CV cv, std::string name) : Name(std::move(name)), CV(std::move(cv)) {}

  // The flat key in the settings database, used exactly as spelled.
  const std::string Name;
  // The context values of the pass; the plugin is taken from their Settings at each call.
  const base::CV CV;

 protected:
  Result<std::shared_ptr<osteltypes::SettingsDbPlugin>> Db() const;
};

class Bool : public Leaf {
 public:
  using Leaf::Leaf;
  Result<bool> Get(const Context& c) const;
  bool MustGet(const Context& c) const;
  Error Set(const Context& c, bool v) const;
  void MustSet(const Context& c, bool v) const;
  Error Del(const Context& c) const;
  void MustDel(const Context& c) const;
  // "on" (a ticked checkbox) stores true, any other text false.
  void SetFromWeb(const Context& c, std::string_view text) const;
};

class Int64 : public Leaf {
 public:
  using Leaf::Leaf;
  Result<int64_t> Get(const Context& c) const;
  int64_t MustGet(const Context& c) const;
  Error Set(const Context& c, int64_t v) const;
  void MustSet(const Context& c, int64_t v) const;
  Error Del(const Context& c) const;
  void MustDel(const Context& c) const;
  // A signed decimal integer, untrimmed; anything else throws and stores nothing.
  void SetFromWeb(const Context& c, std::string_view text) const;
};

class String : public Leaf {
 public:
  using Leaf::Leaf;
  Result<std::string> Get(const Context& c) const;
  std::string MustGet(const Context& c) const;
  Error Set(const Context& c, const std::string& v) const;
  void MustSet(const Context& c, const std::string& v) const;
  Error Del(const Context& c) const;
  void MustDel(const Context& c) const;
  // Stores the text trimmed of surrounding white space.
  void SetFromWeb(const Context& c, std::string_view text) const;
};

class StringList : public Leaf {
 public:
  using Leaf::Leaf;
  Result<std::vector<std::string>> Get(const Context& c) const;
  std::vector<std::string> MustGet(const Context& c) const;
  Error Set(const Context& c, const std::vector<std::string>& v) const;
  void MustSet(const Context& c, const std::vector<std::string>& v) const;
  Error Del(const Context& c) const;
  void MustDel(const Context& c) const;
  // One entry per line, blanks removed, lower-cased, empty lines dropped.
  void SetFromWeb(const Context& c, std::string_view text) const;

  // One plugin call per value in order, stopping at the first failure (earlier values
  // stay appended or excluded).
  Error Append(const Context& c, const std::vector<std::string>& values) const;
  template <class... V>
  requires(sizeof...(V) > 0 && (std::is_convertible_v<const V&, std::string_view> && ...)) Error
      Append(const Context& c, const V&... v)
  const { return Append(c, std::vector<std::string>{std::string(std::string_view(v))...}); }
  void MustAppend(const Context& c, const std::vector<std::string>& values) const;
  template <class... V>
  requires(sizeof...(V) > 0 && (std::is_convertible_v<const V&, std::string_view> &&
                                ...)) void MustAppend(const Context& c, const V&... v) const {
    MustAppend(c, std::vector<std::string>{std::string(std::string_view(v))...});
  }
  Error Exclude(const Context& c, const std::vector<std::string>& values) const;
  template <class... V>
  requires(sizeof...(V) > 0 && (std::is_convertible_v<const V&, std::string_view> && ...)) Error
      Exclude(const Context& c, const V&... v)
  const { return Exclude(c, std::vector<std::string>{std::string(std::string_view(v))...}); }
  void MustExclude(const Context& c, const std::vector<std::string>& values) const;
  template <class... V>
  requires(sizeof...(V) > 0 && (std::is_convertible_v<const V&, std::string_view> &&
                                ...)) void MustExclude(const Context& c, const V&... v) const {
    MustExclude(c, std::vector<std::string>{std::string(std::string_view(v))...});
  }
  // The plugin's answer; false also when the plugin fails.
  bool Contains(const Context& c, const std::string& v) const;
};

// An ordered list of integers; it has no delete operation.
class Int64List : public Leaf {
 public:
  using Leaf::Leaf;
  Result<std::vector<int64_t>> Get(const Context& c) const;
  std::vector<int64_t> MustGet(const Context& c) const;
  Error Set(const Context& c, const std::vector<int64_t>& v) const;
  void MustSet(const Context& c, const std::vector<int64_t>& v) const;
  // One number per line; lines that are not plain digits are dropped.
  void SetFromWeb(const Context& c, std::string_view text) const;

  Error Append(const Context& c, const std::vector<int64_t>& values) const;
  template <class... V>
  requires(sizeof...(V) > 0 && (std::is_integral_v<V> && ...)) Error
      Append(const Context& c, V... v)
  const { return Append(c, std::vector<int64_t>{static_cast<int64_t>(v)...}); }
  void MustAppend(const Context& c, const std::vector<int64_t>& values) const;
  template <class... V>
  requires(sizeof...(V) > 0 && (std::is_integral_v<V> && ...)) void MustAppend(const Context& c,
                                                                               V... v) const {
    MustAppend(c, std::vector<int64_t>{static_cast<int64_t>(v)...});
  }
  Error Exclude(const Context& c, const std::vector<int64_t>& values) const;
  template <class... V>
  requires(sizeof...(V) > 0 && (std::is_integral_v<V> && ...)) Error
      Exclude(const Context& c, V... v)
  const { return Exclude(c, std::vector<int64_t>{static_cast<int64_t>(v)...}); }
  void MustExclude(const Context& c, const std::vector<int64_t>& values) const;
  template <class... V>
  requires(sizeof...(V) > 0 && (std::is_integral_v<V> && ...)) void MustExclude(const Context& c,
                                                                                V... v) const {
    MustExclude(c, std::vector<int64_t>{static_cast<int64_t>(v)...});
  }
  bool Contains(const Context& c, int64_t v) const;
};

inline Bool NewBool(CV cv, std::string name) { return Bool(std::move(cv), std::move(name)); }
inline Int64 NewInt64(CV cv, std::string name) { return Int64(std::move(cv), std::move(name)); }
inline Int64List NewInt64List(CV cv, std::string name) {
  return Int64List(std::move(cv), std::move(name));
}
inline String NewString(CV cv, std::string name) { return String(std::move(cv), std::move(name)); }
inline StringList NewStringList(CV cv, std::string name) {
  return StringList(std::move(cv), std::move(name));
}

}  // namespace ostelsettings::base
