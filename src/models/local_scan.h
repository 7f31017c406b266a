#pragma once
// The local model scan: looks for the catalogue's model files and packages in
// the scan roots (scan_roots.h) and adopts each one it finds into the models
// directory (model_adoption.h), so the rest of the program only ever looks
// there. The live-preview model (ggml-tiny) is never scanned, adopted or
// reported.
//
// Threading: scan_local_models runs on the calling thread and blocks it for
// the whole search, copies included. Nothing serialises two scans; a scan that
// finds a target already valid records it without touching the disk. Only the
// two model cache locks (data_dirs.h) and the deleted-model file's are taken,
// each briefly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace velquin {

// One model found by a scan.
struct DiscoveredModel {
  std::string filename;               // the catalogue filename
  std::filesystem::path source_path;  // where it was found (the target when already installed)
  std::filesystem::path adopted_path; // models directory / filename
  std::uint64_t size_bytes = 0;       // stat of the adopted path, links followed; 0 when unreadable
  std::string method;                 // "already_installed" or "adopted"
};

struct ScanReport {
  std::vector<std::filesystem::path> scanned_roots;  // in search order
  std::vector<DiscoveredModel> discovered_models;    // in catalogue order
  std::uint64_t total_found = 0;
};

// What the scan does with a model the user deleted (deleted_models.h): the
// automatic refresh leaves it out unless it is back in the models directory;
// an explicit scan searches for it like any other.
enum class DeletedModels { skip, search };

// Empties the installed-model list first, then searches the roots for every
// catalogue entry not yet valid in the models directory and adopts what it
// finds. A failed adoption is logged as a warning and left out of the report.
ScanReport scan_local_models(const std::vector<std::filesystem::path>& extra_folders,
                             DeletedModels deleted = DeletedModels::skip);

// The first path below `directory` (at most five levels down) that is a valid
// model named `filename`: each directory's entries are tested before its
// subdirectories are entered; hidden names, partial downloads, "blobs" and
// "node_modules" are passed over; links to directories are not descended
// into; `visited` holds the canonical paths of the directories already
// listed, which stops link cycles.
std::optional<std::filesystem::path> find_model_file(const std::filesystem::path& directory,
                                                     std::string_view filename, int depth,
                                                     std::unordered_set<std::string>& visited);

// A complete package for a package name; otherwise a regular file (links
// followed) that validate_model_file accepts.
bool is_valid_model_at(const std::filesystem::path& path, std::string_view filename);

// The report as JSON, members in declaration order; paths as UTF-8 text with
// ill-formed bytes replaced by U+FFFD.
nlohmann::ordered_json scan_report_json(const ScanReport& report);

}  // namespace velquin
