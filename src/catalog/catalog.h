#pragma once
// The fixed list of speech models the program knows, compiled in, and the
// file lists of the Parakeet-family packages. Nothing here reads the disk or
// the network.
//
// Threading: everything here is pure or constant and may be used from any
// thread.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquin {

// One catalogue entry. The member order is the order of the JSON members.
struct ModelInfo {
  std::string language_code;  // "pt", "en" or "multi"
  std::string scope;          // "any", or "en" for English-only models
  std::string family;         // "Whisper" or "Parakeet"
  std::string model_id;
  std::string display_name;
  std::string precision_tag;
  std::string description;
  std::string advantages;  // always the same text as description
  std::string disadvantages;
  std::string download_url;
  std::string filename;  // Whisper: file name; Parakeet: package directory (= model_id)
  std::uint64_t approximate_size_mb = 0;
  std::string ram_usage;
  std::string speed_rating;  // holds the recommendation sentence
  bool is_downloaded = false;
  bool is_recommended = false;
  std::vector<std::string> recommended_for;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// One description text fills both description and advantages; the flags start
// false and recommended_for empty.
ModelInfo model_info_new(std::string language_code, std::string scope, std::string family,
                         std::string model_id, std::string display_name,
                         std::string precision_tag, std::string description,
                         std::string disadvantages, std::string download_url,
                         std::string filename, std::uint64_t approximate_size_mb,
                         std::string ram_usage, std::string speed_rating);

// A fresh list of the nine entries in catalogue order; the caller owns it.
std::vector<ModelInfo> model_catalog();

// The entry as a JSON object with its 17 members in field order.
nlohmann::ordered_json model_info_json(const ModelInfo& info);
// Compact JSON text (no white space, UTF-8 as is) of one entry / of a list.
std::string serialize_model_info(const ModelInfo& info);
std::string serialize_model_list(const std::vector<ModelInfo>& models);

// The hub base every model address starts with: the build setting (e.g.
// "https://huggingface.co"), or VELQUIN_MODEL_HUB_BASE when that is set and
// not empty (a test's local server).
std::string model_hub_base();
// Build settings the addresses are formed from.
std::string_view whisper_repository_owner();  // owner of <owner>/whisper.cpp
std::string_view parakeet_repository();       // "<account>/<name>" of the package repository

struct PackageFile {
  std::string_view name;
  std::string_view download_url;  // on the build's hub base
  std::uint64_t min_size_bytes;
};

// The file's address on model_hub_base().
std::string package_file_url(const PackageFile& file);

struct ParakeetPackage {
  std::string_view name;  // the package directory's name
  std::span<const PackageFile> files;
  // "<account>/<name>" of the hub repository the files come from; empty when
  // the build gave none, and then the package can only be found on disk.
  std::string_view repository;
};

// The three packages with their files in download and check order.
extern const std::array<ParakeetPackage, 3> PARAKEET_PACKAGE_FILES;

// The file list of the package whose directory name is exactly `package_name`
// (compare the directory's last path component); nullptr for any other name.
const ParakeetPackage* find_parakeet_package(std::string_view package_name);

}  // namespace velquin
