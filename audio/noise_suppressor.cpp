#include "audio/noise_suppressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "audio/resample.h"

namespace audio::record {

namespace {

// The library's suppressor answers each frame at once; the frame contract promises the
// caller a one-frame delay, so the adapter holds one frame back.
class WebRtcSuppressor final : public FrameSuppressor {
 public:
  explicit WebRtcSuppressor(std::unique_ptr<webrtc::AudioProcessing> apm) : apm_(std::move(apm)) {}

  void process(std::span<const float> in, std::span<float> out) override {
    webrtc::AudioFrame frame;
    frame.sample_rate_hz_ = 48000;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = kFrame;
    for (std::size_t i = 0; i < kFrame; ++i)
      frame.data_[i] = static_cast<std::int16_t>(std::lround(std::clamp(in[i], -32768.0f, 32767.0f)));
    // A frame the library refuses passes through as it came.
    apm_->ProcessStream(&frame);
    for (std::size_t i = 0; i < kFrame; ++i) {
      out[i] = held_[i];
      held_[i] = static_cast<float>(frame.data_[i]);
    }
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  float held_[kFrame] = {};
};

}  // namespace

std::unique_ptr<FrameSuppressor> make_noise_suppressor() {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  if (!apm) return nullptr;
  if (apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) != webrtc::AudioProcessing::kNoError ||
      apm->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError)
    return nullptr;
  return std::make_unique<WebRtcSuppressor>(std::move(apm));
}

void prime_suppressor(FrameSuppressor& suppressor) {
  constexpr std::size_t kFrame = FrameSuppressor::kFrame;
  float in[kFrame];
  float out[kFrame];
  std::uint32_t seed = 1;
  for (int k = 0; k < kPrimeFrames; ++k) {
    // About ±10 in the 16-bit scale (-70 dB): the suppressor ignores exact silence.
    for (float& x : in) {
      seed = seed * 1103515245u + 12345u;
      x = static_cast<float>(static_cast<int>((seed >> 16) % 201) - 100) * 0.1f;
    }
    suppressor.process(in, out);
  }
  // The frame still held back for the delay is the room's: the caller drops the first
  // frame out as the delay.
}

std::vector<float> suppress_noise(std::span<const float> samples, FrameSuppressor& suppressor) {
  constexpr std::size_t kFrame = FrameSuppressor::kFrame;
  constexpr float kScale = 32767.0f;
  auto up = resample::resample_linear(samples, 16000, 48000);
  if (up.size() < kFrame) return {};
  prime_suppressor(suppressor);
  std::vector<float> out;
  out.reserve(up.size() + 2 * kFrame);
  float in_frame[kFrame];
  float out_frame[kFrame];
  // Frames go on until one lies wholly past the signal: that all-zero frame flushes
  // the suppressor's delay.
  for (std::size_t start = 0;; start += kFrame) {
    for (std::size_t i = 0; i < kFrame; ++i) in_frame[i] = start + i < up.size() ? up[start + i] * kScale : 0.0f;
    suppressor.process(in_frame, out_frame);
    for (float y : out_frame) out.push_back(y / kScale);
    if (start >= up.size()) break;
  }
  out.erase(out.begin(), out.begin() + kFrame);
  out.resize(std::min(out.size(), up.size()));
  return resample::resample_linear(out, 48000, 16000);
}

}  // namespace audio::record
