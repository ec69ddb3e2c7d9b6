#include "engine/families/whisper/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/whisper/whisper_testutil.h"

namespace transcribe::whisper {
namespace {

using whisper_test::kB;
using whisper_test::kEot;
using whisper_test::Loaded;
using whisper_test::Segment;
using whisper_test::Tiny;
using whisper_test::word_id;

const int32_t kA = word_id(" hello"), kBw = word_id(" world"), kC = word_id(" again");

// The steered sequence: two timed segments, then end of text.
Tiny steered() {
  Tiny t;
  t.steer = {kB, kA, kBw, kB + 50, kB + 50, kC, kB + 80, kEot};
  return t;
}

transcribe_run_params params(const void* ext = nullptr, const char* language = "en", int32_t granularity = 2) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = language;
  p.timestamp_granularity = granularity;
  p.ext = ext;
  return p;
}

transcribe_whisper_run_ext ext_defaults() {
  transcribe_whisper_run_ext e;
  transcribe_whisper_run_ext_init(&e);
  e.seed = 11;
  return e;
}

class WhisperRunTest : public ::testing::Test {
 protected:
  std::filesystem::path gguf(const Tiny& t, const std::string& name = "model.gguf") {
    return whisper_test::write_gguf(t, dir_ / name);
  }
  testkit::TempDir dir_;
  testing::LogCapture log_;
};

TEST_F(WhisperRunTest, SteeredModelWritesTimedSegmentsAndItsTrace) {
  Loaded l(gguf(steered()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = whisper_test::audio(16000);
  const auto p = params();
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), 16000, &p), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(whisper_test::segments(l.session),
            (std::vector<Segment>{{"hello world", 0, 1000}, {"again", 1000, 1600}}));
  EXPECT_STREQ(transcribe_full_text(l.session), "hello world again");
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 2);
  EXPECT_STREQ(transcribe_detected_language(l.session), "");  // named by the caller
  ASSERT_EQ(l.s().traces.size(), 1u);
  const auto& tr = l.s().traces[0];
  EXPECT_EQ(tr.struct_size, 48u);
  EXPECT_EQ(tr.start_ms, 0);
  EXPECT_EQ(tr.end_ms, 1000);
  EXPECT_EQ(tr.attempt, 0);
  EXPECT_EQ(tr.skipped, 0);
  EXPECT_GT(tr.avg_logprob, -0.1f);
}

TEST_F(WhisperRunTest, WithoutTimestampsOneSegmentAtZero) {
  Tiny t = steered();
  t.steer = {kA, kC, kEot};
  t.steer_from = 3;  // the prompt ends with the no-timestamps id
  Loaded l(gguf(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = whisper_test::audio(16000);
  const auto p = params(nullptr, "en", 0);
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), 16000, &p), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(whisper_test::segments(l.session), (std::vector<Segment>{{"hello again", 0, 0}}));
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 0);
}

}  // namespace
}  // namespace transcribe::whisper
