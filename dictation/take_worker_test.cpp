#include "dictation/take_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/fake_polish.h"
#include "dictation/take_rig.h"
#include "dictation/zuzez_prefs.h"
#include "polish/polish_stage.h"
#include "storage/failed_takes.h"
#include "storage/history.h"
#include "storage/user_context.h"

namespace dictation::take {
namespace {

using testing::TakeRig;
using testing::tone;
using transcription::FakeReply;

std::vector<storage::db::TranscriptEntry> history(storage::db::Database& db) {
  auto page = storage::db::list_transcripts_page(db, 50, std::nullopt, std::nullopt);
  EXPECT_TRUE(page.has_value());
  return page.value_or(std::vector<storage::db::TranscriptEntry>{});
}

std::size_t failed_rows(storage::db::Database& db) {
  return storage::db::list_failed_dictations(db).value().size();
}

// The gates in front of the engine: digital silence and too little voice never reach
// it; 0.35 s of voice does.
TEST(TakeWorkerTest, SilentAndSpeechlessTakesNeverReachTheEngine) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    double voiced;
    std::string event;
    std::string message;
    std::size_t decodes;
  };
  const std::vector<Case> cases = {
      {"all zero", std::vector<float>(16000, 0.0f), 1.0, "take_failed",
       "That take recorded pure silence — check your input device, it may be muted.", 0},
      {"0.34 s voiced", tone(16000), 0.34, "paste_outcome", "Didn't catch any speech — hold and speak", 0},
      {"0.35 s voiced", tone(16000), 0.35, "transcript", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    rig.script->push(FakeReply::ok("hello there"));
    rig.run_worker_on(rig.recording(c.samples, c.voiced));
    EXPECT_EQ(rig.script->calls(), c.decodes);
    auto payloads = rig.events->named(c.event);
    ASSERT_EQ(payloads.size(), 1u);
    if (!c.message.empty()) {
      const auto& p = payloads[0];
      EXPECT_EQ(p.is_string() ? p.get<std::string>() : p.at("message").get<std::string>(), c.message);
    }
    if (c.event == "take_failed") {
      EXPECT_EQ(payloads[0].at("code"), "silent_capture");
      EXPECT_EQ(payloads[0].at("needsPermission"), false);
      EXPECT_FALSE(payloads[0].at("failed").is_null());  // the clip is kept for a retry
    }
    EXPECT_EQ(rig.events->named("take_done").size(), 1u);
    EXPECT_FALSE(rig.state->busy.get());
  }
}

TEST(TakeWorkerTest, SilenceWithTheMicrophoneBlockedAsksForThePermission) {
  TakeRig rig;
  rig.mic->store(MicAuth::Denied);
  rig.run_worker_on(rig.recording(std::vector<float>(8000, 0.0f), 1.0));
  auto gate = rig.events->named("mic_permission_required");
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate[0], (nlohmann::json{{"prompting", false}, {"status", "denied"}}));
  auto failed = rig.events->named("take_failed").at(0);
  EXPECT_EQ(failed.at("needsPermission"), true);
  EXPECT_EQ(failed.at("message"),
            "That take recorded pure silence — the sound server is not letting Murmel hear the microphone.");
}

// A loop that starts after twelve words is cut off and the words kept; one that starts
// after eleven throws the whole take away, keeping the clip.
TEST(TakeWorkerTest, RepetitionLoopIsCutAfterTwelveWordsAndRejectedAfterEleven) {
  auto words = [](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += "w" + std::to_string(k) + " ";
    return s;
  };
  {
    TakeRig rig;
    rig.script->push(FakeReply::ok(words(12) + "go go go go"));
    rig.run_worker_on(rig.recording(tone(16000), 1.0));
    auto rows = history(*rig.db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].word_count, 12);
    EXPECT_EQ(rows[0].text.find("go"), std::string::npos) << rows[0].text;
    EXPECT_NE(rows[0].text.find("w11"), std::string::npos) << rows[0].text;
  }
  {
    TakeRig rig;
    rig.script->push(FakeReply::ok(words(11) + "go go go go"));
    rig.run_worker_on(rig.recording(tone(16000), 1.0));
    EXPECT_TRUE(history(*rig.db).empty());
    auto errors = rig.events->named("transcript_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0].contains("code"));
    EXPECT_EQ(errors[0].at("message"), "Didn't catch any speech — hold and speak");
    EXPECT_EQ(errors[0].at("failed").at("error"), "gate: possible repetition loop");
    EXPECT_EQ(rig.events->named("take_done").at(0).at("ok"), false);
    EXPECT_TRUE(rig.delivery->delivered().empty());
  }
}

TEST(TakeWorkerTest, DeliveredTakeReportsInOrderAndStoresWhatWasPasted) {
  TakeRig rig;
  rig.script->push(FakeReply::ok("we meet at noon"));
  rig.run_worker_on(rig.recording(tone(16000), 1.0));
  EXPECT_EQ(rig.event_names({"transcript", "paste_outcome", "latency", "take_done", "status"}),
            (std::vector<std::string>{"transcript", "paste_outcome", "latency", "take_done", "status"}));
  EXPECT_EQ(rig.events->named("take_done").at(0),
            (nlohmann::json{{"message", nullptr}, {"ok", true}, {"pasted", true}}));
  auto rows = history(*rig.db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rig.delivery->delivered(), std::vector<std::string>{rows[0].text});
  EXPECT_EQ(rows[0].raw_text, "we meet at noon");
  EXPECT_EQ(rig.events->named("transcript").at(0).at("id"), rows[0].id);
  // The first pasted take proves dictation works, once.
  EXPECT_EQ(rig.events->named("dictation_proven").size(), 1u);
  EXPECT_TRUE(rig.state->settings.get().dictation_proven);
  auto stages = rig.events->named("take_stage");
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back().at("stage"), "done");
  EXPECT_EQ(rig.notifications().at(0).first, "Murmel");
  EXPECT_EQ(failed_rows(*rig.db), 0u);
}

TEST(TakeWorkerTest, HistoryWriteFailingAfterThePasteKeepsThePasteAndTheClip) {
  TakeRig rig;
  ASSERT_TRUE(storage::db::testing::exec_on(*rig.db, "ALTER TABLE transcripts RENAME TO transcripts_away"));
  rig.script->push(FakeReply::ok("keep this safe"));
  rig.run_worker_on(rig.recording(tone(16000), 1.0));
  ASSERT_EQ(rig.delivery->delivered().size(), 1u);
  auto errors = rig.events->named("transcript_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("code"), "history_write_failed");
  EXPECT_EQ(errors[0].at("message"), "Murmel transcribed that take but could not save it to History.");
  EXPECT_FALSE(errors[0].at("failed").is_null());
  EXPECT_EQ(rig.state->last_error.get()->code, "history_write_failed");
  EXPECT_EQ(rig.notifications().at(0).first, "Murmel — Failed");
}

// A text held back from a password field stays on the copy card only.
TEST(TakeWorkerTest, TakeHeldForAPasswordFieldIsNeitherStoredNorShown) {
  TakeRig rig;
  rig.delivery->outcome = {"Not pasted: that's a password field. Held in the pill, not on your clipboard.", false,
                           false, true};
  rig.state->last_error.set(transcription::take_error::LastError::make("mic_unavailable", "earlier"));
  rig.script->push(FakeReply::ok("hunter two"));
  rig.run_worker_on(rig.recording(tone(16000), 1.0));
  EXPECT_TRUE(history(*rig.db).empty());
  EXPECT_TRUE(rig.events->named("transcript").empty());
  EXPECT_TRUE(rig.notifications().empty());
  EXPECT_EQ(rig.events->named("paste_outcome").at(0), rig.delivery->outcome.message);
  EXPECT_EQ(rig.events->named("take_done").at(0).at("ok"), false);
  EXPECT_FALSE(rig.state->last_error.get().has_value());  // no "clipboard_failed"
}

TEST(TakeWorkerTest, FailuresAfterTheClipExistsKeepItForARetry) {
  struct Case {
    std::string name;
    bool model_ready;
    FakeReply reply;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no model", false, FakeReply::ok("unused"), "model_missing"},
      {"engine error", true, FakeReply::error("engine exploded"), "transcription_failed"},
      {"blank decode", true, FakeReply::ok("  \n "), "transcription_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    rig.model_ready->store(c.model_ready);
    rig.script->push(c.reply);
    rig.run_worker_on(rig.recording(tone(16000), 1.0));
    auto errors = rig.events->named("transcript_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("code"), c.code);
    auto rows = storage::db::list_failed_dictations(*rig.db).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(rows[0].wav_path));
    EXPECT_EQ(std::filesystem::path(rows[0].wav_path).parent_path(), rig.env->paths.recovery);
    EXPECT_EQ(rig.state->last_error.get()->code, c.code);
  }
}

TEST(TakeWorkerTest, CancelDuringTheWorkerKeepsTheClipAndDeliversNothing) {
  TakeRig rig;
  rig.state->cancel_requested.store(true);
  rig.run_worker_on(rig.recording(tone(16000), 1.0));
  EXPECT_TRUE(rig.delivery->delivered().empty());
  EXPECT_EQ(rig.events->named("take_cancelled").at(0).at("message"), "Cancelled");
  EXPECT_EQ(rig.events->named("take_done").at(0), (nlohmann::json{{"message", "Cancelled"}, {"ok", false}}));
  EXPECT_EQ(storage::db::list_failed_dictations(*rig.db).value().at(0).error, "cancelled");
}

// A cancel that only moved the epoch (it came after the decode began) still stores the
// take but copies it instead of typing it; a Scratchpad note takes it regardless of
// which application is in front.
TEST(TakeWorkerTest, LateCancelCopiesAndScratchpadNoteStillReceives) {
  {
    TakeRig rig;
    rig.script->push(FakeReply::ok("copied not typed"));
    auto h = rig.handoff();
    rig.state->cancel_epoch.fetch_add(1);
    rig.run_worker_on(rig.recording(tone(16000), 1.0), std::move(h));
    ASSERT_EQ(rig.delivery->auto_pastes.size(), 1u);
    EXPECT_FALSE(rig.delivery->auto_pastes[0]);
    EXPECT_EQ(history(*rig.db).size(), 1u);
  }
  {
    TakeRig rig;
    rig.script->push(FakeReply::ok("into the note"));
    auto h = rig.handoff();
    h.scratchpad_note = "note-1";
    rig.run_worker_on(rig.recording(tone(16000), 1.0), std::move(h));
    ASSERT_EQ(rig.delivery->targets.size(), 1u);
    EXPECT_EQ(rig.delivery->targets[0].kind, InsertTarget::Kind::Note);
    EXPECT_EQ(rig.delivery->targets[0].note_id, "note-1");
    EXPECT_TRUE(rig.delivery->auto_pastes[0]);
  }
}

TEST(TakeWorkerTest, CommandModeWithAnUnknownInstructionLeavesTheSelectionAlone) {
  TakeRig rig;
  rig.script->push(FakeReply::ok("sing me a song"));
  auto h = rig.handoff();
  h.command_selection = "the selected words";
  rig.run_worker_on(rig.recording(tone(16000), 1.0), std::move(h));
  EXPECT_TRUE(rig.delivery->delivered().empty());
  EXPECT_TRUE(history(*rig.db).empty());
  EXPECT_EQ(rig.events->named("paste_outcome").at(0), "Didn't catch a command");
  EXPECT_TRUE(rig.events->named("take_context").empty());
}

TEST(TakeWorkerTest, PastedOrCopiedDecidesTheLastError) {
  struct Case {
    std::string name;
    PasteOutcome outcome;
    bool auto_paste;
    std::optional<std::string> code;
    bool paste_failed_event;
  };
  const std::vector<Case> cases = {
      {"pasted", {"Pasted", true, true, false}, true, std::nullopt, false},
      {"copied, auto-paste on", {"Copied", true, false, false}, true, "paste_not_confirmed", true},
      {"copied, auto-paste off", {"Copied", true, false, false}, false, std::nullopt, false},
      {"neither", {"No clipboard", false, false, false}, true, "clipboard_failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = TakeRig::quiet_settings();
    settings.auto_paste = c.auto_paste;
    TakeRig rig(settings);
    rig.state->last_error.set(transcription::take_error::LastError::make("mic_unavailable", "earlier"));
    rig.delivery->outcome = c.outcome;
    rig.script->push(FakeReply::ok("some words"));
    rig.run_worker_on(rig.recording(tone(16000), 1.0));
    auto last = rig.state->last_error.get();
    EXPECT_EQ(last ? std::optional(last->code) : std::nullopt, c.code);
    EXPECT_EQ(rig.events->named("paste_failed").size(), c.paste_failed_event ? 1u : 0u);
  }
}

// A long take one of whose windows fails: what decoded is delivered, and the pill, Home's
// badge and the kept audio with its Retry say the rest did not.
TEST(TakeWorkerTest, ATakePartOfWhichDidNotDecodeSaysSoAndKeepsItsAudio) {
  TakeRig rig;
  rig.script->set_max_audio_seconds(48.5);
  rig.script->push(FakeReply::ok("the first window"));
  rig.script->push(FakeReply::error("engine fell over"));
  rig.run_worker_on(rig.recording(tone(16000 * 60), 60.0));
  auto rows = history(*rig.db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw_text, "the first window");
  const auto partial = rig.events->named("take_partial");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].at("reason"), "engine fell over");
  EXPECT_THAT(partial[0].at("message").get<std::string>(), ::testing::HasSubstr("Part of that take did not decode"));
  EXPECT_EQ(rig.events->named("take_done").at(0).at("message"), partial[0].at("message"));
  auto last = rig.state->last_error.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code, "take_partial");
  EXPECT_EQ(failed_rows(*rig.db), 1u);
}

TEST(TakeWorkerTest, WorkerThatUnwindsStillFreesTheNextTake) {
  TakeRig rig;
  rig.state->busy.set(true);
  rig.state->hands_free.set(true);
  EXPECT_ANY_THROW(
      run_worker_with(rig.handoff(), [](Handoff&, transcription::take_stage::TakeStages&, ClipSlot&) -> TakeResult {
        throw std::runtime_error("boom");
      }));
  EXPECT_FALSE(rig.state->busy.get());
  EXPECT_FALSE(rig.state->hands_free.get());
  EXPECT_EQ(rig.events->named("status").size(), 1u);
}

// The polish request of a take gets the time budget the user set, clamped like every
// other polish call, and the style of the take's mode.
TEST(TakeWorkerTest, PolishHonoursTheDeadlineAndStyleSettings) {
  for (auto [setting, want] : {std::pair<std::uint64_t, std::uint64_t>{3000, 3000}, {20, 100}, {90000, 5000}}) {
    SCOPED_TRACE(setting);
    auto settings = TakeRig::quiet_settings();
    settings.cleanup_level = "high";
    settings.polish_model = " local-model ";
    settings.polish_deadline_ms = setting;
    settings.polish_styles = {{"plain", "formal"}};
    TakeRig rig(settings);
    auto service = std::make_shared<polish_config::FakePolishService>();
    service->llm_answer = "Hello there.";
    rig.env->system.polish = service;
    rig.script->push(FakeReply::ok("hello there"));
    rig.run_worker_on(rig.recording(tone(16000), 1.0), rig.handoff(std::nullopt));
    ASSERT_EQ(service->llm_configs.size(), 1u);
    EXPECT_EQ(service->llm_configs[0].deadline_ms, want);
    EXPECT_EQ(service->llm_configs[0].model, "local-model");
    EXPECT_EQ(service->llm_configs[0].style, storage::polish_style::Style::Formal);
  }
}

// Polishes through the real request builder and chunker, with a model that records each
// request it gets and answers its text unchanged.
class RecordingPolishService final : public polish::PolishService {
 public:
  class Client final : public polish::PolishClient {
   public:
    std::expected<std::string, std::string> rewrite(const polish::polish_protocol::PolishRequest& request) override {
      std::lock_guard lock(mu);
      requests.push_back(request);
      return request.text;
    }
    std::mutex mu;
    std::vector<polish::polish_protocol::PolishRequest> requests;
  };

  std::expected<std::string, std::string> polish_llm_result(std::string_view text,
                                                            platform::focus::DictationMode mode,
                                                            const polish::PolishConfig& config) override {
    return polish::polish_stage_chunked(text, mode, config, *client).text;
  }
  std::shared_ptr<polish::PolishClient> installed_client(const polish::PolishConfig&) override { return client; }
  polish::PolishOutcome polish_stage_chunked(std::string_view text, platform::focus::DictationMode mode,
                                             const polish::PolishConfig& config, polish::PolishClient& c) override {
    return polish::polish_stage_chunked(text, mode, config, c);
  }
  void log_skip_counts() override { ++skip_logs; }

  std::vector<polish::polish_protocol::PolishRequest> requests() {
    std::lock_guard lock(client->mu);
    return client->requests;
  }
  std::shared_ptr<Client> client = std::make_shared<Client>();
  std::atomic<int> skip_logs{0};
};

// What the user taught Murmel reaches the model on every take, not only on a retry: the
// voice preference that matches the take, the custom rules and the writing samples, both
// for a dictation and for a spoken transform of a selection.
TEST(TakeWorkerTest, EveryTakeSendsThePreferencesCustomRulesAndWritingSamples) {
  struct Case {
    const char* what;
    const char* spoken;
    std::optional<std::string> selection;
  };
  for (const auto& c : {Case{"dictation", "please send the quarterly report to the whole team by friday", {}},
                        Case{"transform", "polish this", "send the quarterly report to the whole team by friday"}}) {
    SCOPED_TRACE(c.what);
    auto settings = TakeRig::quiet_settings();
    settings.cleanup_level = "high";
    settings.polish_model = "local-model";
    TakeRig rig(settings);
    auto added = zuzez_prefs::add_zuzez_preference(*rig.db, "no exclamation marks please",
                                                   {"*", "Never use exclamation marks."});
    ASSERT_TRUE(added.has_value());
    ASSERT_TRUE(zuzez_prefs::stamp_zuzez_preference(*rig.db, added->id, zuzez_prefs::Stamp::Apply).has_value());
    // Retracted: stays out of the request.
    auto retracted = zuzez_prefs::add_zuzez_preference(*rig.db, "use emoji", {"*", "Add an emoji to every line."});
    ASSERT_TRUE(retracted.has_value());
    ASSERT_TRUE(zuzez_prefs::stamp_zuzez_preference(*rig.db, retracted->id, zuzez_prefs::Stamp::Retract).has_value());
    ASSERT_TRUE(storage::db::set_custom_rules(*rig.db, "Write numbers as digits."));
    const std::vector<std::string> samples = {
        "Thanks all for the quick turnaround on the draft, I folded your notes in and will send the final version "
        "before the sync tomorrow.",
        "Quick note for the team: the build is green again after the cache fix, so feel free to merge whatever was "
        "waiting on it today."};
    for (const auto& sample : samples) ASSERT_TRUE(storage::db::add_writing_sample(*rig.db, sample));
    auto service = std::make_shared<RecordingPolishService>();
    rig.env->system.polish = service;

    rig.script->push(FakeReply::ok(c.spoken));
    auto h = rig.handoff();
    h.command_selection = c.selection;
    rig.run_worker_on(rig.recording(tone(16000), 1.0), std::move(h));

    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].preferences, std::vector<std::string>{"Never use exclamation marks."});
    EXPECT_EQ(requests[0].rules, std::optional<std::string>("Write numbers as digits."));
    EXPECT_THAT(requests[0].samples, ::testing::UnorderedElementsAreArray(samples));
    EXPECT_EQ(requests[0].instruction.has_value(), c.selection.has_value());
    // The skip totals are logged after a dictation's cleanup asked for polish.
    EXPECT_EQ(service->skip_logs.load(), c.selection ? 0 : 1);
  }
}

}  // namespace
}  // namespace dictation::take
