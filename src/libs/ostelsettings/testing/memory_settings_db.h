// An in-memory settings database for tests of code above the settings database: the same
// value rules as the real plugins (ordered typed rows per key, missing keys read as zero
// values) plus switches that make reads or the n-th write fail, and a hook that makes
// chosen operations on chosen keys fail as an unreachable database would. Header-only;
// include it from tests only.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "libs/osteltypes/settings_db_typed.h"

namespace ostelsettings::testing {

class MemorySettingsDb : public osteltypes::TypedSettingsDb {
  // Declared before the members whose lambdas use them: clang instantiates a member
  // template named in such a lambda only when it has seen it.
  using Row = std::variant<std::string, int64_t, double, bool>;

  template <class T>
  static std::vector<Row> Rows(const std::vector<T>& v) {
    return std::vector<Row>(v.begin(), v.end());
  }
  static Row RowOf(const osteltypes::DbValue& v) {
    return std::visit([](const auto& x) { return Row(x); }, v);
  }

 public:
  using Error = commerr::Error;
  template <class T>
  using Result = commerr::Result<T>;
  using Context = ctx::Context;

  inline static const commerr::Error ErrRefused = commerr::New("refused by the test database");

  // A value for Put: one row, or a list of rows.
  using Value = std::variant<bool, int64_t, double, std::string, std::vector<int64_t>,
                             std::vector<double>, std::vector<std::string>>;

  // Returns true for the calls that must fail with ErrRefused; op is the operation's name
  // ("GetInt", "SetInt", "StrListAppend", "Del", ...). Set it before the database is shared
  // between threads.
  std::function<bool(std::string_view op, const std::string& key)> fail_if;

  // Writes after the first n succeed fail with ErrRefused (-1: never).
  void FailWritesAfter(int n) {
    std::lock_guard lk(mu_);
    writes_left_ = n;
  }
  // Every read fails with ErrRefused (Contains answers false).
  void FailReads(bool on) { fail_reads_ = on; }
  // Keys written successfully, in order (Set, Append, Exclude, Del).
  std::vector<std::string> Written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  void ClearWritten() {
    std::lock_guard lk(mu_);
    written_.clear();
  }
  bool Has(const std::string& key) const {
    std::lock_guard lk(mu_);
    return rows_.count(key) > 0;
  }
  // Stores v under key for test set-up, past every failure switch and not in Written.
  void Put(const std::string& key, Value v) {
    std::vector<Row> rows = std::visit(
        [](auto&& x) -> std::vector<Row> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::vector<int64_t>> ||
                        std::is_same_v<T, std::vector<double>> ||
                        std::is_same_v<T, std::vector<std::string>>)
            return Rows(x);
          else
            return {Row(x)};
        },
        std::move(v));
    std::lock_guard lk(mu_);
    rows_[key] = std::move(rows);
  }
  // The keys that hold a value, in order.
  std::vector<std::string> Keys() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : rows_) out.push_back(k);
    return out;
  }
  // Number of calls made of one operation (any key), failed ones included.
  int Calls(std::string_view op) const {
    std::lock_guard lk(mu_);
    auto it = calls_.find(std::string(op));
    return it == calls_.end() ? 0 : it->second;
  }

  // --- Plugin ---
  Error DelSettings(const Context&, const std::string&) override { return {}; }
  Result<std::any> Do(const Context&, std::string_view, osteltypes::DoArgs) override {
    return std::any();
  }
  Result<std::string> GetDesc(const Context&) override { return std::string("memory"); }
  Result<osteltypes::SettingsDescriptor> GetEmptySettings(const Context&) override {
    return osteltypes::SettingsDescriptor{};
  }
  Result<std::string> GetName(const Context&) override { return std::string("memorySettingsDB"); }
  Result<int> GetPType(const Context&) override { return int{osteltypes::kSettingsDB}; }
  Result<osteltypes::SettingsDescriptor> GetSettings(const Context&, const std::string&) override {
    return osteltypes::SettingsDescriptor{};
  }
  Result<std::string> GetVersion(const Context&) override { return std::string("0"); }
  bool Init(const Context&) override { return true; }
  bool IsShared(const Context&) override { return false; }
  Error SetSettings(const Context&, const std::string&, const osteltypes::FormValues&) override {
    return {};
  }
  Result<std::any> Web(const Context&, const std::string&, const std::string&,
                       const osteltypes::FormValues&) override {
    return std::any();
  }
  bool WebExists(const Context&) override { return false; }

  // --- SettingsDbPlugin ---
  Error Open(const Context&, const std::map<std::string, std::string>&) override { return {}; }
  Error Close(const Context&) override { return {}; }

  void Lock(const Context&, int64_t t) override {
    std::unique_lock lk(mu_);
    freed_.wait(lk, [&] { return !locked_.count(t); });
    locked_.insert(t);
  }
  bool TryLock(const Context&, int64_t t) override {
    std::lock_guard lk(mu_);
    return locked_.insert(t).second;
  }
  void Unlock(const Context&, int64_t t) override {
    {
      std::lock_guard lk(mu_);
      locked_.erase(t);
    }
    freed_.notify_all();
  }

 protected:
  Result<osteltypes::DbValues> ReadValues(const Context&, const std::string& key,
                                          osteltypes::DbType t, bool first_only) override {
    static constexpr std::string_view kScalar[] = {"GetInt", "GetFloat", "GetString"};
    static constexpr std::string_view kList[] = {"GetIntList", "GetFloatList", "GetStringList"};
    std::string_view op = (first_only ? kScalar : kList)[static_cast<int>(t)];
    switch (t) {
      case osteltypes::DbType::kInt:
        return osteltypes::ToDbValues(List<int64_t>(op, key));
      case osteltypes::DbType::kFloat:
        return osteltypes::ToDbValues(List<double>(op, key));
      case osteltypes::DbType::kString:
        break;
    }
    return osteltypes::ToDbValues(List<std::string>(op, key));
  }
  Result<bool> ReadBool(const Context&, const std::string& key) override {
    auto r = Read("GetBool", key);
    if (!r) return commerr::Unexpected(r.error());
    if (r->empty()) return false;
    const bool* b = std::get_if<bool>(&r->front());
    return b && *b;
  }
  Error WriteValues(const Context&, const std::string& key, const osteltypes::DbValues& v,
                    bool scalar) override {
    static constexpr std::string_view kScalar[] = {"SetInt", "SetFloat", "SetString"};
    static constexpr std::string_view kList[] = {"SetIntList", "SetFloatList", "SetStringList"};
    std::vector<Row> rows = std::visit([](const auto& l) { return Rows(l); }, v);
    return Set((scalar ? kScalar : kList)[v.index()], key, std::move(rows));
  }
  Error WriteBool(const Context&, const std::string& key, bool v) override {
    return Set("SetBool", key, {v});
  }
  Error AppendValue(const Context&, const std::string& key, const osteltypes::DbValue& v) override {
    static constexpr std::string_view kOps[] = {"IntListAppend", "FloatListAppend",
                                                "StrListAppend"};
    return Write(kOps[v.index()], key, [&] { rows_[key].push_back(RowOf(v)); });
  }
  Error ExcludeValue(const Context&, const std::string& key,
                     const osteltypes::DbValue& v) override {
    static constexpr std::string_view kOps[] = {"IntListExclude", "FloatListExclude",
                                                "StrListExclude"};
    return Exclude(kOps[v.index()], key, RowOf(v));
  }
  bool ContainsValue(const Context&, const std::string& key,
                     const osteltypes::DbValue& v) override {
    static constexpr std::string_view kOps[] = {"IntListContains", "FloatListContains",
                                                "StrListContains"};
    return Contains(kOps[v.index()], key, RowOf(v));
  }
  Error DelKey(const Context&, const std::string& key) override {
    return Write("Del", key, [&] { rows_.erase(key); });
  }

 private:
  // Counts the call; true when it must fail.
  bool Fails(std::string_view op, const std::string& key) const {
    ++calls_[std::string(op)];
    return fail_if && fail_if(op, key);
  }

  Result<std::vector<Row>> Read(std::string_view op, const std::string& key) const {
    std::lock_guard lk(mu_);
    if (Fails(op, key) || fail_reads_) return commerr::Unexpected(ErrRefused);
    auto it = rows_.find(key);
    return it == rows_.end() ? std::vector<Row>{} : it->second;
  }
  template <class T>
  Result<std::vector<T>> List(std::string_view op, const std::string& key) const {
    auto r = Read(op, key);
    if (!r) return commerr::Unexpected(r.error());
    std::vector<T> out;
    for (const Row& row : *r) {
      const T* v = std::get_if<T>(&row);
      out.push_back(v ? *v : T{});  // a row of another type reads as the zero value
    }
    return out;
  }
  template <class Fn>
  Error Write(std::string_view op, const std::string& key, Fn fn) {
    std::lock_guard lk(mu_);
    if (Fails(op, key) || writes_left_ == 0) return ErrRefused;
    if (writes_left_ > 0) --writes_left_;
    fn();
    written_.push_back(key);
    return {};
  }
  Error Set(std::string_view op, const std::string& key, std::vector<Row> rows) {
    return Write(op, key, [&] { rows_[key] = std::move(rows); });
  }
  Error Exclude(std::string_view op, const std::string& key, const Row& v) {
    return Write(op, key, [&] {
      auto it = rows_.find(key);
      if (it != rows_.end()) std::erase(it->second, v);
    });
  }
  bool Contains(std::string_view op, const std::string& key, const Row& v) const {
    auto r = Read(op, key);
    return r && std::find(r->begin(), r->end(), v) != r->end();
  }

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::map<std::string, std::vector<Row>> rows_;
  std::vector<std::string> written_;
  mutable std::map<std::string, int> calls_;
  std::set<int64_t> locked_;
  int writes_left_ = -1;
  std::atomic<bool> fail_reads_ = false;
};

}  // namespace ostelsettings::testing
