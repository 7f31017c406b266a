#include "setup/setup_finish.h"

namespace velquin {

namespace {

Result<std::vector<std::string>> required_string_list(const json::RecordReader& reader,
                                                      std::string_view key) {
  const json::Json* member = reader.find(key);
  if (!member) return json::missing_field(key);
  return json::as_string_list(*member);
}

}  // namespace

Result<SetupFinish> setup_finish_from_json(const json::Json& value) {
  auto reader = json::RecordReader::open(value, "SetupFinish");
  if (!reader) return make_error(reader.error());
  const json::RecordReader& r = *reader;
  SetupFinish finish;

  // Each field in record order; the first failure decides the message.
  std::optional<std::string> failure;
  auto take = [&failure](auto& field, auto read) {
    if (failure) return;
    if (!read) {
      failure = read.error();
      return;
    }
    field = std::move(*read);
  };
  take(finish.language, r.required_string("language"));
  if (r.find("secondary_language")) {
    std::string secondary;
    take(secondary, r.required_string("secondary_language"));
    finish.secondary_language = std::move(secondary);
  }
  take(finish.shortcut, r.required_string("shortcut"));
  take(finish.mode, r.required_string("mode"));
  take(finish.skipped_permissions, required_string_list(r, "skipped_permissions"));
  take(finish.skipped_model, r.required_bool("skipped_model"));
  take(finish.improve_phrasing, r.bool_or("improve_phrasing", false));
  if (failure) return make_error(*failure);
  return finish;
}

}  // namespace velquin
