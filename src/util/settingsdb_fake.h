// An in-memory settings database for unit tests of code that reads and writes raw keys:
// the zero value for keys never written, lists in append order, Exclude removing every
// copy, and a hook that makes chosen calls fail as an unreachable database would.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/plugin.h"

namespace util::testing {

// The raw-key operations (Del, the getters, setters and list calls) each take mu_, count the call
// under its operation name and consult fail_if. The remaining plugin methods return fixed answers
// and are neither counted nor failed.
class FakeSettingsDb final : public osteltypes::SettingsDbPlugin {
 public:
  using Value = std::variant<bool, int64_t, double, std::string, std::vector<int64_t>,
                             std::vector<double>, std::vector<std::string>>;
  using Error = commerr::Error;
  using Context = ctx::Context;
  template <class T>
  using Result = commerr::Result<T>;

  // Declared inline static, so the header alone defines it; tests compare returned errors against
  // this one value.
  inline static const Error ErrUnreachable = commerr::New("settings database unreachable");

  // Returns true for the calls that must fail; op is the operation's name ("GetInt",
  // "SetInt", "StrListAppend", ...).
  std::function<bool(std::string_view op, const std::string& key)> fail_if;

  // Direct access for test set-up and checks, bypassing fail_if.
  void Put(const std::string& key, Value v) {
    // Put, Has and Keys are not counted in Calls either.
    std::lock_guard lk(mu_);
    m_[key] = std::move(v);
  }
  bool Has(const std::string& key) const {
    std::lock_guard lk(mu_);
    return m_.count(key) > 0;
  }
  std::vector<std::string> Keys() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : m_) out.push_back(k);
    return out;
  }
  // Number of calls made of one operation (any key).
  int Calls(std::string_view op) const {
    // Counts include the calls that fail_if made fail.
    std::lock_guard lk(mu_);
    auto it = calls_.find(std::string(op));
    return it == calls_.end() ? 0 : it->second;
  }

  // Open and Close succeed without touching stored keys, so data put before Open survives.
  Error Open(const Context&, const std::map<std::string, std::string>&) override { return {}; }
  Error Close(const Context&) override { return {}; }
  // Deleting a key that was never written still succeeds.
  Error Del(const Context&, const std::string& key) override {
    std::lock_guard lk(mu_);
    if (Fails("Del", key)) return ErrUnreachable;
    m_.erase(key);
    return {};
  }

  // Each typed getter goes through Get and differs only in the stored alternative it expects and
  // the name passed to fail_if and the counter.
  Result<bool> GetBool(const Context&, const std::string& k) override {
    return Get<bool>("GetBool", k);
  }
  Result<int64_t> GetInt(const Context&, const std::string& k) override {
    return Get<int64_t>("GetInt", k);
  }
  Result<double> GetFloat(const Context&, const std::string& k) override {
    return Get<double>("GetFloat", k);
  }
  Result<std::string> GetString(const Context&, const std::string& k) override {
    return Get<std::string>("GetString", k);
  }
  Result<std::vector<int64_t>> GetIntList(const Context&, const std::string& k) override {
    return Get<std::vector<int64_t>>("GetIntList", k);
  }
  Result<std::vector<double>> GetFloatList(const Context&, const std::string& k) override {
    return Get<std::vector<double>>("GetFloatList", k);
  }
  Result<std::vector<std::string>> GetStringList(const Context&, const std::string& k) override {
    return Get<std::vector<std::string>>("GetStringList", k);
  }

  // Set replaces whatever the key held, of any type.
  Error SetBool(const Context&, const std::string& k, bool v) override {
    return Set("SetBool", k, v);
  }
  Error SetInt(const Context&, const std::string& k, int64_t v) override {
    return Set("SetInt", k, v);
  }
  Error SetFloat(const Context&, const std::string& k, double v) override {
    return Set("SetFloat", k, v);
  }
  Error SetString(const Context&, const std::string& k, const std::string& v) override {
    return Set("SetString", k, v);
  }
  Error SetIntList(const Context&, const std::string& k, const std::vector<int64_t>& v) override {
    return Set("SetIntList", k, v);
  }
  Error SetFloatList(const Context&, const std::string& k, const std::vector<double>& v) override {
    return Set("SetFloatList", k, v);
  }
  Error SetStringList(const Context&, const std::string& k,
                      const std::vector<std::string>& v) override {
    return Set("SetStringList", k, v);
  }

  // Appending to a key that holds anything other than a list of this element type starts a fresh
  // list and discards the old value.
  Error IntListAppend(const Context&, const std::string& k, int64_t v) override {
    return Append("IntListAppend", k, v);
  }
  Error FloatListAppend(const Context&, const std::string& k, double v) override {
    return Append("FloatListAppend", k, v);
  }
  Error StrListAppend(const Context&, const std::string& k, const std::string& v) override {
    return Append("StrListAppend", k, v);
  }
  // Exclude on a missing key, or on a value of another type, succeeds and changes nothing.
  Error IntListExclude(const Context&, const std::string& k, int64_t v) override {
    return Exclude("IntListExclude", k, v);
  }
  Error FloatListExclude(const Context&, const std::string& k, double v) override {
    return Exclude("FloatListExclude", k, v);
  }
  Error StrListExclude(const Context&, const std::string& k, const std::string& v) override {
    return Exclude("StrListExclude", k, v);
  }
  // The bool return has no room for an error, so a call that fail_if picks answers false.
  bool IntListContains(const Context&, const std::string& k, int64_t v) override {
    return Contains("IntListContains", k, v);
  }
  bool FloatListContains(const Context&, const std::string& k, double v) override {
    return Contains("FloatListContains", k, v);
  }
  bool StrListContains(const Context&, const std::string& k, const std::string& v) override {
    return Contains("StrListContains", k, v);
  }

  // Locks do nothing and TryLock always succeeds, since the fake has no notion of holders.
  void Lock(const Context&, int64_t) override {}
  bool TryLock(const Context&, int64_t) override { return true; }
  void Unlock(const Context&, int64_t) override {}

  Error DelSettings(const Context&, const std::string&) override { return {}; }
  // Do and Web fail with fixed errors, so code that calls them sees an unsupported action.
  Result<std::any> Do(const Context&, std::string_view, osteltypes::DoArgs) override {
    return commerr::Unexpected(osteltypes::ErrDoActionNotFound);
  }
  Result<std::string> GetDesc(const Context&) override { return std::string("fake settings db"); }
  Result<osteltypes::SettingsDescriptor> GetEmptySettings(const Context&) override {
    return osteltypes::SettingsDescriptor{};
  }
  Result<std::string> GetName(const Context&) override { return std::string("fake"); }
  // Reports itself as the settings-database plugin type.
  Result<int> GetPType(const Context&) override { return osteltypes::kSettingsDB; }
  Result<osteltypes::SettingsDescriptor> GetSettings(const Context&, const std::string&) override {
    return osteltypes::SettingsDescriptor{};
  }
  Result<std::string> GetVersion(const Context&) override { return std::string("0"); }
  // Init reports success and IsShared reports false, with no setup behind either.
  bool Init(const Context&) override { return true; }
  bool IsShared(const Context&) override { return false; }
  Error SetSettings(const Context&, const std::string&, const osteltypes::FormValues&) override {
    return {};
  }
  Result<std::any> Web(const Context&, const std::string&, const std::string&,
                       const osteltypes::FormValues&) override {
    return commerr::Unexpected(osteltypes::ErrNotImplemented);
  }
  bool WebExists(const Context&) override { return false; }

 private:
  // Runs with mu_ held, so fail_if must not call back into this object. The count is bumped before
  // the hook decides, and an empty hook fails nothing.
  bool Fails(std::string_view op, const std::string& key) {
    ++calls_[std::string(op)];
    return fail_if && fail_if(op, key);
  }

  template <class T>
  Result<T> Get(std::string_view op, const std::string& key) {
    std::lock_guard lk(mu_);
    if (Fails(op, key)) return commerr::Unexpected(ErrUnreachable);
    auto it = m_.find(key);
    if (it == m_.end()) return T{};
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return commerr::Unexpected(commerr::New("wrong type under key " + key));
  }

  template <class T>
  Error Set(std::string_view op, const std::string& key, const T& v) {
    std::lock_guard lk(mu_);
    // A failed Set leaves the old value in place.
    if (Fails(op, key)) return ErrUnreachable;
    m_[key] = v;
    return {};
  }

  template <class T>
  Error Append(std::string_view op, const std::string& key, const T& v) {
    std::lock_guard lk(mu_);
    if (Fails(op, key)) return ErrUnreachable;
    // operator[] inserts a default variant for a new key, which the next line replaces with an
    // empty list.
    auto& slot = m_[key];
    if (!std::holds_alternative<std::vector<T>>(slot)) slot = std::vector<T>{};
    std::get<std::vector<T>>(slot).push_back(v);
    return {};
  }

  template <class T>
  Error Exclude(std::string_view op, const std::string& key, const T& v) {
    std::lock_guard lk(mu_);
    if (Fails(op, key)) return ErrUnreachable;
    auto it = m_.find(key);
    if (it == m_.end()) return {};
    // std::erase removes every equal element, so duplicates added by repeated appends all go.
    if (auto* list = std::get_if<std::vector<T>>(&it->second)) std::erase(*list, v);
    return {};
  }

  template <class T>
  bool Contains(std::string_view op, const std::string& key, const T& v) {
    std::lock_guard lk(mu_);
    if (Fails(op, key)) return false;
    auto it = m_.find(key);
    if (it == m_.end()) return false;
    // A key holding another type reads as not containing the value.
    auto* list = std::get_if<std::vector<T>>(&it->second);
    return list && std::find(list->begin(), list->end(), v) != list->end();
  }

  // Declared mutable so the const accessors Has, Keys and Calls can lock it.
  mutable std::mutex mu_;
  // An ordered map, so Keys returns the keys sorted.
  std::map<std::string, Value> m_;
  // Per-operation call counts, keyed by the op name given to Fails.
  std::map<std::string, int> calls_;
};

}  // namespace util::testing
