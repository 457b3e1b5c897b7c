// A set of texts; members are listed in no fixed order.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace helpers {

class StringSet {
 public:
  void Add(const std::string& s) { set_.insert(s); }
  void Del(const std::string& s) { set_.erase(s); }
  // Removes every text of the list.
  void Exclude(const std::vector<std::string>& list) {
    for (const auto& s : list) set_.erase(s);
  }
  // Adds every text of the list.
  void Extend(const std::vector<std::string>& list) { set_.insert(list.begin(), list.end()); }
  // The members as a new list, in no fixed order.
  std::vector<std::string> Get() const { return {set_.begin(), set_.end()}; }
  size_t Len() const { return set_.size(); }
  bool Has(const std::string& s) const { return set_.count(s) > 0; }

 private:
  std::unordered_set<std::string> set_;
};

inline StringSet NewStringSet() { return StringSet(); }

}  // namespace helpers
