#include "settings/config.h"

#include <optional>
#include <string>
#include <system_error>

#include "catalog/data_dirs.h"
#include "engine/model_choice.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/locked.h"
#include "util/logging.h"
#include "util/set_aside.h"
#include "util/text.h"

namespace velquin {

namespace {

Result<std::vector<WordReplacement>> word_replacements_from(const json::Json* value) {
  std::vector<WordReplacement> list;
  if (!value) return list;
  if (!value->is_array()) return json::invalid_type(*value, "a sequence");
  for (const json::Json& element : *value) {
    auto entry = json::RecordReader::open(element, "WordReplacement");
    if (!entry) return make_error(entry.error());
    auto from = entry->required_string("from");
    if (!from) return make_error(from.error());
    auto to = entry->required_string("to");
    if (!to) return make_error(to.error());
    list.push_back({std::move(*from), std::move(*to)});
  }
  return list;
}

// The base of a language code: its text up to the first "_" or "-".
std::string_view language_base(std::string_view code) {
  return code.substr(0, code.find_first_of("_-"));
}

bool model_serves_language(const std::string& model_id, const AppConfig& config) {
  auto entry = find_model_info(model_id);
  if (!entry) return false;
  return entry->scope == "any" || normalize_language(effective_config_language(config)) == "en";
}

// How many unusable files set aside are kept; older ones are removed.
constexpr std::size_t kSetAsideConfigsKept = 3;

Result<AppConfig> read_config_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxConfigFileBytes);
  if (!text) return make_error(text.error());
  return config_from_text(*text);
}

// The unusable file this start-up could not set aside, left at its path. Saves
// leave it alone while it stands there: replacing it would lose what it held.
Locked<std::optional<std::filesystem::path>>& unusable_file_kept() {
  static Locked<std::optional<std::filesystem::path>> kept;
  return kept;
}

// A poisoned guard still holds the path: the refusal errs on keeping the file.
Result<void> check_not_kept(const std::filesystem::path& path) {
  auto kept = unusable_file_kept().lock();
  if (*kept != path) return ok_result();
  std::error_code error;
  const auto standing = std::filesystem::symlink_status(path, error).type();
  if (standing != std::filesystem::file_type::not_found) {
    return make_error(path.string() +
                      " could not be read at start-up and could not be set aside, so it is "
                      "kept as it was: move it elsewhere to save the settings again");
  }
  // Moved away by the user: what stands there from now on is ours to write.
  kept->reset();
  return ok_result();
}

Result<std::string> file_text_that_fits(const AppConfig& config) {
  std::string text = config_file_text(config);
  // The next start would set such a file aside and reset every setting, so it
  // is refused, while the user can still shorten the list that grew it.
  if (text.size() > kMaxConfigFileBytes) {
    return make_error("the settings would take " + std::to_string(text.size()) +
                      " bytes in config.json, more than the " +
                      std::to_string(kMaxConfigFileBytes) + " that can be read back");
  }
  return text;
}

// The new record is about to replace the file: it is moved aside first, so the
// user's settings, word replacements with them, can still be found. False when
// it could not be moved; it must then stay, since replacing it would lose it.
bool set_aside_unusable(const std::filesystem::path& path, const std::string& reason,
                        const Clock& clock) {
  auto log = logging::lib();
  auto moved = set_aside(path, clock.wall_now(), kSetAsideConfigsKept);
  if (!moved) {
    log->warn("config.json inutilizável ({}) e não pôde ser guardado à parte ({}); "
              "usando os ajustes padrão sem substituí-lo.",
              reason, moved.error());
    return false;
  }
  log->warn("config.json inutilizável ({}); movido para {} e substituído pelos ajustes padrão.",
            reason, moved->string());
  return true;
}

}  // namespace

Result<AppConfig> config_from_json(const json::Json& value) {
  auto reader = json::RecordReader::open(value, "AppConfig");
  if (!reader) return make_error(reader.error());
  const json::RecordReader& r = *reader;
  AppConfig config;

  // Each field in record order; the first failure decides the message.
  json::FirstFailure fields;
  fields.take(config.language, r.required_string("language"));
  fields.take(config.secondary_language, r.string_or("secondary_language", ""));
  fields.take(config.mode, r.required_string("mode"));
  fields.take(config.shortcut, r.required_string("shortcut"));
  fields.take(config.auto_paste, r.required_bool("auto_paste"));
  fields.take(config.show_overlay, r.required_bool("show_overlay"));
  fields.take(config.auto_detect_language, r.bool_or("auto_detect_language", false));
  fields.take(config.spoken_punctuation, r.bool_or("spoken_punctuation", true));
  fields.take(config.improve_phrasing, r.bool_or("improve_phrasing", false));
  fields.take(config.word_replacements, word_replacements_from(r.find("word_replacements")));
  fields.take(config.onboarding_complete, r.bool_or("onboarding_complete", false));
  fields.take(config.skipped_permissions, r.string_list_or_empty("skipped_permissions"));
  fields.take(config.skipped_model, r.bool_or("skipped_model", false));
  fields.take(config.preferred_model_id, r.string_or("preferred_model_id", ""));
  fields.take(config.model_scan_dirs, r.string_list_or_empty("model_scan_dirs"));
  if (fields.failure()) return make_error(*fields.failure());
  return config;
}

json::Json config_to_json(const AppConfig& config) {
  json::Json replacements = json::Json::array();
  for (const WordReplacement& entry : config.word_replacements) {
    replacements.push_back({{"from", entry.from}, {"to", entry.to}});
  }
  json::Json object = json::Json::object();
  object["language"] = config.language;
  object["secondary_language"] = config.secondary_language;
  object["mode"] = config.mode;
  object["shortcut"] = config.shortcut;
  object["auto_paste"] = config.auto_paste;
  object["show_overlay"] = config.show_overlay;
  object["auto_detect_language"] = config.auto_detect_language;
  object["spoken_punctuation"] = config.spoken_punctuation;
  object["improve_phrasing"] = config.improve_phrasing;
  object["word_replacements"] = std::move(replacements);
  object["onboarding_complete"] = config.onboarding_complete;
  object["skipped_permissions"] = config.skipped_permissions;
  object["skipped_model"] = config.skipped_model;
  object["preferred_model_id"] = config.preferred_model_id;
  object["model_scan_dirs"] = config.model_scan_dirs;
  return object;
}

Result<AppConfig> config_from_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return make_error(parsed.error());
  return config_from_json(*parsed);
}

std::string config_file_text(const AppConfig& config) { return config_to_json(config).dump(2); }

std::string config_compact_text(const AppConfig& config) { return config_to_json(config).dump(); }

std::filesystem::path config_file_path() {
  const std::filesystem::path dir = data_dir();
  std::error_code ignored;  // shows up as a read or write failure of the file
  std::filesystem::create_directories(dir, ignored);
  return dir / "config.json";
}

AppConfig load_config(const Clock& clock) {
  const std::filesystem::path path = config_file_path();
  // A save killed part way leaves its temporary file beside the record, and
  // nothing else would ever clear it. This runs once, at start-up, after the
  // process holds the data directory, so no save of ours is under way.
  remove_stale_temporaries(path);
  AppConfig fresh;
  unusable_file_kept().lock()->reset();
  std::error_code error;
  // Anything at the path, a dangling link included, is the user's: only a
  // missing file is replaced without a word.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    auto config = read_config_file(path);
    if (config) return std::move(*config);
    if (!set_aside_unusable(path, config.error(), clock)) {
      *unusable_file_kept().lock() = path;
      return fresh;
    }
  }
  // A failed write is retried by the next change; the record in memory serves.
  (void)save_config(fresh);
  return fresh;
}

Result<void> save_config(const AppConfig& config) {
  auto text = file_text_that_fits(config);
  if (!text) return make_error(text.error());
  const std::filesystem::path path = config_file_path();
  if (auto writable = check_not_kept(path); !writable) return writable;
  return write_file_atomically(path, *text);
}

Result<void> check_config_fits(const AppConfig& config) {
  auto text = file_text_that_fits(config);
  if (!text) return make_error(text.error());
  return ok_result();
}

std::string normalize_secondary_language(std::string_view primary, std::string_view secondary) {
  const std::string_view s = text::trim(secondary);
  if (s.empty() || s == "multi") return "";
  const std::string_view p = text::trim(primary);
  if (text::equals_ignoring_ascii_case(s, p)) return "";
  const std::string_view base = language_base(s);
  if (text::equals_ignoring_ascii_case(base, language_base(p))) return "";
  return text::to_lower(base);
}

std::string normalize_shortcut(std::string_view shortcut) {
  for (std::string_view known : {"F8", "AltGr", "MetaRight", "ControlRight"}) {
    if (shortcut == known) return std::string(known);
  }
  return "AltGr";
}

std::string normalize_mode(std::string_view mode) {
  return mode == "toggle" ? "toggle" : "push-to-talk";
}

bool is_hold_mode(std::string_view mode) { return mode != "toggle"; }

std::string effective_config_language(const AppConfig& config) {
  if (config.language == "multi" || !config.secondary_language.empty() ||
      config.auto_detect_language) {
    return "multi";
  }
  return config.language;
}

bool config_auto_detect(const AppConfig& config) {
  return config.auto_detect_language || config.language == "multi" ||
         !config.secondary_language.empty();
}

void sanitize_preferred_model(AppConfig& config) {
  if (config.preferred_model_id.empty()) return;
  if (!model_serves_language(config.preferred_model_id, config)) config.preferred_model_id.clear();
}

void normalize_config(AppConfig& stored, const AppConfig& incoming) {
  if (!text::trim(incoming.language).empty()) stored.language = incoming.language;
  stored.secondary_language =
      normalize_secondary_language(stored.language, incoming.secondary_language);
  stored.mode = normalize_mode(incoming.mode);
  stored.shortcut = normalize_shortcut(incoming.shortcut);
  stored.auto_paste = incoming.auto_paste;
  stored.show_overlay = incoming.show_overlay;
  stored.auto_detect_language = incoming.auto_detect_language;
  stored.spoken_punctuation = incoming.spoken_punctuation;
  stored.improve_phrasing = incoming.improve_phrasing;
  stored.word_replacements = incoming.word_replacements;

  if (stored.language == "multi") {
    stored.secondary_language.clear();
    stored.auto_detect_language = true;
  } else if (!stored.secondary_language.empty()) {
    stored.auto_detect_language = true;
  }

  const std::string wanted(text::trim(incoming.preferred_model_id));
  stored.preferred_model_id =
      !wanted.empty() && model_serves_language(wanted, stored) ? wanted : std::string();
  // The setup progress and the scan folders are not the settings page's to change.
}

}  // namespace velquin
