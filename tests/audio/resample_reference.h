/*
 * Turns a run of float samples into 16 kHz: a copy at 16000, group means when the rate is a whole
 * multiple of that, and otherwise a windowed sinc worked out afresh for each output sample.
 */
#pragma once
// The 16 kHz conversion written the plain way, straight from its formula, as
// the yardstick for the production resampler in tests and benchmarks.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace velquin::audio::reference {

inline std::vector<float> to_16k(std::span<const float> x, std::uint32_t rate) {
  const std::size_t n = x.size();
  if (n == 0 || rate == 0) return {};
  if (rate == 16000) return std::vector<float>(x.begin(), x.end());
  if (rate % 16000 == 0) {
    const std::uint32_t k = rate / 16000;
    const float scale = k == 2 ? 0.5f : k == 3 ? 0.33333334f : 1.0f / static_cast<float>(k);
    std::vector<float> out;
    std::size_t i = 0;
    for (; i + k <= n; i += k) {
      float sum = 0;
      for (std::uint32_t j = 0; j < k; ++j) sum += x[i + j];
      out.push_back(sum * scale);
    }
    // A short last group is averaged over its own length: at 48000, 7 samples give two means of
    // three and one of a single sample.
    if (i < n) {
      float sum = 0;
      for (std::size_t j = i; j < n; ++j) sum += x[j];
      out.push_back(sum / static_cast<float>(n - i));
    }
    return out;
  }
  const double pi = 3.141592653589793;
  const double h = rate / 16000.0;
  const auto m = static_cast<std::size_t>(std::floor(static_cast<double>(n) / h));
  // Downsampling lowers the cutoff: 24000 gives h = 1.5 and c = 2/3, while rates below 16000 keep
  // c at 1.
  const double c = std::min(16000.0 / rate, 1.0);
  std::vector<float> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double p = h * static_cast<double>(i);
    const auto b = static_cast<std::int64_t>(std::floor(p));
    double s = 0, w = 0;
    for (std::int64_t j = b - 15; j <= b + 16; ++j) {
      if (j < 0 || j >= static_cast<std::int64_t>(n)) continue;
      const double t = (p - static_cast<double>(j)) * pi;
      const double kernel = std::abs(c * t) < 1e-10 ? c : c * std::sin(c * t) / (c * t);
      // The cosine reaches -1, and the window zero, 16 samples from p.
      const double window = 0.5 + 0.5 * std::cos(t * 0.0625);
      const double weight = window * kernel;
      s += weight * x[static_cast<std::size_t>(j)];
      // Dividing by the summed weights keeps unit gain near the ends, where taps are skipped.
      w += weight;
    }
    out[i] = std::abs(w) < 1e-10 ? 0.0f : static_cast<float>(s / w);
  }
  return out;
}

}  // namespace velquin::audio::reference
