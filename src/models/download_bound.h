#pragma once
// How large a model download may grow before it is taken for a server gone
// wrong (an endless body, a length of gigabytes too many): far above the
// model's catalogue size, so no real model reaches it, and far below a full
// disk.
//
// Threading: pure; call from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace velquin {

// Twice the catalogue size of the model whose file or package directory is
// `filename`; a name the catalogue lacks gets the largest model's bound.
std::uint64_t download_bound(std::string_view filename);

// The error of a download stopped at `bound`.
std::string oversized_download_text(std::uint64_t bound);

}  // namespace velquin
