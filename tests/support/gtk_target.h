#pragma once
// A focused GTK window with a text entry, standing for the application in
// front that receives a paste, and the GTK main-loop helpers to wait for it.
// Use on the thread that initialised GTK.

#include <chrono>
#include <functional>
#include <string>

#include "patience.h"

typedef struct _GtkWidget GtkWidget;

namespace velquin::testing {

// Turns the GTK main loop on this thread until `done()` or the time limit; a
// 20 ms tick wakes the loop so the condition is looked at even when no event
// arrives.
bool loop_until(const std::function<bool()>& done,
                std::chrono::seconds limit = testing::patience());

class TargetWindow {
 public:
  TargetWindow() = default;
  ~TargetWindow();
  TargetWindow(const TargetWindow&) = delete;
  TargetWindow& operator=(const TargetWindow&) = delete;

  // Shows the window and gives it the keyboard (no window manager runs under
  // Xvfb to do it). False when it did not become focused in time.
  bool open(const std::string& title);
  std::string text() const;

 private:
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
};

// Another X client's view of the clipboard (xclip); the main loop keeps
// turning meanwhile so this process can serve its own selection.
std::string clipboard_from_xclip();

}  // namespace velquin::testing
