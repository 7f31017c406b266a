// A model download over loopback against the curl command-line tool fetching
// the same file from the same local server in the same run, with the
// progress events on (each one written as JSON, as the pages get it).
// Reports both rates and their ratio (ours / curl; 0.9 or more is the aim).
//
// Run: build/bench/models/download_bench [--benchmark_min_time=2]
// Needs the curl program (Debian package curl).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "http_server.h"
#include "isolated_dirs.h"
#include "models/model_download.h"
#include "util/child_process.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr const char* kModel = "ggml-base.bin";
constexpr std::size_t kFileBytes = 256u << 20;

struct Setup {
  testing::IsolatedHome home;
  testing::HttpTestServer server;
  testing::ScopedEnv env;
  std::string url;
  fs::path curl_copy;

  Setup() {
    const std::string path = std::string(whisper_repository_owner()) + "/whisper.cpp/resolve/main/" + kModel;
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    server.put_file(path, bytes);
    env.set("VELQUIN_MODEL_HUB_BASE", server.base("plain"));
    url = server.base("plain") + "/" + path;
    curl_copy = home.root() / "curl-copy.bin";
  }
};

void BM_DownloadAgainstCurl(benchmark::State& state) {
  Setup setup;
  if (!setup.server.failure().empty()) {
    state.SkipWithError(setup.server.failure().c_str());
    return;
  }
  std::uint64_t events = 0;
  std::size_t json_bytes = 0;
  DownloadHooks hooks;
  hooks.emit = [&](const DownloadProgress& progress) {
    ++events;
    json_bytes += download_progress_json(progress).dump().size();
  };

  Seconds ours{};
  Seconds curl{};
  for (auto _ : state) {
    fs::remove(models_dir() / kModel);
    clear_is_downloaded_cache();
    const auto ours_started = std::chrono::steady_clock::now();
    auto installed = download_model_task(hooks, setup.url, kModel);
    const Seconds ours_time = std::chrono::steady_clock::now() - ours_started;
    if (!installed) {
      state.SkipWithError(installed.error().c_str());
      return;
    }

    const auto curl_started = std::chrono::steady_clock::now();
    auto fetched = run_process("curl", {"-s", "-f", "-o", setup.curl_copy.string(), setup.url});
    const Seconds curl_time = std::chrono::steady_clock::now() - curl_started;
    if (!fetched || fetched->exit_code != 0) {
      state.SkipWithError("the curl program is missing or failed");
      return;
    }
    ours += ours_time;
    curl += curl_time;
    state.SetIterationTime(ours_time.count());
  }
  const double megabytes = static_cast<double>(kFileBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["ours_MBps"] = megabytes / ours.count();
  state.counters["curl_MBps"] = megabytes / curl.count();
  state.counters["ratio"] = curl.count() / ours.count();
  state.counters["events_per_download"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes) * state.iterations());
  benchmark::DoNotOptimize(json_bytes);
}
BENCHMARK(BM_DownloadAgainstCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velquin

BENCHMARK_MAIN();
