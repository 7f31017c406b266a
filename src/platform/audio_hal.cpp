#include "platform/audio_hal.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/audio_hal_pulse.h"
#include "platform/audio_hal_sim.h"
#include "util/logging.h"

namespace velquin::platform {

namespace {

// A local server answers at once; this only bounds a server that hangs, at
// the connection and at every later answer.
constexpr std::chrono::milliseconds kServerWait{2000};

}  // namespace

OSStatus read_buffer_frame_size(std::uint32_t size, const void* data, std::uint32_t& frames) {
  if (!data) return kAudioHardwareIllegalOperationError;
  if (size != sizeof frames) return kAudioHardwareBadPropertySizeError;
  std::memcpy(&frames, data, sizeof frames);
  return frames == 0 ? kAudioHardwareIllegalOperationError : kAudioNoError;
}

Result<std::shared_ptr<AudioHal>> default_audio_hal() {
  const char* table_file = std::getenv("VELQUIN_SIM_AUDIO");
  if (table_file && *table_file) {
    auto table = load_sim_audio_table(table_file);
    if (!table) return make_error("VELQUIN_SIM_AUDIO: " + table.error());
    logging::audio().info("audio: dispositivos simulados de {}", table_file);
    return std::shared_ptr<AudioHal>(
        std::make_shared<SimAudioHal>(std::move(*table), SimAudioHal::Delivery::realtime));
  }
  auto server = PulseAudioHal::start(kServerWait);
  if (!server) {
    logging::audio().info("audio: nenhum servidor de som respondeu ({}); sem microfone",
        server.error());
    // An empty device table: no input device at all, never a stand-in.
    return std::shared_ptr<AudioHal>(
        std::make_shared<SimAudioHal>(SimAudioTable{}, SimAudioHal::Delivery::realtime));
  }
  if (server->failure.empty()) {
    logging::audio().info("audio: servidor de som {}", server->hal->description());
  } else {
    logging::audio().info("audio: nenhum servidor de som respondeu ({}); sem microfone",
        server->failure);
  }
  return std::shared_ptr<AudioHal>(std::move(server->hal));
}

}  // namespace velquin::platform
