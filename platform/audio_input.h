#pragma once
// The microphone as the capture worker sees it: the default input device, its default
// configuration, and an input stream that hands each buffer of interleaved device
// samples to a callback together with the buffer's capture time.
//
// Two implementations: the sound server's default source for the machine's own
// microphone, and a scripted fake device used by tests and by end-to-end smoke runs.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::audio_in {

enum class SampleFormat { I8, I16, I24, I32, U8, U16, F32, F64 };
// "i8", "i16", "i24", "i32", "u8", "u16", "f32", "f64".
std::string_view format_name(SampleFormat format);

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t min_buffer = 0;  // frames; 0 when unknown
  std::uint32_t max_buffer = 0;
};

// A device as the library names it; `id` is the library's own handle for it.
struct Device {
  std::string id;
  std::string name;
};

struct StreamCallbacks {
  // Real-time thread: `samples` interleaved values in the configuration's format
  // (float, int16_t or uint16_t), `capture_ns` the buffer's capture time on the
  // library's clock. Must not lock, allocate, log or wait.
  std::function<void(const void* samples, std::size_t count, std::uint64_t capture_ns)> data;
  // The stream failed or ended on its own.
  std::function<void(const std::string& message)> error;
};

// A running or built input stream; dropping it stops it (no callback runs after the
// destructor returns).
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual std::optional<Device> default_device() = 0;
  // Whether the sound server behind the devices answers at all; a fake device has no
  // server to miss.
  virtual bool server_answers() { return true; }
  virtual std::expected<InputConfig, std::string> default_config(const Device& device) = 0;
  // Built for the configuration's rate, channels and format with the default buffer size.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build(const Device& device,
                                                                         const InputConfig& config,
                                                                         StreamCallbacks callbacks) = 0;
};

// The sound server's default source (PulseAudio, or PipeWire's PulseAudio server). The
// default device is the server's default source unless that is the monitor of an
// output; every question asks the server afresh, over one kept connection made on first
// use. Nothing here starts a server or any other audio system.
std::shared_ptr<AudioInput> make_pulse_input();

}  // namespace platform::audio_in
