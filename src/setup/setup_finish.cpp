/*
 * Decodes the setup page's closing record field by field, gathering failures in one place and
 * checking them once at the end, so a partly filled record is never returned.
 */
#include "setup/setup_finish.h"

namespace velquin {

namespace {

// An absent key is an error here, not an empty list: a page where nothing was skipped must still
// send the key.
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
  json::FirstFailure fields;
  fields.take(finish.language, r.required_string("language"));
  // null means no secondary language, as an absent key does.
  if (const json::Json* member = r.find("secondary_language"); member && !member->is_null()) {
    // Read into a local because the field is optional. If the value is not a string, the failure
    // recorded here rejects the whole record below, so what the field then holds does not matter.
    std::string secondary;
    fields.take(secondary, json::as_string(*member));
    finish.secondary_language = std::move(secondary);
  }
  fields.take(finish.shortcut, r.required_string("shortcut"));
  fields.take(finish.mode, r.required_string("mode"));
  fields.take(finish.skipped_permissions, required_string_list(r, "skipped_permissions"));
  fields.take(finish.skipped_model, r.required_bool("skipped_model"));
  fields.take(finish.improve_phrasing, r.bool_or("improve_phrasing", false));
  if (fields.failure()) return make_error(*fields.failure());
  return finish;
}

}  // namespace velquin
