// The dictation status: its code for each situation, the menu texts and
// tooltips, and the one-time notice when the dictation key is lost.
#include "status/status.h"

#include <gtest/gtest.h>

#include <ostream>

#include "fake_app.h"
#include "log_capture.h"
#include "overlay/overlay.h"
#include "status/tray_menu_items.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::ModelFile;
using testing::SimulatedPermissions;

// The notices are written out in full instead of being taken from the code under test, so a change
// of wording has to be made in both places.
const std::string kPortugueseNotice =
    "A tecla de ditar não está registrada. Use Gravar / Parar no menu. Se o Monitoramento de "
    "Entrada já estava ligado, saia do Velquin e abra de novo.";
const std::string kEnglishNotice =
    "The dictation key is not registered. Use Record / Stop in the menu. If Input Monitoring was "
    "already on, quit Velquin and open it again.";

// Menu titles and tooltips are user-visible text, so each status is pinned to its exact wording. A
// new status needs a row here.
TEST(DictationStatus, TitlesAndTooltips) {
  struct Case {
    DictationStatus status;
    const char* title;
    const char* tooltip;
  };
  for (const Case& c : {
           Case{DictationStatus::setup_incomplete, "Velquin: Configuração incompleta",
                "Termine a configuração inicial. O ditado fica desligado até lá."},
           Case{DictationStatus::microphone_off, "Velquin: Microfone desligado",
                "Permita o microfone do Velquin nos Ajustes do Sistema. Sem isso o app não grava."},
           Case{DictationStatus::model_missing, "Velquin: Falta o modelo de voz",
                "Baixe um modelo de voz em Configurações. Sem o arquivo o ditado não transcreve."},
           Case{DictationStatus::model_invalid, "Velquin: Modelo de voz inválido",
                "O arquivo do modelo está incompleto ou não é um modelo Whisper. Baixe de novo em "
                "Configurações."},
           Case{DictationStatus::registering_key, "Velquin: Registrando a tecla\u2026",
                "O Velquin está registrando a tecla de ditar."},
           Case{DictationStatus::key_unavailable, "Velquin: Tecla de ditar indisponível",
                "Dá para gravar por Gravar / Parar neste menu. Para a tecla: em Monitoramento de "
                "Entrada, desligue e ligue o Velquin e abra o app de novo."},
           Case{DictationStatus::key_skipped, "Velquin: Grave pelo menu",
                "A tecla de ditar foi pulada. Use Gravar / Parar neste menu."},
           Case{DictationStatus::recording, "Velquin: Ouvindo\u2026",
                "O microfone está aberto. Solte a tecla ou use Gravar / Parar para transcrever."},
           Case{DictationStatus::ready, "Velquin: Pronto",
                "Segure a tecla de ditar para falar, ou use Gravar / Parar neste menu."},
       }) {
    // Both functions return C strings, so the contents are compared and not the pointers.
    EXPECT_STREQ(status_title(c.status), c.title);
    EXPECT_STREQ(status_tooltip(c.status), c.tooltip);
  }
}

TEST(KeyNotice, PortugueseOnlyForLanguagesBeginningWithPt) {
  // Only the first two letters count and case is ignored, so "PT_BR" and "pt-BR" both match.
  for (const char* language : {"pt", "PT_BR", "pt-BR", "Pt"}) {
    EXPECT_EQ(key_notice(language), kPortugueseNotice) << language;
  }
  // Here "p" is too short to match and "br-pt" has the letters at the wrong end; "multi" gets
  // English too.
  for (const char* language : {"en", "multi", "p", "", "es", "br-pt"}) {
    EXPECT_EQ(key_notice(language), kEnglishNotice) << language;
  }
}

// Gives each test an app with a simulated tray icon and menu. refresh_status receives the app
// alone, so the icon and the menu items are put into the shared places where it can find them, and
// the tests read the result back from tray_.
class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::TrayIconDescription icon_description;
    icon_description.id = "main";
    // The status entry must stay first, because status_line() reads entry 0. Its starting text
    // also shows whether a refresh touched the menu at all.
    icon_description.menu = {{"status", "Velquin: Verificando…", false}, platform::TrayMenuEntry::separator(),
                 {"update", "Verificar atualizações...", true}};
    tray_ = std::make_shared<platform::SimTrayIcon>(std::move(icon_description));
    platform::register_tray_icon(tray_);
    *tray_menu_items().lock() = TrayMenuItems{{tray_, "update"}, {tray_, "status"}};
  }
  void TearDown() override {
    // The registered icon and the menu items outlive the fixture object, so both are cleared here;
    // otherwise the next test would start with this one's tray.
    platform::unregister_tray_icon("main");
    *tray_menu_items().lock() = std::nullopt;
  }

  // Everything in place: setup done, permissions granted, a valid model.
  void all_in_place() { testing::put_model(ModelFile::valid); }

  std::string status_line() const { return tray_->state().menu[0].text; }
  std::uint8_t code() const { return app_->state()->status_code.load(); }

  // Declared before the app so that the isolated home exists when the app is built and is removed
  // after it.
  testing::IsolatedHome home_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  std::shared_ptr<platform::SimTrayIcon> tray_;
};

struct CodeCase {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* permissions;
  bool onboarding_complete;
  ModelFile model;
  bool recording;
  bool listener_active;
  bool key_registered;
  std::vector<std::string> skipped;
  DictationStatus expected;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// struct's raw bytes.
void PrintTo(const CodeCase& c, std::ostream* out) { *out << c.name; }

// Status is already a GoogleTest fixture, so the parameter comes in through the separate interface
// class, not through TestWithParam, which would bring in a second Test base.
class StatusCode : public Status, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(StatusCode, IsShownOnTheMenuAndTheTooltip) {
  const CodeCase& c = GetParam();
  // Must stay alive until the checks are done, since the refresh reads the permissions through it.
  SimulatedPermissions sim(c.permissions);
  testing::put_model(c.model);
  app_->edit_config([&](AppConfig& config) {
    config.onboarding_complete = c.onboarding_complete;
    config.skipped_permissions = c.skipped;
  });
  auto& state = *app_->state();
  state.is_recording->store(c.recording);
  state.listener_active->store(c.listener_active);
  state.key_registered->store(c.key_registered);
  // Not the first refresh, so no key notice is due.
  state.status_code.store(static_cast<std::uint8_t>(DictationStatus::key_skipped));

  refresh_status(*app_);

  // The code, the menu line and the tooltip must agree after a single refresh, while the icon's
  // title stays empty.
  EXPECT_EQ(code(), static_cast<std::uint8_t>(c.expected));
  EXPECT_EQ(status_line(), status_title(c.expected));
  EXPECT_EQ(tray_->state().tooltip, status_tooltip(c.expected));
  EXPECT_EQ(tray_->state().title, "");
  // The starting code of 7 matters here: even the key_lost case, which ends at 6, sends no event,
  // whereas from 0 it would send the notice.
  EXPECT_TRUE(app_->events().empty());
}

// Several cases hold more than one cause at once and so fix which one wins. A refused microphone
// or a missing model beats recording, and recording beats both the lost key and an unfinished
// setup. When nothing is being recorded, unfinished setup hides a refused microphone and a missing
// model. The three flags after the model are recording, listener active and key registered.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusCode,
    ::testing::Values(
        CodeCase{"before_setup_whatever_else", "microphone:denied,input_monitoring:denied", false,
                 ModelFile::none, false, false, false, {}, DictationStatus::setup_incomplete},
        CodeCase{"microphone_refused", "microphone:denied", true, ModelFile::valid, false, true,
                 true, {}, DictationStatus::microphone_off},
        CodeCase{"microphone_not_asked", "microphone:not_determined", true, ModelFile::valid,
                 false, true, true, {}, DictationStatus::microphone_off},
        CodeCase{"no_model", "", true, ModelFile::none, false, true, true, {},
                 DictationStatus::model_missing},
        CodeCase{"invalid_model", "", true, ModelFile::invalid, false, true, true, {},
                 DictationStatus::model_invalid},
        CodeCase{"listener_starting", "", true, ModelFile::valid, false, true, false, {},
                 DictationStatus::registering_key},
        CodeCase{"key_registered", "", true, ModelFile::valid, false, true, true, {},
                 DictationStatus::ready},
        CodeCase{"key_lost", "input_monitoring:denied", true, ModelFile::valid, false, false,
                 false, {}, DictationStatus::key_unavailable},
        CodeCase{"key_skipped", "input_monitoring:denied", true, ModelFile::valid, false, false,
                 false, {"input_monitoring"}, DictationStatus::key_skipped},
        CodeCase{"recording_wins_over_the_key", "", true, ModelFile::valid, true, false, false,
                 {}, DictationStatus::recording},
        CodeCase{"recording_before_setup", "", false, ModelFile::valid, true, false, false, {},
                 DictationStatus::recording},
        CodeCase{"recording_without_microphone", "microphone:denied", true, ModelFile::valid,
                 true, true, true, {}, DictationStatus::microphone_off},
        CodeCase{"recording_without_model", "", true, ModelFile::none, true, true, true, {},
                 DictationStatus::model_missing}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

// Neither the listener nor the key flag is set, so with everything else in place the refresh ends
// at code 6, the lost key. The clock is simulated, so the five seconds pass without waiting.
TEST_F(Status, KeyLostShowsTheNoticeOnceAndHidesItAfter5s) {
  all_in_place();
  testing::LogCapture logs;

  refresh_status(*app_);  // first refresh: from "no status yet"

  EXPECT_EQ(code(), 6);
  EXPECT_EQ(status_line(), "Velquin: Tecla de ditar indisponível");
  // The notice replaces the code's sentence on the tooltip.
  EXPECT_EQ(tray_->tooltips(),
            (std::vector<std::string>{status_tooltip(DictationStatus::key_unavailable),
                                      kPortugueseNotice}));
  // The same sentence also goes to the log as a warning, so the loss can be traced after the
  // overlay has hidden it.
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "velquin_lib", kPortugueseNotice));
  auto events = app_->events();
  // Stops the test on a wrong count, because the lines below index into the list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "overlay-state");
  // The payloads are compared as dumped text, so the order of the keys counts too: state comes
  // before text.
  EXPECT_EQ(events[0].payload.dump(),
            nlohmann::ordered_json({{"state", "idle"}, {"text", kPortugueseNotice}}).dump());

  // The hide comes after 5000 ms and refreshes again, still code 6, without
  // a second notice.
  app_->clock.await_waiters(1);
  // One millisecond short of the limit nothing may be posted; 4999 + 1 then reaches 5000 exactly.
  app_->clock.advance(4999ms);
  EXPECT_EQ(app_->posted_count(), 0u);
  app_->clock.advance(1ms);
  // The expired timer posts its work instead of doing it at once, so nothing changes until the
  // test runs that one item.
  app_->run_posted(1);
  events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload.dump(), R"({"state":"idle","text":""})");
  EXPECT_EQ(code(), 6);
  // The refresh that comes with the hide puts the code's own sentence back in place of the notice.
  EXPECT_EQ(tray_->state().tooltip, status_tooltip(DictationStatus::key_unavailable));

  refresh_status(*app_);
  EXPECT_EQ(app_->events().size(), 2u);
  // The first refresh set two tooltips, the sentence and the notice; the hide's refresh and this
  // one set one each, so 2 + 1 + 1 = 4.
  EXPECT_EQ(tray_->tooltips().size(), 4u);
}

TEST_F(Status, KeyNoticeFollowsTheLanguageAndOnlyALossOfTheKey) {
  all_in_place();
  app_->edit_config([](AppConfig& config) { config.language = "en"; });
  auto& state = *app_->state();
  struct Case {
    std::uint8_t previous;
    bool notice;
  };
  // The first number is the code before the refresh, which ends at 6 each time. Coming from 0 (no
  // status yet) or 9 (ready) the key is newly lost and the notice is due; from 6 it was already
  // lost, and from 7 it had been skipped.
  for (Case c : {Case{0, true}, Case{5, true}, Case{8, true}, Case{9, true}, Case{1, false},
                 Case{2, false}, Case{3, false}, Case{4, false}, Case{6, false}, Case{7, false}}) {
    // Set again in each round, because the last refresh left 6 behind, which would hold back the
    // notice.
    state.status_code.store(c.previous);
    // Events pile up over the rounds, so each round checks the growth and not the total.
    const size_t before = app_->events().size();
    refresh_status(*app_);
    EXPECT_EQ(code(), 6);
    EXPECT_EQ(app_->events().size(), before + (c.notice ? 1 : 0)) << int(c.previous);
    if (c.notice) {
      EXPECT_EQ(app_->events().back().payload["text"], kEnglishNotice);
    }
  }
}

// The code starts at 0, from which a lost key would bring the notice. Listing the permission as
// skipped turns the result from 6 into 7, so there is nothing to announce.
TEST_F(Status, SkippedKeyShowsNoNotice) {
  all_in_place();
  app_->edit_config([](AppConfig& config) { config.skipped_permissions = {"input_monitoring"}; });
  refresh_status(*app_);
  EXPECT_EQ(code(), 7);
  EXPECT_TRUE(app_->events().empty());
}

// The active flag alone gives the registering line; the key flag on top of it moves the status to
// ready, code 9.
TEST_F(Status, ListenerStartingThenReady) {
  all_in_place();
  app_->state()->listener_active->store(true);
  refresh_status(*app_);
  EXPECT_EQ(status_line(), "Velquin: Registrando a tecla…");
  app_->state()->key_registered->store(true);
  refresh_status(*app_);
  EXPECT_EQ(code(), 9);
  EXPECT_EQ(status_line(), "Velquin: Pronto");
}

TEST_F(Status, UnreadableSettingsKeepTheCode) {
  all_in_place();
  // With the key flags unset a normal refresh would store 6, so finding 9 afterwards proves that
  // the code was left alone.
  app_->state()->status_code.store(9);
  try {
    // Throwing while the guard is held poisons the lock as the guard is unwound. The refresh below
    // then finds the settings unreadable.
    auto config = app_->state()->config->lock();
    throw std::runtime_error("a writer failed");
  } catch (const std::runtime_error&) {
  }
  testing::LogCapture logs;
  refresh_status(*app_);
  EXPECT_EQ(code(), 9);
  // Although the code is kept, the menu line and the tooltip do change, so the user can see that
  // something is wrong.
  EXPECT_EQ(status_line(), "Velquin: Configuração ilegível");
  EXPECT_EQ(tray_->state().tooltip, "Não foi possível ler a configuração do Velquin.");
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib",
                            "config: poisoned lock: another task failed inside"));
}

TEST_F(Status, WithoutMenuOrIconOnlyTheCodeChanges) {
  all_in_place();
  platform::unregister_tray_icon("main");
  *tray_menu_items().lock() = std::nullopt;
  // A registered key is enough for ready, even though the listener flag is not set.
  app_->state()->key_registered->store(true);
  refresh_status(*app_);
  EXPECT_EQ(code(), 9);
  // The test still holds the icon after it was unregistered, so it can check that the menu kept
  // the text from SetUp and that no tooltip was ever set.
  EXPECT_EQ(status_line(), "Velquin: Verificando…");
  EXPECT_TRUE(tray_->tooltips().empty());
}

}  // namespace
}  // namespace velquin
