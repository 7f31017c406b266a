// The GtkStatusIcon tray icon on a real display.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/tray.h"

#include <gtk/gtk.h>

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
  TrayIconSpec icon_spec;
  icon_spec.id = "main";
  icon_spec.png = read_icon();
  icon_spec.template_image = true;
  icon_spec.menu = {{"status", "Velquin: Verificando…", false}, TrayMenuEntry::separator(),
               {"record", "Gravar / Parar", true}};
  icon_spec.on_menu_item = [&](const std::string& id) { chosen.push_back(id); };
  auto icon = create_gtk_tray_icon(std::move(icon_spec));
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

TEST_F(GtkTray, APictureThatDoesNotDecodeFails) {
  TrayIconSpec icon_spec;
  icon_spec.id = "main";
  icon_spec.png = {1, 2, 3, 4};
  auto icon = create_gtk_tray_icon(std::move(icon_spec));
  ASSERT_FALSE(icon);
  EXPECT_NE(icon.error().find("the tray picture could not be decoded"), std::string::npos);
  icon_spec.png.clear();
  EXPECT_FALSE(create_gtk_tray_icon(std::move(icon_spec)));
}

}  // namespace
}  // namespace velquin::platform
