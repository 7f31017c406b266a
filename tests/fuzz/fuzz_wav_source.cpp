// The WAV reader behind a simulated device's {"wav": path} source: any file
// gives a source or a reason, and a source it gives has whole frames and
// plays (also looped and past its end) without reading outside its samples.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "platform/audio_hal_sim.h"

using velquin::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = velquin::fuzz::write_scratch("input.wav", velquin::fuzz::text_of(data, size));
  for (const bool loop : {false, true}) {
    const auto source = velquin::platform::load_wav_source(path, loop);
    if (!source) {
      expect(!source.error().empty(), "a refused file has a reason");
      continue;
    }
    expect(source->wav_channels >= 1, "a source has a channel");
    expect(source->wav_samples.size() % source->wav_channels == 0, "a source holds whole frames");
    const std::uint64_t frames = source->wav_samples.size() / source->wav_channels;
    // Three device channels over every WAV channel count, through the end.
    for (std::uint64_t frame = 0; frame <= frames + 1; ++frame) {
      for (std::uint32_t channel = 0; channel < 3; ++channel) {
        (void)source->sample(frame, channel, 48000);
      }
    }
  }
  return 0;
}
