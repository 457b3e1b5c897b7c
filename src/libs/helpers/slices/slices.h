// Generic list operations used instead of hand-written loops. Callbacks receive the
// element's index (from 0) and the element; inputs are never changed and outputs keep
// the input order.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"

namespace helpers::slices {

template <class T, class F>
using MapResultOf = std::remove_cvref_t<std::invoke_result_t<F&, size_t, const T&>>;

// mapFunc applied to every element, in order.
template <class T, class F>
std::vector<MapResultOf<T, F>> Map(const std::vector<T>& list, F&& mapFunc) {
  std::vector<MapResultOf<T, F>> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) out.push_back(mapFunc(i, list[i]));
  return out;
}

// Like Map with a callback returning commerr::Result<V>: stops at the first failure and
// returns the values made before it together with that error, unchanged.
template <class T, class F>
auto TryMap(const std::vector<T>& list, F&& mapFunc)
    -> std::pair<std::vector<typename MapResultOf<T, F>::value_type>, commerr::Error> {
  std::vector<typename MapResultOf<T, F>::value_type> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto r = mapFunc(i, list[i]);
    if (!r) return {std::move(out), r.error()};
    out.push_back(std::move(*r));
  }
  return {std::move(out), commerr::Error()};
}

// The elements for which filterFunc is true.
template <class T, class F>
std::vector<T> Filter(const std::vector<T>& list, F&& filterFunc) {
  std::vector<T> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i)
    if (filterFunc(i, list[i])) out.push_back(list[i]);
  return out;
}

// eachFunc on every element in order; the first error is returned at once.
template <class T, class F>
commerr::Error TryEach(const std::vector<T>& list, F&& eachFunc) {
  for (size_t i = 0; i < list.size(); ++i)
    if (commerr::Error e = eachFunc(i, list[i])) return e;
  return {};
}

namespace detail {
template <class T, class... Rest>
std::unordered_set<T> SetOf(const Rest&... rest) {
  std::unordered_set<T> s;
  (s.insert(rest.begin(), rest.end()), ...);
  return s;
}
}  // namespace detail

// The elements of list that occur in any of the further lists (list's order and
// duplicates kept). With no further lists: empty.
template <class T, class... Rest>
requires(std::is_same_v<Rest, std::vector<T>>&&...) std::vector<T> Intersect(
    const std::vector<T>& list, const Rest&... rest) {
  auto set = detail::SetOf<T>(rest...);
  std::vector<T> out;
  for (const T& v : list)
    if (set.count(v)) out.push_back(v);
  return out;
}

// The elements of list that occur in none of the further lists.
template <class T, class... Rest>
requires(std::is_same_v<Rest, std::vector<T>>&&...) std::vector<T> Difference(
    const std::vector<T>& list, const Rest&... rest) {
  auto set = detail::SetOf<T>(rest...);
  std::vector<T> out;
  for (const T& v : list)
    if (!set.count(v)) out.push_back(v);
  return out;
}

// Map in parallel: at most threadNum callbacks run at once (no limit when threadNum <= 0);
// results come back in input order. The callback must be safe to run in parallel. A
// callback that throws stops the handing out of further elements, and the first
// exception is rethrown here once every running callback has ended.
template <class T, class F>
std::vector<MapResultOf<T, F>> GoMap(const std::vector<T>& list, int threadNum, F&& mapFunc) {
  using V = MapResultOf<T, F>;
  const size_t n = list.size();
  std::vector<std::optional<V>> slots(n);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mu;
  // A fixed set of workers takes the elements in turn: the same bound as one task per
  // element behind a token queue, without a thread per element.
  auto work = [&] {
    for (;;) {
      if (failed) return;
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        slots[i].emplace(mapFunc(i, list[i]));
      } catch (...) {
        std::lock_guard lk(error_mu);
        if (!first_error) first_error = std::current_exception();
        failed = true;
      }
    }
  };
  size_t workers = threadNum > 0 ? std::min(size_t(threadNum), n) : n;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // out of threads: the ones started take the rest
    }
  }
  if (threads.empty() && n > 0) work();
  for (auto& t : threads) t.join();
  if (first_error) std::rethrow_exception(first_error);
  std::vector<V> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The text in Unicode lower case (simple case mapping; invalid UTF-8 bytes become
// U+FFFD). A ready callback for Map.
std::string LowerMapFunc(size_t index, const std::string& text);

// The default rating of UniqueSlice: the frequency itself.
int64_t freqRate(int64_t freq);

}  // namespace helpers::slices
