#pragma once
// The string object behind AudioStringRef, shared by the layer's
// implementations: each hands out new ones and deletes them on release.

#include <string>

namespace velquin::platform {

struct AudioString {
  std::string utf8;
};

}  // namespace velquin::platform
