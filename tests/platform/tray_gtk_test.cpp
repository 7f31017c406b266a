// The GtkStatusIcon tray icon on a real display.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "gtk_target.h"
#include "platform/tray.h"
#include "patience.h"

// X11's macros (None, Bool, ...) clash with other headers' names; they come last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

namespace velquin::platform {

void PrintTo(const TrayMenuEntry& entry, std::ostream* out) {
  *out << "{" << entry.id << ", \"" << entry.text << "\", " << entry.enabled << "}";
}

namespace {

std::vector<std::uint8_t> read_icon() {
  std::ifstream in(std::string(VELQUIN_SOURCE_DIR) + "/icons/32x32.png", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void drain_main_loop() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// The menu's items as GTK shows them: the menu is the child of a popup
// toplevel of its own.
GtkWidget* menu_item_labelled(const std::string& label) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window && !found; window = window->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window->data));
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* item = items; item; item = item->next) {
      if (GTK_IS_MENU_ITEM(item->data) &&
          label == gtk_menu_item_get_label(GTK_MENU_ITEM(item->data))) {
        found = GTK_WIDGET(item->data);
      }
    }
    g_list_free(items);
  }
  g_list_free(toplevels);
  return found;
}

class GtkTray : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(GtkTray, ShowsTooltipAndMenuTextsAndReportsChoices) {
  std::vector<std::string> chosen;
  TrayIconDescription icon_description;
  icon_description.id = "main";
  icon_description.png = read_icon();
  icon_description.template_image = true;
  icon_description.menu = {{"status", "Velquin: Verificando…", false}, TrayMenuEntry::separator(),
               {"record", "Gravar / Parar", true}};
  icon_description.on_menu_item = [&](const std::string& id) { chosen.push_back(id); };
  auto icon = create_gtk_tray_icon(std::move(icon_description));
  ASSERT_TRUE(icon) << icon.error();

  // From another thread the change reaches GTK through the main loop.
  std::thread([&] { (*icon)->set_tooltip("de outra thread"); }).join();
  drain_main_loop();
  EXPECT_EQ((*icon)->state().tooltip, "de outra thread");

  (*icon)->set_tooltip("Segure a tecla de ditar para falar.");
  (*icon)->set_item_text("status", "Velquin: Pronto");
  (*icon)->set_item_enabled("record", false);
  TrayIconState state = (*icon)->state();
  EXPECT_TRUE(state.has_picture);
  EXPECT_EQ(state.tooltip, "Segure a tecla de ditar para falar.");
  EXPECT_EQ(state.menu, (std::vector<TrayMenuEntry>{{"status", "Velquin: Pronto", false},
                                                    TrayMenuEntry::separator(),
                                                    {"record", "Gravar / Parar", false}}));

  (*icon)->set_item_enabled("record", true);
  GtkWidget* record = menu_item_labelled("Gravar / Parar");
  ASSERT_NE(record, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(record));
  EXPECT_EQ(chosen, std::vector<std::string>{"record"});
}

// A system tray of our own, since Xvfb has none: it owns the tray selection
// and embeds the icon that asks to dock, which puts the icon on screen where
// the pointer can click it.
// A tray as far as the selection goes, on a connection of its own and
// without a socket: the icon cannot dock into it. (Docked into a socket of
// this same process, GTK leaks the icon's window when that socket goes away
// first; a real tray is another process.)
class TraySelectionOwner {
 public:
  TraySelectionOwner() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
    XSetSelectionOwner(display_, XInternAtom(display_, selection.c_str(), False), window_,
                       CurrentTime);
    XSync(display_, False);
  }
  ~TraySelectionOwner() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  TraySelectionOwner(const TraySelectionOwner&) = delete;
  TraySelectionOwner& operator=(const TraySelectionOwner&) = delete;

 private:
  Display* display_;
  Window window_ = 0;
};

class SystemTray {
 public:
  SystemTray() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    socket_ = gtk_socket_new();
    gtk_widget_set_size_request(socket_, 32, 32);
    gtk_container_add(GTK_CONTAINER(window_), socket_);
    gtk_widget_show_all(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    gdk_window_add_filter(gdk_window, &SystemTray::filter, this);
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    XSetSelectionOwner(display, XInternAtom(display, selection.c_str(), False),
                       GDK_WINDOW_XID(gdk_window), CurrentTime);
  }
  ~SystemTray() {
    gdk_window_remove_filter(gtk_widget_get_window(window_), &SystemTray::filter, this);
    gtk_widget_destroy(window_);
  }
  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  // The docked icon's widget once it is on screen, else null. An icon of
  // this process becomes the socket's child widget.
  GtkWidget* docked_icon() const {
    GList* children = gtk_container_get_children(GTK_CONTAINER(socket_));
    GtkWidget* icon = children ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    if (!icon || !GTK_IS_PLUG(icon) || !gtk_plug_get_embedded(GTK_PLUG(icon)) ||
        gtk_widget_get_allocated_width(icon) < 2) {
      return nullptr;
    }
    GdkWindow* gdk_window = gtk_widget_get_window(icon);
    XWindowAttributes attributes;
    const bool viewable = gdk_window &&
                          XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk_window),
                                               GDK_WINDOW_XID(gdk_window), &attributes) &&
                          attributes.map_state == IsViewable;
    return viewable ? icon : nullptr;
  }

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    const XEvent* event = static_cast<XEvent*>(xevent);
    if (event->type != ClientMessage) return GDK_FILTER_CONTINUE;
    const XClientMessageEvent& message = event->xclient;
    constexpr long kRequestDock = 0;
    if (message.message_type != XInternAtom(message.display, "_NET_SYSTEM_TRAY_OPCODE", False) ||
        message.data.l[1] != kRequestDock) {
      return GDK_FILTER_CONTINUE;
    }
    gtk_socket_add_id(GTK_SOCKET(static_cast<SystemTray*>(self)->socket_),
                      static_cast<Window>(message.data.l[2]));
    return GDK_FILTER_REMOVE;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* socket_ = nullptr;
};

// The button events GDK hands to GTK, each recorded once GTK has handled it.
class DeliveredButtons {
 public:
  DeliveredButtons() { gdk_event_handler_set(&DeliveredButtons::handle, this, nullptr); }
  ~DeliveredButtons() { gdk_event_handler_set(&DeliveredButtons::forward, nullptr, nullptr); }
  DeliveredButtons(const DeliveredButtons&) = delete;
  DeliveredButtons& operator=(const DeliveredButtons&) = delete;

  int count(GdkEventType type, guint button) const {
    int found = 0;
    for (const auto& [seen_type, seen_button] : seen_) {
      if (seen_type == type && seen_button == button) ++found;
    }
    return found;
  }

 private:
  static void forward(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

  static void handle(GdkEvent* event, gpointer self) {
    gtk_main_do_event(event);
    switch (event->type) {
      case GDK_BUTTON_PRESS:
      case GDK_2BUTTON_PRESS:
      case GDK_3BUTTON_PRESS:
      case GDK_BUTTON_RELEASE:
        static_cast<DeliveredButtons*>(self)->seen_.emplace_back(event->type, event->button.button);
        break;
      default:
        break;
    }
  }

  std::vector<std::pair<GdkEventType, guint>> seen_;
};

// The icon docked in a tray of the test's own and clicked with the real
// pointer (XTest), so the clicks come through the X server, GDK and
// GtkStatusIcon as a user's do.
class GtkTrayClicks : public GtkTray {
 protected:
  void SetUp() override {
    GtkTray::SetUp();
    buttons_ = std::make_unique<DeliveredButtons>();
    tray_ = std::make_unique<SystemTray>();
    TrayIconDescription icon_description;
    icon_description.id = "main";
    icon_description.png = read_icon();
    icon_description.menu = {{"record", "Gravar / Parar", true}};
    icon_description.on_left_click = [this] { ++left_clicks_; };
    auto icon = create_gtk_tray_icon(std::move(icon_description));
    ASSERT_TRUE(icon) << icon.error();
    icon_ = *icon;
    ASSERT_TRUE(testing::loop_until([&] { return tray_->docked_icon() != nullptr; }))
        << "the icon never docked in the test's tray";
    GtkWidget* docked = tray_->docked_icon();
    GdkWindow* gdk_window = gtk_widget_get_window(docked);
    display_ = GDK_WINDOW_XDISPLAY(gdk_window);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    XTestFakeMotionEvent(display_, -1, x + gtk_widget_get_allocated_width(docked) / 2,
                         y + gtk_widget_get_allocated_height(docked) / 2, CurrentTime);
  }

  void TearDown() override {
    tray_.reset();
    icon_.reset();
    buttons_.reset();
  }

  void button(guint number, bool down) {
    XTestFakeButtonEvent(display_, number, down, CurrentTime);
    XFlush(display_);
  }

  // Waits until GTK has handled `count` events of this type and button in all.
  ::testing::AssertionResult delivered(GdkEventType type, guint number, int count) {
    if (testing::loop_until([&] { return buttons_->count(type, number) >= count; },
                            velquin::testing::patience())) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << buttons_->count(type, number) << " of " << count << " events of type " << type
           << " for button " << number;
  }

  void click(guint number) {
    button(number, true);
    button(number, false);
  }

  // Made after GTK's start-up, which sets its own event handler.
  std::unique_ptr<DeliveredButtons> buttons_;
  std::unique_ptr<SystemTray> tray_;
  std::shared_ptr<TrayIcon> icon_;
  Display* display_ = nullptr;
  int left_clicks_ = 0;
};

TEST_F(GtkTrayClicks, ALeftClickActsWhenTheButtonComesUp) {
  button(1, true);
  ASSERT_TRUE(delivered(GDK_BUTTON_PRESS, 1, 1));
  EXPECT_EQ(left_clicks_, 0) << "acted on the press";
  button(1, false);
  ASSERT_TRUE(delivered(GDK_BUTTON_RELEASE, 1, 1));
  EXPECT_EQ(left_clicks_, 1);
}

TEST_F(GtkTrayClicks, ADoubleClickActsOncePerClick) {
  // However slow the machine, two clicks make a double click.
  gdk_display_set_double_click_time(gdk_display_get_default(), 60000);
  click(1);
  click(1);
  ASSERT_TRUE(delivered(GDK_BUTTON_RELEASE, 1, 2));
  ASSERT_EQ(buttons_->count(GDK_2BUTTON_PRESS, 1), 1);
  EXPECT_EQ(left_clicks_, 2);
}

TEST_F(GtkTrayClicks, OtherButtonsDoNotActAndTheRightOneOpensTheMenu) {
  GtkWidget* record = menu_item_labelled("Gravar / Parar");
  ASSERT_NE(record, nullptr);
  GtkWidget* menu = gtk_widget_get_parent(record);
  int menus_shown = 0;
  g_signal_connect_swapped(menu, "map", G_CALLBACK(+[](int* shown) { ++*shown; }), &menus_shown);

  click(2);
  ASSERT_TRUE(delivered(GDK_BUTTON_RELEASE, 2, 1));
  EXPECT_EQ(left_clicks_, 0) << "the middle button acted";
  EXPECT_EQ(menus_shown, 0);
  click(3);
  ASSERT_TRUE(delivered(GDK_BUTTON_RELEASE, 3, 1));
  EXPECT_EQ(left_clicks_, 0) << "the right button acted";
  EXPECT_EQ(menus_shown, 1);
  gtk_menu_popdown(GTK_MENU(menu));
}

// Xvfb has no tray of its own; the test's tray stands in for a panel's.
TEST_F(GtkTray, KnowsWhetherASystemTrayIsThereToTakeTheIcon) {
  TrayIconDescription icon_description;
  icon_description.id = "main";
  icon_description.png = read_icon();
  auto icon = create_gtk_tray_icon(std::move(icon_description));
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_FALSE((*icon)->state().tray_present);
  {
    TraySelectionOwner tray;
    EXPECT_TRUE((*icon)->state().tray_present);
  }
  drain_main_loop();
  EXPECT_FALSE((*icon)->state().tray_present) << "the tray's window is gone, and its selection with it";
}

TEST_F(GtkTray, APictureThatDoesNotDecodeFails) {
  TrayIconDescription icon_description;
  icon_description.id = "main";
  icon_description.png = {1, 2, 3, 4};
  auto icon = create_gtk_tray_icon(std::move(icon_description));
  ASSERT_FALSE(icon);
  EXPECT_NE(icon.error().find("the tray picture could not be decoded"), std::string::npos);
  icon_description.png.clear();
  EXPECT_FALSE(create_gtk_tray_icon(std::move(icon_description)));
}

}  // namespace
}  // namespace velquin::platform
