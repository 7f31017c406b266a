#include "platform/audio_hal.h"

#include <cstdlib>

#include "platform/audio_hal_sim.h"

namespace velquin::platform {

Result<std::shared_ptr<AudioHal>> default_audio_hal() {
  const char* table_file = std::getenv("VELQUIN_SIM_AUDIO");
  if (!table_file || !*table_file) {
    return std::shared_ptr<AudioHal>(
        std::make_shared<SimAudioHal>(silent_builtin_table(), SimAudioHal::Delivery::realtime));
  }
  auto table = load_sim_audio_table(table_file);
  if (!table) return make_error("VELQUIN_SIM_AUDIO: " + table.error());
  return std::shared_ptr<AudioHal>(
      std::make_shared<SimAudioHal>(std::move(*table), SimAudioHal::Delivery::realtime));
}

}  // namespace velquin::platform
