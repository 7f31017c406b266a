// The X11 probes on a real display (Xvfb has XInput2 and XTest).
#include <gtest/gtest.h>

#include "platform/permissions.h"

namespace velquin::platform {
namespace {

TEST(X11Permissions, OnADisplayWithXInput2AndXTestEverythingIsAllowed) {
  auto x11 = make_x11_permissions();
  EXPECT_TRUE(x11->listen_event_access());
  EXPECT_TRUE(x11->can_create_listen_tap());
  x11->request_listen_event_access();
  EXPECT_TRUE(x11->accessibility_trusted());
  EXPECT_TRUE(x11->accessibility_trusted_with_prompt());
}

}  // namespace
}  // namespace velquin::platform
