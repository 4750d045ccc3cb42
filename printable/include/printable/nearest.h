#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// The "did you mean" of a message that refuses a word: the known word
// nearest to what was written.
namespace printable {

// The edit distance (insertions, deletions, substitutions) of a and b.
inline size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known word nearest to word, or "" when none is near enough to be a
// slip: at most a third of the longer word's letters apart, and always one
// (two for words of six letters or more). The first of equals wins.
inline std::string Nearest(std::string_view word, const std::vector<std::string>& known) {
  std::string best;
  size_t bestDistance = 0;
  for (const std::string& candidate : known) {
    const size_t distance = EditDistance(word, candidate);
    const size_t longer = std::max(word.size(), candidate.size());
    const size_t bound = std::max<size_t>(longer / 3, longer >= 6 ? 2 : 1);
    if (distance > bound) continue;
    if (best.empty() || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

// " (did you mean 'X'?)" for the nearest known word, or "" when none is near.
inline std::string DidYouMean(std::string_view word, const std::vector<std::string>& known) {
  const std::string nearest = Nearest(word, known);
  return nearest.empty() ? std::string() : " (did you mean '" + nearest + "'?)";
}

}  // namespace printable
