#pragma once
// The release-notes page "Notas da versão" opens. The address comes from
// release.json, so it is opened only when it is an absolute https address
// with a host; anything else gives the release server's own page for the
// latest version.
//
// Threading: pure functions; any thread.

#include <string>
#include <string_view>

#include "updater/release_server.h"
#include "updater/update_status.h"
#include "util/result.h"

namespace velquin::updater {

// "https://host..." with nothing before the scheme and no blank or control
// character anywhere.
bool is_https_address(std::string_view text);

// The status's release_url trimmed, when it passes is_https_address; else
// the server's page for latest_version, when that does. The error says there
// is none.
Result<std::string> release_page_to_open(const UpdateStatus& status, const ReleaseServer& server);

}  // namespace velquin::updater
