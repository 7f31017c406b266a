#pragma once
// Where the program keeps its files: the data directory (config.json and the
// models directory) and the models directory below it; and the installed-model
// test the pages poll, with its process-wide cache.
//
// Threading: every function may be called from any thread. The is-downloaded
// cache and the installed-model list cache are never locked together.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace velquin {

// HOME when set and not empty, else the user database's home of the real
// user id when not empty; none otherwise.
std::optional<std::filesystem::path> home_dir();

// VELQUIN_DATA_DIR when set and not empty (used as given), else ".velquin" in
// the home directory, else ".velquin" in the current directory. Creates nothing.
std::filesystem::path data_dir();

// data_dir()/models, created with its parents on every call; a failed
// creation is dropped and shows up in the caller's own file operations.
std::filesystem::path models_dir();

// A Whisper model file must be larger than this to count as one; anything
// smaller is a placeholder or the start of a download.
inline constexpr std::uintmax_t kMinModelBytes = 1048576;

// True for the three Parakeet-family package names, compared byte for byte.
bool is_parakeet_id(std::string_view name);

// Whether the model file or package `name` is installed in the models
// directory. A package must be complete; a Whisper file must be a regular file
// (links followed) larger than 1 MiB; its content is not read. Answers are
// cached per name for just under 5 s.
bool is_model_downloaded(std::string_view name);

// The installed-model list (engine/model_choice.h's installed_models()) while
// it is at most 29 whole seconds old; none when it is older or empty.
std::optional<std::vector<std::string>> fresh_installed_list();
// Keeps `names` as the installed-model list, aged from now.
void store_installed_list(std::vector<std::string> names);

// Empties the installed-model list, so the next installed_models() lists the
// disk again.
void clear_installed_cache();

// Forgets the cached is-downloaded answer for `name` only, so its next test
// looks at the disk again.
void forget_downloaded_answer(std::string_view name);

// Forgets the cached answer for `name`, then empties the installed-model list.
void invalidate_model_cache(std::string_view name);

// Empties the whole is-downloaded cache (the model scan command does this
// after a scan).
void clear_is_downloaded_cache();

// The clock both model caches measure ages with. Tests install a FakeClock;
// nullptr restores the system clock.
Clock& model_cache_clock();
void set_model_cache_clock(Clock* clock);

}  // namespace velquin
