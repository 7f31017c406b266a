// The record that ends a first run, read by its rules: which keys may be
// left out or null, and which failures name their field.
#include "setup/setup_finish.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velquin {
namespace {

using nlohmann::ordered_json;

// Starts from one complete finish record and changes a single key at a time to see how
// setup_finish_from_json reads it. The secondary language and improve_phrasing may be left out,
// while the other keys removed here fail with a message that names them. Success is checked field
// by field and failure by the whole error text.
ordered_json full_finish() {
  // The JSON library turns a braced list into an object when each element is a pair starting with
  // a string. {"accessibility"} is no such pair, so it becomes an array of one id.
  return {{"language", "en"},       {"secondary_language", "pt"},
          {"shortcut", "F8"},       {"mode", "toggle"},
          {"skipped_permissions", {"accessibility"}},
          {"skipped_model", true},  {"improve_phrasing", true}};
}

ordered_json finish_with(const char* key, ordered_json value) {
  // Each variant starts from its own fresh record, so a different result can only come from the
  // key that was changed.
  ordered_json finish = full_finish();
  // Replaces the value of a known key, or adds the key at the end when it is new, as with "theme".
  finish[key] = std::move(value);
  return finish;
}

ordered_json finish_without(const char* key) {
  ordered_json finish = full_finish();
  finish.erase(key);
  return finish;
}

TEST(SetupFinishReader, OptionalKeysTakeTheirMeaningWhenLeftOut) {
  const struct {
    const char* what;
    ordered_json finish;
    // A missing key and a null both read as no value, while "" is kept as an empty string, so the
    // two stay distinguishable.
    std::optional<std::string> secondary;
    bool improve_phrasing;
  } cases[] = {
      {"every key", full_finish(), "pt", true},
      {"no secondary language", finish_without("secondary_language"), std::nullopt, true},
      {"a null secondary language is none", finish_with("secondary_language", nullptr),
       std::nullopt, true},
      {"an empty secondary language", finish_with("secondary_language", ""), "", true},
      {"no improve_phrasing is false", finish_without("improve_phrasing"), "pt", false},
      {"keys of no meaning are ignored", finish_with("theme", {{"dark", true}}), "pt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<SetupFinish> read = setup_finish_from_json(c.finish);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->language, "en");
    EXPECT_EQ(read->secondary_language, c.secondary);
    EXPECT_EQ(read->shortcut, "F8");
    EXPECT_EQ(read->mode, "toggle");
    EXPECT_EQ(read->skipped_permissions, std::vector<std::string>{"accessibility"});
    EXPECT_TRUE(read->skipped_model);
    EXPECT_EQ(read->improve_phrasing, c.improve_phrasing);
  }
}

// Missing and null differ for a required key: without skipped_model the error names the field, but
// with null it reports the wrong type and names what was found instead.
TEST(SetupFinishReader, FailuresNameTheField) {
  const struct {
    ordered_json finish;
    const char* error;
  } cases[] = {
      {finish_without("skipped_model"), "missing field `skipped_model`"},
      {finish_without("skipped_permissions"), "missing field `skipped_permissions`"},
      {finish_without("language"), "missing field `language`"},
      {finish_without("mode"), "missing field `mode`"},
      {finish_with("skipped_model", nullptr), "invalid type: null, expected a boolean"},
      {finish_with("secondary_language", 3), "invalid type: integer `3`, expected a string"},
      {finish_with("improve_phrasing", "yes"),
       "invalid type: string \"yes\", expected a boolean"},
      {ordered_json::array(), "invalid type: sequence, expected struct SetupFinish"},
  };
  for (const auto& c : cases) {
    // These cases have no label, so the record itself identifies a failing one.
    SCOPED_TRACE(c.finish.dump());
    const Result<SetupFinish> read = setup_finish_from_json(c.finish);
    ASSERT_FALSE(read) << "accepted";
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace velquin
