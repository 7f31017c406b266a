/*
 * Checks how the settings file is read, repaired and saved, and how single settings are
 * normalised. The file tests work in an isolated data directory: they plant a config.json, call
 * load_config or save_config, then compare the record, the bytes on disk, the other names in the
 * folder and the logged warning. A file that cannot be used is expected to be moved aside and
 * replaced by the default record, while an accepted one stays byte for byte as it was. A fake
 * clock fixes the times in the names of moved files. The SettingsRecord tests call the decoding
 * and normalising functions directly, without a file.
 */
#include "settings/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "config_printer.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "test_files.h"

namespace velquin {
namespace {

using testing::read_file;
using testing::write_file;

// The default record as it must appear on disk, including key order, two-space indentation and the
// lack of a final line break. A new setting or a changed default has to be entered here too.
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

// Five keys and no closing brace, so that a case can append further keys before closing the
// object. Used as it stands, it doubles as the truncated file. Its language differs from the
// default "pt", which shows whether a file was really read.
const char* const kMinimal =
    R"({"language": "en", "mode": "toggle", "shortcut": "F8", "auto_paste": false, "show_overlay": true)";

// The names in a folder, sorted.
// Unusable files set aside beside config.json, oldest first.
std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const std::string& name : testing::folder_entries(folder)) {
    // The timestamps in these names have a fixed width, so alphabetical order is also order of
    // time.
    if (name.starts_with("config.json.invalid-")) found.push_back(folder / name);
  }
  return found;
}

// The minimal record, then line breaks up to exactly `size` bytes.
std::string padded_record(std::size_t size) {
  std::string text = std::string(kMinimal) + "}";
  // The size has to be at least that of the record itself; a smaller one would cut the text short
  // instead of padding it.
  text.resize(size, '\n');
  return text;
}

// A depth of 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Gives each test a fresh home, with the path of config.json taken from that home's data
// directory.
class ConfigFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.data_dir() / "config.json"; }
  testing::IsolatedHome home_;
};

TEST_F(ConfigFile, MissingFileIsReplacedByTheNewRecordInItsExactTextForm) {
  // Capturing starts before the load, so a warning logged during it would be seen.
  testing::LogCapture log;
  AppConfig loaded = load_config();
  EXPECT_EQ(loaded, AppConfig{});
  const std::string text = read_file(file());
  EXPECT_EQ(text, kNewRecordText);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16) << "17 lines, no final line break";
  // The text after << is evaluated only if the check fails, and then there is at least one line,
  // so reading the first is valid.
  EXPECT_TRUE(log.lines().empty()) << "a missing file is not unusable: " << log.lines()[0].text;
  // The exact list also rules out a temporary file left behind by the write.
  EXPECT_EQ(testing::folder_entries(home_.data_dir()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, ReadingTable) {
  // One row of the table: the text placed in config.json and whether it must be accepted.
  struct Case {
    const char* name;
    std::string text;
    bool accepted;  // accepted: used as read and the file left untouched
  };
  const std::string minimal = kMinimal;
  // Optional keys may be absent but not null, and repeated keys are refused even when the key is
  // unknown. The NUL case passes its length, 9 for the brace, the NUL and seven letters, because a
  // string built from the literal alone would end at the NUL. For the depth cases the outer object
  // counts as one level, so limit - 1 arrays just fit.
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
      // The outer object is the first level.
      {"unknown key nested to the depth limit",
       minimal + ", \"deep\": " + nested_arrays(json::kMaxNestingDepth - 1) + "}", true},
      {"unknown key nested past the depth limit",
       minimal + ", \"deep\": " + nested_arrays(json::kMaxNestingDepth) + "}", false},
      {"white space up to the size limit", padded_record(kMaxConfigFileBytes), true},
      {"one byte past the size limit", padded_record(kMaxConfigFileBytes + 1), false},
  };
  // A second per case, so each refused file is set aside under a time of its own.
  FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(std::chrono::seconds(1));
    // Each case overwrites the config.json left by the one before, so the order of the rows does
    // not affect the results.
    write_file(file(), c.text);
    AppConfig loaded = load_config(clock);
    if (c.accepted) {
      // The accepted rows all say "en", while the default record says "pt", so this tells a file
      // that was read from one that was replaced.
      EXPECT_EQ(loaded.language, "en");
      EXPECT_EQ(read_file(file()), c.text) << "an accepted file is not rewritten";
    } else {
      // A refused file gives the defaults as a whole; nothing is salvaged from its valid keys.
      EXPECT_EQ(loaded, AppConfig{});
      EXPECT_EQ(read_file(file()), kNewRecordText);
    }
  }
}

// Covers the three promises for an unusable file: a new default file in its place, the old object
// moved and not altered, and a warning that gives the reason and the new path. The objects include
// links, a FIFO and a folder, so the move has to act on the name itself and not on what can be
// read through it.
TEST(UnusableConfigFile, IsSetAsideAsItWasAndNamedInAWarning) {
  using Path = std::filesystem::path;
  const std::string with_replacements =
      R"({"language": "en", "word_replacements": [{"from": "vírgula", "to": ","}]})";
  const std::string hostile = std::string(kMinimal) + R"(, "word_replacements": [{"from": "a",
      "to": "b"}], "future": )" + nested_arrays(100000) + "}";
  // Valid JSON apart from its length, so the size alone is the reason for refusing it.
  const std::string oversize = padded_record(kMaxConfigFileBytes + 1);
  // What to put at config.json's path, and how to recognise it once moved.
  struct Fixture {
    std::function<void(const Path&)> make;
    std::function<void(const Path&)> check_moved;
  };
  // The lambdas hold their own copy of the bytes, because the Fixture outlives this call and its
  // parameter.
  auto holding = [](std::string bytes) {
    return Fixture{[bytes](const Path& p) { testing::write_file(p, bytes); },
                   [bytes](const Path& moved) {
                     EXPECT_FALSE(std::filesystem::is_symlink(moved));
                     // Compared inside EXPECT_TRUE so that a failure does not print both texts,
                     // which can run to megabytes.
                     EXPECT_TRUE(read_file(moved) == bytes) << "the old bytes, unchanged";
                   }};
  };
  auto link_to = [](Path target) {
    return Fixture{[target](const Path& p) { std::filesystem::create_symlink(target, p); },
                   [target](const Path& moved) {
                     // This ASSERT leaves only the lambda, but that is enough to keep read_symlink
                     // from throwing on something that is not a link.
                     ASSERT_TRUE(std::filesystem::is_symlink(moved)) << "the link itself";
                     EXPECT_EQ(std::filesystem::read_symlink(moved), target);
                   }};
  };
  struct Case {
    const char* name;
    Fixture fixture;
    std::string reason;
  };
  const Case cases[] = {
      {"a record missing a required key", holding(with_replacements), "missing field `mode`"},
      {"a hundred thousand nested arrays", holding(hostile),
       // The outer object is the first level, so the 512th bracket opens one too many.
       "recursion limit exceeded at line 2 column " +
           std::to_string(std::string(R"(      "to": "b"}], "future": )").size() +
                          json::kMaxNestingDepth)},
      {"a file past the size limit", holding(oversize), "larger than 4194304 bytes"},
      {"a link to /dev/zero", link_to("/dev/zero"), "not a regular file"},
      {"a dangling link", link_to("/nonexistent/config.json"),
       "No such file or directory (os error 2)"},
      {"a FIFO",
       {[](const Path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
        [](const Path& moved) { EXPECT_TRUE(std::filesystem::is_fifo(moved)); }},
       "not a regular file"},
      {"a folder",
       {[](const Path& p) { testing::write_file(p / "inner", "kept"); },
        [](const Path& moved) { EXPECT_EQ(read_file(moved / "inner"), "kept"); }},
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the folder free of earlier files. It has to exist before
    // config_file_path is called, so that the path belongs to this home.
    testing::IsolatedHome home;
    const Path file = config_file_path();
    c.fixture.make(file);
    testing::LogCapture log;
    FakeClock clock;

    EXPECT_EQ(load_config(clock), AppConfig{});

    EXPECT_EQ(read_file(file), kNewRecordText);
    // The fake clock starts at midnight on 1 January 1971, which fixes the time in the name.
    const Path moved = home.data_dir() / "config.json.invalid-19710101T000000Z";
    // Exactly one file is expected, so neither a second copy nor a numbered name may appear.
    EXPECT_EQ(set_aside_files(home.data_dir()), std::vector<Path>{moved});
    c.fixture.check_moved(moved);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "velquin_lib",
                             "config.json inutilizável (" + c.reason + "); movido para " +
                                 moved.string() + " e substituído pelos ajustes padrão."))
        << (log.lines().empty() ? "nothing logged" : log.lines()[0].text);
  }
}

// Three older files and two bad loads make five in all. The load that adds the fourth must drop
// 19700101, and the one that adds the fifth must drop 19700102.
TEST_F(ConfigFile, OnlyTheNewestThreeUnusableFilesAreKept) {
  FakeClock clock;
  for (const char* older : {"config.json.invalid-19700101T000000Z",
                            "config.json.invalid-19700102T000000Z",
                            "config.json.invalid-19700103T000000Z"}) {
    write_file(home_.data_dir() / older, older);
  }
  write_file(file(), "{");
  load_config(clock);
  // The extra second gives the second file a time of its own; within the same second it would need
  // a numbered suffix.
  clock.advance(std::chrono::seconds(1));
  write_file(file(), "[");
  load_config(clock);

  const auto dir = home_.data_dir();
  EXPECT_EQ(set_aside_files(dir),
            (std::vector<std::filesystem::path>{dir / "config.json.invalid-19700103T000000Z",
                                                dir / "config.json.invalid-19710101T000000Z",
                                                dir / "config.json.invalid-19710101T000001Z"}));
  // The two contents show that each name belongs to the file refused at that time and that neither
  // move overwrote the other.
  EXPECT_EQ(read_file(dir / "config.json.invalid-19710101T000000Z"), "{");
  EXPECT_EQ(read_file(dir / "config.json.invalid-19710101T000001Z"), "[");
}

TEST_F(ConfigFile, AFileThatCannotBeSetAsideIsNotReplacedUntilItIsMovedAway) {
  // Every name for this second is taken, so the move has nowhere to go.
  FakeClock clock;
  write_file(home_.data_dir() / "config.json.invalid-19710101T000000Z", "");
  // The plain name and the suffixes -01 to -99 make a hundred taken names for this second.
  for (int index = 1; index <= 99; ++index) {
    char name[64];
    std::snprintf(name, sizeof name, "config.json.invalid-19710101T000000Z-%02d", index);
    write_file(home_.data_dir() / name, "");
  }
  write_file(file(), "{\"language\": 1}");
  testing::LogCapture log;

  // The defaults are used in memory, but the file on disk must stay, since replacing it would
  // destroy the user's only copy.
  EXPECT_EQ(load_config(clock), AppConfig{});

  EXPECT_EQ(read_file(file()), "{\"language\": 1}");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "velquin_lib",
                           "config.json inutilizável (invalid type: integer `1`, expected a "
                           "string) e não pôde ser guardado à parte (File exists (os error 17)); "
                           "usando os ajustes padrão sem substituí-lo."))
      << (log.lines().empty() ? "nothing logged" : log.lines()[0].text);

  // Taken before the refused save, so that the comparison afterwards reveals any temporary file or
  // further copy.
  const std::vector<std::string> entries = testing::folder_entries(home_.data_dir());
  AppConfig changed;
  changed.shortcut = "F8";
  const Result<void> refused = save_config(changed);
  // Stops the test if the save went through, because an error can only be read from a failed
  // result.
  ASSERT_FALSE(refused) << "the kept file was replaced";
  EXPECT_EQ(refused.error(), file().string() +
                                 " could not be read at start-up and could not be set aside, so "
                                 "it is kept as it was: move it elsewhere to save the settings "
                                 "again");
  EXPECT_EQ(read_file(file()), "{\"language\": 1}");
  EXPECT_EQ(testing::folder_entries(home_.data_dir()), entries) << "nothing was written beside it";

  // Moving the file out of the data directory lifts the refusal: the next save succeeds without
  // another load, and the moved file keeps its old content.
  std::filesystem::rename(file(), home_.root() / "moved.json");
  ASSERT_TRUE(save_config(changed));
  EXPECT_EQ(read_file(file()), config_file_text(changed));
  EXPECT_EQ(read_file(home_.root() / "moved.json"), "{\"language\": 1}");
}

TEST_F(ConfigFile, StaleTemporariesOfKilledSavesAreRemovedAtStartUp) {
  const std::string record = std::string(kMinimal) + "}";
  write_file(file(), record);
  // The cut-off text stands for a save that was interrupted while writing its temporary file.
  write_file(home_.data_dir() / "config.json.tmp-0123456789ab", "{\"language\": \"p");
  write_file(home_.data_dir() / "notes.txt", "the user's");

  EXPECT_EQ(load_config().language, "en");

  // The temporary file goes, but a file with an unrelated name in the same folder stays, so the
  // clean-up must select by name.
  EXPECT_EQ(testing::folder_entries(home_.data_dir()),
            (std::vector<std::string>{"config.json", "notes.txt"}));
  EXPECT_EQ(read_file(file()), record);
}

TEST_F(ConfigFile, MinimalRecordTakesTheDefaultsOfMissingKeysUnnormalised) {
  // The extra key begins like a known one, which shows that keys are compared whole: the shortcut
  // must still read "F8".
  write_file(file(), std::string(kMinimal) + R"(, "shortcut_extra": 1})");
  AppConfig loaded = load_config();
  EXPECT_EQ(loaded.language, "en");
  EXPECT_EQ(loaded.mode, "toggle");
  EXPECT_EQ(loaded.shortcut, "F8");
  EXPECT_FALSE(loaded.auto_paste);
  EXPECT_TRUE(loaded.show_overlay);
  // From here on the checks concern keys the file does not contain, so the values are the record's
  // defaults.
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
  // Loading does not trim, change case or replace unknown names. That is left to normalize_config,
  // so code that uses a freshly loaded record may meet such values.
  loaded = load_config();
  EXPECT_EQ(loaded.language, " x ");
  EXPECT_EQ(loaded.mode, "Toggle");
  EXPECT_EQ(loaded.shortcut, "altgr");
}

TEST_F(ConfigFile, UnknownKeysDisappearAtTheNextSave) {
  // Loading accepts the unknown key and leaves the file alone, so the key is lost at the save and
  // not before.
  write_file(file(), std::string(kMinimal) + R"(, "future": [1, 2]})");
  AppConfig loaded = load_config();
  ASSERT_TRUE(save_config(loaded));
  EXPECT_EQ(read_file(file()).find("future"), std::string::npos);
}

// A record whose file text is exactly `size` bytes: one replacement padded.
AppConfig record_of_text_size(std::size_t size) {
  AppConfig config;
  config.word_replacements = {{"a", ""}};
  // Measures the text with an empty `to`, so the difference to the wanted size is the number of
  // letters missing.
  const std::size_t base = config_file_text(config).size();
  // The letter x needs no escape in JSON, so each one adds exactly one byte to the file. The
  // wanted size must not be below the base, as the unsigned subtraction would wrap round to a huge
  // count.
  config.word_replacements[0].to.assign(size - base, 'x');
  return config;
}

// Saving and loading must agree on the size limit: a file saved above it would be refused at the
// next start and the settings replaced by defaults. So the record at the limit must pass both
// ways, and one byte more must already be refused at the save.
TEST_F(ConfigFile, ASaveThatCouldNotBeReadBackIsRefusedAndTheFileKept) {
  const AppConfig at_limit = record_of_text_size(kMaxConfigFileBytes);
  ASSERT_EQ(config_file_text(at_limit).size(), kMaxConfigFileBytes);
  ASSERT_TRUE(save_config(at_limit));
  EXPECT_EQ(load_config(), at_limit) << "a record at the limit is read back";
  // The bytes of the last good save, against which the file is compared after each refusal.
  const std::string kept = read_file(file());

  // About forty thousand replacements, as a long dictionary would hold.
  AppConfig large;
  for (int i = 0; i < 40000; ++i) {
    large.word_replacements.push_back({"uma expressão do dicionário, número " + std::to_string(i),
                                       "a substituição escolhida para ela, número " +
                                           std::to_string(i)});
  }
  // Makes sure the long dictionary really exceeds the limit of 4194304 bytes; 40000 entries pass
  // five million at a little over 125 bytes each.
  ASSERT_GT(config_file_text(large).size(), 5'000'000u);
  for (const AppConfig& refused : {record_of_text_size(kMaxConfigFileBytes + 1), large}) {
    // The error message quotes this size, so it has to be that of the indented text written to the
    // file and not of the compact form.
    const std::size_t size = config_file_text(refused).size();
    const Result<void> saved = save_config(refused);
    ASSERT_FALSE(saved) << size << " bytes were saved";
    EXPECT_EQ(saved.error(), "the settings would take " + std::to_string(size) +
                                 " bytes in config.json, more than the 4194304 that can be "
                                 "read back");
    EXPECT_TRUE(read_file(file()) == kept) << "the saved file changed";
  }
  // A refused save must not leave a temporary file behind either.
  EXPECT_EQ(testing::folder_entries(home_.data_dir()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, TextFormOfListsEscapesAndNonAsciiLetters) {
  AppConfig config;
  config.language = "pt";
  // These values need a quote, a backslash, a line break and a control character escaped, while
  // the accented letter must be written as it is. The second entry shows that an empty `from` is
  // stored too.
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
  // Reading the file back must undo the escapes and give an equal record.
  EXPECT_EQ(load_config(), config);
  // The compact form has the same key order but no white space. The 48 characters compared end
  // right after the colon that follows "mode".
  EXPECT_EQ(config_compact_text(AppConfig{}).substr(0, 48),
            R"({"language":"pt","secondary_language":"","mode":)");
}

TEST_F(ConfigFile, DataDirectoryIsCreatedWithItsParents) {
  testing::ScopedEnv env;
  // None of the folders a, b and data exists in the fresh home, so the load has to create all
  // three before it can write the default file.
  const auto nested = home_.root() / "a" / "b" / "data";
  env.set("VELQUIN_DATA_DIR", nested.string());
  load_config();
  EXPECT_TRUE(std::filesystem::is_regular_file(nested / "config.json"));
}

TEST(SettingsRecord, DecodingErrorsNameTheField) {
  // Four required keys are absent here, and the error names the first of them, `mode`.
  // Dereferencing the parse result requires that the text itself is valid JSON.
  auto missing = config_from_json(*json::parse_strict(R"({"language": "pt"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `mode`");
  auto wrong = config_from_json(*json::parse_strict(
      R"({"language": "pt", "mode": "x", "shortcut": "F8", "auto_paste": 1, "show_overlay": true})"));
  // A number is not converted to a boolean, not even 1; the message gives the value found and the
  // type wanted.
  EXPECT_EQ(wrong.error(), "invalid type: integer `1`, expected a boolean");
}

TEST(SettingsRecord, SecondaryLanguageNormalisation) {
  struct Case {
    const char* primary;
    const char* secondary;
    const char* expected;
  };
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

TEST(SettingsRecord, ShortcutAndModeNormalisation) {
  // "altgr" and " F8" both end up as "AltGr", but because that is the fallback for names not
  // matched exactly, not because case or spaces are corrected.
  EXPECT_EQ(normalize_shortcut("altgr"), "AltGr");
  EXPECT_EQ(normalize_shortcut("F8"), "F8");
  EXPECT_EQ(normalize_shortcut("MetaRight"), "MetaRight");
  EXPECT_EQ(normalize_shortcut("ControlRight"), "ControlRight");
  EXPECT_EQ(normalize_shortcut(" F8"), "AltGr");
  // Modes are compared exactly as well, so "Toggle" falls back to push-to-talk. is_hold_mode
  // follows the same rule and therefore gives the right answer for a loaded record that has not
  // been normalised.
  EXPECT_EQ(normalize_mode("Toggle"), "push-to-talk");
  EXPECT_EQ(normalize_mode("toggle"), "toggle");
  EXPECT_TRUE(is_hold_mode("Toggle"));
  EXPECT_FALSE(is_hold_mode("toggle"));
}


// normalize_config changes its first argument and takes the user's choices from the second. Setup
// progress and scan folders are not taken from there, so a sender that leaves them at their
// defaults cannot erase them.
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
  // Replacements are taken over as a whole list, with no entries merged from the stored one.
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
  normalize_config(stored, incoming);
  EXPECT_EQ(stored.language, "multi");
  EXPECT_EQ(stored.secondary_language, "") << "multi clears the secondary language";
  // The incoming record does not ask for detection; the language "multi" switches it on.
  EXPECT_TRUE(stored.auto_detect_language);

  incoming.language = " pt ";
  incoming.secondary_language = "EN_us";
  // The same stored record is used again, so the values left by the first call must give way to
  // the new ones.
  normalize_config(stored, incoming);
  EXPECT_EQ(stored.language, " pt ") << "kept exactly as sent";
  EXPECT_EQ(stored.secondary_language, "en");
  // Detection stays on for a different reason now: a secondary language is set, although the
  // incoming flag is still false.
  EXPECT_TRUE(stored.auto_detect_language);
  EXPECT_TRUE(config_auto_detect(stored));
  // With detection on, the effective language is "multi" even though the stored one remains " pt
  // ".
  EXPECT_EQ(effective_config_language(stored), "multi");
}

// Three things each switch detection on by themselves: the language "multi", a secondary language,
// or the flag. The steps clear one before setting the next, so each is seen working alone.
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
  // The id is trimmed, then looked up, and dropped if it is unknown or does not suit the language.
  // Language variants count by their base, so "en_US" may keep an English-only model.
  const Case cases[] = {
      {"pt", "  whisper-small  ", "whisper-small"},  // scope "any", trimmed
      {"pt", "whisper-small-en", ""},                 // English-only, language pt
      {"en_US", "whisper-small-en", "whisper-small-en"},
      {"en", "parakeet-ctc-0.6b", "parakeet-ctc-0.6b"},
      {"en", "no-such-model", ""},
      {"pt", "", ""},
  };
  for (const Case& c : cases) {
    // Both records are new for each row, so a model accepted earlier cannot hide one that should
    // have been dropped.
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
  // The language alone would allow the model chosen below, so it is this flag that makes the
  // difference.
  incoming.auto_detect_language = true;
  incoming.preferred_model_id = "whisper-base-en";
  normalize_config(stored, incoming);
  EXPECT_EQ(stored.preferred_model_id, "");
}

TEST(SettingsRecord, SanitizePreferredModelDoesNotTrim) {
  AppConfig config;
  config.language = "en";
  config.preferred_model_id = "whisper-small-en";
  sanitize_preferred_model(config);
  EXPECT_EQ(config.preferred_model_id, "whisper-small-en");
  // The id is known without its spaces, as the trimmed row above shows, but here it is looked up
  // as it stands and therefore cleared. Callers that want trimming have to go through
  // normalize_config.
  config.preferred_model_id = " whisper-small ";
  sanitize_preferred_model(config);
  EXPECT_EQ(config.preferred_model_id, "");
  config.language = "pt";
  // The id has to be set again because the step before emptied it. The same model was kept under
  // "en", so the change of language alone must clear it.
  config.preferred_model_id = "whisper-small-en";
  sanitize_preferred_model(config);
  EXPECT_EQ(config.preferred_model_id, "");
}

}  // namespace
}  // namespace velquin
