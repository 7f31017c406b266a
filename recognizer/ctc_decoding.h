#pragma once
// Greedy best-path CTC decoding over a frames-by-classes score matrix.
//
// Threading: pure; any thread.

#include <cstddef>
#include <span>
#include <vector>

namespace velquin {

// The best class of each frame (the later one on equal scores; 0 when there
// are no classes), with repeats in consecutive frames counted once and the
// blank never emitted; a blank between two runs of one token splits them.
// `scores` holds `frames` rows of `classes` scores.
std::vector<std::size_t> ctc_best_path(std::span<const float> scores, std::size_t frames,
                                       std::size_t classes, std::size_t blank);

}  // namespace velquin
