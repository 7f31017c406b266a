#pragma once
// What the download tests share: an isolated data directory, a local model
// server the hub base points at, the download's clock, and the progress
// events and log lines a download leaves.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "download_progress_printer.h"
#include "http_server.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "models/download_reports.h"
#include "models/model_download.h"
#include "util/clock.h"

namespace velquin::testing {

inline constexpr const char* kModel = "ggml-base.bin";

// A clock that moves on by `step` every time it is read, so every piece of
// a transfer is far enough from the one before to be reported.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(duration step) : step_(step) {}
  time_point now() const override { return time_point(step_ * (++reads_ + 1000)); }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point,
                  const std::function<bool()>& ready) override {
    return ready();
  }

 private:
  duration step_;
  mutable std::atomic<long> reads_{0};
};

// The same bytes for the same seed.
inline std::string model_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The catalogue's address for a Whisper file, on the current hub base.
inline std::string catalogue_url(const std::string& filename) {
  for (const ModelInfo& model : model_catalog()) {
    if (model.filename == filename) return model.download_url;
  }
  return "";
}

// The path of a Whisper file under the hub base.
inline std::string whisper_path(const std::string& filename) {
  return std::string(whisper_repository_owner()) + "/whisper.cpp/resolve/main/" + filename;
}

class DownloadTest : public ::testing::Test {
 protected:
  // 1.5 MB and a bit: above the installed-model size, and many pieces.
  static constexpr std::size_t kModelSize = 1536 * 1024 + 123;

  void SetUp() override {
    ASSERT_EQ(server.failure(), "");
    clear_is_downloaded_cache();
    server.put_file(whisper_path(kModel), content);
  }

  void use_hub(const std::string& base) { env.set("VELQUIN_MODEL_HUB_BASE", base); }

  DownloadHooks hooks(Clock& clock) {
    DownloadHooks hooks;
    hooks.emit = [this](const DownloadProgress& progress) {
      std::lock_guard<std::mutex> guard(mutex);
      events.push_back(progress);
    };
    hooks.clock = &clock;
    return hooks;
  }

  // The catalogue file `filename` from the server answering as `options` say.
  Result<std::filesystem::path> download(const std::string& options, const std::string& filename = kModel) {
    use_hub(server.base(options));
    return download_model_task(hooks(clock), catalogue_url(filename), filename);
  }

  std::vector<DownloadProgress> taken_events() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::exchange(events, {});
  }

  std::filesystem::path target() const { return models_dir() / kModel; }
  std::filesystem::path part() const { return models_dir() / (std::string(kModel) + ".part"); }

  IsolatedHome home;
  HttpTestServer server;
  ScopedEnv env;
  FakeClock clock;
  const std::string content = model_bytes(kModelSize);
  std::mutex mutex;
  std::vector<DownloadProgress> events;
};

}  // namespace velquin::testing
