#pragma once
// An application handle for tests: a real AppState over an isolated data
// directory, recorded events, fake monitors and cursor, closures posted to a
// queue the test runs, and timers on a FakeClock. It has no windows.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/delayed_tasks.h"
#include "app/start_up_handle.h"
#include "audio/audio_worker.h"
#include "catalog/data_dirs.h"
#include "engine/model_choice.h"
#include "engine/speech_engine.h"
#include "isolated_dirs.h"
#include "platform/permissions.h"
#include "velquin_mic.h"
#include "whisper_fixture.h"

namespace velquin::testing {

struct Emitted {
  std::string event;
  nlohmann::ordered_json payload;
};

// VELQUIN_SIM_PERMISSIONS for one test, read again by both layers.
class SimulatedPermissions {
 public:
  explicit SimulatedPermissions(const std::string& states) {
    env_.set("VELQUIN_SIM_PERMISSIONS", states);
    velquin_mic_set_provider(nullptr);
    platform::install_permissions(nullptr);
  }
  ~SimulatedPermissions() {
    velquin_mic_set_provider(nullptr);
    platform::install_permissions(nullptr);
  }

 private:
  ScopedEnv env_;
};

// A generated model; a file without the ggml magic; a generated model whose
// header names a file type ggml does not know; one cut off in its tensors.
enum class ModelFile { none, valid, invalid, bad_header, cut_off };

// Writes (or removes) ggml-base.bin, a fallback of every language.
inline void put_model(ModelFile kind) {
  const std::filesystem::path path = models_dir() / "ggml-base.bin";
  std::filesystem::remove(path);
  switch (kind) {
    case ModelFile::none:
      break;
    case ModelFile::valid:
      make_whisper_model(path);
      break;
    case ModelFile::invalid: {
      std::ofstream out(path, std::ios::binary);
      out << "GGUF" << std::string(2 * 1024 * 1024, '\0');
      break;
    }
    case ModelFile::bad_header: {
      make_whisper_model(path);
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(44);  // the file type, after the magic and ten hyper-parameters
      out.write("\x4d\0\0\0", 4);  // 77
      break;
    }
    case ModelFile::cut_off:
      make_whisper_model(path, {.variant = "truncated"});
      break;
  }
  clear_installed_cache();
}

// An AppState over the models directory of the current data directory,
// with an audio queue nobody reads.
inline std::shared_ptr<AppState> make_test_state(const AppConfig& config) {
  return std::make_shared<AppState>(
      audio::AudioChannel::make().service, std::make_shared<std::atomic<bool>>(false),
      build_speech_engine(models_dir(), config.language, false, ""), config);
}

inline AppConfig setup_done() {
  AppConfig config;
  config.onboarding_complete = true;
  return config;
}

class FakeApp final : public StartUpHandle {
 public:
  FakeApp() : FakeApp(make_test_state(setup_done())) {}
  // Over a state of the test's own, such as one with a running audio worker.
  explicit FakeApp(std::shared_ptr<AppState> state) : state_(std::move(state)) {
    monitors_ = std::vector<shell::Monitor>{};
  }

  std::shared_ptr<AppState> state() const override { return state_; }

  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back({event, payload});
  }

  std::optional<shell::Window> window(const std::string&) const override { return std::nullopt; }
  Result<std::vector<shell::Monitor>> monitors() const override { return monitors_; }
  Result<shell::Monitor> primary_monitor() const override { return make_error("no primary"); }
  Result<shell::PhysicalPosition> cursor_position() const override {
    return make_error("no cursor");
  }

  bool post_to_main(std::function<void()> closure) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      posted_.push_back(std::move(closure));
    }
    posted_changed_.notify_all();
    return true;
  }

  void run_after(Clock::duration delay, std::function<void()> task) override {
    timers_.run_after(delay, std::move(task));
  }

  // restart() fails as it does without a shell, unless allowed: then it is
  // only recorded.
  void allow_restart() { restart_allowed_ = true; }
  Result<void> restart() override {
    if (!restart_allowed_) return AppHandle::restart();
    restart_requested_ = true;
    return ok_result();
  }
  bool restart_requested() const override { return restart_requested_; }

  // Blocks until `count` closures were posted, then runs them as the main
  // loop would.
  void run_posted(size_t count) {
    std::vector<std::function<void()>> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      posted_changed_.wait(lock, [&] { return posted_.size() >= count; });
      batch.swap(posted_);
    }
    for (auto& closure : batch) closure();
  }

  // Blocks until `count` closures were posted, then drops them unrun, as a
  // main loop that ends does.
  void drop_posted(size_t count) {
    std::vector<std::function<void()>> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      posted_changed_.wait(lock, [&] { return posted_.size() >= count; });
      batch.swap(posted_);
    }
  }

  size_t posted_count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return posted_.size();
  }

  std::vector<Emitted> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

  void edit_config(const std::function<void(AppConfig&)>& change) {
    auto config = state_->config->lock();
    change(*config);
  }

  FakeClock clock;

 private:
  std::shared_ptr<AppState> state_;
  Result<std::vector<shell::Monitor>> monitors_ = make_error("unset");
  std::atomic<bool> restart_allowed_{false};
  std::atomic<bool> restart_requested_{false};
  std::mutex mutex_;
  std::condition_variable posted_changed_;
  std::vector<Emitted> events_;
  std::vector<std::function<void()>> posted_;
  DelayedTasks timers_{clock};
};

}  // namespace velquin::testing
