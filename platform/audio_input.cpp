#include "platform/audio_input.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <portaudio.h>

namespace audio_in {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

namespace {

// PortAudio is initialised once for the process and never terminated: streams may be
// dropped on any thread up to exit.
std::expected<void, std::string> ensure_initialised() {
  static const PaError status = Pa_Initialize();
  if (status != paNoError) return std::unexpected(std::string(Pa_GetErrorText(status)));
  return {};
}

class PaStreamHandle final : public InputStream {
 public:
  explicit PaStreamHandle(StreamCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
  ~PaStreamHandle() override {
    if (!stream_) return;
    stopping_.store(true, std::memory_order_release);
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

  std::expected<void, std::string> open(PaDeviceIndex device, const InputConfig& config) {
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = config.channels;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    PaError e = Pa_OpenStream(&stream_, &in, nullptr, config.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                              &PaStreamHandle::on_data, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return std::unexpected(std::string(Pa_GetErrorText(e)));
    }
    channels_ = config.channels;
    Pa_SetStreamFinishedCallback(stream_, &PaStreamHandle::on_finished);
    return {};
  }

  std::expected<void, std::string> play() override {
    PaError e = Pa_StartStream(stream_);
    if (e != paNoError) return std::unexpected(std::string(Pa_GetErrorText(e)));
    return {};
  }

 private:
  static int on_data(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                     PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    if (input && self->callbacks_.data) {
      double t = time ? time->inputBufferAdcTime : 0.0;
      auto ns = t > 0 ? static_cast<std::uint64_t>(std::llround(t * 1e9)) : 0;
      self->callbacks_.data(input, frames * self->channels_, ns);
    }
    return paContinue;
  }
  // PortAudio has no error callback: a stream that finishes without being asked to is
  // the device going away.
  static void on_finished(void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    if (!self->stopping_.load(std::memory_order_acquire) && self->callbacks_.error)
      self->callbacks_.error("the input stream stopped unexpectedly");
  }

  StreamCallbacks callbacks_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::uint16_t channels_ = 1;
};

class PortAudioInput final : public AudioInput {
 public:
  std::optional<Device> default_device() override {
    if (!ensure_initialised()) return std::nullopt;
    PaDeviceIndex i = Pa_GetDefaultInputDevice();
    if (i == paNoDevice) return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    return Device{std::to_string(i), info && info->name ? info->name : ""};
  }

  std::expected<InputConfig, std::string> default_config(const Device& device) override {
    if (auto ok = ensure_initialised(); !ok) return std::unexpected(ok.error());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_of(device));
    if (!info || info->maxInputChannels < 1) return std::unexpected(std::string("the device has no input channels"));
    InputConfig c;
    c.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
    // PortAudio converts to float for us; a dictation microphone needs at most two channels.
    c.channels = static_cast<std::uint16_t>(info->maxInputChannels >= 2 ? 2 : 1);
    c.format = SampleFormat::F32;
    return c;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build(const Device& device, const InputConfig& config,
                                                                 StreamCallbacks callbacks) override {
    if (auto ok = ensure_initialised(); !ok) return std::unexpected(ok.error());
    auto stream = std::make_unique<PaStreamHandle>(std::move(callbacks));
    if (auto ok = stream->open(index_of(device), config); !ok) return std::unexpected(ok.error());
    return stream;
  }

 private:
  static PaDeviceIndex index_of(const Device& device) {
    try {
      return static_cast<PaDeviceIndex>(std::stoi(device.id));
    } catch (...) {
      return paNoDevice;
    }
  }
};

}  // namespace

std::shared_ptr<AudioInput> make_portaudio_input() { return std::make_shared<PortAudioInput>(); }

}  // namespace audio_in
