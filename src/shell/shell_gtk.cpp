// The shell on GTK3 and WebKitGTK 4.1 (X11).

#include "shell/shell.h"

#include "shell/page_bridge.h"
#include "util/locked.h"
#include "util/logging.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace velquin::shell {

namespace {

std::shared_ptr<spdlog::logger> shell_log() { return logging::get("velquin_lib::shell"); }

// Runs a callback the shell makes into application code; nothing may unwind
// into GLib.
template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    shell_log()->error("{} failed: {}", what, e.what());
  } catch (...) {
    shell_log()->error("{} failed with a non-standard exception", what);
  }
}

Error not_found(const std::string& label) { return make_error("window " + label + " not found"); }
Error shell_gone() { return make_error("the shell is gone"); }

std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace

std::string app_url(const std::string& page) {
  return std::string(kAppScheme) + "://" + kAppHost + "/" + page;
}

namespace detail {

struct WindowEntry {
  struct Core* core = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool automation = false;
  // GTK3 has no getters for these two, so the requested state is kept.
  bool keep_above = false;
  bool sticky = false;
  bool rgba_visual = false;
  bool minimizable = true;
  bool maximizable = true;
  // The inner size the window was made with (logical pixels); fitting it to
  // a small work area never makes it larger than this.
  int width = 0;
  int height = 0;
  // A transparent window's drawn part, as its page last told it (logical
  // pixels inside the window); empty until the page has drawn something.
  std::optional<GdkRectangle> content;
  // Where a move asked for while the window was hidden puts it once shown.
  std::optional<GdkPoint> position_on_show;
  // Fitted to its monitor's work area: fitted again, frame included, when
  // it maps.
  bool fits_work_area = false;
  std::function<bool(Window&)> close_handler;
  std::vector<gulong> content_signals;
};

// A page call's WebKit reply, answered (and released) on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)),
        context(c ? static_cast<JSCContext*>(g_object_ref(c)) : nullptr) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const std::string& text) {
    if (!reply) return;
    if (context) {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, "invalid reply from the app");
    }
    release();
  }
  // A call never answered is one this process will not answer: it ends or
  // is replaced (a relaunch, the end of the loop). Releasing the WebKit reply
  // would settle the page's promise as a failure the page acts on, so it is
  // left to the ending process; so is any release off the main thread.
  void abandon() {
    reply = nullptr;
    context = nullptr;
  }
  void release() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
    abandon();
  }
  ~PendingReply() { abandon(); }
};

struct Core : std::enable_shared_from_this<Core> {
  struct Queue {
    std::deque<std::function<void()>> items;
    bool accepting = true;
    bool scheduled = false;
  };

  std::thread::id main_thread;
  AppDescription description;
  ShellOptions options;
  CommandHandler handler;
  Shell::SetupCallback setup;
  bridge::InvokePolicy policy;
  std::string dispatch_name;
  std::string script_source;

  Locked<Queue> queue;
  Locked<std::set<std::string>> labels;  // mirror of `windows` for other threads

  // Main thread only.
  WebKitWebContext* context = nullptr;
  // The description's default window icon, given to every window at its
  // creation (task bars and window switchers read it); null when there is none.
  GdkPixbuf* window_icon = nullptr;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool quit_requested = false;
  bool setup_done = false;
  bool loop_ended = false;
  unsigned automation_count = 0;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  Window handle(const std::string& label) { return Window(weak_from_this(), label); }

  bool post(std::function<void()>& closure) {
    bool accepted = false;
    {
      auto q = queue.lock();
      if (q->accepting) {
        q->items.push_back(std::move(closure));
        accepted = true;
        if (!q->scheduled) {
          q->scheduled = true;
          g_idle_add_full(G_PRIORITY_DEFAULT, &Core::drain,
                          new std::weak_ptr<Core>(weak_from_this()),
                          [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
        }
      }
    }
    // A refused closure is destroyed by the caller, outside the lock: its
    // destructor may post again (an unanswered reply settling itself).
    return accepted;
  }

  static gboolean drain(gpointer data) {
    auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
    if (!core) return G_SOURCE_REMOVE;
    std::deque<std::function<void()>> items;
    {
      auto q = core->queue.lock();
      items.swap(q->items);
      q->scheduled = false;
    }
    for (auto& item : items) {
      guarded("a closure posted to the main thread", item);
      item = nullptr;
    }
    return G_SOURCE_REMOVE;
  }

  // Gives back what was posted and not yet run.
  std::deque<std::function<void()>> stop_accepting() {
    std::deque<std::function<void()>> left;
    auto q = queue.lock();
    q->accepting = false;
    left.swap(q->items);
    return left;
  }

  // At the end of the loop: what was posted before it ended (the last
  // replies and events, such as an update's "restarting") still runs, and
  // the pages are given the time to take it in; anything posted from now on
  // is dropped.
  void finish_deliveries();

  // Runs `fn` on the main thread and waits for its answer.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn) {
    if (on_main()) return fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    std::function<void()> closure = [promise, fn = std::move(fn)] {
      try {
        promise->set_value(fn());
      } catch (const std::exception& e) {
        promise->set_value(make_error(e.what()));
      }
    };
    if (!post(closure)) return shell_gone();
    closure = nullptr;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return shell_gone();  // dropped unrun: the shell went away meanwhile
    }
  }

  WindowEntry* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  bool has_label(const std::string& label) {
    auto l = labels.lock();
    return l->count(label) != 0;
  }

  // ----- windows -----

  Result<WindowEntry*> create_window(const WindowDescription& window_description, bool automation);
  void forget(WindowEntry* entry);
  void destroy_all_windows();

  // ----- pages -----

  void serve(WebKitURISchemeRequest* request);
  void deliver_event(const std::string& event, const std::string& payload_json);
  void await_pages();
};

}  // namespace detail

using detail::Core;
using detail::WindowEntry;

namespace {

Window handle(Core* core, const std::string& label) { return core->handle(label); }

// ----- window operations on the main thread -----

Result<Monitor> describe_monitor(GdkMonitor* monitor) {
  if (!monitor) return make_error("no monitor");
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor out;
  out.position = {geometry.x * scale, geometry.y * scale};
  out.size = {static_cast<std::uint32_t>(geometry.width * scale),
              static_cast<std::uint32_t>(geometry.height * scale)};
  out.work_position = {work.x * scale, work.y * scale};
  out.work_size = {static_cast<std::uint32_t>(work.width * scale),
                   static_cast<std::uint32_t>(work.height * scale)};
  out.scale_factor = scale;
  return out;
}

GdkMonitor* monitor_for(WindowEntry& e) {
  GdkDisplay* display = gtk_widget_get_display(e.window);
  GdkWindow* gdk = gtk_widget_get_window(e.window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// The work area of the window's monitor, in logical pixels.
std::optional<GdkRectangle> work_area_for(WindowEntry& e) {
  GdkMonitor* monitor = monitor_for(e);
  if (!monitor) return std::nullopt;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  return work;
}

// What the window manager's frame adds around the window; nothing before
// the window is framed.
GdkPoint frame_margins(WindowEntry& e) {
  GdkWindow* gdk = gtk_widget_get_window(e.window);
  if (!gdk || !gtk_widget_get_mapped(e.window)) return {0, 0};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  // The window's size as the X server has it now, as the frame's is: GDK's
  // own lags behind while configure notifies wait in its queue, and a
  // window just grown would seem to have a frame as tall as its growth.
  int width = 0, height = 0;
  gdk_window_get_geometry(gdk, nullptr, nullptr, &width, &height);
  return {std::max(0, frame.width - width), std::max(0, frame.height - height)};
}

// Sizes the window to at most the size it was made with, its frame within
// `work`; answers the inner size asked for.
GdkPoint fit_inside(WindowEntry& e, const GdkRectangle& work, GdkPoint margins) {
  const int width = std::min(e.width, std::max(1, work.width - margins.x));
  const int height = std::min(e.height, std::max(1, work.height - margins.y));
  GtkWindow* w = GTK_WINDOW(e.window);
  if (!gtk_window_get_resizable(w)) {
    // A window that is not resizable takes its page's size request. The
    // window asks for it too: GTK otherwise holds such a window to the
    // larger of that size and the one it has now, so a window manager's
    // late answer to an older request, come back after the new size was
    // asked for, would keep the window at its old height for good.
    gtk_widget_set_size_request(GTK_WIDGET(e.view), width, height);
    gtk_widget_set_size_request(e.window, width, height);
  }
  gtk_window_set_default_size(w, width, height);
  gtk_window_resize(w, width, height);
  return {width, height};
}

void apply_functions(WindowEntry& e) {
  GdkWindow* gdk = gtk_widget_get_window(e.window);
  if (!gdk) return;
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  if (gtk_window_get_resizable(GTK_WINDOW(e.window))) functions |= GDK_FUNC_RESIZE;
  if (e.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (e.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
}

// ----- GLib callbacks -----

void on_realize(GtkWidget*, gpointer data) {
  apply_functions(*static_cast<WindowEntry*>(data));
}

// A window fitted before its first show could not count its frame, whose
// size the window manager tells only once it has framed the window: fitted
// again as it maps, and moved back inside the work area when its frame
// reaches past it (a title bar under a bottom panel).
gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& e = *static_cast<WindowEntry*>(data);
  if (!e.fits_work_area) return FALSE;
  const std::optional<GdkRectangle> work = work_area_for(e);
  const GdkPoint margins = frame_margins(e);
  if (!work || (margins.x == 0 && margins.y == 0)) return FALSE;
  const GdkPoint inner = fit_inside(e, *work, margins);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(e.window), &frame);
  const int outer_width = inner.x + margins.x, outer_height = inner.y + margins.y;
  const bool inside = frame.x >= work->x && frame.y >= work->y &&
                      frame.x + outer_width <= work->x + work->width &&
                      frame.y + outer_height <= work->y + work->height;
  if (!inside) {
    gtk_window_move(GTK_WINDOW(e.window), work->x + (work->width - outer_width) / 2,
                    work->y + (work->height - outer_height) / 2);
  }
  return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  if (!e->close_handler) return FALSE;
  bool keep = false;
  guarded("the close-request handler", [&] {
    Window w = handle(e->core, e->label);
    keep = e->close_handler(w);
  });
  return keep ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  e->core->forget(e);
}

void on_view_close(WebKitWebView*, gpointer data) {
  // Only the driver's windows may close themselves; app windows stay.
  auto* e = static_cast<WindowEntry*>(data);
  if (e->automation) gtk_widget_destroy(e->window);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!bridge::navigation_allowed(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        guarded("logging a refusal", [&] {
          shell_log()->warn("window {}: navigation to {} refused", e->label, uri ? uri : "(none)");
        });
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      guarded("logging a refusal", [&] { shell_log()->warn("window {}: new window refused", e->label); });
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  shell_log()->error("window {}: the web process ended ({})", e->label, static_cast<int>(reason));
  return FALSE;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  Core* core = e->core;
  if (core->loop_ended) {
    // The process is ending: the call is kept unsettled rather than failed.
    webkit_script_message_reply_ref(reply);
    return TRUE;
  }
  auto pending = std::make_shared<detail::PendingReply>(reply, jsc_value_get_context(message));
  std::weak_ptr<Core> weak = core->weak_from_this();
  CommandReply::Sink sink = [weak, pending](ReplyOutcome outcome) {
    std::string text = bridge::encode_reply(outcome);
    auto core = weak.lock();
    std::function<void()> answer = [pending, text = std::move(text)] { pending->answer(text); };
    if (!core || !core->post(answer)) pending->abandon();
  };

  try {
    gchar* json = jsc_value_to_json(message, 0);
    const std::string text = json ? json : "";
    g_free(json);
    const char* uri = webkit_web_view_get_uri(e->view);
    bridge::handle_invoke(core->policy, uri ? uri : "", e->label, text, core->handler,
                          std::move(sink));
  } catch (const std::exception& ex) {
    shell_log()->error("page call failed: {}", ex.what());
    if (sink) sink({false, ex.what()});
  }
  return TRUE;
}

// The clicks a transparent window takes are those on what its page draws:
// the input shape follows the page's report. Without a compositor the
// transparent rest would be painted opaque over what lies beneath, so the
// window's drawn shape follows it too.
void on_content_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  guarded("taking a page's content report", [&] {
    const char* uri = webkit_web_view_get_uri(e->view);
    if (!uri || !bridge::is_app_uri(uri)) return;
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string report = text ? text : "";
    g_free(text);
    Result<std::vector<bridge::ContentBox>> boxes = bridge::parse_content_report(report);
    if (!boxes) {
      shell_log()->warn("window {}: content report refused: {}", e->label, boxes.error());
      return;
    }
    cairo_region_t* region = cairo_region_create();
    for (const bridge::ContentBox& box : *boxes) {
      const cairo_rectangle_int_t rect{box.x, box.y, box.width, box.height};
      cairo_region_union_rectangle(region, &rect);
    }
    gtk_widget_input_shape_combine_region(e->window, region);
    if (!gdk_screen_is_composited(gtk_widget_get_screen(e->window))) {
      gtk_widget_shape_combine_region(e->window, region);
    }
    if (cairo_region_is_empty(region)) {
      e->content.reset();
    } else {
      cairo_rectangle_int_t extents{};
      cairo_region_get_extents(region, &extents);
      e->content = GdkRectangle{extents.x, extents.y, extents.width, extents.height};
    }
    cairo_region_destroy(region);
  });
}

void on_uri_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  bool served = false;
  guarded("serving a page asset", [&] {
    static_cast<Core*>(data)->serve(request);
    served = true;
  });
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the asset could not be served");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void on_javascript_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    shell_log()->debug("event delivery failed: {}", error->message);
    g_error_free(error);
  }
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WebKitWebView* view = nullptr;
  guarded("creating a window for the automation session", [&] {
    WindowDescription window_description;
    window_description.label = "automation-" + std::to_string(++core->automation_count);
    window_description.title = core->description.identity.product_name;
    auto created = core->create_window(window_description, true);
    if (!created) {
      shell_log()->error("automation window not created: {}", created.error());
      return;
    }
    view = (*created)->view;
  });
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  guarded("starting the automation session", [&] {
    auto* core = static_cast<Core*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->description.identity.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(core->description.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), core);
    shell_log()->info("automation session started");
  });
}

// Local storage has to outlive the process (a page may ask for a restart and
// pick up where it was), so it is kept in the app's own data folder.
WebKitWebContext* new_web_context(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return webkit_web_context_new();
  const std::string data = (data_dir / "data").string();
  const std::string cache = (data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// WebKit reads the language from the C locale, which falls back to "C" when
// the user's locale is not installed; the pages follow the user's language
// settings instead (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), as tags like "pt-BR".
void set_preferred_languages(WebKitWebContext* context) {
  std::vector<std::string> tags;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) {
    std::string tag(*name);
    if (tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos) continue;
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  if (tags.empty()) return;
  std::vector<const gchar*> list;
  for (const std::string& tag : tags) list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

// A new reference to the decoded picture (PNG, ICNS or any format the
// pixbuf loaders read).
Result<GdkPixbuf*> decode_icon(std::span<const std::uint8_t> image) {
  if (image.empty()) return make_error("invalid icon: no image data");
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, image.data(), image.size(), &error);
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::string reason = error ? error->message : "the image could not be decoded";
  if (error) g_error_free(error);
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!pixbuf) return make_error("invalid icon: " + reason);
  return pixbuf;
}

}  // namespace

// ----- Core: windows and pages -----

Result<WindowEntry*> Core::create_window(const WindowDescription& window_description, bool automation) {
  if (window_description.label.empty()) return make_error("a window needs a label");
  if (windows.count(window_description.label)) return make_error("a window labelled " + window_description.label + " already exists");

  auto entry = std::make_unique<WindowEntry>();
  WindowEntry* e = entry.get();
  e->core = this;
  e->label = window_description.label;
  e->automation = automation;
  e->keep_above = window_description.always_on_top;
  e->sticky = window_description.visible_on_all_workspaces;
  e->minimizable = window_description.minimizable;
  e->maximizable = window_description.maximizable;
  e->width = window_description.width;
  e->height = window_description.height;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  e->window = win;
  gtk_window_set_title(w, valid_utf8(window_description.title).c_str());
  gtk_window_set_decorated(w, window_description.decorations);
  gtk_window_set_resizable(w, window_description.resizable);
  gtk_window_set_default_size(w, window_description.width, window_description.height);
  gtk_window_set_keep_above(w, window_description.always_on_top);
  if (window_description.visible_on_all_workspaces) gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, window_description.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, window_description.skip_taskbar);
  gtk_window_set_accept_focus(w, window_description.focusable);
  gtk_window_set_focus_on_map(w, window_description.focusable);
  if (window_icon) gtk_window_set_icon(w, window_icon);
  if (window_description.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(win, visual);
      e->rgba_visual = true;
    }
    gtk_widget_set_app_paintable(win, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      script_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, bridge::kMessageHandlerName, nullptr);
  e->content_signals.push_back(g_signal_connect(
      content, (std::string("script-message-with-reply-received::") + bridge::kMessageHandlerName).c_str(),
      G_CALLBACK(on_invoke), e));
  if (window_description.transparent) {
    WebKitUserScript* bounds = webkit_user_script_new(
        bridge::content_bounds_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bounds);
    webkit_user_script_unref(bounds);
    webkit_user_content_manager_register_script_message_handler(content, bridge::kContentHandlerName);
    e->content_signals.push_back(g_signal_connect(
        content, (std::string("script-message-received::") + bridge::kContentHandlerName).c_str(),
        G_CALLBACK(on_content_report), e));
    // Until its page has drawn, the window takes no clicks at all.
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(win, nothing);
    cairo_region_destroy(nothing);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Our pages are plain documents that gain nothing from the GPU, and on a
  // machine whose OpenGL is Mesa's software rasterizer (virtual machines,
  // desktops without a GPU driver) WebKit's GPU painting threads crash the
  // web process under load: the page then dies mid-use. Painting on the CPU
  // avoids OpenGL altogether.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  e->view = view;
  if (window_description.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (!window_description.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), window_description.width, window_description.height);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), e);
  g_signal_connect(view, "create", G_CALLBACK(on_create), e);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), e);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), e);
  g_signal_connect(win, "realize", G_CALLBACK(on_realize), e);
  g_signal_connect(win, "map-event", G_CALLBACK(on_map_event), e);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), e);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), e);

  windows.emplace(window_description.label, std::move(entry));
  labels.lock()->insert(window_description.label);

  if (!window_description.page.empty()) webkit_web_view_load_uri(view, app_url(window_description.page).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (window_description.transparent && !window_description.resizable) {
    // A hidden window's page is laid out in no space at all, and what it
    // reports as drawn would be wrong until the window first shows: the
    // page gets the window's size at once.
    GtkRequisition minimum{}, natural{};
    gtk_widget_get_preferred_size(GTK_WIDGET(view), &minimum, &natural);
    GtkAllocation allocation{0, 0, window_description.width, window_description.height};
    gtk_widget_size_allocate(GTK_WIDGET(view), &allocation);
  }
  if (window_description.visible) gtk_widget_show(win);
  return e;
}

void Core::forget(WindowEntry* e) {
  // The view outlives this call (its container destroys it afterwards, and
  // WebKit may hold it longer), so nothing may call back with `e` later.
  if (e->view) {
    if (auto* content = webkit_web_view_get_user_content_manager(e->view)) {
      for (gulong id : e->content_signals) g_signal_handler_disconnect(content, id);
    }
    g_signal_handlers_disconnect_by_data(e->view, e);
  }
  g_signal_handlers_disconnect_by_data(e->window, e);
  e->content_signals.clear();
  labels.lock()->erase(e->label);
  windows.erase(e->label);  // frees `e`
}

void Core::destroy_all_windows() {
  std::vector<GtkWidget*> all;
  for (auto& [label, entry] : windows) all.push_back(entry->window);
  for (GtkWidget* w : all) gtk_widget_destroy(w);  // each destroy forgets its entry
}

void Core::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = nullptr;
  if (uri && bridge::is_app_uri(uri) && path) asset = description.assets.find(path);

  std::string body;
  std::string type = "text/plain; charset=utf-8";
  int status = 200;
  if (!asset) {
    shell_log()->warn("no page asset for {}", uri ? uri : "(none)");
    status = 404;
  } else if (auto bytes = decompress(*asset)) {
    body = std::move(*bytes);
    type = content_type_for(asset->key);
  } else {
    shell_log()->error("{}", bytes.error());
    status = 500;
  }

  GBytes* data = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status,
                                        status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Error");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The same type as a header, so fetch() sees it as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void Core::deliver_event(const std::string& event, const std::string& payload_json) {
  const std::string body = bridge::event_dispatch_body(dispatch_name);
  for (auto& [label, e] : windows) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    // WebKit only reads the arguments and never sinks the builder's floating
    // reference: without our own reference every event would leak them.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(e->view, body.c_str(), -1, arguments, nullptr,
                                                   nullptr, nullptr, on_javascript_done, nullptr);
    g_variant_unref(arguments);
  }
}

namespace {

// How long the end of the loop waits for the pages to take in what was sent
// to them last; only a web process that hangs uses it up.
constexpr guint kLastDeliveriesMs = 3000;

struct PagesBarrier {
  int outstanding = 0;
  bool expired = false;
};

using BarrierRef = std::shared_ptr<PagesBarrier>;

void on_barrier_reached(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BarrierRef> barrier(static_cast<BarrierRef*>(data));
  on_javascript_done(source, result, nullptr);
  --(*barrier)->outstanding;
}

}  // namespace

void Core::finish_deliveries() {
  for (auto& item : stop_accepting()) {
    guarded("a closure posted to the main thread", item);
    item = nullptr;
  }
  await_pages();
}

// A page runs its script calls in the order they were sent, after the
// replies and events sent before them: once an empty call has come back
// from every page, each has taken in all that came before it.
void Core::await_pages() {
  auto barrier = std::make_shared<PagesBarrier>();
  for (auto& [label, e] : windows) {
    const char* uri = webkit_web_view_get_uri(e->view);
    if (!uri || !bridge::is_app_uri(uri)) continue;
    ++barrier->outstanding;
    webkit_web_view_call_async_javascript_function(e->view, "return null;", -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_barrier_reached,
                                                   new BarrierRef(barrier));
  }
  if (barrier->outstanding == 0) return;
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kLastDeliveriesMs,
      [](gpointer data) -> gboolean {
        (*static_cast<BarrierRef*>(data))->expired = true;
        return G_SOURCE_REMOVE;
      },
      new BarrierRef(barrier), [](gpointer data) { delete static_cast<BarrierRef*>(data); });
  while (barrier->outstanding > 0 && !barrier->expired) g_main_context_iteration(nullptr, TRUE);
  if (!barrier->expired) g_source_remove(timer);
}

// ----- Window -----

namespace {

template <class F>
Result<void> window_op(const std::weak_ptr<Core>& weak, const std::string& label, F op) {
  auto core = weak.lock();
  if (!core) return shell_gone();
  if (core->on_main()) {
    WindowEntry* e = core->find(label);
    if (!e) return not_found(label);
    return op(*e);
  }
  if (!core->has_label(label)) return not_found(label);
  std::function<void()> closure = [weak, label, op]() mutable {
    auto core = weak.lock();
    if (!core) return;
    if (WindowEntry* e = core->find(label)) {
      Result<void> done = op(*e);
      if (!done) shell_log()->debug("window {}: {}", label, done.error());
    }
  };
  if (!core->post(closure)) return shell_gone();
  return ok_result();
}

template <class T, class F>
Result<T> window_query(const std::weak_ptr<Core>& weak, const std::string& label, F query) {
  auto core = weak.lock();
  if (!core) return shell_gone();
  Core* raw = core.get();
  return core->call<T>([raw, label, query]() -> Result<T> {
    WindowEntry* e = raw->find(label);
    if (!e) return not_found(label);
    return query(*e);
  });
}

}  // namespace

Result<void> Window::show() const {
  return window_op(core_, label_, [](WindowEntry& e) -> Result<void> {
    gtk_widget_show(e.window);
    if (e.position_on_show) {
      gtk_window_move(GTK_WINDOW(e.window), e.position_on_show->x, e.position_on_show->y);
      e.position_on_show.reset();
    }
    return ok_result();
  });
}

Result<void> Window::hide() const {
  return window_op(core_, label_, [](WindowEntry& e) -> Result<void> {
    gtk_widget_hide(e.window);
    return ok_result();
  });
}

Result<void> Window::center() const {
  return window_op(core_, label_, [](WindowEntry& e) -> Result<void> {
    std::optional<GdkRectangle> work = work_area_for(e);
    if (!work) return make_error("no monitor");
    int width = 0, height = 0;
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    if (!gtk_window_get_resizable(GTK_WINDOW(e.window))) {
      // Its size is its page's request, which may have just changed (a fit
      // to a new work area) while GTK still reports the size it last had;
      // a shown window's frame comes around it.
      GtkRequisition natural{};
      gtk_widget_get_preferred_size(e.window, nullptr, &natural);
      const GdkPoint margins = frame_margins(e);
      width = natural.width + margins.x;
      height = natural.height + margins.y;
    } else if (gdk && gtk_widget_get_visible(e.window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(GTK_WINDOW(e.window), &width, &height);
    }
    const GdkPoint at{work->x + (work->width - width) / 2, work->y + (work->height - height) / 2};
    gtk_window_move(GTK_WINDOW(e.window), at.x, at.y);
    // GTK may lose a move made while the window is hidden, when the server
    // still reports where it was last shown: the next show moves it again.
    if (!gtk_widget_get_visible(e.window)) e.position_on_show = at;
    return ok_result();
  });
}

Result<void> Window::unminimize() const {
  return window_op(core_, label_, [](WindowEntry& e) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(e.window));
    return ok_result();
  });
}

Result<void> Window::set_focus() const {
  return window_op(core_, label_, [](WindowEntry& e) -> Result<void> {
    gtk_window_present(GTK_WINDOW(e.window));
    gtk_widget_grab_focus(GTK_WIDGET(e.view));
    return ok_result();
  });
}

Result<void> Window::set_icon(std::span<const std::uint8_t> image) const {
  std::vector<std::uint8_t> bytes(image.begin(), image.end());
  auto decode_and_set = [bytes = std::move(bytes)](WindowEntry& e) -> Result<void> {
    Result<GdkPixbuf*> pixbuf = decode_icon(bytes);
    if (!pixbuf) return make_error(pixbuf.error());
    gtk_window_set_icon(GTK_WINDOW(e.window), *pixbuf);
    g_object_unref(*pixbuf);
    return ok_result();
  };
  if (image.empty()) return make_error("invalid icon: no image data");
  return window_op(core_, label_, std::move(decode_and_set));
}

Result<void> Window::set_position(PhysicalPosition position) const {
  return window_op(core_, label_, [position](WindowEntry& e) -> Result<void> {
    const int scale = gtk_widget_get_scale_factor(e.window);
    const GdkPoint at{position.x / scale, position.y / scale};
    gtk_window_move(GTK_WINDOW(e.window), at.x, at.y);
    if (!gtk_widget_get_visible(e.window)) e.position_on_show = at;
    return ok_result();
  });
}

Result<void> Window::set_focusable(bool focusable) const {
  return window_op(core_, label_, [focusable](WindowEntry& e) -> Result<void> {
    gtk_window_set_accept_focus(GTK_WINDOW(e.window), focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(e.window), focusable);
    return ok_result();
  });
}

Result<void> Window::set_always_on_top(bool on_top) const {
  return window_op(core_, label_, [on_top](WindowEntry& e) -> Result<void> {
    gtk_window_set_keep_above(GTK_WINDOW(e.window), on_top);
    e.keep_above = on_top;
    return ok_result();
  });
}

Result<void> Window::set_visible_on_all_workspaces(bool visible) const {
  return window_op(core_, label_, [visible](WindowEntry& e) -> Result<void> {
    if (visible) {
      gtk_window_stick(GTK_WINDOW(e.window));
    } else {
      gtk_window_unstick(GTK_WINDOW(e.window));
    }
    e.sticky = visible;
    return ok_result();
  });
}

Result<void> Window::fit_to_work_area() const {
  return window_op(core_, label_, [](WindowEntry& e) -> Result<void> {
    std::optional<GdkRectangle> work = work_area_for(e);
    if (!work) return make_error("no monitor");
    fit_inside(e, *work, frame_margins(e));
    e.fits_work_area = true;
    return ok_result();
  });
}

Result<bool> Window::is_visible() const {
  return window_query<bool>(core_, label_, [](WindowEntry& e) -> Result<bool> {
    return static_cast<bool>(gtk_widget_get_visible(e.window));
  });
}

Result<bool> Window::is_focused() const {
  return window_query<bool>(core_, label_, [](WindowEntry& e) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(e.window)));
  });
}

Result<LogicalSize> Window::inner_size() const {
  return window_query<LogicalSize>(core_, label_, [](WindowEntry& e) -> Result<LogicalSize> {
    LogicalSize size;
    gtk_window_get_size(GTK_WINDOW(e.window), &size.width, &size.height);
    return size;
  });
}

Result<PhysicalSize> Window::outer_size() const {
  return window_query<PhysicalSize>(core_, label_, [](WindowEntry& e) -> Result<PhysicalSize> {
    const int scale = gtk_widget_get_scale_factor(e.window);
    int width = 0, height = 0;
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    if (gdk) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(GTK_WINDOW(e.window), &width, &height);
    }
    return PhysicalSize{static_cast<std::uint32_t>(width * scale),
                        static_cast<std::uint32_t>(height * scale)};
  });
}

Result<PhysicalPosition> Window::outer_position() const {
  return window_query<PhysicalPosition>(core_, label_, [](WindowEntry& e) -> Result<PhysicalPosition> {
    const int scale = gtk_widget_get_scale_factor(e.window);
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    int x = 0, y = 0;
    if (gdk) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(GTK_WINDOW(e.window), &x, &y);
    }
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<PhysicalRect> Window::content_bounds() const {
  return window_query<PhysicalRect>(core_, label_, [](WindowEntry& e) -> Result<PhysicalRect> {
    if (!e.content) return make_error("window " + e.label + " has drawn nothing");
    const int scale = gtk_widget_get_scale_factor(e.window);
    return PhysicalRect{{e.content->x * scale, e.content->y * scale},
                        {static_cast<std::uint32_t>(e.content->width * scale),
                         static_cast<std::uint32_t>(e.content->height * scale)}};
  });
}

Result<Window::Attributes> Window::attributes() const {
  return window_query<Attributes>(core_, label_, [](WindowEntry& e) -> Result<Attributes> {
    GtkWindow* w = GTK_WINDOW(e.window);
    Attributes a;
    a.decorated = gtk_window_get_decorated(w);
    a.accepts_focus = gtk_window_get_accept_focus(w);
    a.keep_above = e.keep_above;
    a.skip_taskbar = gtk_window_get_skip_taskbar_hint(w);
    a.sticky = e.sticky;
    a.resizable = gtk_window_get_resizable(w);
    a.rgba_visual = e.rgba_visual;
    const char* title = gtk_window_get_title(w);
    a.title = title ? title : "";
    const char* uri = webkit_web_view_get_uri(e.view);
    a.url = uri ? uri : "";
    return a;
  });
}

Result<void> Window::on_close_requested(std::function<bool(Window&)> handler) const {
  return window_op(core_, label_, [handler = std::move(handler)](WindowEntry& e) -> Result<void> {
    e.close_handler = handler;
    return ok_result();
  });
}

bool MainPoster::post(std::function<void()> closure) const {
  auto core = core_.lock();
  return core && core->post(closure);
}

// ----- Shell -----

Result<std::unique_ptr<Shell>> Shell::create(AppDescription description, ShellOptions options,
                                             CommandHandler handler, SetupCallback setup) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    return make_error("Velquin needs an X11 session (DISPLAY is not set)");
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return make_error(std::string("Velquin could not open the X11 display ") + display);
  }

  auto key = bridge::random_hex_token();
  if (!key) return make_error(key.error());
  auto token = bridge::random_hex_token();
  if (!token) return make_error(token.error());

  auto core = std::make_shared<Core>();
  core->main_thread = std::this_thread::get_id();
  core->options = options;
  core->handler = std::move(handler);
  core->setup = std::move(setup);
  core->policy.key = *key;
  core->policy.allowed_labels = description.page_interface_windows;
  core->policy.allow_automation_windows = options.automation;
  core->dispatch_name = "__velquin_event_" + token->substr(0, 32);
  core->script_source = bridge::page_interface_script(*key, core->dispatch_name);
  core->description = std::move(description);
  if (!core->description.default_window_icon.empty()) {
    Result<GdkPixbuf*> icon = decode_icon(core->description.default_window_icon);
    if (icon) {
      core->window_icon = *icon;
    } else {
      shell_log()->warn("the default window icon is not used: {}", icon.error());
    }
  }

  g_set_prgname(core->description.identity.identifier.c_str());
  g_set_application_name(core->description.identity.product_name.c_str());

  core->context = new_web_context(core->options.website_data_dir);
  set_preferred_languages(core->context);
  webkit_web_context_register_uri_scheme(core->context, kAppScheme, on_uri_scheme_request,
                                         core.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(core->context, TRUE);
    g_signal_connect(core->context, "automation-started", G_CALLBACK(on_automation_started),
                     core.get());
  }

  std::unique_ptr<Shell> shell(new Shell(core));
  for (const auto& window_description : core->description.windows) {
    auto created = core->create_window(window_description, false);
    if (!created) return make_error("window " + window_description.label + ": " + created.error());
  }
  return shell;
}

Shell::Shell(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Shell::~Shell() {
  core_->stop_accepting();
  core_->destroy_all_windows();
  if (core_->context) {
    g_signal_handlers_disconnect_by_data(core_->context, core_.get());
    g_object_unref(core_->context);
    core_->context = nullptr;
  }
  if (core_->window_icon) {
    g_object_unref(core_->window_icon);
    core_->window_icon = nullptr;
  }
  if (core_->loop) {
    g_main_loop_unref(core_->loop);
    core_->loop = nullptr;
  }
}

int Shell::run() {
  Core* core = core_.get();
  if (!core->on_main()) {
    shell_log()->error("Shell::run called off the main thread");
    return 1;
  }
  if (core->quit_requested || core->setup_done) {
    core->stop_accepting();
    return core->exit_code;
  }
  {
    core->setup_done = true;
    std::function<void()> first = [this] {
      if (core_->setup) guarded("the setup step", [this] { core_->setup(*this); });
    };
    core->post(first);
  }
  core->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(core->loop);
  // The loop will not run again: nothing may wait for it.
  core->loop_ended = true;
  core->finish_deliveries();
  return core->exit_code;
}

void Shell::quit(int code) {
  std::function<void()> stop = [weak = std::weak_ptr<Core>(core_), code] {
    auto core = weak.lock();
    if (!core) return;
    core->exit_code = code;
    core->quit_requested = true;
    if (core->loop) g_main_loop_quit(core->loop);
  };
  if (core_->on_main()) {
    stop();
  } else {
    core_->post(stop);
  }
}

void Shell::post_to_main(std::function<void()> closure) { core_->post(closure); }

MainPoster Shell::main_poster() const { return MainPoster(core_); }

bool Shell::on_main_thread() const { return core_->on_main(); }

namespace {

void emit_through(const std::weak_ptr<Core>& weak, const std::string& event,
                  const nlohmann::ordered_json& payload) {
  auto core = weak.lock();
  if (!core) return;
  // Encoded here, on the caller's thread: the page gets JSON text as data.
  std::function<void()> deliver = [weak, event = valid_utf8(event), json = to_page_json(payload)] {
    if (auto core = weak.lock()) core->deliver_event(event, json);
  };
  core->post(deliver);
}

class DetachedEmitter final : public EventEmitter {
 public:
  explicit DetachedEmitter(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    emit_through(core_, event, payload);
  }

 private:
  std::weak_ptr<Core> core_;
};

}  // namespace

void Shell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  emit_through(core_, event, payload);
}

std::shared_ptr<EventEmitter> Shell::emitter() const {
  return std::make_shared<DetachedEmitter>(core_);
}

Result<Window> Shell::create_window(const WindowDescription& window_description) {
  Core* core = core_.get();
  return core_->call<Window>([core, window_description]() -> Result<Window> {
    auto created = core->create_window(window_description, false);
    if (!created) return make_error(created.error());
    return handle(core, window_description.label);
  });
}

std::optional<Window> Shell::window(const std::string& label) const {
  if (!core_->has_label(label)) return std::nullopt;
  return handle(core_.get(), label);
}

std::vector<std::string> Shell::window_labels() const {
  auto labels = core_->labels.lock();
  return {labels->begin(), labels->end()};
}

Result<std::vector<Monitor>> Shell::monitors() const {
  return core_->call<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return make_error("no display");
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (auto m = describe_monitor(gdk_display_get_monitor(display, i))) out.push_back(*m);
    }
    return out;
  });
}

Result<Monitor> Shell::primary_monitor() const {
  return core_->call<Monitor>([]() -> Result<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return make_error("no display");
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary) return make_error("no primary monitor");
    return describe_monitor(primary);
  });
}

Result<PhysicalPosition> Shell::cursor_position() const {
  return core_->call<PhysicalPosition>([]() -> Result<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return make_error("no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PhysicalPosition{x * scale, y * scale};
  });
}

const AppDescription& Shell::description() const { return core_->description; }
const ShellOptions& Shell::options() const { return core_->options; }

}  // namespace velquin::shell
