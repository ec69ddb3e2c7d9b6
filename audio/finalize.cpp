#include "audio/finalize.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio/capture_worker.h"
#include "audio/resample.h"
#include "audio/take_prep.h"
#include "audio/wav.h"
#include "base/logging.h"

namespace audio::record {

namespace {

constexpr std::string_view kTarget = "murmel::audio::finalize";

bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

float rms_of(const std::vector<float>& v) {
  if (v.empty()) return 0.0f;
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(v.size())));
}

}  // namespace

std::string no_audio_captured_text() {
  return named(
      "No audio captured — click Allow once for Microphone (Murmel) in the system dialog, then enable it under System "
      "Settings → Privacy → Microphone.");
}

std::vector<float> salvage(std::vector<float> samples) {
  for (float& x : samples)
    if (!std::isfinite(x)) x = 0.0f;

  if (auto hp = resample::Biquad::high_pass(16000, 80.0f)) {
    std::vector<float> filtered = samples;
    if (hp->process(filtered) && all_finite(filtered)) samples = std::move(filtered);
  }

  if (!all_finite(samples)) return samples;
  const float rms = rms_of(samples);
  float peak = 0.0f;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  if (!std::isfinite(rms) || rms < 0.0001f || peak == 0.0f) return samples;
  const float gain = std::min({0.1f / rms, 0.99f / peak, 64.0f});
  if (gain == 1.0f) return samples;
  std::vector<float> scaled(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) scaled[i] = samples[i] * gain;
  if (!all_finite(scaled)) return samples;
  return scaled;
}

std::optional<std::vector<float>> edge_fade(const std::vector<float>& samples) {
  if (samples.size() <= 1) return std::nullopt;
  const std::size_t n = opening_fade_length(samples.size());
  std::vector<float> out = samples;
  for (std::size_t i = 0; i < n; ++i) {
    const float w = fade_weight(i, n);
    out[i] *= w;
    out[out.size() - 1 - i] *= w;
  }
  if (!all_finite(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<float>> denoise_take(const std::vector<float>& samples, FrameSuppressor& suppressor) {
  if (samples.size() < FrameSuppressor::kFrame || !all_finite(samples)) return std::nullopt;
  auto out = suppress_noise(samples, suppressor);
  if (out.empty() || !all_finite(out)) return std::nullopt;
  // A suppressor that took away nearly everything has eaten the speech with the noise.
  const float before = rms_of(samples);
  if (before > 0.00001f && rms_of(out) < 0.05f * before) return std::nullopt;
  return out;
}

std::expected<std::vector<float>, FinalizeFailure> finalize_take(CapturedAudio audio, bool denoise,
                                                                 FrameSuppressor* suppressor) {
  std::vector<float> samples;
  if (audio.spill) {
    auto read = read_wav_16k_mono(audio.spill->path());
    if (!read) {
      base::logging::warn(kTarget, "M3 capture spill unreadable ({}) — keeping the take for recovery", read.error());
      return std::unexpected(FinalizeFailure{
          named(fmt::format("The recording could not be read back ({}). It is kept and will be offered for recovery "
                            "at the next launch of Murmel.",
                            read.error())),
          true, audio.spill->release()});
    }
    samples = std::move(*read);
    // A spill file that failed part-way holds the beginning; memory holds the rest.
    samples.insert(samples.end(), audio.samples.begin(), audio.samples.end());
    audio.spill.reset();
  } else if (audio.damaged) {
    base::logging::warn(kTarget, "M3 capture spill lost mid-take — keeping the take for recovery");
    return std::unexpected(FinalizeFailure{
        named("The recording could not be read back. It is kept and will be offered for recovery at the next launch "
              "of Murmel."),
        true, std::nullopt});
  } else {
    samples = std::move(audio.samples);
  }
  if (samples.empty()) return std::unexpected(FinalizeFailure{no_audio_captured_text(), false, std::nullopt});

  if (all_finite(samples)) {
    for (float& x : samples) x = std::clamp(x * audio.gain, -1.0f, 1.0f);
  } else {
    base::logging::warn(kTarget, "MV37 streamed DSP unusable ({} samples, captured at {}Hz) — salvaging the capture",
                        samples.size(), audio.sample_rate);
    samples = salvage(std::move(samples));
  }

  if (auto faded = edge_fade(samples)) samples = std::move(*faded);

  if (denoise && samples.size() >= FrameSuppressor::kFrame) {
    std::unique_ptr<FrameSuppressor> own;
    if (!suppressor) {
      own = make_noise_suppressor();
      suppressor = own.get();
    }
    if (suppressor) {
      if (auto cleaned = denoise_take(samples, *suppressor)) samples = std::move(*cleaned);
    }
  }

  if (samples.empty()) return std::unexpected(FinalizeFailure{no_audio_captured_text(), false, std::nullopt});
  return samples;
}

}  // namespace audio::record
