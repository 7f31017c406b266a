/*
 * Opens a real X11 window with a focused entry and reads back what lands in it or on the
 * clipboard. Waiting goes through loop_until, which keeps GTK events flowing while a condition is
 * polled. text() needs an earlier open(), since the entry is null until then.
 */
#include "gtk_target.h"

#include <atomic>
#include <optional>
#include <thread>

#include "util/child_process.h"

// X11's macros (None, Bool, ...) clash with other headers' names; they come last.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace velquin::testing {

bool loop_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The iteration below blocks until some source fires, so without this tick the deadline could
  // pass unnoticed.
  const guint tick =
      g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return done();
}

TargetWindow::~TargetWindow() {
  if (window_) gtk_widget_destroy(window_);
}

bool TargetWindow::open(const std::string& title) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  entry_ = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window_), entry_);
  gtk_widget_show_all(window_);
  // X rejects input focus for a window that is not viewable, so mapping has to finish first.
  const bool viewable = loop_until([&] {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    return gdk_window && gdk_window_is_viewable(gdk_window);
  });
  if (!viewable) return false;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  // The window may stop being viewable before the request arrives; the trap keeps the resulting X
  // error from ending the process.
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_window), RevertToParent,
                 CurrentTime);
  gdk_x11_display_error_trap_pop_ignored(display);
  gtk_widget_grab_focus(entry_);
  return loop_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)); });
}

std::string TargetWindow::text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }

std::string clipboard_from_xclip() {
  std::optional<Result<ProcessOutput>> read;
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    read = run_process("xclip", {"-o", "-selection", "clipboard"});
    finished = true;
  });
  loop_until([&] { return finished.load(); });
  // Needed even after a timeout, because the thread refers to these locals.
  reader.join();
  if (!read || !*read) return "<xclip did not run>";
  return (*read)->standard_output;
}

}  // namespace velquin::testing
