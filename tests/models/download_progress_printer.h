#pragma once
// A failed comparison of download events shows them as their JSON, as the
// pages receive them, instead of gtest's byte dumps.
//
// Every test of downloads that compares events includes this, so gtest
// prints them one way throughout the program.

#include <ostream>

#include "models/download_progress.h"

namespace velquin {

inline void PrintTo(const DownloadProgress& progress, std::ostream* out) {
  *out << download_progress_json(progress).dump();
}

}  // namespace velquin
