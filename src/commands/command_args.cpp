/*
 * Looks up a named argument of a page call and hands it to a strict JSON reader, wrapping each
 * failure in the same argument error. `optional` makes the payload and repeated-key checks and
 * gives nullptr for an absent key or null; `required` builds on it. The public readers reach these
 * two through the header's `record` and `optional_value` templates.
 */
#include "commands/command_args.h"

namespace velquin::commands {

Error CommandArgs::invalid(std::string_view key, std::string_view cause) const {
  return make_error("invalid args `" + std::string(key) + "` for command `" + request_.name +
                    "`: " + std::string(cause));
}

Result<const json::Json*> CommandArgs::optional(std::string_view key) const {
  if (request_.bytes_payload) {
    return invalid(key, "command " + request_.name + " expected a value for key " +
                            std::string(key) + " but the IPC call used a bytes payload");
  }
  auto member = request_.args.find(key);
  if (member == request_.args.end()) return static_cast<const json::Json*>(nullptr);
  if (auto repeated = request_.repeated_keys.find(std::string(key));
      repeated != request_.repeated_keys.end()) {
    return invalid(key, json::duplicate_field(repeated->second).message);
  }
  // The pointer leads into the request's own arguments, so it holds only while they live
  // unchanged.
  return member->is_null() ? nullptr : &*member;
}

Result<const json::Json*> CommandArgs::required(std::string_view key) const {
  auto member = optional(key);
  // Passes on an error or a value found. Only nullptr goes further, where a second lookup tells
  // null from absent: for `on`, {"on": null} goes to the type's reader and {} is a missing key.
  if (!member || *member) return member;
  // Null is a value of the wrong type, and the type's reader says so.
  auto present = request_.args.find(key);
  if (present != request_.args.end()) return &*present;
  return invalid(key, "command " + request_.name + " missing required key " + std::string(key));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  return record(key, json::as_string);
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  return optional_value(key, json::as_string);
}

Result<bool> CommandArgs::boolean(std::string_view key) const { return record(key, json::as_bool); }

Result<bool> CommandArgs::flag(std::string_view key) const {
  auto value = optional_value(key, json::as_bool);
  // Only a missing value becomes false; one of the wrong type stays an error.
  if (!value) return make_error(value.error());
  return value->value_or(false);
}

Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  return record(key, json::as_string_list);
}

}  // namespace velquin::commands
