#pragma once
// A scripted input device for tests and end-to-end smoke runs: named devices with
// their default configurations, a switchable default, injected failures, and a
// feeding thread that plays a script of samples (then silence) in real time.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_input.h"

namespace platform::audio_in {

struct FakeDeviceSpec {
  std::string name;
  InputConfig config;
  std::optional<std::string> config_error;  // default_config fails with this
  std::optional<std::string> build_error;   // build fails with this
  std::optional<std::string> play_error;    // play fails with this
  // Mono samples the feeding thread plays (copied to every channel), then silence.
  // Without a script nothing is fed unless `deliver` is called.
  std::optional<std::vector<float>> script;
};

class FakeAudioInput final : public AudioInput, public std::enable_shared_from_this<FakeAudioInput> {
 public:
  ~FakeAudioInput() override;

  // Adds or replaces a device; the first one added becomes the default.
  void add_device(FakeDeviceSpec spec);
  // Changes a device's default configuration (a renegotiation).
  void set_config(const std::string& name, const InputConfig& config);
  // The default input device, or none.
  void set_default(std::optional<std::string> name);

  // Hands interleaved float samples to the playing stream's callback, converted to the
  // device's format. False when no stream plays.
  bool deliver(std::span<const float> interleaved);
  // The user starts speaking now: the playing stream's feeding thread plays `mono`
  // from the frame it captures now on (its next buffer, or later in a burst of buffers
  // it owes), then silence again. False when no stream plays a script
  // (an empty script is silence until then).
  bool speak(std::vector<float> mono);
  // True once the playing stream has played all of its script (false when none plays).
  bool script_played() const;
  // Calls the playing stream's error callback.
  void inject_error(const std::string& message);

  int config_queries() const { return config_queries_.load(); }
  int streams_built() const { return streams_built_.load(); }
  int streams_playing() const;

  std::optional<Device> default_device() override;
  std::expected<InputConfig, std::string> default_config(const Device& device) override;
  std::expected<std::unique_ptr<InputStream>, std::string> build(const Device& device, const InputConfig& config,
                                                                 StreamCallbacks callbacks) override;

  struct Stream;

 private:
  friend struct Stream;
  mutable std::mutex mu_;
  std::map<std::string, FakeDeviceSpec> devices_;
  std::optional<std::string> default_;
  std::vector<Stream*> playing_;
  std::atomic<int> config_queries_{0};
  std::atomic<int> streams_built_{0};
};

}  // namespace platform::audio_in
