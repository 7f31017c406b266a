/*
 * Turns settings, permissions, model and key state into one status code and shows it in the menu
 * and on the icon. `refresh_status` copies the settings under their lock, gets a verdict from
 * `readiness`, ranks it with `dictation_status`, writes the matching texts and stores the code in
 * the AppState. The stored code doubles as memory: it decides whether a missing key is announced
 * or was announced before. The tray writers can run before the menu or the icon is built and then
 * skip what is not there.
 */
#include "status/status.h"

#include "overlay/overlay.h"
#include "status/tray_menu_items.h"
#include "util/logging.h"
#include "util/text.h"

namespace velquin {

namespace {

struct StatusTexts {
  const char* title;
  const char* tooltip;
};

// Rows are found by position, so their order must follow DictationStatus; a new status needs its
// row at the same place.
const StatusTexts kTexts[] = {
    {"Velquin: Configuração incompleta",
     "Termine a configuração inicial. O ditado fica desligado até lá."},
    {"Velquin: Microfone desligado",
     "Permita o microfone do Velquin nos Ajustes do Sistema. Sem isso o app não grava."},
    {"Velquin: Falta o modelo de voz",
     "Baixe um modelo de voz em Configurações. Sem o arquivo o ditado não transcreve."},
    {"Velquin: Modelo de voz inválido",
     "O arquivo do modelo está incompleto ou não é um modelo Whisper. Baixe de novo em "
     "Configurações."},
    {"Velquin: Registrando a tecla…", "O Velquin está registrando a tecla de ditar."},
    {"Velquin: Tecla de ditar indisponível",
     "Dá para gravar por Gravar / Parar neste menu. Para a tecla: em Monitoramento de Entrada, "
     "desligue e ligue o Velquin e abra o app de novo."},
    {"Velquin: Grave pelo menu", "A tecla de ditar foi pulada. Use Gravar / Parar neste menu."},
    {"Velquin: Ouvindo…",
     "O microfone está aberto. Solte a tecla ou use Gravar / Parar para transcrever."},
    {"Velquin: Pronto", "Segure a tecla de ditar para falar, ou use Gravar / Parar neste menu."},
};

const StatusTexts& texts(DictationStatus status) {
  // Codes start at 1 and rows at 0: setup_incomplete (1) reads row 0, ready (9) reads row 8. The
  // index is not checked, so the argument must be a declared status.
  return kTexts[static_cast<int>(status) - 1];
}

}  // namespace

DictationStatus dictation_status(const Readiness& r) {
  // A running recording outranks even an unfinished setup. The flag alone is not enough: without a
  // valid model or the microphone, the checks below give the reason instead.
  if (r.model_state == ModelState::valid && r.microphone_ok && r.recording) {
    return DictationStatus::recording;
  }
  if (!r.onboarding_complete) return DictationStatus::setup_incomplete;
  if (!r.microphone_ok) return DictationStatus::microphone_off;
  if (r.model_state == ModelState::missing) return DictationStatus::model_missing;
  if (r.model_state == ModelState::invalid) return DictationStatus::model_invalid;
  // A registered key wins over a skipped Input Monitoring step, so the skip counts only when the
  // key is neither registered nor registering.
  if (r.key_state == KeyState::registered) return DictationStatus::ready;
  if (r.key_state == KeyState::registering) return DictationStatus::registering_key;
  if (r.input_monitoring_skipped) return DictationStatus::key_skipped;
  return DictationStatus::key_unavailable;
}

const char* status_title(DictationStatus status) { return texts(status).title; }
const char* status_tooltip(DictationStatus status) { return texts(status).tooltip; }

bool uses_portuguese(const std::string& language) {
  // Lower-casing first lets "PT-BR" match as "pt-br". A one-letter setting fails the length test
  // and gets English.
  const std::string lowered = text::to_lower(language);
  return lowered.size() >= 2 && lowered.compare(0, 2, "pt") == 0;
}

std::string key_notice(const std::string& language) {
  if (uses_portuguese(language)) {
    return "A tecla de ditar não está registrada. Use Gravar / Parar no menu. Se o "
           "Monitoramento de Entrada já estava ligado, saia do Velquin e abra de novo.";
  }
  return "The dictation key is not registered. Use Record / Stop in the menu. If Input "
         "Monitoring was already on, quit Velquin and open it again.";
}

void refresh_status(AppHandle& app) {
  std::shared_ptr<AppState> state = app.state();
  if (!state) return;

  AppConfig config;
  {
    // The lock is held for the copy only, because `readiness` may scan the disk.
    auto guard = state->config->lock();
    if (!guard) {
      logging::lib()->error("config: {}", kPoisonedLockText);
      // The stored status code stays as it was here; only the shown texts change.
      set_tray_status(app, kUnreadableSettingsTitle, kUnreadableSettingsTooltip);
      return;
    }
    config = *guard;
  }

  const Readiness verdict = readiness(*state, config, permission_snapshot());
  const DictationStatus status = dictation_status(verdict);
  const auto code = static_cast<std::uint8_t>(status);
  set_tray_status(app, status_title(status), status_tooltip(status));

  // Storing the other codes is what arms the notice again: after 9 is stored here, the next 6
  // counts as a new loss.
  if (status != DictationStatus::key_unavailable) {
    state->status_code.store(code);
    return;
  }
  // Stores 6 and returns the old code in one step. Going from 9 to 6 continues to the notice; from
  // 6 to 6 stops, and so does 2 to 6, where only the microphone came back.
  const std::uint8_t previous = state->status_code.exchange(code);
  // The notice comes once per loss of the key: from no status yet, from
  // registering, recording or ready, not at every refresh.
  if (previous != 0 && previous != 5 && previous != 8 && previous != 9) return;

  const std::string notice = key_notice(config.language);
  logging::lib()->warn("{}", notice);
  // Must follow `set_tray_status`, whose tooltip it replaces; the next refresh puts the table's
  // text back.
  set_tray_tooltip(app, notice);
  show_overlay_state(app, "idle", notice, true);
  schedule_hide_overlay(app, kHideKeyNoticeMs);
}

void set_tray_status(AppHandle& app, const std::string& title, const std::string& tooltip) {
  {
    auto items = tray_menu_items().lock();
    // The first test fails on a poisoned cell, the second on a menu not built yet.
    if (items && *items) (*items)->status.set_text(title);
  }
  if (std::shared_ptr<platform::TrayIcon> icon = find_tray_icon(app)) {
    icon->set_tooltip(tooltip);
    icon->set_title("");
  }
}

// The handle is not used: the icon comes from the platform's registry, where `build_tray_icon`
// puts it under kTrayIconId, so both names must stay equal.
std::shared_ptr<platform::TrayIcon> find_tray_icon(AppHandle& /*app*/) {
  return platform::registered_tray_icon("main");
}

void set_tray_tooltip(AppHandle& app, const std::string& text) {
  if (std::shared_ptr<platform::TrayIcon> icon = find_tray_icon(app)) icon->set_tooltip(text);
}

}  // namespace velquin
