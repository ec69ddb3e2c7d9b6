#include "audio/earcons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/threads.h"

namespace audio::earcons {

namespace {
constexpr std::string_view kTarget = "murmel::audio::earcons";
constexpr std::uint32_t kRate = 44100;
constexpr double kPeak = 0.32;

struct Note {
  double hz;  // 0: silence
  double ms;
};

// Decaying sine notes, each with a 2 ms attack so nothing clicks, scaled to the peak.
std::vector<std::uint8_t> synthesise(std::initializer_list<Note> notes) {
  std::vector<double> wave;
  for (const Note& n : notes) {
    auto frames = static_cast<std::size_t>(std::lround(n.ms * kRate / 1000.0));
    for (std::size_t i = 0; i < frames; ++i) {
      double t = static_cast<double>(i) / kRate;
      double attack = std::min(1.0, t / 0.002);
      double decay = std::exp(-t / (n.ms / 1000.0 / 3.0));
      wave.push_back(n.hz > 0 ? attack * decay * std::sin(2 * M_PI * n.hz * t) : 0.0);
    }
  }
  double top = 0;
  for (double x : wave) top = std::max(top, std::fabs(x));
  std::vector<std::int16_t> pcm;
  for (double x : wave) pcm.push_back(static_cast<std::int16_t>(std::lround(x / top * kPeak * 32767.0)));
  auto data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto tag = [&](const char* s) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(s[i]));
  };
  tag("RIFF");
  put(36 + data_bytes, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(kRate, 4);
  put(kRate * 2, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(data_bytes, 4);
  for (auto s : pcm) put(static_cast<std::uint16_t>(s), 2);
  return out;
}

const std::vector<std::uint8_t>& sound(Earcon e) {
  static const std::array<std::vector<std::uint8_t>, 4> sounds = {
      synthesise({{523.25, 70}, {0, 10}, {783.99, 70}}),
      synthesise({{783.99, 70}, {0, 10}, {523.25, 70}}),
      synthesise({{1000, 70}}),
      synthesise({{523.25, 60}, {659.25, 60}, {783.99, 60}, {1046.5, 190}}),
  };
  return sounds[static_cast<std::size_t>(e)];
}
}  // namespace

std::string_view earcon_name(Earcon e) {
  switch (e) {
    case Earcon::Start: return "Start";
    case Earcon::Stop: return "Stop";
    case Earcon::Paste: return "Paste";
    case Earcon::Achievement: return "Achievement";
  }
  return "Start";
}

std::span<const std::uint8_t> wav_bytes(Earcon e) { return sound(e); }

std::uint32_t duration_ms(Earcon e) {
  auto bytes = sound(e).size() - 44;
  return static_cast<std::uint32_t>(bytes / 2 * 1000 / kRate);
}

namespace imp {
std::optional<std::uint32_t> play(Earcon e) {
  if (!sysaudio::output_control()->play_wav(wav_bytes(e))) {
    base::logging::warn(kTarget, "earcon {}: the sound server did not play it", earcon_name(e));
    return std::nullopt;
  }
  return duration_ms(e);
}
}  // namespace imp

void SystemSink::play(Earcon e) {
  try {
    base::spawn_named("murmel-earcon", [e] { imp::play(e); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the earcon is simply not heard.
  }
}

std::optional<sysaudio::SavedOutput> start_take(bool earcons_on, bool mute_while_dictating,
                                                meeting::TakeContext context) {
  if (earcons_on && context == meeting::TakeContext::Dictation) {
    // The chime plays on its own thread; the take waits for it at most 260 ms so that
    // muting does not cut it off.
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    try {
      base::spawn_named("murmel-earcon", [done] {
        imp::play(Earcon::Start);
        std::lock_guard lock(done->mu);
        done->done = true;
        done->cv.notify_all();
      }).detach();
      std::unique_lock lock(done->mu);
      auto limit = std::min<std::uint32_t>(duration_ms(Earcon::Start) + 40, 260);
      done->cv.wait_for(lock, std::chrono::milliseconds(limit), [&] { return done->done; });
    } catch (const std::system_error&) {
    }
  }
  if (!mute_while_dictating) return std::nullopt;
  if (context == meeting::TakeContext::Dictation) return sysaudio::imp::mute_and_save();
  base::logging::info(kTarget, "auto-mute suppressed for {} — a meeting never mutes the computer",
                      meeting::take_context_name(context));
  return std::nullopt;
}

}  // namespace audio::earcons
