#include "audio/capture_setup.h"

#include <atomic>
#include <cstdlib>

#include "audio/capture_worker.h"
#include "audio/input_format.h"
#include "audio/sysaudio.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "platform/fake_audio_input.h"

namespace audio::record {

namespace {
constexpr std::string_view kTarget = "murmel::audio::setup";
std::atomic<bool> g_sound_server{true};
}  // namespace

bool records_from_sound_server() { return g_sound_server.load(std::memory_order_acquire); }

std::expected<std::shared_ptr<platform::audio_in::AudioInput>, std::string> startup_audio_input(
    bool smoke_armed, std::optional<std::string> fake_mic) {
  if (fake_mic && !fake_mic->empty()) {
    if (!smoke_armed) {
      base::logging::warn(kTarget, "{} is set but this is not a --smoke run — ignored; using the real microphone",
                          kFakeMicVar);
    } else {
      auto samples = read_wav_16k_mono(*fake_mic);
      if (!samples) return std::unexpected(fmt::format("{}: {}", kFakeMicVar, samples.error()));
      auto fake = std::make_shared<platform::audio_in::FakeAudioInput>();
      fake->add_device(
          {kFakeMicName, {16000, 1, platform::audio_in::SampleFormat::I16, 0, 0}, {}, {}, {}, std::move(*samples)});
      base::logging::info(kTarget, "smoke run: the microphone is {} playing {}", kFakeMicName, *fake_mic);
      return fake;
    }
  }
  return platform::audio_in::make_pulse_input();
}

void setup_capture(const std::filesystem::path& data_root, bool smoke_armed) {
  auto control = sysaudio::output_control();
  sysaudio::set_restore_file(data_root / "output_restore.json");
  sysaudio::restore_left_over();
  input_format::set_notice_source(control);

  const char* var = std::getenv(kFakeMicVar);
  auto input = startup_audio_input(smoke_armed, var ? std::optional<std::string>(var) : std::nullopt);
  if (!input) {
    // A smoke run asked for a test microphone it cannot have: no take would prove anything.
    base::logging::error(kTarget, "{}", input.error());
    input = std::make_shared<platform::audio_in::FakeAudioInput>();
  }
  g_sound_server.store(std::dynamic_pointer_cast<platform::audio_in::FakeAudioInput>(*input) == nullptr,
                       std::memory_order_release);
  install_capture_service(std::make_shared<CaptureService>(CaptureEnv{*input}));
}

}  // namespace audio::record
