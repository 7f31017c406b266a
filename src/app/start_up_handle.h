#pragma once
// The part of an application handle that start-up itself provides: the
// application's windows (app_windows.h), the quit (quit.h) and the status
// refresh of the modules above the capsule (status/status.h). The shell's
// handle builds on it, and so do the tests' handles, so that a module asking
// its handle for a window or the quit gets what the application does.

#include "app/app_windows.h"
#include "app/quit.h"
#include "appstate/app_handle.h"
#include "status/status.h"

namespace velquin {

class StartUpHandle : public AppHandle {
 public:
  void open_main_window() override { velquin::open_main_window(*this); }
  void show_onboarding_window() override { velquin::show_onboarding_window(*this); }
  void toggle_main_window() override { velquin::toggle_main_window(*this); }
  [[noreturn]] void quit(int status) override { quit_app_process(status); }
  void refresh_status() override { velquin::refresh_status(*this); }
};

}  // namespace velquin
