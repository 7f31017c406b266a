// A real paste on an X display: the GTK clipboard, XTest Control+V into a
// GTK test window, and the clipboard read back by another client (xclip).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "gtk_target.h"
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
using testing::clipboard_from_xclip;
using testing::loop_until;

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

    ASSERT_TRUE(target_.open("paste target"));
  }

  std::string entry_text() const { return target_.text(); }

  bool control_is_down() {
    ::Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    char keys[32];
    XQueryKeymap(display, keys);
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    return (keys[control / 8] >> (control % 8)) & 1;
  }

  testing::TargetWindow target_;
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
