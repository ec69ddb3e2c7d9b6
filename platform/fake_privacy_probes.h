#pragma once
// Tests: privacy answers that a test grants and revokes; every answer is counted.
#include <atomic>
#include <functional>

#include "platform/privacy_probes.h"

namespace platform {

class FakePrivacyProbes : public PrivacyProbes {
 public:
  std::atomic<bool> accessibility_on{true};
  std::atomic<bool> listen_on{true};
  std::atomic<bool> post_on{true};
  std::atomic<bool> microphone_on{true};
  std::atomic<bool> system_audio_on{true};
  std::atomic<bool> input_device_on{true};
  std::atomic<int> listen_probes{0};
  // Called before each listen answer with the number of that probe (1 first), so a test
  // can grant on a given probe.
  std::function<void(int)> before_listen;

  void grant_all(bool on) {
    accessibility_on = listen_on = post_on = microphone_on = system_audio_on = on;
  }

  bool accessibility() override { return accessibility_on; }
  bool listen_events() override {
    const int n = ++listen_probes;
    if (before_listen) before_listen(n);
    return listen_on;
  }
  bool post_events() override { return post_on; }
  // Overrides `microphone_on` when set: the sound server's answer a test scripts.
  std::atomic<bool> scripted_mic{false};
  std::atomic<MicAccess> mic_access{MicAccess::Ready};
  MicAccess microphone() override {
    if (scripted_mic) return mic_access;
    return microphone_on ? MicAccess::Ready : MicAccess::Refused;
  }
  bool system_audio_readable() override { return system_audio_on; }
  bool input_device_present() override { return input_device_on; }
};

}  // namespace platform
