/*
 * UniqueSlice keeps two views in step: a hash map from each text to its count and rating, and a
 * vector that holds each text once, in order of first addition or of the last sort. Add and Remove
 * update both views; the sorts reorder only the vector and read ratings from the map.
 */
#include "libs/helpers/slices/unique_slice.h"

#include <algorithm>

namespace helpers::slices {

// The default rating is the count itself.
int64_t freqRate(int64_t freq) { return freq; }

UniqueSlice& UniqueSlice::Add(const std::string& text) {
  // try_emplace inserts only when the text is absent, so the vector receives each text once.
  auto [it, added] = strFreqRating.try_emplace(text);
  if (added) strSlice.push_back(text);
  it->second.freq++;
  it->second.rating = rateFunc(it->second.freq);
  return *this;
}

UniqueSlice& UniqueSlice::Extend(const std::vector<std::string>& list) {
  for (const auto& s : list) Add(s);
  return *this;
}

UniqueSlice& UniqueSlice::Remove(const std::string& text) {
  // An unknown text returns before the linear search of the vector.
  if (strFreqRating.erase(text) == 0) return *this;
  auto it = std::find(strSlice.begin(), strSlice.end(), text);
  if (it != strSlice.end()) strSlice.erase(it);
  return *this;
}

int64_t UniqueSlice::Freq(const std::string& text) const {
  auto it = strFreqRating.find(text);
  return it == strFreqRating.end() ? 0 : it->second.freq;
}

UniqueSlice& UniqueSlice::SetRateFunc(RateFunc f) {
  rateFunc = std::move(f);
  return *this;
}

UniqueSlice& UniqueSlice::RenewRating() {
  for (auto& [text, fr] : strFreqRating) fr.rating = rateFunc(fr.freq);
  return *this;
}

UniqueSlice& UniqueSlice::SortAsc() {
  // at() throws if a vector entry has no map entry; Add and Remove keep the two in step.
  std::sort(strSlice.begin(), strSlice.end(), [this](const std::string& a, const std::string& b) {
    return strFreqRating.at(a).rating < strFreqRating.at(b).rating;
  });
  return *this;
}

UniqueSlice& UniqueSlice::SortDesc() {
  std::sort(strSlice.begin(), strSlice.end(), [this](const std::string& a, const std::string& b) {
    return strFreqRating.at(a).rating > strFreqRating.at(b).rating;
  });
  return *this;
}

UniqueSlice NewUniqSlice() { return UniqueSlice(); }

}  // namespace helpers::slices
