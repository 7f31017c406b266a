/*
 * Turns permission records into JSON for the pages, the list built from the single-record form so
 * both share one shape and one set of state names.
 */
#include "setup/permission_json.h"

namespace velquin {

std::string_view permission_state_name(PermissionState state) {
  switch (state) {
    case PermissionState::granted:
      return "granted";
    case PermissionState::denied:
      return "denied";
    case PermissionState::not_determined:
      return "not_determined";
    case PermissionState::not_required:
      return "not_required";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new state lacks a name.
  return "not_determined";
}

json::Json permission_status_json(const PermissionStatus& status) {
  json::Json object = json::Json::object();
  object["id"] = status.id;
  object["state"] = permission_state_name(status.state);
  object["required"] = status.required;
  return object;
}

json::Json permission_list_json(const std::vector<PermissionStatus>& statuses) {
  json::Json list = json::Json::array();
  for (const PermissionStatus& status : statuses) list.push_back(permission_status_json(status));
  return list;
}

}  // namespace velquin
