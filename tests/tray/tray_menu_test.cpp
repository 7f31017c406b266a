/*
 * Tests the tray icon, its menu and its picture against a simulated tray, so no desktop tray is
 * needed. build() passes build_tray_icon a factory that records the description and keeps the
 * SimTrayIcon, on which tests choose entries or click. Effects are read back from the icon's
 * state, the posted closures, the app's events and the captured log. The icon registration and the
 * stored menu items are reached without the app, so TearDown clears them between tests.
 */
#include "tray/tray_menu.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>

#include "ending_child.h"
#include "fake_app.h"
#include "log_capture.h"
#include "overlay/overlay.h"
#include "status/status.h"
#include "status/tray_menu_items.h"

namespace velquin {
namespace {

using platform::SimTrayIcon;
using platform::TrayMenuEntry;

class TrayMenu : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::unregister_tray_icon(kTrayIconId);
    // reset() empties the stored items but leaves their holder in place; when nothing holds them
    // any more, lock() gives null and there is nothing to clear.
    if (auto items = tray_menu_items().lock()) items->reset();
  }

  // Builds the icon on a recording tray; `icon_description` keeps what was asked for.
  std::shared_ptr<SimTrayIcon> build(bool tray_present = true) {
    std::shared_ptr<SimTrayIcon> sim;
    auto icon = build_tray_icon(*app_, [&](platform::TrayIconDescription asked) {
      // Copied first, because the next line moves the description into the icon.
      description_ = asked;
      sim = std::make_shared<SimTrayIcon>(std::move(asked), tray_present);
      return Result<std::shared_ptr<platform::TrayIcon>>(sim);
    });
    // The icon handed back must be the very object the factory made, not a wrapper or a copy.
    EXPECT_EQ(icon, sim);
    return sim;
  }

  std::vector<std::string> overlay_states() {
    // Keeps the states in the order they were emitted. An event without a state adds "", so it
    // still shows up in a comparison.
    std::vector<std::string> states;
    for (const auto& e : app_->events()) {
      if (e.event == kOverlayStateEvent) states.push_back(e.payload.value("state", ""));
    }
    return states;
  }

  // Declared before app_, so the isolated home is in place while the app is constructed.
  testing::IsolatedHome home_;
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
  platform::TrayIconDescription description_;
};

TEST_F(TrayMenu, EightEntriesInOrderOnTheIconMain) {
  const std::vector<TrayMenuEntry> want = {
      {"status", "Velquin: Verificando…", false},
      TrayMenuEntry::separator(),
      {"record", "Gravar / Parar", true},
      {"settings", "Configurações...", true},
      TrayMenuEntry::separator(),
      {"update", "Verificar atualizações...", true},
      TrayMenuEntry::separator(),
      {"quit", "Sair do Velquin", true},
  };
  EXPECT_EQ(tray_menu_entries(), want);
  // The status text ends in the single ellipsis character.
  EXPECT_EQ(want[0].text.substr(want[0].text.size() - 3), "\xE2\x80\xA6");

  std::shared_ptr<SimTrayIcon> icon = build();
  ASSERT_TRUE(icon);
  EXPECT_EQ(description_.id, "main");
  EXPECT_TRUE(description_.template_image);
  EXPECT_FALSE(description_.menu_on_left_click);
  EXPECT_EQ(description_.menu, want);
  // A real 22 x 22 PNG.
  ASSERT_GT(description_.png.size(), 24u);
  // A PNG has these letters in bytes 1 to 3, then its width and height as big-endian 32-bit
  // numbers at bytes 16 and 20. Bytes 19 and 23 are their low ends, and the size check above keeps
  // both indexes in range.
  EXPECT_EQ(std::string(description_.png.begin() + 1, description_.png.begin() + 4), "PNG");
  EXPECT_EQ(description_.png[19], 22);
  EXPECT_EQ(description_.png[23], 22);
  EXPECT_TRUE(icon->state().tooltip.empty());
  EXPECT_EQ(find_tray_icon(*app_), icon);
}

TEST_F(TrayMenu, StatusAndUpdateItemsTakeNewTexts) {
  testing::SimulatedPermissions granted("");
  std::shared_ptr<SimTrayIcon> icon = build();
  // The status line as the application's state gives it: no model here.
  refresh_status(*app_);
  // The update entry's text is written through the items the build stored.
  {
    auto items = tray_menu_items().lock();
    ASSERT_TRUE(items && items->has_value());
    (*items)->update.set_text("Versão em dia (v0.3.2)");
  }
  std::vector<TrayMenuEntry> want = tray_menu_entries();
  // Separators count in the indexes: 0 is the status line, and 5 is the update entry, after a
  // separator, record, settings and another separator.
  want[0].text = "Velquin: Falta o modelo de voz";
  want[5].text = "Versão em dia (v0.3.2)";
  EXPECT_EQ(icon->state().menu, want);
  EXPECT_EQ(icon->state().tooltip,
            "Baixe um modelo de voz em Configurações. Sem o arquivo o ditado não transcreve.");
}

TEST_F(TrayMenu, AFailedIconLeavesTheAppWithoutOne) {
  testing::LogCapture logs;
  auto icon = build_tray_icon(*app_, [](platform::TrayIconDescription) {
    return Result<std::shared_ptr<platform::TrayIcon>>(make_error("no system tray"));
  });
  EXPECT_EQ(icon, nullptr);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib",
                            "Falha ao criar o ícone da bandeja: no system tray"));
  EXPECT_EQ(find_tray_icon(*app_), nullptr);
  // A failed build stores no items, so later status changes have no menu text to write to.
  EXPECT_FALSE(tray_menu_items().lock()->has_value());
  // The status still moves on without an icon to show it, silently.
  testing::SimulatedPermissions granted("");
  // Comparing the counts before and after catches any new captured line, whatever its text.
  const std::size_t lines = logs.lines().size();
  refresh_status(*app_);
  set_tray_tooltip(*app_, "dica");
  EXPECT_EQ(app_->state()->status_code.load(), static_cast<int>(DictationStatus::model_missing));
  EXPECT_EQ(logs.lines().size(), lines);
  EXPECT_EQ(find_tray_icon(*app_), nullptr);
}

TEST_F(TrayMenu, AnIconNoTrayTakesIsKeptAndTheUserToldHowToReachTheWindow) {
  for (const bool tray_present : {true, false}) {
    SCOPED_TRACE(tray_present ? "with a tray" : "without a tray");
    // A new capture for each pass starts empty, so a warning from one pass cannot count in the
    // other.
    testing::LogCapture logs;
    std::shared_ptr<SimTrayIcon> icon = build(tray_present);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(find_tray_icon(*app_), icon);
    // Checked both ways: the warning must appear without a tray and must be absent with one.
    EXPECT_EQ(logs.contains(spdlog::level::warn, "velquin_lib",
                            "Nenhuma bandeja do sistema recebeu o ícone do Velquin (é preciso uma "
                            "bandeja XEmbed; no GNOME, a extensão de bandeja). Para abrir a janela "
                            "principal, execute o Velquin de novo."),
              !tray_present);
    // Both passes share one app, so the first icon and its items are cleared by hand before the
    // second build. The framework calls TearDown once more at the end, so it must bear running on
    // cleared state.
    TearDown();
  }
}

// Panels are light or dark and X11 trays draw the picture as it is: enough of
// the glyph must stand out from either.
TEST_F(TrayMenu, ThePictureReadsOnLightAndDarkPanels) {
  const std::vector<std::uint8_t> png = tray_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
  // Closing ends the decoding, so it comes before the picture is fetched.
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader keeps ownership of the picture, so the pixels may be read only until the unref at
  // the end.
  GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(picture), 22);
  ASSERT_EQ(gdk_pixbuf_get_height(picture), 22);
  // With alpha a pixel takes four bytes, which the x * 4 step and p[3] below rely on.
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(picture));

  struct Panel {
    const char* name;
    double luminance;  // 0 black .. 1 white
  };
  for (const Panel panel : {Panel{"dark", 0.1}, Panel{"light", 0.9}}) {
    int standing_out = 0;
    const guchar* pixels = gdk_pixbuf_get_pixels(picture);
    for (int y = 0; y < 22; ++y) {
      // Rows may be padded beyond 22 * 4 = 88 bytes, so the step between them is the rowstride.
      const guchar* row = pixels + y * gdk_pixbuf_get_rowstride(picture);
      for (int x = 0; x < 22; ++x) {
        const guchar* p = row + x * 4;
        const double alpha = p[3] / 255.0;
        // The weights add up to 1, so white gives 1.0 and black 0.0, on the same scale as the
        // panel's luminance.
        const double own = (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0;
        const double shown = own * alpha + panel.luminance * (1 - alpha);
        // A pixel must show above 0.6 on the dark panel or below 0.4 on the light one. Opaque
        // white on dark differs by 0.9 and counts; at half alpha it shows as 0.55, differs by 0.45
        // and does not. On the light panel white differs by just 0.1, so the glyph needs dark
        // pixels too.
        if (std::abs(shown - panel.luminance) > 0.5) ++standing_out;
      }
    }
    // 40 of the 484 pixels is about 8 percent of the picture.
    EXPECT_GE(standing_out, 40) << "on a " << panel.name << " panel";
  }
  g_object_unref(loader);
}

TEST_F(TrayMenu, SettingsEntryAndLeftClickGoThroughTheMainLoop) {
  std::shared_ptr<SimTrayIcon> icon = build();
  // Made after the build, so lines logged while building do not enter the count of 2 below.
  testing::LogCapture logs;
  icon->choose("settings");
  icon->click();
  // Choosing and clicking do no window work themselves; each posts one closure, which the test
  // then runs by hand.
  ASSERT_EQ(app_->posted_count(), 2u);
  // Without a shell the windows cannot be made; the closures say so.
  app_->run_posted(2);
  EXPECT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib",
                            "window: falha ao criar settings: window settings: no shell to create it"));
}

TEST_F(TrayMenu, EntriesWithoutAnActionDoNothing) {
  std::shared_ptr<SimTrayIcon> icon = build();
  // Ids match exactly: another case or a trailing space finds no action, and "status" is a real
  // entry that has none.
  for (const char* id : {"status", "Settings", "settings ", "", "nothing"}) {
    icon->choose(id);
  }
  EXPECT_EQ(app_->posted_count(), 0u);
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(TrayMenu, RecordStartsOrStopsByTheRecordingFlag) {
  std::shared_ptr<SimTrayIcon> icon = build();
  // Not recording: a start, refused here for the missing model.
  icon->choose("record");
  // Events pile up over the test, so the second comparison below still begins with this "idle".
  EXPECT_EQ(overlay_states(), std::vector<std::string>({"idle"}));
  EXPECT_EQ(icon->state().tooltip, "Baixe um modelo de voz em Ajustes para ditar.");

  // Recording: a stop, which shows "transcribing".
  app_->state()->is_recording->store(true);
  // The same entry as before; the flag set above is what turns the start into a stop.
  icon->choose("record");
  EXPECT_EQ(overlay_states(), std::vector<std::string>({"idle", "transcribing"}));
}

TEST_F(TrayMenu, QuitEndsTheProcessAtOnce) {
  // Quitting ends the process that chooses the entry, so the icon is built and used in a child,
  // and the test's own process lives on to check the exit code and the text handed over.
  const testing::EndedChild ended = testing::run_ending_child("texto copiado", [this] {
    std::shared_ptr<SimTrayIcon> icon = build();
    icon->choose("quit");
  });
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.handed_over, "texto copiado");
}

}  // namespace
}  // namespace velquin
