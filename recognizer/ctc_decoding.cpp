/*
 * Picks the best class of each frame and collapses the resulting path in one pass.
 */
#include "recognizer/ctc_decoding.h"

#include <optional>

#include "recognizer/best_score.h"

namespace velquin {

std::vector<std::size_t> ctc_best_path(std::span<const float> scores, std::size_t frames,
                                       std::size_t classes, std::size_t blank) {
  std::vector<std::size_t> ids;
  std::optional<std::size_t> previous;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::size_t token = best_score_index(scores.subspan(frame * classes, classes));
    if (token != blank && token != previous) ids.push_back(token);
    // Blanks are remembered too: with blank 9, the path 4 4 9 4 gives 4 4.
    previous = token;
  }
  return ids;
}

}  // namespace velquin
