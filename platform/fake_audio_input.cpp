#include "platform/fake_audio_input.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace platform::audio_in {

struct FakeAudioInput::Stream final : InputStream {
  Stream(std::shared_ptr<FakeAudioInput> owner, InputConfig config, StreamCallbacks callbacks,
         std::optional<std::vector<float>> script, std::optional<std::string> play_error)
      : owner(std::move(owner)),
        config(config),
        callbacks(std::move(callbacks)),
        script(std::move(script)),
        play_error(std::move(play_error)) {}

  ~Stream() override {
    {
      std::lock_guard lock(owner->mu_);
      std::erase(owner->playing_, this);
    }
    stop.store(true);
    if (feeder.joinable()) feeder.join();
  }

  std::expected<void, std::string> play() override {
    if (play_error) return std::unexpected(*play_error);
    {
      std::lock_guard lock(owner->mu_);
      owner->playing_.push_back(this);
    }
    if (script) feeder = std::thread([this] { feed(); });
    return {};
  }

  // Converts to the device's format and calls the data callback; serialised so the
  // callback sees one buffer at a time, as from a real device.
  void send(std::span<const float> interleaved) {
    std::lock_guard lock(send_mu);
    auto capture_ns = static_cast<std::uint64_t>(frames_sent * 1'000'000'000.0 / config.sample_rate);
    frames_sent += interleaved.size() / std::max<std::uint16_t>(config.channels, 1);
    if (!callbacks.data) return;
    switch (config.format) {
      case SampleFormat::I16: {
        std::vector<std::int16_t> v(interleaved.size());
        for (std::size_t i = 0; i < v.size(); ++i)
          v[i] = static_cast<std::int16_t>(std::lround(std::clamp(interleaved[i], -1.0f, 1.0f) * 32767.0f));
        callbacks.data(v.data(), v.size(), capture_ns);
        break;
      }
      case SampleFormat::U16: {
        std::vector<std::uint16_t> v(interleaved.size());
        for (std::size_t i = 0; i < v.size(); ++i)
          v[i] = static_cast<std::uint16_t>(std::lround(std::clamp(interleaved[i], -1.0f, 1.0f) * 32767.0f) + 32768);
        callbacks.data(v.data(), v.size(), capture_ns);
        break;
      }
      default: callbacks.data(interleaved.data(), interleaved.size(), capture_ns); break;
    }
  }

  // 10 ms buffers in real time: the script first, then silence. A script spoken now
  // starts at the frame the stream captures now, as a microphone hears it: when the
  // feeder runs behind (a busy machine) and catches up in a burst, the frames it owes
  // were captured before the speaking began and stay silent.
  void feed() {
    const std::size_t frames = std::max<std::uint32_t>(config.sample_rate / 100, 1);
    std::vector<float> block(frames * config.channels);
    std::int64_t pos = 0;  // below 0: frames of silence before the script begins
    std::uint64_t fed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto next = t0;
    while (!stop.load()) {
      {
        std::lock_guard lock(script_mu);
        if (next_script) {
          script = std::move(next_script);
          next_script.reset();
          const double late = std::chrono::duration<double>(next_script_at - t0).count() * config.sample_rate -
                              static_cast<double>(fed);
          pos = late > 0 ? -static_cast<std::int64_t>(late) : 0;
        }
        for (std::size_t f = 0; f < frames; ++f) {
          float x = pos >= 0 && static_cast<std::size_t>(pos) < script->size() ? (*script)[static_cast<std::size_t>(pos)] : 0.0f;
          ++pos;
          for (std::uint16_t c = 0; c < config.channels; ++c) block[f * config.channels + c] = x;
        }
        played = pos >= 0 && static_cast<std::size_t>(pos) >= script->size();
      }
      send(block);
      fed += frames;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }

  std::shared_ptr<FakeAudioInput> owner;
  InputConfig config;
  StreamCallbacks callbacks;
  std::optional<std::vector<float>> script;
  std::optional<std::string> play_error;
  std::mutex script_mu;  // guards the script, its successor and `played` for the feeder
  std::optional<std::vector<float>> next_script;
  std::chrono::steady_clock::time_point next_script_at;  // when `next_script` was spoken
  bool played = false;
  std::mutex send_mu;
  std::uint64_t frames_sent = 0;
  std::atomic<bool> stop{false};
  std::thread feeder;
};

FakeAudioInput::~FakeAudioInput() = default;

void FakeAudioInput::add_device(FakeDeviceSpec spec) {
  std::lock_guard lock(mu_);
  if (!default_) default_ = spec.name;
  auto name = spec.name;
  devices_[name] = std::move(spec);
}

void FakeAudioInput::set_config(const std::string& name, const InputConfig& config) {
  std::lock_guard lock(mu_);
  devices_[name].config = config;
}

void FakeAudioInput::set_default(std::optional<std::string> name) {
  std::lock_guard lock(mu_);
  default_ = std::move(name);
}

bool FakeAudioInput::deliver(std::span<const float> interleaved) {
  Stream* s = nullptr;
  std::lock_guard lock(mu_);  // held so the stream cannot be dropped meanwhile
  if (playing_.empty()) return false;
  s = playing_.back();
  s->send(interleaved);
  return true;
}

void FakeAudioInput::inject_error(const std::string& message) {
  std::lock_guard lock(mu_);
  for (auto* s : playing_)
    if (s->callbacks.error) s->callbacks.error(message);
}

bool FakeAudioInput::speak(std::vector<float> mono) {
  std::lock_guard lock(mu_);
  for (auto* s : playing_) {
    std::lock_guard script_lock(s->script_mu);
    if (!s->script) continue;
    s->next_script = std::move(mono);
    s->next_script_at = std::chrono::steady_clock::now();
    s->played = false;
    return true;
  }
  return false;
}

bool FakeAudioInput::script_played() const {
  std::lock_guard lock(mu_);
  for (auto* s : playing_) {
    std::lock_guard script_lock(s->script_mu);
    if (!s->script) continue;
    return s->played && !s->next_script;
  }
  return false;
}

int FakeAudioInput::streams_playing() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(playing_.size());
}

std::optional<Device> FakeAudioInput::default_device() {
  std::lock_guard lock(mu_);
  if (!default_ || !devices_.contains(*default_)) return std::nullopt;
  return Device{*default_, *default_};
}

std::expected<InputConfig, std::string> FakeAudioInput::default_config(const Device& device) {
  config_queries_.fetch_add(1);
  std::lock_guard lock(mu_);
  auto it = devices_.find(device.id);
  if (it == devices_.end()) return std::unexpected(std::string("device not available"));
  if (it->second.config_error) return std::unexpected(*it->second.config_error);
  return it->second.config;
}

std::expected<std::unique_ptr<InputStream>, std::string> FakeAudioInput::build(const Device& device,
                                                                               const InputConfig& config,
                                                                               StreamCallbacks callbacks) {
  std::optional<std::vector<float>> script;
  std::optional<std::string> play_error;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(device.id);
    if (it == devices_.end()) return std::unexpected(std::string("device not available"));
    if (it->second.build_error) return std::unexpected(*it->second.build_error);
    script = it->second.script;
    play_error = it->second.play_error;
  }
  streams_built_.fetch_add(1);
  return std::make_unique<Stream>(shared_from_this(), config, std::move(callbacks), std::move(script),
                                  std::move(play_error));
}

}  // namespace platform::audio_in
