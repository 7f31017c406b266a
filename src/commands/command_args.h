#pragma once
// The named arguments of one page call, read the same way by every command.
// Each reader gives the value or the argument error the page receives,
// "invalid args `{key}` for command `{command}`: {cause}", where the cause
// is "command {command} missing required key {key}", the bytes-payload text,
// or the JSON reader's own text (a wrong type, a record's missing or
// repeated field).
//
// Threading: reads the request only; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shell/command.h"
#include "util/json_strict.h"
#include "util/result.h"

namespace velquin::commands {

class CommandArgs {
 public:
  // The request must outlive the reader.
  explicit CommandArgs(const shell::CommandRequest& request) : request_(request) {}

  Result<std::string> text(std::string_view key) const;
  // Absent and null both mean none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // A boolean where absent and null mean false.
  Result<bool> flag(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;

  // A record read by its owner's reader (`config_from_json` for AppConfig),
  // which names the field that is missing or of the wrong type.
  template <class Read>
  auto record(std::string_view key, Read read) const -> decltype(read(json::Json())) {
    auto member = required(key);
    if (!member) return make_error(member.error());
    auto value = read(**member);
    if (!value) return invalid(key, value.error());
    return value;
  }

 private:
  // The argument's JSON, or the argument error when there is none to read:
  // raw bytes, a key the arguments lack, a key repeated inside it.
  Result<const json::Json*> required(std::string_view key) const;
  // The same, where an absent key or null gives nullptr.
  Result<const json::Json*> optional(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view cause) const;

  // A value that may be absent or null, read by `read` when present.
  template <class Read>
  auto optional_value(std::string_view key, Read read) const
      -> Result<std::optional<typename std::remove_cvref_t<decltype(*read(json::Json()))>>> {
    using Value = std::remove_cvref_t<decltype(*read(json::Json()))>;
    auto member = optional(key);
    if (!member) return make_error(member.error());
    if (!*member) return std::optional<Value>();
    auto value = read(**member);
    if (!value) return invalid(key, value.error());
    return std::optional<Value>(std::move(*value));
  }

  const shell::CommandRequest& request_;
};

}  // namespace velquin::commands
