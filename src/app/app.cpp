#include "app/app.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/app_windows.h"
#include "app/delayed_start.h"
#include "app/quit.h"
#include "app/shell_app_handle.h"
#include "appstate/app_description.h"
#include "appstate/app_handle.h"
#include "appstate/app_state.h"
#include "catalog/data_dirs.h"
#include "commands/commands.h"
#include "engine/model_choice.h"
#include "engine/model_preload.h"
#include "engine/speech_engine.h"
#include "engine/whisper_runs.h"
#include "hotkey/listener_lifecycle.h"
#include "paste/paste.h"
#include "platform/relaunch.h"
#include "platform/single_instance.h"
#include "shell/shell.h"
#include "status/readiness.h"
#include "status/status.h"
#include "tray/startup_check.h"
#include "tray/tray_menu.h"
#include "util/end_program.h"
#include "util/logging.h"

namespace velquin {

namespace {

constexpr std::size_t kDescriptionStackBytes = 8 * 1024 * 1024;
// The status a failure to build the application ends with.
constexpr int kBuildFailureStatus = kFatalStatus;
// The status of a launch whose running instance did not take its request.
constexpr int kInstanceUnreachableStatus = 1;

[[noreturn]] void fail(const std::string& message, int status) { end_program(status, message); }

// A launch while another process runs with the same data directory hands it
// the request for its main window and ends, before anything touches the
// directory or the microphone. A directory that cannot be locked anywhere
// leaves this launch running unguarded.
std::shared_ptr<platform::RunningInstance> claim_data_dir(spdlog::logger& log) {
  Result<platform::InstanceClaim> claim = platform::claim_instance(data_dir());
  if (!claim) {
    log.warn("Não foi possível travar a pasta de dados: {}", claim.error());
    return nullptr;
  }
  if (claim->running) return std::move(claim->running);
  if (!claim->handed_over) {
    fail("Velquin já está em execução com esta pasta de dados, mas não respondeu: " +
             claim->handed_over.error(),
         kInstanceUnreachableStatus);
  }
  log.info("Velquin já está em execução; a janela principal foi pedida a ele.");
  end_program(0);
}

// The description is large static data; building it on a thread with a
// generous stack keeps deep initialisers off the main thread's stack.
shell::AppDescription build_description_on_large_stack() {
  struct Job {
    std::optional<shell::AppDescription> description;
    std::string error;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kDescriptionStackBytes);
  pthread_t thread;
  auto body = [](void* raw) -> void* {
    Job& job = *static_cast<Job*>(raw);
    try {
      job.description = app_description();
    } catch (const std::exception& error) {
      job.error = error.what();
    }
    return nullptr;
  };
  const int created = pthread_create(&thread, &attributes, body, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fail("unable to create thread with 8MiB stack", kBuildFailureStatus);
  pthread_join(thread, nullptr);
  if (!job.description) fail(job.error, kBuildFailureStatus);
  return std::move(*job.description);
}

void set_window_icons(shell::Shell& shell) {
  auto log = logging::lib();
  const std::vector<std::uint8_t>& icon = shell.description().default_window_icon;
  if (icon.empty()) {
    log->warn("Ícone padrão da janela indisponível.");
    return;
  }
  for (const char* label : {kSettingsLabel, kOnboardingLabel, kOverlayLabel}) {
    auto window = shell.window(label);
    if (!window) continue;
    if (auto applied = window->set_icon(icon); !applied) {
      log->warn("Não foi possível aplicar ícone em '{}': {}", label, applied.error());
    }
  }
}

// Later launches with the same data directory reach the main loop from the
// instance's server thread.
void serve_later_launches(AppHandle& app, platform::RunningInstance& instance) {
  std::weak_ptr<AppHandle> weak = app.weak_from_this();
  Result<void> serving = instance.serve([weak] {
    std::shared_ptr<AppHandle> handle = weak.lock();
    if (!handle) return;
    handle->post_to_main([handle] { reopen_app(*handle); });
  });
  if (!serving) {
    logging::lib()
        ->warn("Outra execução do Velquin não poderá pedir a janela principal: {}", serving.error());
  }
}

// Page tests drive the setup page in windows of their own, which share the
// app's local storage: the app's own setup window would read (and consume)
// what a test stores there at a moment the test does not own.
bool setup_window_held_back() { return std::getenv("VELQUIN_TEST_NO_SETUP_WINDOW") != nullptr; }

// Runs once on the main thread when the event loop starts.
void setup_app(AppHandle& app, shell::Shell& shell, const audio::AudioService& audio,
               bool needs_setup, platform::RunningInstance* instance) {
  // A logout or a `kill` ends the app as Quit does, the clipboard handed over.
  quit_on_termination_signals();
  // Waveform levels reach the pages as events from here on.
  audio.set_sink(shell.emitter());
  set_window_icons(shell);
  // The menu-bar icon and its menu; without a tray the app runs on without.
  build_tray_icon(app);
  if (needs_setup) {
    if (!setup_window_held_back()) show_onboarding_window(app);
  } else {
    open_main_window(app);
  }
  ensure_hotkey_listener(app);
  refresh_status(app);
  schedule_delayed_start(app);
  // A first run loads its model when the setup ends, once one is chosen.
  if (!needs_setup) spawn_model_preload(app.state()->engine);
  updater_startup_check(app);
  if (instance) serve_later_launches(app, *instance);
  logging::lib()->info("Velquin configurado com sucesso e ativo em segundo plano.");
}

}  // namespace

bool setup_needed(const AppConfig& config, const std::vector<PermissionStatus>& permissions) {
  if (!config.onboarding_complete) return true;
  for (const PermissionStatus& permission : permissions) {
    const bool missing = permission.state == PermissionState::denied ||
                         permission.state == PermissionState::not_determined;
    const bool skipped = std::find(config.skipped_permissions.begin(),
                                   config.skipped_permissions.end(),
                                   permission.id) != config.skipped_permissions.end();
    if (permission.required && missing && !skipped) return true;
  }
  return false;
}

LaunchOptions parse_launch_options(const std::vector<std::string>& args) {
  LaunchOptions options;
  for (const std::string& arg : args) {
    if (arg == "--automation") options.automation = true;
    if (arg == "--audio-selfbench") options.audio_selfbench = true;
  }
  options.selfbench = selfbench::parse_selfbench_options(args);
  return options;
}

App build_app(const LaunchOptions& options) {
  prepare_whisper_runtime();
  logging::init_from_environment(spdlog::level::err);
  auto log = logging::lib();
  log->info("Iniciando Velquin...");

  std::shared_ptr<platform::RunningInstance> instance = claim_data_dir(*log);
  AppConfig config = load_config();
  const std::filesystem::path models = models_dir();
  // Only to refresh the installed-model list before any window exists.
  installed_models();

  SpeechEngine engine =
      build_speech_engine(models, config.language, config_auto_detect(config),
                          config.preferred_model_id);

  // The microphone stream opens at every launch, so the first dictation
  // starts on a warm stream.
  audio::SpawnedAudioWorker worker = audio::spawn_audio_worker();
  worker.service.warm_up();

  const bool needs_setup =
      setup_needed(config, config.onboarding_complete ? permission_snapshot()
                                                      : std::vector<PermissionStatus>{});
  auto state = std::make_shared<AppState>(worker.service, worker.is_recording, std::move(engine),
                                          std::move(config));

  shell::AppDescription description = build_description_on_large_stack();
  // The handle needs the shell, which needs the dispatcher and the setup
  // step: the slot is filled right after the shell is built, before its loop
  // can run either.
  auto handle = std::make_shared<std::shared_ptr<AppHandle>>();
  auto dispatcher = [handle](shell::CommandRequest& request, shell::CommandReply& reply) {
    return invoke_handler(*handle, request, reply);
  };
  auto setup = [handle, audio = state->audio, needs_setup, instance](shell::Shell& shell) {
    setup_app(**handle, shell, audio, needs_setup, instance.get());
  };
  auto shell = shell::Shell::create(std::move(description),
                                    {.automation = options.automation, .website_data_dir = data_dir() / "webkit"},
                                    std::move(dispatcher), std::move(setup));
  if (!shell) fail("Erro ao construir a aplicação Velquin: " + shell.error(), kBuildFailureStatus);
  *handle = make_shell_app_handle(state, **shell);
  return App{std::move(state), std::move(*shell), *handle, needs_setup, std::move(instance)};
}

void run_app(const LaunchOptions& options) {
  App app = build_app(options);
  const int status = app.shell->run();
  // A relaunch or an update starts a new process that does not own the
  // clipboard either.
  hand_over_clipboard();
  if (app.handle->restart_requested()) {
    // Only now, with the loop over, may the new start take the tray, the key
    // and the data directory.
    logging::lib()->info("Reiniciando o Velquin...");
    const Error failed = platform::exec_self();
    end_program(kFatalStatus, "Não foi possível reiniciar o Velquin: " + failed.message);
  }
  // Command tasks (a download), workers and the key listener may still hold
  // the application and its shell: nothing is torn down under them.
  end_program(status);
}

}  // namespace velquin
