#pragma once
// The greedy choice both decoders make over a row of scores.

#include <cstddef>
#include <span>

namespace velquin {

// The index of the largest score; on equal scores the later index wins, and
// so does any index after a score that does not compare (NaN). 0 for no
// scores.
inline std::size_t best_score_index(std::span<const float> scores) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (!(scores[best] > scores[i])) best = i;
  }
  return best;
}

}  // namespace velquin
