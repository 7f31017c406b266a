#pragma once
// The user's settings record and its file, config.json in the data directory.
//
// The authoritative record lives in AppState under its own lock for the whole
// run; the file is read once at start-up and rewritten after every change.
// Callers that change the record hold its lock while they normalise, refresh
// the derived copies and save, so two saves never interleave.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/word_replacement.h"
#include "util/clock.h"
#include "util/json_strict.h"
#include "util/result.h"

namespace velquin {

// Fields in the order of every JSON text written for the record.
struct AppConfig {
  std::string language = "pt";
  std::string secondary_language;  // lower-case base code; empty = none
  std::string mode = "push-to-talk";
  std::string shortcut = "AltGr";
  bool auto_paste = true;
  bool show_overlay = true;
  bool auto_detect_language = false;
  bool spoken_punctuation = true;
  bool improve_phrasing = false;
  std::vector<WordReplacement> word_replacements;
  bool onboarding_complete = false;
  std::vector<std::string> skipped_permissions;
  bool skipped_model = false;
  std::string preferred_model_id;  // catalogue id; empty = automatic choice
  std::vector<std::string> model_scan_dirs;

  bool operator==(const AppConfig&) const = default;
};

// Reads a record by the file's rules: required keys, no nulls, no wrong types,
// unknown keys skipped. Also decodes the record the settings page sends.
Result<AppConfig> config_from_json(const json::Json& value);
json::Json config_to_json(const AppConfig& config);
// The file's text read as strict JSON, then as a record.
Result<AppConfig> config_from_text(std::string_view text);

// The file's exact text: two-space indentation, no final line break.
std::string config_file_text(const AppConfig& config);
// The compact form used in replies to the pages.
std::string config_compact_text(const AppConfig& config);

// The data directory joined with "config.json"; creates the data directory.
std::filesystem::path config_file_path();

// Larger files are unusable: no settings record comes near it. Saves larger
// than this are refused, so whatever was saved can be read back.
inline constexpr std::size_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// Never fails: a missing or unusable file is replaced by a new record. An
// unusable one (anything at the path that is not a readable record of at most
// kMaxConfigFileBytes) is first renamed to "config.json.invalid-<UTC time of
// `clock`>", the newest three such kept, with a warning naming it; one that
// cannot be renamed stays where it is, and saves leave it alone (see
// save_config). Also removes the temporary files of saves killed part way.
AppConfig load_config(const Clock& clock = system_clock());
// The error is the file system's message, or says the text would be larger
// than kMaxConfigFileBytes, or that the unusable file start-up could not set
// aside still stands at the path; the file is then left as it was. Once
// nothing stands there any more, saves write again.
Result<void> save_config(const AppConfig& config);
// Why save_config would refuse `config` whatever the disk allows: its text
// would be larger than kMaxConfigFileBytes. Callers check a changed record
// before it replaces the stored one, so a refused change leaves nothing
// behind that would fail every later save.
Result<void> check_config_fits(const AppConfig& config);

void normalize_config(AppConfig& stored, const AppConfig& incoming);
std::string normalize_secondary_language(std::string_view primary, std::string_view secondary);
void sanitize_preferred_model(AppConfig& config);
std::string normalize_shortcut(std::string_view shortcut);
std::string normalize_mode(std::string_view mode);
// True for every mode but exactly "toggle".
bool is_hold_mode(std::string_view mode);
std::string effective_config_language(const AppConfig& config);
// Whether the recognizer should detect the language for this record.
bool config_auto_detect(const AppConfig& config);

}  // namespace velquin
