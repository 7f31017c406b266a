// The recording tray icon and the icon registry.
#include "platform/tray.h"

#include <gtest/gtest.h>

namespace velquin::platform {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in TrayMenuEntry's
// own namespace; inside the unnamed one below, a failed menu comparison would not use it.
void PrintTo(const TrayMenuEntry& entry, std::ostream* out) {
  *out << "{" << entry.id << ", \"" << entry.text << "\", " << entry.enabled << "}";
}

namespace {

// The handlers keep these raw pointers, so both targets must outlive any icon built from the
// description.
TrayIconDescription description_with(std::vector<std::string>* chosen, int* clicks) {
  TrayIconDescription icon_description;
  icon_description.id = "main";
  // Four bytes are no whole picture, yet has_picture is expected to be true: the recording icon
  // must not need an image that decodes.
  icon_description.png = {0x89, 'P', 'N', 'G'};
  icon_description.menu = {{"status", "Velquin: Verificando…", false}, TrayMenuEntry::separator(),
               {"record", "Gravar / Parar", true}};
  icon_description.on_left_click = [clicks] { ++*clicks; };
  icon_description.on_menu_item = [chosen](const std::string& id) { chosen->push_back(id); };
  return icon_description;
}

TEST(SimTrayIcon, RecordsTextsAndRunsHandlers) {
  std::vector<std::string> chosen;
  int clicks = 0;
  SimTrayIcon icon(description_with(&chosen, &clicks));
  icon.set_tooltip("um");
  icon.set_tooltip("dois");
  icon.set_title("");
  icon.set_item_text("status", "Velquin: Pronto");
  // An unknown id must change nothing; an added or altered entry would fail the menu comparison
  // below.
  icon.set_item_text("missing", "ignored");
  icon.set_item_enabled("record", false);

  TrayIconState state = icon.state();
  EXPECT_EQ(state.tooltip, "dois");
  EXPECT_EQ(icon.tooltips(), (std::vector<std::string>{"um", "dois"}));
  EXPECT_TRUE(state.has_picture);
  EXPECT_EQ(state.menu,
            (std::vector<TrayMenuEntry>{{"status", "Velquin: Pronto", false},
                                        TrayMenuEntry::separator(),
                                        {"record", "Gravar / Parar", false}}));

  icon.click();
  // Were this choice or the one of "status" let through, chosen would hold more than the single
  // "record" expected at the end.
  icon.choose("record");  // disabled now
  icon.set_item_enabled("record", true);
  icon.choose("record");
  icon.choose("status");  // never enabled
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(chosen, std::vector<std::string>{"record"});
}

TEST(TrayRegistry, FindsIconsByIdUntilUnregistered) {
  // The registry outlives a single test, so this one checks that "main" is free first and frees it
  // again at the end.
  EXPECT_EQ(registered_tray_icon("main"), nullptr);
  std::vector<std::string> chosen;
  int clicks = 0;
  auto icon = std::make_shared<SimTrayIcon>(description_with(&chosen, &clicks));
  register_tray_icon(icon);
  EXPECT_EQ(registered_tray_icon("main"), icon);
  EXPECT_EQ(registered_tray_icon("other"), nullptr);
  unregister_tray_icon("main");
  EXPECT_EQ(registered_tray_icon("main"), nullptr);
}

}  // namespace
}  // namespace velquin::platform
