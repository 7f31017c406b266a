#pragma once
// The public key this build trusts for updates, as the build setting gave
// it (PEM text). Generated at configure time.

#include <string_view>

namespace velquin::platform {

std::string_view trusted_update_key_pem();

}  // namespace velquin::platform
