// An ordered set of texts that counts how often each text was added and can be sorted
// by a rating derived from that count. Not safe for use by several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/helpers/slices/slices.h"

namespace helpers::slices {

class UniqueSlice {
 public:
  struct FreqRating {
    int64_t freq = 0;
    int64_t rating = 0;
  };
  using RateFunc = std::function<int64_t(int64_t)>;

  // A new text is appended with {0, 0}; then its freq grows by one and its rating
  // becomes rateFunc(freq).
  UniqueSlice& Add(const std::string& text);
  UniqueSlice& Extend(const std::vector<std::string>& list);
  // Drops a known text (the rest keeps its order); an unknown text changes nothing.
  UniqueSlice& Remove(const std::string& text);
  const std::vector<std::string>& Get() const { return strSlice; }
  bool Contains(const std::string& text) const { return strFreqRating.count(text) > 0; }
  int64_t Freq(const std::string& text) const;
  // Existing ratings stay until RenewRating.
  UniqueSlice& SetRateFunc(RateFunc f);
  UniqueSlice& RenewRating();
  // Not stable: texts of equal rating end in any order.
  UniqueSlice& SortAsc();
  UniqueSlice& SortDesc();

 private:
  std::unordered_map<std::string, FreqRating> strFreqRating;
  std::vector<std::string> strSlice;
  RateFunc rateFunc = freqRate;
};

UniqueSlice NewUniqSlice();

}  // namespace helpers::slices
