#pragma once
// The form in which the pages read permissions: {"id","state","required"},
// with the state's name ("granted", "denied", "not_determined",
// "not_required"). A list keeps the snapshot's order.
//
// Threading: pure; any thread.

#include <string_view>
#include <vector>

#include "status/readiness.h"
#include "util/json_strict.h"

namespace velquin {

std::string_view permission_state_name(PermissionState state);

json::Json permission_status_json(const PermissionStatus& status);
json::Json permission_list_json(const std::vector<PermissionStatus>& statuses);

}  // namespace velquin
