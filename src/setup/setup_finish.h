#pragma once
// The record the setup page sends when a first run ends: the choices of its
// steps and what the user skipped. Read strictly: a required key that is
// missing, or any key given twice, names the field; other keys are ignored.
//
// Threading: pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include "util/json_strict.h"
#include "util/result.h"

namespace velquin {

struct SetupFinish {
  std::string language;
  std::optional<std::string> secondary_language;  // absent or null: none
  std::string shortcut;
  std::string mode;
  std::vector<std::string> skipped_permissions;
  bool skipped_model = false;
  bool improve_phrasing = false;

  bool operator==(const SetupFinish&) const = default;
};

// Errors are the JSON reader's texts ("missing field `skipped_model`").
Result<SetupFinish> setup_finish_from_json(const json::Json& value);

}  // namespace velquin
