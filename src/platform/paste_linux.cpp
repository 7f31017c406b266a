// The CLIPBOARD selection through GTK and the paste keystroke through XTest.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/paste.h"

namespace velquin::platform {

namespace {

bool on_main_loop_thread() { return g_main_context_is_owner(g_main_context_default()); }

// One closure carried to the GTK main loop, with the caller waiting for it.
struct MainCall {
  std::function<void()> body;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool ran = false;
};

gboolean run_main_call(gpointer data) {
  auto& call = *static_cast<std::shared_ptr<MainCall>*>(data);
  try {
    call->body();
  } catch (...) {
    // Nothing may unwind into GLib; the caller sees that it did not run.
    return G_SOURCE_REMOVE;
  }
  std::lock_guard<std::mutex> guard(call->mutex);
  call->ran = true;
  return G_SOURCE_REMOVE;
}

// Runs once the source is gone, whether it ran or was dropped.
void finish_main_call(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<MainCall>*>(data);
  {
    std::lock_guard<std::mutex> guard((*holder)->mutex);
    (*holder)->done = true;
  }
  (*holder)->finished.notify_all();
  delete holder;
}

// False when the closure did not run (dropped, or it threw).
bool run_on_main(std::function<void()> body) {
  if (on_main_loop_thread()) {
    body();
    return true;
  }
  auto call = std::make_shared<MainCall>();
  call->body = std::move(body);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_call, new std::shared_ptr<MainCall>(call),
                  finish_main_call);
  std::unique_lock<std::mutex> lock(call->mutex);
  call->finished.wait(lock, [&] { return call->done; });
  return call->ran;
}

// The text the clipboard offers, and the count of its pasteboard's reads.
struct Offer {
  std::string text;
  std::shared_ptr<std::atomic<std::uint64_t>> reads;
};

void provide_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer owner) {
  const auto& offer = *static_cast<const Offer*>(owner);
  gtk_selection_data_set_text(selection, offer.text.c_str(),
                              static_cast<gint>(offer.text.size()));
  ++*offer.reads;
}

void release_text(GtkClipboard*, gpointer owner) { delete static_cast<Offer*>(owner); }

// Main thread only.
Result<void> set_clipboard_on_main(const std::string& text,
                                   const std::shared_ptr<std::atomic<std::uint64_t>>& reads) {
  GdkDisplay* display = gdk_display_get_default();
  GtkClipboard* clipboard =
      display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  if (!clipboard) return make_error("the display has no clipboard");
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* owned = new Offer{text, reads};
  const gboolean taken =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), provide_text,
                                  release_text, owned);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  if (!taken) {
    delete owned;
    return make_error("gtk_clipboard_set_with_data returned false");
  }
  // Lets a clipboard manager take the text over when the process ends.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  // The selection must be ours on the server before the keystroke arrives.
  gdk_display_flush(display);
  return ok_result();
}

class GtkPasteboard final : public Pasteboard {
 public:
  Result<void> write_text(const std::string& text) override {
    Result<void> result = make_error("the main loop dropped the clipboard write");
    run_on_main([&] { result = set_clipboard_on_main(text, reads_); });
    return result;
  }

  std::uint64_t reads() override { return reads_->load(); }

 private:
  // Shared with the texts on offer, which the main loop may still serve
  // after this pasteboard is gone.
  std::shared_ptr<std::atomic<std::uint64_t>> reads_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

class XTestKeyboard final : public KeyboardSimulator {
 public:
  static std::unique_ptr<XTestKeyboard> open() {
    ::Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
      XCloseDisplay(display);
      return nullptr;
    }
    return std::unique_ptr<XTestKeyboard>(new XTestKeyboard(display));
  }

  ~XTestKeyboard() override {
    // A modifier left down would stay down for every application.
    if (modifier_held_) (void)send(PasteKey::modifier, false);
    XCloseDisplay(display_);
  }

  Result<void> key_down(PasteKey key) override { return send(key, true); }
  Result<void> key_up(PasteKey key) override { return send(key, false); }
  Result<void> key_click(PasteKey key) override {
    Result<void> down = send(key, true);
    if (!down) return down;
    return send(key, false);
  }

  // Any key the server maps to one of the eight modifiers, read from the
  // server's key state, which XTest's own presses are part of.
  bool modifier_held() override {
    char keys[32];
    XQueryKeymap(display_, keys);
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return false;
    bool held = false;
    for (int i = 0; i < 8 * map->max_keypermod && !held; ++i) {
      const KeyCode code = map->modifiermap[i];
      held = code != 0 && ((keys[code / 8] >> (code % 8)) & 1);
    }
    XFreeModifiermap(map);
    return held;
  }

 private:
  explicit XTestKeyboard(::Display* display) : display_(display) {}

  // The key that types "v" in the layout group in use right now, so that the
  // shortcut is Control+V also on layouts that move the letter.
  KeyCode keycode_for_v() {
    XkbStateRec state;
    if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
      int min = 0, max = 0;
      XDisplayKeycodes(display_, &min, &max);
      for (int code = min; code <= max; ++code) {
        if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), state.group, 0) == XK_v) {
          return static_cast<KeyCode>(code);
        }
      }
    }
    return XKeysymToKeycode(display_, XK_v);
  }

  Result<void> send(PasteKey key, bool press) {
    const KeyCode code =
        key == PasteKey::modifier ? XKeysymToKeycode(display_, XK_Control_L) : keycode_for_v();
    if (code == 0) return make_error("no key for the paste shortcut in this layout");
    const bool sent = XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime);
    XFlush(display_);
    if (key == PasteKey::modifier && sent) modifier_held_ = press;
    if (!sent) return make_error("XTestFakeKeyEvent failed");
    return ok_result();
  }

  ::Display* display_;
  bool modifier_held_ = false;
};

class LinuxPasteSystem final : public PasteSystem {
 public:
  std::shared_ptr<Pasteboard> general_pasteboard() override {
    // Without a GTK display there is no clipboard to own.
    if (!gdk_display_get_default()) return nullptr;
    return std::make_shared<GtkPasteboard>();
  }

  std::unique_ptr<KeyboardSimulator> create_keyboard_simulator() override {
    return XTestKeyboard::open();
  }

  Result<void> run_blocking(const std::function<Result<void>()>& work) override {
    if (!on_main_loop_thread()) return work();
    struct Job {
      Result<void> result;
      GMainLoop* loop = nullptr;
    };
    auto job = std::make_shared<Job>();
    job->loop = g_main_loop_new(nullptr, FALSE);
    std::thread helper([job, &work] {
      try {
        job->result = work();
      } catch (const std::exception& error) {
        job->result = make_error(error.what());
      }
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            g_main_loop_quit((*static_cast<std::shared_ptr<Job>*>(data))->loop);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<Job>(job),
          [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
    });
    // The quit can only be dispatched from inside this loop, so it is never
    // missed.
    g_main_loop_run(job->loop);
    helper.join();
    g_main_loop_unref(job->loop);
    return job->result;
  }

  void store_clipboard() override {
    // After the main loop has ended the context is free and this thread may
    // take it; while the loop runs only its own thread owns it.
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) {
      run_on_main([this] { store_clipboard(); });
      return;
    }
    if (GdkDisplay* display = gdk_display_get_default()) {
      // Waits for the manager to copy the text; without one it returns at once.
      gtk_clipboard_store(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD));
    }
    g_main_context_release(context);
  }
};

}  // namespace

std::shared_ptr<PasteSystem> make_linux_paste_system() {
  return std::make_shared<LinuxPasteSystem>();
}

}  // namespace velquin::platform
