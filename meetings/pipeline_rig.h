#pragma once
// Shared by the pipeline's tests: a real store file and meetings folder, real WAV
// tracks, a decoder that answers from a script, and the hooks a host would give.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "meetings/meeting_pipeline.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace meetings::meeting_pipeline::test {

namespace fs = std::filesystem;

// Words at times relative to the window it is given, the same for every window; or,
// with `per_call`, the n-th call's words (the last list repeats).
class ScriptedAsr final : public meeting_asr::ChunkAsr {
 public:
  using Words = std::vector<transcription::asr_engine::TimedSpan>;
  explicit ScriptedAsr(std::vector<Words> per_call) : per_call_(std::move(per_call)) {}

  std::expected<transcription::asr_engine::TimedTranscript, std::string> transcribe_timed(
      std::span<const float>) override {
    const auto n = calls.fetch_add(1);
    if (fail) return std::unexpected(std::string("decoder broke"));
    if (per_call_.empty()) return transcription::asr_engine::TimedTranscript{};
    const auto& words = per_call_[std::min<std::size_t>(n, per_call_.size() - 1)];
    transcription::asr_engine::TimedTranscript t;
    t.kind = transcription::asr_engine::TimedKind::Word;
    t.words = words;
    for (const auto& w : words) t.text += (t.text.empty() ? "" : " ") + w.text;
    return t;
  }

  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};

 private:
  std::vector<Words> per_call_;
};

// Words spaced 0.4 s apart from `start`.
inline ScriptedAsr::Words words_at(double start, const std::vector<std::string>& texts) {
  ScriptedAsr::Words out;
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back({start + 0.4 * static_cast<double>(i), start + 0.4 * static_cast<double>(i) + 0.3, texts[i]});
  return out;
}

struct Rig {
  testkit::TempDir dir;
  fs::path meetings = dir / "meetings";
  std::shared_ptr<storage::db::Database> database = storage::db::testing::open_ok(dir / "murmel.db");
  std::shared_ptr<ScriptedAsr> asr = std::make_shared<ScriptedAsr>(std::vector<ScriptedAsr::Words>{
      words_at(1.0, {"hello", "there"})});
  std::string model = "murmel/parakeet-unified-en-0.6b-gguf";

  std::mutex mu;
  std::vector<MeetingProgressEvent> events;
  std::vector<std::string> finished;
  std::atomic<int> loads{0};

  Rig() { fs::create_directories(meetings); }

  // A WAV of `seconds` of quiet noise at 16 kHz.
  fs::path wav(const std::string& name, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    std::uint32_t seed = 1;
    for (auto& v : samples) {
      seed = seed * 1664525u + 1013904223u;
      v = 0.01f * (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f);
    }
    const auto path = meetings / name;
    EXPECT_TRUE(audio::record::write_wav_i16(path, 16000, samples));
    return path;
  }

  // A stopped meeting whose tracks are the files given (none for a track without one).
  std::string meeting(double seconds, std::optional<fs::path> mic, std::optional<fs::path> sys,
                      storage::meetings::MeetingKind kind = storage::meetings::MeetingKind::in_person) {
    auto m = storage::db::create_meeting_with_kind(*database, "Planning", "manual", kind);
    EXPECT_TRUE(m.has_value());
    EXPECT_TRUE(storage::db::finish_meeting(*database, m->id, seconds, mic));
    if (sys) {
      EXPECT_TRUE(storage::db::set_meeting_sys_wav_path(*database, m->id, *sys));
    }
    EXPECT_TRUE(
        storage::db::set_meeting_state(*database, m->id, storage::meetings::MeetingState::transcribing, std::nullopt));
    return m->id;
  }

  storage::meetings::Meeting row(const std::string& id) {
    return storage::db::get_meeting(*database, id).value().value();
  }
  std::vector<storage::meetings::MeetingSegment> segments(const std::string& id, bool echo = false) {
    return storage::db::segments_with_echo_flag(*database, id, echo).value();
  }
  std::vector<MeetingProgressEvent> seen() {
    std::lock_guard lock(mu);
    return events;
  }

  PipelineDeps deps() {
    PipelineDeps d;
    d.meetings_dir = meetings;
    d.asr_config = default_asr_config();
    d.asr_config.yield_poll = std::chrono::milliseconds(1);
    d.db = database;
    d.load_engine = [this]() -> std::expected<LoadedEngine, MeetingModelError> {
      ++loads;
      return LoadedEngine{model, asr};
    };
    d.vad = []() -> std::expected<std::shared_ptr<audio::vad::ZuzezActivity>, std::string> {
      return std::unexpected(std::string("the Silero VAD is not loaded"));
    };
    d.demand = std::make_shared<transcription::long_audio::NoDemand>();
    d.should_stop = [] { return false; };
    d.on_progress = [this](const MeetingProgressEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    d.on_finished = [this](const std::string& id) {
      std::lock_guard lock(mu);
      finished.push_back(id);
    };
    return d;
  }
};

}  // namespace meetings::meeting_pipeline::test
