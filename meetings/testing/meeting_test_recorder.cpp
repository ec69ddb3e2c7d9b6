// A meeting recorder in a process of its own: records a two-track meeting into the
// folder given, binds it to the meeting id given, prints "ready {jid}" once audio has
// reached the spill files, and records until it is killed.
//
//   murmel_meeting_test_recorder <meetings folder> <meeting id>
//   murmel_meeting_test_recorder <meetings folder> <meeting id> --call <far.wav> <near.wav>
//
// The first form records a tone on both tracks at 48 kHz. With --call it records the
// virtual call of virtual_call_testutil.h at 16 kHz mono, at real-time pace, and prints
// "fed {seconds}" after every tenth of a second of audio handed to the tracks.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/rt_capture.h"
#include "audio/wav.h"
#include "meetings/meeting_session.h"
#include "meetings/virtual_call_testutil.h"

namespace {

class HeldStream final : public meetings::CaptureStream {
 public:
  std::expected<void, std::string> hold() override { return {}; }
  void release() override {}
};

}  // namespace

int main(int argc, char** argv) {
  const bool call = argc == 6 && std::string_view(argv[3]) == "--call";
  if (argc != 3 && !call) {
    std::fprintf(stderr, "usage: %s <meetings folder> <meeting id> [--call <far.wav> <near.wav>]\n", argv[0]);
    return 2;
  }
  meetings::test::VirtualCall voices;
  if (call) {
    auto far = audio::record::read_wav_16k_mono(argv[4]);
    auto near = audio::record::read_wav_16k_mono(argv[5]);
    if (!far || !near) {
      std::fprintf(stderr, "cannot read the voices\n");
      return 1;
    }
    voices.far = std::move(*far);
    voices.near = std::move(*near);
  }
  const std::uint32_t kRate = call ? 16000 : 48000;
  const std::uint32_t kFrames = kRate / 100;  // 10 ms
  const std::uint16_t kChannels = call ? 1 : 2;
  auto config = meetings::SessionConfig::make(argv[1], kRate, kChannels);
  config.tracks = 2;
  config.stream = std::make_shared<HeldStream>();
  config.idle_sleep = nullptr;
  auto session = meetings::MeetingSession::start(std::move(config));
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().message().c_str());
    return 1;
  }
  auto capture = (*session)->capture();
  if (auto bound = capture->bind_row(argv[2]); !bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  auto spills = capture->track_spill_paths();
  std::vector<float> block(kFrames * 2), sys(kFrames);
  bool announced = false;
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t b = 0;; ++b) {
    audio::record::CaptureStamp stamp{static_cast<std::uint64_t>(b) * 10'000'000, b * kFrames, 0, kFrames, kRate};
    if (call) {
      block.resize(kFrames);
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        block[i] = voices.mic(b * kFrames + i);
        sys[i] = voices.sys(b * kFrames + i);
      }
      audio::record::fan_out_block(block, std::span(&stamp, 1), nullptr, std::nullopt);
      meetings::fan_out_tap_block(sys, std::span(&stamp, 1));
      if (announced && (b + 1) % 10 == 0) {
        std::printf("fed %.2f\n", static_cast<double>((b + 1) * kFrames) / kRate);
        std::fflush(stdout);
      }
    } else {
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        double t = static_cast<double>(b * kFrames + i) / kRate;
        block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
      }
      audio::record::fan_out_block(block, std::span(&stamp, 1), nullptr, std::nullopt);
      meetings::fan_out_tap_block(block, std::span(&stamp, 1));
    }
    if (!announced && spills.size() == 2) {
      auto has_audio = [](const std::filesystem::path& p) {
        std::error_code ec;
        auto size = std::filesystem::file_size(p, ec);
        return !ec && size > 0;
      };
      if (has_audio(spills[0]) && has_audio(spills[1])) {
        auto jid = spills[0].filename().string();
        std::printf("ready %s\n", jid.substr(0, jid.find('.')).c_str());
        std::fflush(stdout);
        announced = true;
      }
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (b + 1)));
  }
}
