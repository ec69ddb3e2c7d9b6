#include "meetings/meeting_job.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "meetings/asr_progress.h"
#include "meetings/pipeline_rig.h"
#include "storage/meeting_files.h"

namespace meetings::meeting_pipeline {
namespace {

namespace fs = std::filesystem;

using storage::meetings::MeetingState;
using test::Rig;
using test::ScriptedAsr;
using test::words_at;

std::vector<std::string> texts(const std::vector<storage::meetings::MeetingSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.text);
  return out;
}

TEST(MeetingJob, TranscribesEachTrackThatIsThereAndEndsComplete) {
  struct Case {
    const char* name;
    bool mic, sys;
    std::vector<std::int64_t> tracks;
  };
  const std::vector<Case> cases = {
      {"both", true, true, {0, 1}},
      {"system audio only (microphone file gone)", false, true, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto mic = rig.wav("m.t0.wav", 8), sys = rig.wav("m.t1.wav", 8);
    if (!c.mic) fs::remove(mic);
    const auto id = rig.meeting(8, mic, sys);
    auto result = run_meeting_job(rig.deps(), id);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, MeetingState::complete);
    const auto row = rig.row(id);
    EXPECT_EQ(row.state, "complete");
    EXPECT_EQ(row.error, std::nullopt);
    EXPECT_DOUBLE_EQ(row.processed_through_seconds, 8.0);
    std::vector<std::int64_t> tracks;
    for (const auto& s : rig.segments(id)) tracks.push_back(s.track);
    EXPECT_EQ(tracks, c.tracks);
    EXPECT_EQ(storage::db::meeting_asr_model(*rig.database, id).value(), rig.model);
    const auto events = rig.seen();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (MeetingProgressEvent{id, "complete", 100, 8.0, 8.0, std::nullopt}));
    EXPECT_EQ(rig.finished, std::vector<std::string>{id});
  }
}

TEST(MeetingJob, EndsFailedWithoutDecodingWhenNoAudioCanBeRead) {
  struct Case {
    const char* name;
    std::function<std::string(Rig&)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"both files removed",
       [](Rig& rig) {
         auto mic = rig.wav("x.t0.wav", 3), sys = rig.wav("x.t1.wav", 3);
         fs::remove(mic);
         fs::remove(sys);
         return rig.meeting(3, mic, sys);
       },
       "The audio for this meeting was removed before it was transcribed."},
      {"tracks named outside the meetings folder, or through a link",
       [](Rig& rig) {
         const auto outside = rig.dir / "elsewhere.wav";
         fs::rename(rig.wav("w.t0.wav", 3), outside);
         fs::create_symlink(outside, rig.meetings / "w.t1.wav");
         return rig.meeting(3, outside, rig.meetings / "w.t1.wav");
       },
       "The audio for this meeting was removed before it was transcribed."},
      {"not WAV files",
       [](Rig& rig) {
         testkit::write_text(rig.meetings / "y.t0.wav", "not a wav");
         return rig.meeting(3, rig.meetings / "y.t0.wav", std::nullopt);
       },
       "Murmel could not read this meeting's audio files."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto id = c.make(rig);
    auto result = run_meeting_job(rig.deps(), id);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, MeetingState::failed);
    EXPECT_EQ(rig.row(id).state, "failed");
    EXPECT_EQ(rig.row(id).error, c.message);
    EXPECT_EQ(rig.loads.load(), 0);
    ASSERT_EQ(rig.seen().size(), 1u);
    EXPECT_EQ(rig.seen()[0].error, c.message);
  }
}

TEST(MeetingJob, ACompleteOrDeletedMeetingIsLeftAlone) {
  Rig rig;
  const auto id = rig.meeting(3, rig.wav("z.t0.wav", 3), std::nullopt);
  ASSERT_TRUE(storage::db::set_meeting_state(*rig.database, id, MeetingState::complete, std::string("kept")));
  EXPECT_EQ(run_meeting_job(rig.deps(), id).value(), MeetingState::complete);
  EXPECT_EQ(rig.row(id).error, "kept");
  base::logging::ScopedCapture logs;
  EXPECT_EQ(run_meeting_job(rig.deps(), "no-such-meeting").value(), MeetingState::failed);
  EXPECT_TRUE(logs.contains("meeting pipeline: no-such-meeting was deleted before it was transcribed"));
  EXPECT_TRUE(rig.seen().empty());
  EXPECT_EQ(rig.loads.load(), 0);
}

TEST(MeetingJob, AMeetingParkedForAModelComesBackWithItsNoteAndPartialFlag) {
  Rig rig;
  const auto id = rig.meeting(8, rig.wav("p.t0.wav", 8), std::nullopt);
  const std::string note = "Murmel closed while this meeting was recording; the audio was recovered at the next launch";
  ASSERT_TRUE(storage::db::set_meeting_state(*rig.database, id, MeetingState::partial, note));
  auto deps = rig.deps();
  deps.load_engine = []() -> std::expected<LoadedEngine, MeetingModelError> {
    return std::unexpected(MeetingModelError{MeetingModelError::Kind::NotOnDisk, "murmel/parakeet-unified-en-0.6b-gguf"});
  };
  base::logging::ScopedCapture logs;
  EXPECT_EQ(run_meeting_job(deps, id).value(), MeetingState::waiting_for_model);
  EXPECT_TRUE(logs.contains("meeting " + id + ": waiting_for_model (murmel/parakeet-unified-en-0.6b-gguf is not on disk)"));
  EXPECT_EQ(rig.row(id).state, "waiting_for_model");
  EXPECT_EQ(rig.row(id).error, std::string(kWaitingForModelMessage));
  EXPECT_EQ(read_capture_carry(rig.meetings, id), (CaptureCarry{true, note}));
  EXPECT_EQ(rig.seen().back().state, "waiting_for_model");

  // The download finishes: parked meetings go back to transcribing and are queued.
  std::vector<std::string> queued;
  EXPECT_EQ(requeue_waiting_for_model(*rig.database, [&](const std::string& m) { queued.push_back(m); }), 1u);
  EXPECT_EQ(queued, std::vector<std::string>{id});
  EXPECT_EQ(rig.row(id).state, "transcribing");
  EXPECT_EQ(rig.row(id).error, std::nullopt);
  EXPECT_EQ(requeue_waiting_for_model(*rig.database, [&](const std::string& m) { queued.push_back(m); }), 0u);

  EXPECT_EQ(run_meeting_job(rig.deps(), id).value(), MeetingState::partial);
  EXPECT_EQ(rig.row(id).error, note);
  EXPECT_FALSE(fs::exists(capture_carry_path(rig.meetings, id)));
}

TEST(MeetingJob, TheWaitingMessageIsNoNoteButAnyOtherStoredErrorIs) {
  for (const std::string& stored : {std::string(kWaitingForModelMessage), std::string("Recovered after a crash")}) {
    Rig rig;
    const auto id = rig.meeting(4, rig.wav("n.t0.wav", 4), std::nullopt);
    ASSERT_TRUE(storage::db::set_meeting_state(*rig.database, id, MeetingState::transcribing, stored));
    EXPECT_EQ(run_meeting_job(rig.deps(), id).value(), MeetingState::complete);
    const auto expected = stored == kWaitingForModelMessage ? std::nullopt : std::optional(stored);
    EXPECT_EQ(rig.row(id).error, expected);
  }
}

TEST(MeetingJob, AnUnreadableCarryCountsAsPartial) {
  Rig rig;
  const auto id = rig.meeting(4, rig.wav("u.t0.wav", 4), std::nullopt);
  testkit::write_text(capture_carry_path(rig.meetings, id), "{\"partial\":");
  base::logging::ScopedCapture logs;
  EXPECT_EQ(run_meeting_job(rig.deps(), id).value(), MeetingState::partial);
  EXPECT_TRUE(logs.contains("unreadable capture carry"));
  EXPECT_EQ(rig.row(id).error, std::nullopt);
}

TEST(MeetingJob, AResumedTrackStoresNoSegmentTwice) {
  Rig rig;
  // Three windows on the clock: 0-30, 30-60, 60-70 s; each hears one word 5 s in.
  rig.asr = std::make_shared<ScriptedAsr>(std::vector<ScriptedAsr::Words>{
      words_at(5, {"one"}), words_at(7, {"two"}), words_at(7, {"three"})});
  const auto id = rig.meeting(70, rig.wav("r.t0.wav", 70), std::nullopt);
  // The first launch stops after one window.
  auto deps = rig.deps();
  deps.should_stop = [&] { return rig.asr->calls.load() >= 1; };
  base::logging::ScopedCapture logs;
  EXPECT_EQ(run_meeting_job(deps, id).value(), MeetingState::transcribing);
  EXPECT_TRUE(logs.contains("meeting " + id + ": track 0 interrupted at 30.0s \u2014 resumes next launch"));
  EXPECT_TRUE(logs.contains("interrupted=true"));
  EXPECT_EQ(rig.row(id).state, "transcribing");
  EXPECT_EQ(texts(rig.segments(id)), std::vector<std::string>{"one"});
  // It died after storing the second window's segment, before its ledger entry.
  const storage::meetings::NewMeetingSegment orphan{35.0, 35.3, "two", std::nullopt, 0};
  ASSERT_TRUE(storage::db::append_meeting_segments(*rig.database, id, std::span(&orphan, 1)));
  EXPECT_EQ(run_meeting_job(rig.deps(), id).value(), MeetingState::complete);
  EXPECT_EQ(texts(rig.segments(id)), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(rig.asr->calls.load(), 3);  // the recorded window was not decoded again
}

TEST(MeetingJob, AnotherModelStartsTheMeetingOver) {
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    std::string previous;
  };
  const std::vector<Case> cases = {{"recorded model", "murmel/whisper-tiny-gguf", "murmel/whisper-tiny-gguf"},
                                   {"no recorded model", std::nullopt, "an unrecorded model"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto id = rig.meeting(4, rig.wav("s.t0.wav", 4), std::nullopt);
    if (c.recorded) {
      ASSERT_TRUE(storage::db::set_meeting_asr_model(*rig.database, id, *c.recorded));
    }
    const storage::meetings::NewMeetingSegment old{0.5, 1.0, "stale", std::nullopt, 1};
    ASSERT_TRUE(storage::db::append_meeting_segments(*rig.database, id, std::span(&old, 1)));
    testkit::write_text(rig.meetings / (id + ".t0.asr-progress.json"), "{}");
    base::logging::ScopedCapture logs;
    EXPECT_EQ(run_meeting_job(rig.deps(), id).value(), MeetingState::complete);
    EXPECT_TRUE(logs.contains("meeting " + id + ": was partly transcribed by " + c.previous + ", now decoding with " +
                              rig.model + " \u2014 starting over"));
    EXPECT_EQ(texts(rig.segments(id)), std::vector<std::string>{"hello there"});
  }
  // A first run leaves nothing to start over from.
  Rig rig;
  const auto id = rig.meeting(4, rig.wav("f.t0.wav", 4), std::nullopt);
  base::logging::ScopedCapture logs;
  EXPECT_EQ(run_meeting_job(rig.deps(), id).value(), MeetingState::complete);
  EXPECT_FALSE(logs.contains("starting over"));
}

TEST(MeetingJob, TheOutcomeFollowsTheSegmentsAndFailedWindows) {
  const std::string part_failed = "Part of this meeting could not be transcribed. The rest of the transcript is here.";
  struct Case {
    const char* name;
    std::vector<ScriptedAsr::Words> script;  // per window; an empty list decodes to nothing
    int fail_from_call;                      // windows from this call on fail; -1 none
    bool was_partial;
    MeetingState state;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"all heard", {words_at(5, {"a"})}, -1, false, MeetingState::complete, std::nullopt},
      {"was partial", {words_at(5, {"a"})}, -1, true, MeetingState::partial, std::nullopt},
      {"one window failed", {words_at(5, {"a"})}, 1, false, MeetingState::partial, part_failed},
      {"silence", {{}}, -1, false, MeetingState::failed, "Murmel found no speech in this meeting's audio."},
      {"silence and a failure", {{}}, 1, false, MeetingState::failed,
       "Murmel found no speech in the parts of this meeting it could transcribe \u2014 speech recognition failed on "
       "the rest. Press Retry."},
      {"every window failed", {{}}, 0, false, MeetingState::failed,
       "Murmel could not transcribe this meeting \u2014 speech recognition failed on all of its audio. Press Retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    class Failing final : public meeting_asr::ChunkAsr {
     public:
      Failing(std::shared_ptr<ScriptedAsr> inner, int from) : inner_(std::move(inner)), from_(from) {}
      std::expected<transcription::asr_engine::TimedTranscript, std::string> transcribe_timed(
          std::span<const float> s) override {
        if (from_ >= 0 && inner_->calls.load() >= from_) {
          ++inner_->calls;
          return std::unexpected(std::string("decoder broke"));
        }
        return inner_->transcribe_timed(s);
      }

     private:
      std::shared_ptr<ScriptedAsr> inner_;
      int from_;
    };
    auto scripted = std::make_shared<ScriptedAsr>(c.script);
    const auto id = rig.meeting(45, rig.wav("o.t0.wav", 45), std::nullopt);  // two windows
    if (c.was_partial) {
      ASSERT_TRUE(storage::db::set_meeting_state(*rig.database, id, MeetingState::partial, std::nullopt));
    }
    auto deps = rig.deps();
    deps.load_engine = [&]() -> std::expected<LoadedEngine, MeetingModelError> {
      return LoadedEngine{rig.model, std::make_shared<Failing>(scripted, c.fail_from_call)};
    };
    EXPECT_EQ(run_meeting_job(deps, id).value(), c.state);
    EXPECT_EQ(rig.row(id).state, storage::meetings::state_text(c.state));
    EXPECT_EQ(rig.row(id).error, c.message);
    // Failed or not, the final event reports the whole meeting as gone through.
    EXPECT_EQ(rig.seen().back().percent, 100);
    EXPECT_EQ(rig.finished.size(), c.state == MeetingState::failed ? 0u : 1u);
  }
}

TEST(ResolveMeetingModel, PrefersThePrimaryThenAnUsableFallbackOnDisk) {
  const std::string primary = "whisper-base.en", other = "whisper-tiny";
  auto on_disk = [](std::set<std::string> ids) -> ModelReady {
    return [ids](const std::string& id) -> std::optional<ResolvedModel> {
      if (!ids.contains(id)) return std::nullopt;
      return ResolvedModel{id, "/models/" + id};
    };
  };
  using K = MeetingModelError::Kind;
  EXPECT_EQ(resolve_meeting_model(primary, other, "en", on_disk({primary, other}))->id, primary);
  EXPECT_EQ(resolve_meeting_model(primary, "  " + other + " ", "en", on_disk({other}))->id, other);
  EXPECT_EQ(resolve_meeting_model(primary, other, "en", on_disk({})).error(), (MeetingModelError{K::NotOnDisk, primary}));
  EXPECT_EQ(resolve_meeting_model(primary, "", "en", on_disk({other})).error().kind, K::NotOnDisk);
  EXPECT_EQ(resolve_meeting_model(primary, "no/such-model", "en", on_disk({"no/such-model"})).error().kind,
            K::NotOnDisk);
  EXPECT_EQ(resolve_meeting_model("no/such-model", other, "en", on_disk({other})).error().kind, K::Unavailable);
  const auto german = resolve_meeting_model(primary, other, "de", on_disk({primary}));
  ASSERT_FALSE(german.has_value());
  EXPECT_EQ(german.error().kind, K::Unavailable);
  EXPECT_FALSE(german.error().text.empty());
}

TEST(ResetForRetry, RefusesWithoutAudioElseClearsTheRunAndKeepsTheCarry) {
  Rig rig;
  const auto id = rig.meeting(4, rig.wav("q.t0.wav", 4), std::nullopt);
  const storage::meetings::NewMeetingSegment seg{0.5, 1.0, "old", std::nullopt, 0};
  ASSERT_TRUE(storage::db::append_meeting_segments(*rig.database, id, std::span(&seg, 1)));
  ASSERT_TRUE(storage::db::set_meeting_state(*rig.database, id, MeetingState::failed, std::string("broke")));
  const auto ledgers = storage::meeting_files::ledger_paths(rig.meetings, id);
  for (const auto& p : ledgers) testkit::write_text(p, "{}");

  EXPECT_EQ(reset_for_retry(*rig.database, rig.meetings, "gone").error(), "that meeting is no longer here");
  {
    // A row that says the audio was not kept is refused even with the file there.
    auto other =
        storage::db::create_meeting_with_kind(*rig.database, "x", "manual", storage::meetings::MeetingKind::unknown)
            .value();
    ASSERT_TRUE(storage::db::finish_meeting(*rig.database, other.id, 3, std::nullopt));
    base::logging::ScopedCapture logs;
    EXPECT_EQ(reset_for_retry(*rig.database, rig.meetings, other.id).error(), std::string(kAudioGoneRetryMessage));
    EXPECT_TRUE(logs.contains("meeting_pipeline retry_refused id=" + other.id +
                              " state=recording audio_kept=false has_wav_path=false"));
  }

  ASSERT_TRUE(reset_for_retry(*rig.database, rig.meetings, id));
  EXPECT_EQ(rig.row(id).state, "transcribing");
  EXPECT_EQ(rig.row(id).error, std::nullopt);
  EXPECT_TRUE(rig.segments(id).empty());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(ledgers[i])) << ledgers[i];
  EXPECT_TRUE(fs::exists(capture_carry_path(rig.meetings, id)));

  fs::remove(rig.meetings / "q.t0.wav");
  EXPECT_EQ(reset_for_retry(*rig.database, rig.meetings, id).error(), std::string(kAudioGoneRetryMessage));
}

TEST(LedgerRecordsFailedWindow, LooksAtTheMicrophoneLedgerThenTheSystemOne) {
  Rig rig;
  meeting_asr::JsonProgressStore store(rig.meetings);
  transcription::long_audio::ChunkOutcome ok;
  ok.content_end = 30;
  auto failed = ok;
  failed.status = transcription::long_audio::ChunkStatus::AsrFailed;
  EXPECT_FALSE(ledger_records_failed_window(rig.meetings, "m"));
  ASSERT_TRUE(store.record_chunk("m.t0", ok));
  EXPECT_FALSE(ledger_records_failed_window(rig.meetings, "m"));
  ASSERT_TRUE(store.record_chunk("m.t1", failed));
  EXPECT_TRUE(ledger_records_failed_window(rig.meetings, "m"));
  EXPECT_EQ(decode_ledger_paths(rig.meetings, "m"),
            (std::vector<fs::path>{rig.meetings / "m.t0.asr-progress.json", rig.meetings / "m.t1.asr-progress.json"}));
}

}  // namespace
}  // namespace meetings::meeting_pipeline
