/*
 * Keeps a list of names as a JSON array of strings in the data directory, with no copy in memory,
 * so a query or a change reads the file afresh. The two changing functions edit the list and write
 * all of it back, but only when the list differs. The process-wide lock has to span both the read
 * and the write, or two threads could each save a list that lacks the other's change.
 */
#include "models/deleted_models.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/data_dirs.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/locked.h"
#include "util/logging.h"

namespace velquin {

namespace {

// Nine catalogue names fit many times over; anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::filesystem::path marks_file() { return data_dir() / "deleted-models.json"; }

// Serialises the read-change-write of the file within the process.
Locked<std::monostate>& file_guard() {
  // The lock holds no value, because what it protects is the file on disk.
  static Locked<std::monostate> guard;
  return guard;
}

std::vector<std::string> read_marks() {
  std::vector<std::string> names;
  const Result<std::string> content = read_regular_file(marks_file(), kMaxFileBytes);
  if (!content.ok()) return names;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an array
  // and so counts as no marks.
  const nlohmann::json list = nlohmann::json::parse(*content, nullptr, false);
  if (!list.is_array()) return names;
  for (const nlohmann::json& entry : list) {
    if (entry.is_string()) names.push_back(entry.get<std::string>());
  }
  return names;
}

void write_marks(const std::vector<std::string>& names) {
  std::error_code ignored;
  std::filesystem::create_directories(data_dir(), ignored);
  // By default `dump` throws on a string that is not valid UTF-8; the replace handler writes
  // U+FFFD for the bad bytes instead.
  const std::string content =
      nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (Result<void> written = write_file_atomically(marks_file(), content); !written.ok()) {
    logging::get("velquin_lib::engine::discovery")
        ->warn("Não foi possível guardar os modelos excluídos: {}", written.error());
  }
}

}  // namespace

void remember_deleted_model(std::string_view name) {
  auto guard = file_guard().lock();
  std::vector<std::string> names = read_marks();
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.emplace_back(name);
  write_marks(names);
}

void forget_deleted_model(std::string_view name) {
  auto guard = file_guard().lock();
  std::vector<std::string> names = read_marks();
  // `std::remove` only moves the kept names forward and returns their new end. If that is still
  // the old end, nothing matched and the file is left alone.
  const auto kept = std::remove(names.begin(), names.end(), name);
  if (kept == names.end()) return;
  names.erase(kept, names.end());
  write_marks(names);
}

bool is_deleted_model(std::string_view name) {
  auto guard = file_guard().lock();
  const std::vector<std::string> names = read_marks();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace velquin
