/*
 * Checks the settings record in two parts: how it is read from and written to config.json, and how
 * values are normalised. The file tests write raw text into an isolated data directory, load it,
 * and then look at both the record and the file, because loading a missing or refused file also
 * writes the defaults back. The normalising tests work on records in memory. The two are separate
 * steps: loading keeps odd values as they stand, and normalize_config merges an incoming record
 * into the stored one.
 */
#include "config.h"

#include <gtest/gtest.h>


#include "isolated_dirs.h"
#include "test_files.h"

namespace velquin {
namespace {

using testing::read_file;
using testing::write_file;

// Compared byte for byte, so key order, the two-space indent and the missing final line break all
// count. It has to change together with the defaults of AppConfig.
const char* const kNewRecordText = R"({
  "language": "pt",
  "secondary_language": "",
  "mode": "push-to-talk",
  "shortcut": "AltGr",
  "auto_paste": true,
  "show_overlay": true,
  "auto_detect_language": false,
  "spoken_punctuation": true,
  "improve_phrasing": false,
  "word_replacements": [],
  "onboarding_complete": false,
  "skipped_permissions": [],
  "skipped_model": false,
  "preferred_model_id": "",
  "model_scan_dirs": []
})";

// Holds the five required keys and leaves the closing brace off, so that a case can append further
// keys before closing the object. Used alone it serves as the truncated file.
const char* const kMinimal =
    R"({"language": "en", "mode": "toggle", "shortcut": "F8", "auto_paste": false, "show_overlay": true)";

class ConfigFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.data_dir() / "config.json"; }
  testing::IsolatedHome home_;
};

TEST_F(ConfigFile, MissingFileIsReplacedByTheNewRecordInItsExactTextForm) {
  AppConfig loaded = load_config();
  EXPECT_EQ(loaded, AppConfig{});
  const std::string text = read_file(file());
  EXPECT_EQ(text, kNewRecordText);
  // One line for each of the 15 keys plus the two braces makes 17 lines, joined by 16 breaks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16) << "17 lines, no final line break";
}

// Reading is all or nothing: one bad value anywhere drops the whole file, and the defaults replace
// it both in memory and on disk. No good keys are rescued from a refused file.
TEST_F(ConfigFile, ReadingTable) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;  // accepted: used as read and the file left untouched
  };
  const std::string minimal = kMinimal;
  // Unknown keys are let through, but a repeated one is still refused, so duplicates are checked
  // before keys are matched to fields. Only white space may follow the object. The NUL case passes
  // its length, 9, because a plain C string would end at the NUL and the leftovers would never
  // reach the file.
  const Case cases[] = {
      {"minimal record", minimal + "}", true},
      {"trailing white space", minimal + "} \n\t\r\n", true},
      {"unknown keys of any shape", minimal + R"(, "future": {"a": [[1], {"b": null}]}})", true},
      {"missing show_overlay",
       R"({"language": "en", "mode": "toggle", "shortcut": "F8", "auto_paste": false})", false},
      {"missing language",
       R"({"mode": "toggle", "shortcut": "F8", "auto_paste": false, "show_overlay": true})", false},
      {"null preferred model", minimal + R"(, "preferred_model_id": null})", false},
      {"null secondary language", minimal + R"(, "secondary_language": null})", false},
      {"number for a text", minimal + R"(, "secondary_language": 3})", false},
      {"string for a boolean", minimal + R"(, "improve_phrasing": "true"})", false},
      {"duplicate key", minimal + R"(, "language": "pt"})", false},
      {"duplicate unknown key", minimal + R"(, "x": 1, "x": 2})", false},
      {"replacement without to", minimal + R"(, "word_replacements": [{"from": "a"}]})", false},
      {"replacement with a repeated key",
       minimal + R"(, "word_replacements": [{"from": "a", "to": "b", "to": "c"}]})", false},
      {"replacement with extra keys",
       minimal + R"(, "word_replacements": [{"from": "a", "to": "b", "note": 1}]})", true},
      {"list of numbers", minimal + R"(, "skipped_permissions": [1]})", false},
      {"byte-order mark", "\xEF\xBB\xBF" + minimal + "}", false},
      {"text after the object", minimal + "} x", false},
      {"NUL and leftovers after the object", minimal + std::string("}\0garbage", 9), false},
      {"second object", minimal + "}{}", false},
      {"not an object", "[]", false},
      {"not UTF-8", minimal + ", \"note\": \"\xFF\"}", false},
      {"empty file", "", false},
      {"truncated", minimal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites whatever the previous case left, including defaults written back after a refusal.
    write_file(file(), c.text);
    AppConfig loaded = load_config();
    if (c.accepted) {
      // The default language is "pt", so "en" shows that the value came from the file.
      EXPECT_EQ(loaded.language, "en");
      EXPECT_EQ(read_file(file()), c.text) << "an accepted file is not rewritten";
    } else {
      EXPECT_EQ(loaded, AppConfig{});
      EXPECT_EQ(read_file(file()), kNewRecordText);
    }
  }
}

// An absent optional key takes the default of AppConfig, which is not false for every switch:
// spoken_punctuation comes out true.
TEST_F(ConfigFile, MinimalRecordTakesTheDefaultsOfMissingKeysUnnormalised) {
  write_file(file(), std::string(kMinimal) + R"(, "shortcut_extra": 1})");
  AppConfig loaded = load_config();
  EXPECT_EQ(loaded.language, "en");
  EXPECT_EQ(loaded.mode, "toggle");
  EXPECT_EQ(loaded.shortcut, "F8");
  EXPECT_FALSE(loaded.auto_paste);
  EXPECT_TRUE(loaded.show_overlay);
  EXPECT_EQ(loaded.secondary_language, "");
  EXPECT_FALSE(loaded.auto_detect_language);
  EXPECT_TRUE(loaded.spoken_punctuation);
  EXPECT_FALSE(loaded.improve_phrasing);
  EXPECT_TRUE(loaded.word_replacements.empty());
  EXPECT_FALSE(loaded.onboarding_complete);
  EXPECT_TRUE(loaded.skipped_permissions.empty());
  EXPECT_TRUE(loaded.model_scan_dirs.empty());

  // Stored as read: a shortcut outside the known names is not normalised.
  write_file(file(), R"({"language": " x ", "mode": "Toggle", "shortcut": "altgr",
                         "auto_paste": true, "show_overlay": false})");
  // normalize_shortcut would turn "altgr" into "AltGr" and normalize_mode would turn "Toggle" into
  // "push-to-talk"; loading applies neither, and the spaces around the language stay too.
  loaded = load_config();
  EXPECT_EQ(loaded.language, " x ");
  EXPECT_EQ(loaded.mode, "Toggle");
  EXPECT_EQ(loaded.shortcut, "altgr");
}

TEST_F(ConfigFile, UnknownKeysDisappearAtTheNextSave) {
  write_file(file(), std::string(kMinimal) + R"(, "future": [1, 2]})");
  AppConfig loaded = load_config();
  // Loading leaves an accepted file alone, so the unknown key lasts until this save, which writes
  // just the fields the record has.
  ASSERT_TRUE(save_config(loaded));
  EXPECT_EQ(read_file(file()).find("future"), std::string::npos);
}

TEST_F(ConfigFile, TextFormOfListsEscapesAndNonAsciiLetters) {
  AppConfig config;
  config.language = "pt";
  config.word_replacements = {{"vírgula \"x\"", "a\\b\n"}, {"", "\x01"}};
  config.skipped_permissions = {"microphone", "accessibility"};
  config.model_scan_dirs = {"/home/ana/Modelos de voz"};
  ASSERT_TRUE(save_config(config));
  const std::string text = read_file(file());
  EXPECT_NE(text.find(R"(  "word_replacements": [
    {
      "from": "vírgula \"x\"",
      "to": "a\\b\n"
    },
    {
      "from": "",
      "to": "\u0001"
    }
  ],
  "onboarding_complete": false,
  "skipped_permissions": [
    "microphone",
    "accessibility"
  ],)"),
            std::string::npos)
      << text;
  // Reading the text back must undo every escape, so the whole record is compared.
  EXPECT_EQ(load_config(), config);
  // The compact form has the same key order but no spaces or line breaks; its first 48 characters
  // end just after the colon of "mode".
  EXPECT_EQ(config_compact_text(AppConfig{}).substr(0, 48),
            R"({"language":"pt","secondary_language":"","mode":)");
}

TEST_F(ConfigFile, DataDirectoryIsCreatedWithItsParents) {
  testing::ScopedEnv env;
  // None of the three nested directories exists yet. Loading finds no file there, and writing the
  // defaults has to create the whole chain.
  const auto nested = home_.root() / "a" / "b" / "data";
  env.set("VELQUIN_DATA_DIR", nested.string());
  load_config();
  EXPECT_TRUE(std::filesystem::is_regular_file(nested / "config.json"));
}

TEST(SettingsRecord, DecodingErrorsNameTheField) {
  // Four required keys are missing here, and the error reports the first of them in record order,
  // `mode`.
  auto missing = config_from_json(*json::parse_strict(R"({"language": "pt"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `mode`");
  auto wrong = config_from_json(*json::parse_strict(
      R"({"language": "pt", "mode": "x", "shortcut": "F8", "auto_paste": 1, "show_overlay": true})"));
  // A type error quotes the offending value and the expected type; the number 1 is not taken for
  // true.
  EXPECT_EQ(wrong.error(), "invalid type: integer `1`, expected a boolean");
}

// The secondary language is trimmed, put in lower case and cut at the first "-" or "_", then
// dropped if it is "multi" or equals the primary language reduced the same way. So "EN_us" beside
// "pt" gives "en", while "  PT-br  " becomes "pt" and is cleared.
TEST(SettingsRecord, SecondaryLanguageNormalisation) {
  struct Case {
    const char* primary;
    const char* secondary;
    const char* expected;
  };
  // The less obvious rows: a no-break space counts as white space, the primary language is trimmed
  // before comparing (" en " equals "EN"), and lower case reaches beyond ASCII ("ÉS" gives "és").
  const Case cases[] = {
      {"pt", "  PT-br  ", ""}, {"pt", "multi", ""},     {"pt", "EN_us", "en"},
      {"multi", "en", "en"},   {"pt_BR", "EN-us", "en"}, {"pt", "pt-PT", ""},
      {"pt", "", ""},          {"pt", " \u00a0 ", ""},   {" en ", "EN", ""},
      {"pt", "ÉS", "és"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_secondary_language(c.primary, c.secondary), c.expected)
        << c.primary << " / " << c.secondary;
  }
}

// Names must match exactly, and one that doesn't falls back to the default instead of being
// repaired: " F8" becomes "AltGr", not "F8". Likewise "Toggle" is not "toggle" and therefore means
// holding the key.
TEST(SettingsRecord, ShortcutAndModeNormalisation) {
  EXPECT_EQ(normalize_shortcut("altgr"), "AltGr");
  EXPECT_EQ(normalize_shortcut("F8"), "F8");
  EXPECT_EQ(normalize_shortcut("MetaRight"), "MetaRight");
  EXPECT_EQ(normalize_shortcut("ControlRight"), "ControlRight");
  EXPECT_EQ(normalize_shortcut(" F8"), "AltGr");
  EXPECT_EQ(normalize_mode("Toggle"), "push-to-talk");
  EXPECT_EQ(normalize_mode("toggle"), "toggle");
  EXPECT_TRUE(is_hold_mode("Toggle"));
  EXPECT_FALSE(is_hold_mode("toggle"));
}


// The first argument is both the old record and the result. `incoming` leaves the setup progress
// and scan folders at their defaults, so the checks at the end would fail if those fields were
// copied along with the rest.
TEST(SettingsRecord, NormalizeConfigKeepsSetupProgressAndScanFolders) {
  AppConfig stored;
  stored.onboarding_complete = true;
  stored.skipped_permissions = {"accessibility"};
  stored.skipped_model = true;
  stored.model_scan_dirs = {"/models"};
  AppConfig incoming;
  incoming.language = "   ";
  incoming.mode = "Toggle";
  incoming.shortcut = "ControlRight";
  incoming.auto_paste = false;
  incoming.word_replacements = {{"a", "b"}};
  normalize_config(stored, incoming);
  EXPECT_EQ(stored.language, "pt") << "a language of only spaces leaves the stored one";
  EXPECT_EQ(stored.mode, "push-to-talk");
  EXPECT_EQ(stored.shortcut, "ControlRight");
  EXPECT_FALSE(stored.auto_paste);
  EXPECT_EQ(stored.word_replacements, incoming.word_replacements);
  EXPECT_TRUE(stored.onboarding_complete);
  EXPECT_EQ(stored.skipped_permissions, std::vector<std::string>{"accessibility"});
  EXPECT_TRUE(stored.skipped_model);
  EXPECT_EQ(stored.model_scan_dirs, std::vector<std::string>{"/models"});
}

TEST(SettingsRecord, NormalizeConfigLanguagesAndDetection) {
  AppConfig stored;
  AppConfig incoming;
  incoming.language = "multi";
  incoming.secondary_language = "en";
  // `incoming` does not ask for detection; the language "multi" alone turns it on, and leaves no
  // meaning for a secondary language.
  normalize_config(stored, incoming);
  EXPECT_EQ(stored.language, "multi");
  EXPECT_EQ(stored.secondary_language, "") << "multi clears the secondary language";
  EXPECT_TRUE(stored.auto_detect_language);

  // Goes on from the record the first call left. The language is stored with its spaces, while the
  // secondary one is stored normalised, from "EN_us" to "en".
  incoming.language = " pt ";
  incoming.secondary_language = "EN_us";
  normalize_config(stored, incoming);
  EXPECT_EQ(stored.language, " pt ") << "kept exactly as sent";
  EXPECT_EQ(stored.secondary_language, "en");
  EXPECT_TRUE(stored.auto_detect_language);
  EXPECT_TRUE(config_auto_detect(stored));
  // With detection on, the effective language is "multi" whatever the stored language says.
  EXPECT_EQ(effective_config_language(stored), "multi");
}

// Three conditions turn detection on, each sufficient alone: the language "multi", a secondary
// language, or the flag. Each is undone before the next is tried, so a check can't pass because of
// an earlier one.
TEST(SettingsRecord, DetectionRule) {
  AppConfig config;
  EXPECT_FALSE(config_auto_detect(config));
  config.language = "multi";
  EXPECT_TRUE(config_auto_detect(config));
  config.language = "pt";
  config.secondary_language = "en";
  EXPECT_TRUE(config_auto_detect(config));
  config.secondary_language.clear();
  config.auto_detect_language = true;
  EXPECT_TRUE(config_auto_detect(config));
  config.auto_detect_language = false;
  config.language = "Multi";
  EXPECT_FALSE(config_auto_detect(config)) << "only exactly \"multi\"";
}

TEST(SettingsRecord, NormalizeConfigPreferredModel) {
  struct Case {
    const char* language;
    const char* preferred;
    const char* expected;
  };
  // A model is kept if its id is known and it suits the language. A region does not matter, so
  // "en_US" may use an English-only model. An unknown or unsuitable id is cleared, not replaced by
  // another model.
  const Case cases[] = {
      {"pt", "  whisper-small  ", "whisper-small"},  // scope "any", trimmed
      {"pt", "whisper-small-en", ""},                 // English-only, language pt
      {"en_US", "whisper-small-en", "whisper-small-en"},
      {"en", "parakeet-ctc-0.6b", "parakeet-ctc-0.6b"},
      {"en", "no-such-model", ""},
      {"pt", "", ""},
  };
  for (const Case& c : cases) {
    AppConfig stored;
    AppConfig incoming;
    incoming.language = c.language;
    incoming.preferred_model_id = c.preferred;
    normalize_config(stored, incoming);
    EXPECT_EQ(stored.preferred_model_id, c.expected) << c.language << " / " << c.preferred;
  }

  // An English-only model follows the effective language: detection makes it "multi".
  AppConfig stored;
  AppConfig incoming;
  incoming.language = "en";
  // The same language without this flag would keep an English-only model. With it the effective
  // language is "multi", so "whisper-base-en" no longer fits and is cleared.
  incoming.auto_detect_language = true;
  incoming.preferred_model_id = "whisper-base-en";
  normalize_config(stored, incoming);
  EXPECT_EQ(stored.preferred_model_id, "");
}

// Works in place on one record and looks the id up exactly as stored. " whisper-small " is
// therefore unknown and cleared, whereas normalize_config trims first and keeps it.
TEST(SettingsRecord, SanitizePreferredModelDoesNotTrim) {
  AppConfig config;
  config.language = "en";
  config.preferred_model_id = "whisper-small-en";
  sanitize_preferred_model(config);
  EXPECT_EQ(config.preferred_model_id, "whisper-small-en");
  config.preferred_model_id = " whisper-small ";
  sanitize_preferred_model(config);
  EXPECT_EQ(config.preferred_model_id, "");
  // Only the language differs from the first check, which shows that a known id is cleared when
  // its model does not cover the language.
  config.language = "pt";
  config.preferred_model_id = "whisper-small-en";
  sanitize_preferred_model(config);
  EXPECT_EQ(config.preferred_model_id, "");
}

}  // namespace
}  // namespace velquin
