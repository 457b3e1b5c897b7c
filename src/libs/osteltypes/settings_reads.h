// What one piece of work (an SMTP transaction) has read from the settings database: a
// read made with a context that carries a SettingsReads is answered from it when the same
// key was read the same way with it before, and kept otherwise; a write or removal of a key
// through such a context forgets what was read of it, so the work reads its own writes.
//
// Nothing here outlives the work: its owner makes the view when the work starts and drops
// it when the work ends, so a value saved meanwhile (by the console, or by another node on
// a shared settings database) is read by the next piece of work. Membership tests
// (Contains) are kept by the key and the value asked about.
//
// A database may also keep answers for the whole process (the SQLite one does, while its
// file is unchanged); it asks once per view whether they still hold (SharedAnswersHold), so
// each piece of work still starts from what the database holds when it starts.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "libs/ctx/context.h"

namespace osteltypes {

class SettingsReads {
 public:
  // One read's answer: a typed list (by DbType and whether only the first value was
  // asked for) or a boolean.
  using Values = std::variant<std::vector<int64_t>, std::vector<double>, std::vector<std::string>>;

  // c with the view: reads and writes made with the result (or a context below it) use it.
  static ctx::Context Within(const ctx::Context& c, std::shared_ptr<SettingsReads> reads) {
    return ctx::WithValue(c, kKey, std::move(reads));
  }
  // The view c carries; null when it carries none.
  static SettingsReads* Of(const ctx::Context& c) {
    const std::any* v = c.Value(kKey);
    if (!v) return nullptr;
    auto* p = std::any_cast<std::shared_ptr<SettingsReads>>(v);
    return p ? p->get() : nullptr;
  }

  std::optional<Values> FindValues(const std::string& key, int type, bool first_only) const {
    std::lock_guard lk(mu_);
    auto it = values_.find({key, type, first_only});
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void KeepValues(const std::string& key, int type, bool first_only, Values v) {
    std::lock_guard lk(mu_);
    values_.insert_or_assign({key, type, first_only}, std::move(v));
  }
  std::optional<bool> FindBool(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = bools_.find(key);
    if (it == bools_.end()) return std::nullopt;
    return it->second;
  }
  void KeepBool(const std::string& key, bool v) {
    std::lock_guard lk(mu_);
    bools_.insert_or_assign(key, v);
  }
  // One value asked about by a membership test.
  using Value = std::variant<int64_t, double, std::string>;
  std::optional<bool> FindContains(const std::string& key, const Value& v) const {
    std::lock_guard lk(mu_);
    auto it = contains_.find({key, v});
    if (it == contains_.end()) return std::nullopt;
    return it->second;
  }
  void KeepContains(const std::string& key, const Value& v, bool in) {
    std::lock_guard lk(mu_);
    contains_.insert_or_assign({key, v}, in);
  }
  // Every answer kept for key, of any type.
  void Forget(const std::string& key) {
    std::lock_guard lk(mu_);
    bools_.erase(key);
    std::erase_if(values_, [&](const auto& kv) { return std::get<0>(kv.first) == key; });
    std::erase_if(contains_, [&](const auto& kv) { return kv.first.first == key; });
  }
  // Answers kept, of every kind.
  size_t Size() const {
    std::lock_guard lk(mu_);
    return values_.size() + bools_.size() + contains_.size();
  }

  // Whether answers the database kept for the process before this view may serve it:
  // `still_hold` (the database asks whether anything changed since it kept them) runs for
  // the first read of the view that wants to know, and its answer holds for the view.
  bool SharedAnswersHold(const std::function<bool()>& still_hold) {
    std::lock_guard lk(check_mu_);
    if (!shared_hold_) shared_hold_ = still_hold();
    return *shared_hold_;
  }

 private:
  static constexpr const char* kKey = "settings_reads";
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, int, bool>, Values> values_;
  std::map<std::string, bool> bools_;
  std::map<std::pair<std::string, Value>, bool> contains_;
  // Apart from mu_: reads of the view need not wait for the database's question.
  std::mutex check_mu_;
  std::optional<bool> shared_hold_;
};

}  // namespace osteltypes
