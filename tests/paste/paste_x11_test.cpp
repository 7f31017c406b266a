// A real paste on an X display: the GTK clipboard, XTest Control+V into a
// GTK test window, and the clipboard read back by another client (xclip).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "gtk_target.h"
#include "log_capture.h"
#include "paste/paste.h"
#include "platform/paste.h"
#include "util/child_process.h"

// X11's macros (None, Bool, ...) clash with GoogleTest's names; they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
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

// The pastes' wait for their target rests on this count.
TEST_F(RealPaste, ThePasteboardCountsTheReadsOfItsText) {
  const std::shared_ptr<platform::PasteSystem> system = platform::make_linux_paste_system();
  const std::shared_ptr<platform::Pasteboard> pasteboard = system->general_pasteboard();
  ASSERT_TRUE(pasteboard);
  std::optional<Result<void>> written;
  std::thread writer([&] { written = pasteboard->write_text("lido"); });
  ASSERT_TRUE(loop_until([&] { return written.has_value(); }));
  writer.join();
  ASSERT_TRUE(*written) << written->error();
  EXPECT_EQ(pasteboard->reads(), 0u);

  EXPECT_EQ(clipboard_from_xclip(), "lido");
  const std::uint64_t read_by_another_client = pasteboard->reads();
  EXPECT_GT(read_by_another_client, 0u);

  // The application in front reads when it handles the shortcut.
  const std::unique_ptr<platform::KeyboardSimulator> keyboard =
      system->create_keyboard_simulator();
  ASSERT_TRUE(keyboard);
  ASSERT_TRUE(keyboard->key_down(platform::PasteKey::modifier));
  ASSERT_TRUE(keyboard->key_click(platform::PasteKey::v));
  ASSERT_TRUE(keyboard->key_up(platform::PasteKey::modifier));
  ASSERT_TRUE(loop_until([&] { return entry_text() == "lido"; })) << entry_text();
  EXPECT_GT(pasteboard->reads(), read_by_another_client);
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

// Holds a key down on the server, as the user's hand would.
class HeldKey {
 public:
  explicit HeldKey(KeySym keysym) : display_(XOpenDisplay(nullptr)) {
    code_ = XKeysymToKeycode(display_, keysym);
    XTestFakeKeyEvent(display_, code_, True, CurrentTime);
    XSync(display_, False);
  }
  ~HeldKey() {
    release();
    XCloseDisplay(display_);
  }
  void release() {
    if (!down_) return;
    XTestFakeKeyEvent(display_, code_, False, CurrentTime);
    XSync(display_, False);
    down_ = false;
  }

 private:
  ::Display* display_;
  KeyCode code_ = 0;
  bool down_ = true;
};

// Another application that takes the clipboard over, as a copy there does;
// it never answers for it, so nothing it holds can be pasted.
class OtherClipboardOwner {
 public:
  OtherClipboardOwner() : display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
    XSync(display_, False);
  }
  ~OtherClipboardOwner() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  OtherClipboardOwner(const OtherClipboardOwner&) = delete;
  OtherClipboardOwner& operator=(const OtherClipboardOwner&) = delete;

 private:
  ::Display* display_;
  Window window_ = 0;
};

TEST_F(RealPaste, WaitsForAHeldDictationKeyBeforeTheShortcut) {
  testing::LogCapture logs;
  // MetaRight in push-to-talk: the next sentence's key is down already.
  HeldKey super(XK_Super_R);
  std::optional<Result<void>> result;
  std::thread worker([&] { result = paste_text("depois da tecla"); });
  // The clipboard write needs the main loop, so it turns while waiting.
  const bool waiting = loop_until([&] {
    return logs.contains(spdlog::level::info, "velquin_lib::paste",
                         "Aguardando soltar a tecla modificadora para colar.");
  });
  // Meanwhile the user copies something elsewhere: the paste still pastes
  // its own text.
  OtherClipboardOwner copier;
  super.release();
  if (!waiting) {
    worker.join();
    FAIL() << "the paste did not wait for the key";
  }
  // Control+Super+V would have pasted nothing.
  ASSERT_TRUE(loop_until([&] { return entry_text() == "depois da tecla"; })) << entry_text();
  worker.join();
  ASSERT_TRUE(result && *result) << (result ? result->error() : "");
  EXPECT_FALSE(control_is_down());
}

// Just enough of a clipboard manager: it owns CLIPBOARD_MANAGER and, asked to
// save the clipboard, copies its text from the owner and answers.
class ClipboardManager {
 public:
  ClipboardManager() : display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardManager() {
    // Wakes the manager's event loop so it can end.
    ::Display* other = XOpenDisplay(nullptr);
    XEvent stop{};
    stop.xclient.type = ClientMessage;
    stop.xclient.window = window_;
    stop.xclient.format = 32;
    XSendEvent(other, window_, False, NoEventMask, &stop);
    XCloseDisplay(other);
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  std::vector<std::string> saved() {
    std::lock_guard<std::mutex> guard(mutex_);
    return saved_;
  }

 private:
  void serve() {
    const Atom save_targets = XInternAtom(display_, "SAVE_TARGETS", False);
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom copy = XInternAtom(display_, "VELQUIN_TEST_COPY", False);
    std::optional<XSelectionRequestEvent> asked;
    for (;;) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage) return;
      if (event.type == SelectionRequest && event.xselectionrequest.selection == manager_ &&
          event.xselectionrequest.target == save_targets) {
        asked = event.xselectionrequest;
        XConvertSelection(display_, clipboard, utf8, copy, window_, CurrentTime);
        XFlush(display_);
      } else if (event.type == SelectionNotify && asked) {
        if (event.xselection.property != 0) {
          Atom type = 0;
          int format = 0;
          unsigned long count = 0, left = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(display_, window_, copy, 0, 1 << 20, True, AnyPropertyType, &type,
                             &format, &count, &left, &data);
          std::lock_guard<std::mutex> guard(mutex_);
          saved_.emplace_back(reinterpret_cast<char*>(data), count);
          XFree(data);
        }
        XEvent done{};
        done.xselection.type = SelectionNotify;
        done.xselection.requestor = asked->requestor;
        done.xselection.selection = manager_;
        done.xselection.target = save_targets;
        done.xselection.property = asked->property;
        done.xselection.time = asked->time;
        XSendEvent(display_, asked->requestor, False, NoEventMask, &done);
        XFlush(display_);
        asked.reset();
      }
    }
  }

  ::Display* display_;
  Window window_ = 0;
  Atom manager_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> saved_;
};

TEST_F(RealPaste, ACopiedTextGoesToTheClipboardManagerAtTheEnd) {
  ClipboardManager manager;
  std::optional<Result<void>> result;
  std::thread worker([&] { result = set_clipboard_text("fica depois do fim"); });
  ASSERT_TRUE(loop_until([&] { return result.has_value(); }));
  worker.join();
  ASSERT_TRUE(*result) << result->error();
  // As at the end of the run: on the main thread, the main loop over.
  hand_over_clipboard();
  EXPECT_EQ(manager.saved(), std::vector<std::string>{"fica depois do fim"});
}

}  // namespace
}  // namespace velquin
