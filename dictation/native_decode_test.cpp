#include "dictation/native_decode.h"

#include <cmath>
#include <future>

#include <gtest/gtest.h>

#include "dictation/take_rig.h"
#include "storage/failed_takes.h"

namespace dictation::take {
namespace {

using transcription::DictationTake;
using transcription::FakeCall;
using transcription::FakeReply;

constexpr double kRate = 16000;

// Each sample holds its own time in seconds, so the engine can tell which stretch of
// the take a window holds.
std::vector<float> timeline(double seconds) {
  std::vector<float> v(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(static_cast<double>(i) / kRate);
  return v;
}

// One word "w{s}" for each whole second s the window heard.
transcription::asr_engine::TimedTranscript words_heard(std::span<const float> samples) {
  transcription::asr_engine::TimedTranscript t;
  t.kind = transcription::asr_engine::TimedKind::Word;
  if (samples.empty()) return t;
  const double start = samples.front();
  for (double s = std::ceil(start - 1e-3); s <= samples.back(); s += 1.0) {
    const std::string w = "w" + std::to_string(static_cast<int>(s));
    t.words.push_back({s - start, s - start + 0.5, w});
    t.text += (t.text.empty() ? "" : " ") + w;
  }
  return t;
}

std::string words_between(int from, int to) {
  std::string out;
  for (int s = from; s < to; ++s) out += (out.empty() ? "" : " ") + ("w" + std::to_string(s));
  return out;
}

bool window_at(std::span<const float> samples, double start) {
  return !samples.empty() && std::abs(samples.front() - start) < 1e-3;
}

TEST(NativeDecodeTest, BlankDecodesAreErrorsThatSayHowManyWindowsFailed) {
  struct Case {
    DictationTake take;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{" \n\t ", std::nullopt, 1, 0, false, false}, "Empty transcript"},
      {{"", "window 1: garbled", 3, 3, true, true},
       "3 of 3 window(s) failed and nothing else was voiced (window 1: garbled)"},
      {{"", std::nullopt, 4, 2, true, true}, "2 of 4 window(s) failed and nothing else was voiced (transcription failed)"},
      {{" words ", std::nullopt, 4, 1, true, true}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(empty_decode_error(c.take), c.error) << c.take.text;
}

TEST(NativeDecodeTest, ShortTakeDecodesInOnePassAndTimesTheLoad) {
  testing::TakeRig rig;
  rig.script->push(FakeReply::ok(" hello world "));
  transcription::transcribe_progress::NoObserver none;
  auto out = transcribe_native(*rig.manager, {"m", rig.model_file}, std::vector<float>(16000, 0.1f), {}, "Zed",
                               none);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, " hello world ");
  EXPECT_EQ(out->backend, "native");
  EXPECT_EQ(out->windows, 1u);
  EXPECT_FALSE(out->degraded);
  EXPECT_GT(out->asr_seconds, 0.0);
  EXPECT_EQ(rig.script->call_log().at(0).prompt, "Zed");
}

// Speech from end to end, so every window is cut on the clock.
class NoPauses final : public audio::vad::ZuzezActivity {
 public:
  std::expected<std::vector<std::pair<double, double>>, std::string> voiced_spans(
      std::span<const float> samples) override {
    return std::vector<std::pair<double, double>>{{0.0, static_cast<double>(samples.size()) / 16000.0}};
  }
};

// The decoded prefix lives in the database exactly while the decode runs: one row,
// replaced after every window, removed when the decode ends.
TEST(NativeDecodeTest, PrefixOfALongTakeIsKeptOnlyWhileItDecodes) {
  testing::TakeRig rig;
  rig.script->set_responder([](const FakeCall&, std::span<const float> samples) {
    return window_at(samples, 58.0) ? FakeReply::hang() : FakeReply::ok_timed(words_heard(samples));
  });
  auto rows = [&] {
    return storage::db::testing::scalar_on(*rig.db, "SELECT COUNT(*) FROM take_chunks WHERE take_id = 'take-1'");
  };
  transcription::transcribe_progress::NoObserver none;
  auto running = std::async(std::launch::async, [&] {
    PersistTakeChunks observer(none, *rig.db, "take-1");
    NoPauses speech;
    return transcribe_native(*rig.manager, {"m", rig.model_file}, timeline(600), {}, std::nullopt, observer, &speech);
  });
  ASSERT_TRUE(rig.script->wait_for_calls(3));  // window 3 is decoding
  EXPECT_EQ(rows(), 1);
  auto resume = storage::db::take_resume_sample(*rig.db, "take-1");
  EXPECT_EQ(resume.value_or(-1), 60 * 16000);
  auto text = rig.db->with_conn([](storage::db::Connection& c) {
    return c.query_row("SELECT text FROM take_chunks WHERE take_id = 'take-1' AND chunk_index = 0",
                       [](const storage::db::Statement& r) { return r.text(0); });
  });
  EXPECT_EQ(text.value_or(""), words_between(0, 60));
  rig.script->release_hangs();
  auto out = running.get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_GT(out->windows, 3u);
  EXPECT_EQ(rows(), 0);
}

TEST(NativeDecodeTest, TakeWithoutAnIdPersistsNothing) {
  testing::TakeRig rig;
  transcription::transcribe_progress::NoObserver none;
  PersistTakeChunks observer(none, *rig.db, std::nullopt);
  EXPECT_FALSE(observer.wants_prefix());
  observer.prefix_done(0, 100, "text");
  EXPECT_EQ(storage::db::testing::scalar_on(*rig.db, "SELECT COUNT(*) FROM take_chunks"), 0);
}

// The service itself fails a take whose every window failed, with the first window's
// error; it comes through unchanged.
TEST(NativeDecodeTest, EveryWindowFailingIsAnErrorNamingTheFirstFailure) {
  testing::TakeRig rig;
  rig.script->set_responder(
      [](const FakeCall&, std::span<const float>) { return FakeReply::error("transcription failed: garbled"); });
  transcription::transcribe_progress::NoObserver none;
  auto out = transcribe_native(*rig.manager, {"m", rig.model_file}, timeline(600), {}, std::nullopt, none);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "transcription failed: garbled");
}

}  // namespace
}  // namespace dictation::take
