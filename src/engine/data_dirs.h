#pragma once
// Where the program keeps its files: the data directory (config.json and the
// models directory) and the models directory below it.

#include <filesystem>

namespace velquin {

// VELQUIN_DATA_DIR when set and not empty (used as given), else ".velquin" in
// the home directory, else ".velquin" in the current directory. Creates nothing.
std::filesystem::path data_dir();

// data_dir()/models, created with its parents on every call; a failed
// creation is dropped and shows up in the caller's own file operations.
std::filesystem::path models_dir();

}  // namespace velquin
