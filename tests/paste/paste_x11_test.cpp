// A real paste on an X display: the GTK clipboard, XTest Control+V into a
// GTK test window, and the clipboard read back by another client (xclip).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "paste/paste.h"
#include "platform/paste.h"
#include "util/child_process.h"

// X11's macros (None, Bool, ...) clash with GoogleTest's names; they come last.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace velquin {
namespace {

using namespace std::chrono_literals;

// Turns the GTK main loop on this thread until `done()` or the time limit;
// a 20 ms tick wakes the loop so the condition is looked at even when no
// event arrives.
bool loop_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                   nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return done();
}

// Runs `body` from inside the main loop, as the app's main-thread code runs.
void on_main_loop(std::function<void()> body) {
  bool ran = false;
  auto* job = new std::function<void()>([&] {
    body();
    ran = true;
  });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  ASSERT_TRUE(loop_until([&] { return ran; }));
}

class RealPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display";
    install_paste_system(platform::make_linux_paste_system());

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "paste target");
    entry_ = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window_), entry_);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(loop_until([&] {
      GdkWindow* gdk_window = gtk_widget_get_window(window_);
      return gdk_window && gdk_window_is_viewable(gdk_window);
    }));
    // No window manager runs under Xvfb: give the test window the keyboard.
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_window), RevertToParent,
                   CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
    gtk_widget_grab_focus(entry_);
    ASSERT_TRUE(loop_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)); }));
  }

  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
  }

  std::string entry_text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }

  // Another X client's view of the clipboard; the main loop serves it.
  std::string clipboard_from_xclip() {
    std::optional<Result<ProcessOutput>> read;
    std::thread reader([&] { read = run_process("xclip", {"-o", "-selection", "clipboard"}); });
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
      reader.join();
      finished = true;
    });
    loop_until([&] { return finished.load(); });
    watcher.join();
    if (!read || !*read) return "<xclip did not run>";
    return (*read)->standard_output;
  }

  bool control_is_down() {
    ::Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    char keys[32];
    XQueryKeymap(display, keys);
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    return (keys[control / 8] >> (control % 8)) & 1;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
};

TEST_F(RealPaste, FromTheMainThreadLandsInTheFrontWindow) {
  std::optional<Result<void>> result;
  on_main_loop([&] { result = paste_text("Olá, Velquin ç…"); });
  ASSERT_TRUE(result && *result) << (result ? result->error() : "");
  ASSERT_TRUE(loop_until([&] { return entry_text() == "Olá, Velquin ç…"; })) << entry_text();
  EXPECT_EQ(clipboard_from_xclip(), "Olá, Velquin ç…");
  EXPECT_FALSE(control_is_down());
}

TEST_F(RealPaste, FromAnotherThreadWhileTheMainThreadAlsoPastes) {
  std::atomic<bool> worker_done{false};
  std::optional<Result<void>> worker_result, main_result;
  std::thread worker([&] {
    worker_result = paste_text("[worker]");
    worker_done = true;
  });
  on_main_loop([&] { main_result = paste_text("[main]"); });
  ASSERT_TRUE(loop_until([&] { return worker_done.load(); }));
  worker.join();
  ASSERT_TRUE(main_result && *main_result);
  ASSERT_TRUE(worker_result && *worker_result);
  // Each paste lands once, with its own text.
  ASSERT_TRUE(loop_until([&] {
    return entry_text() == "[worker][main]" || entry_text() == "[main][worker]";
  })) << entry_text();
  EXPECT_FALSE(control_is_down());
}

// Swaps the letters v and k on the keyboard, as a layout that moves v does.
void swap_v_and_k(::Display* display) {
  const KeyCode v = XKeysymToKeycode(display, XK_v);
  const KeyCode k = XKeysymToKeycode(display, XK_k);
  int v_width = 0, k_width = 0;
  KeySym* v_syms = XGetKeyboardMapping(display, v, 1, &v_width);
  KeySym* k_syms = XGetKeyboardMapping(display, k, 1, &k_width);
  XChangeKeyboardMapping(display, v, k_width, k_syms, 1);
  XChangeKeyboardMapping(display, k, v_width, v_syms, 1);
  XFree(v_syms);
  XFree(k_syms);
  XSync(display, False);
}

TEST_F(RealPaste, UsesTheKeyThatTypesVInTheCurrentLayout) {
  ::Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const KeyCode qwerty_v = XKeysymToKeycode(display, XK_v);
  swap_v_and_k(display);
  ASSERT_NE(XKeysymToKeycode(display, XK_v), qwerty_v);
  // Let GTK see the new keymap before the keystroke.
  loop_until([] { return !g_main_context_pending(nullptr); });

  std::optional<Result<void>> result;
  std::thread worker([&] { result = paste_text("layout"); });
  ASSERT_TRUE(loop_until([&] { return entry_text() == "layout"; })) << entry_text();
  worker.join();
  ASSERT_TRUE(*result);
  EXPECT_FALSE(control_is_down());
}

TEST_F(RealPaste, SetClipboardIsReadByOtherClients) {
  std::optional<Result<void>> result;
  std::thread worker([&] { result = set_clipboard_text("só copiado"); });
  ASSERT_TRUE(loop_until([&] { return result.has_value(); }));
  worker.join();
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ(clipboard_from_xclip(), "só copiado");
  EXPECT_EQ(entry_text(), "");
}

}  // namespace
}  // namespace velquin
