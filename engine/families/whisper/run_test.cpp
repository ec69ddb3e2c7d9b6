#include "engine/families/whisper/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

#include "engine/core/log_capture_for_tests.h"
#include "engine/core/result_views_testutil.h"
#include "engine/families/whisper/whisper_testutil.h"

namespace transcribe::whisper {
namespace {

using whisper_test::kB;
using whisper_test::kEot;
using whisper_test::Loaded;
using whisper_test::Tiny;
using whisper_test::word_id;
using Segment = testutil::SegmentView;
using testutil::segments_of;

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
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(segments_of(l.session),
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
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(segments_of(l.session), (std::vector<Segment>{{"hello again", 0, 0}}));
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 0);
}

TEST_F(WhisperRunTest, TenSecondsAreOneThirtySecondWindow) {
  Tiny t = Tiny::legacy_geometry();
  t.steer = {kA, kEot};
  t.steer_from = 3;
  Loaded l(gguf(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = whisper_test::audio(160000);
  const auto p = params(nullptr, "en", 0);
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(segments_of(l.session), (std::vector<Segment>{{"hello", 0, 0}}));
  ASSERT_EQ(l.s().traces.size(), 1u);
  EXPECT_EQ(l.s().traces[0].end_ms, 30000);
  EXPECT_EQ(l.s().enc_frames, 1500);
  EXPECT_EQ(l.s().cache.t_pad, 1536);
}

TEST_F(WhisperRunTest, RepetitiveTextFallsBackThroughTheWholeLadder) {
  Tiny t;
  t.steer.assign(40, kA);  // the same word until the text context is full
  Loaded l(gguf(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = whisper_test::audio(16000);
  transcribe_whisper_run_ext e = ext_defaults();
  const auto p = params(&e);
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_OK) << log_.all();
  ASSERT_EQ(l.s().traces.size(), 1u);
  const auto& tr = l.s().traces[0];
  EXPECT_EQ(tr.attempt, 5);
  EXPECT_NEAR(tr.temperature, 1.0f, 1e-5);
  EXPECT_GT(tr.compression_ratio, 2.4f);
  EXPECT_EQ(l.s().timing[t_prompt_compute].count, 6);
}

TEST_F(WhisperRunTest, UnsureTextAfterLikelyNoSpeechIsASilentWindow) {
  Tiny t;
  t.steer_from = 0;
  // The start-of-transcript row says "no speech"; then four equally likely words
  // (log-probability ln 1/4 each) until the end of text.
  t.steer = {whisper_test::kNoSpeech, whisper_test::kNoSpeech, whisper_test::kNoSpeech, kA, kA, kA, kA, kA, kA, kEot};
  t.tied = {kA, kBw, kC, word_id(" quick")};
  Loaded l(gguf(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = whisper_test::audio(16000);
  const auto p = params(nullptr, "en", 0);
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_OK) << log_.all();
  ASSERT_EQ(l.s().traces.size(), 1u);
  const auto& tr = l.s().traces[0];
  EXPECT_EQ(tr.skipped, 1);
  EXPECT_EQ(tr.attempt, 0);
  EXPECT_GT(tr.no_speech_prob, 0.6f);
  EXPECT_LT(tr.avg_logprob, -1.0f);
  EXPECT_EQ(segments_of(l.session), (std::vector<Segment>{{"", 0, 0}}));
}

TEST_F(WhisperRunTest, InitialPromptGoesBeforeTheStartOfTranscript) {
  Tiny t = steered();
  t.steer_from = 4;  // previous-text id and " hello" come first
  Loaded l(gguf(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = whisper_test::audio(16000);
  transcribe_whisper_run_ext e = ext_defaults();
  e.initial_prompt = "  hello \n";
  const auto p = params(&e);
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_OK) << log_.all();
  EXPECT_STREQ(transcribe_full_text(l.session), "hello world again");
  EXPECT_EQ(segments_of(l.session).size(), 2u);
}

bool abort_in_second_window(void* session) {
  return !static_cast<WhisperSession*>(session)->traces.empty();
}

TEST_F(WhisperRunTest, AbortInTheSecondWindowKeepsTheFirstWindowsText) {
  Loaded l(gguf(steered()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = whisper_test::audio(40000);  // 2.5 one-second windows: long form
  const auto p = params();
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.s().traces.size(), 3u);  // a closed last segment moves on by whole windows
  EXPECT_EQ(segments_of(l.session).size(), 6u);
  EXPECT_EQ(segments_of(l.session)[2], (Segment{"hello world", 1000, 2000}));

  Loaded fresh(gguf(steered(), "b.gguf"));
  ASSERT_EQ(fresh.status, TRANSCRIBE_OK);
  transcribe_set_abort_callback(fresh.session, &abort_in_second_window, fresh.session);
  EXPECT_EQ(fresh.run(pcm, &p), TRANSCRIBE_ERR_ABORTED);
  EXPECT_STREQ(transcribe_full_text(fresh.session), "hello world again");
  EXPECT_EQ(transcribe_n_segments(fresh.session), 2);
}

TEST_F(WhisperRunTest, PromptsAndOptionsThatCannotBeHonouredAreRefused) {
  Loaded l(gguf(steered()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = whisper_test::audio(16000);
  const int32_t good[] = {kA, kBw};
  const int32_t starts_with_prev[] = {whisper_test::kPrev, kA};
  const int32_t outside[] = {kA, 51865};
  const int32_t negative[] = {-3};
  struct Case {
    const char* what;
    std::function<void(transcribe_whisper_run_ext&)> bend;
    transcribe_status want;
    const char* message;
  };
  const Case cases[] = {
      {"language token in the prompt", [](auto& e) { e.initial_prompt = "<|en|> hello"; }, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "initial_prompt contains disallowed special token \"<|en|>\" (id 50259)"},
      {"unknown piece is text", [](auto& e) { e.initial_prompt = "<|foo|> hello"; }, TRANSCRIBE_OK, nullptr},
      {"only spaces", [](auto& e) { e.initial_prompt = "  \t "; }, TRANSCRIBE_OK, nullptr},
      {"caller's ids", [&](auto& e) { e.prompt_tokens = good; e.n_prompt_tokens = 2; }, TRANSCRIBE_OK, nullptr},
      {"ids starting with the previous-text id", [&](auto& e) { e.prompt_tokens = starts_with_prev; e.n_prompt_tokens = 2; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "prompt_tokens must not include <|startofprev|>"},
      {"an id outside the vocabulary", [&](auto& e) { e.prompt_tokens = outside; e.n_prompt_tokens = 2; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "prompt_tokens[1] = 51865 is outside the vocabulary"},
      {"a negative id", [&](auto& e) { e.prompt_tokens = negative; e.n_prompt_tokens = 1; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "outside the vocabulary"},
      {"a negative count", [&](auto& e) { e.prompt_tokens = good; e.n_prompt_tokens = -1; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "n_prompt_tokens (-1) must not be negative"},
      {"all segments without conditioning", [](auto& e) { e.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    transcribe_whisper_run_ext e = ext_defaults();
    c.bend(e);
    const auto p = params(&e);
    EXPECT_EQ(l.run(pcm, &p), c.want) << log_.all();
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, c.message)) << log_.all();
    }
  }
  // Word timestamps and another extension kind are refused before decoding.
  auto p = params(nullptr, "en", 3);
  EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  transcribe_whisper_run_ext other = ext_defaults();
  other.kind = 0x58585858;
  p = params(&other);
  EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  p = params(nullptr, "xx");
  EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

TEST_F(WhisperRunTest, SpecialIdOutsideTheVocabularyIsRefusedBeforeItIsEmbedded) {
  Tiny t = steered();
  t.keys = [](testkit::GgufBuilder& b) { b.kv("stt.whisper.no_timestamps_token_id", GGUF_TYPE_UINT32, 60000); };
  Loaded l(gguf(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = whisper_test::audio(16000);
  const auto p = params(nullptr, "en", 0);
  EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "no-timestamps token id 60000 is outside the vocabulary"))
      << log_.all();
  EXPECT_EQ(transcribe_n_segments(l.session), 0);
}

TEST_F(WhisperRunTest, LanguageIsDetectedWhenNotNamed) {
  Loaded l(gguf(steered()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = whisper_test::audio(16000);
  const auto p = params(nullptr, nullptr);
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_OK) << log_.all();
  const std::string lang = transcribe_detected_language(l.session);
  EXPECT_NE(std::find(l.m().lang_codes.begin(), l.m().lang_codes.end(), lang), l.m().lang_codes.end()) << lang;
}

// What a run leaves: text, segments, traces and the window's encoder output.
struct Outcome {
  std::string text;
  std::vector<Segment> segments;
  std::vector<float> enc;
  std::vector<float> logprobs;
};

Outcome run_once(const Loaded& l, const std::vector<float>& pcm) {
  transcribe_whisper_run_ext e = ext_defaults();
  e.temperature_increment = 0.0f;  // one greedy attempt per window
  const auto p = params(&e);
  Outcome o;
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
  o.text = transcribe_full_text(l.session);
  o.segments = segments_of(l.session);
  const WhisperEncOut& enc = l.s().enc_out;
  o.enc.resize(static_cast<size_t>(enc.d) * static_cast<size_t>(enc.t));
  ggml_backend_tensor_get(enc.tensor, o.enc.data(), 0, o.enc.size() * sizeof(float));
  for (const auto& tr : l.s().traces) o.logprobs.push_back(tr.avg_logprob);
  return o;
}

TEST_F(WhisperRunTest, SameWeightsAsGgufAndAsLegacyFileDecodeAlike) {
  Tiny t = Tiny::legacy_geometry();
  t.seed = 5;
  const auto pcm = whisper_test::audio(48000);
  Loaded g(gguf(t));
  Loaded b(whisper_test::legacy_writer(t).write(dir_ / "model.bin"));
  ASSERT_EQ(g.status, TRANSCRIBE_OK) << log_.all();
  ASSERT_EQ(b.status, TRANSCRIBE_OK) << log_.all();
  const Outcome og = run_once(g, pcm), ob = run_once(b, pcm);
  EXPECT_FALSE(og.text.empty());
  EXPECT_EQ(og.text, ob.text);
  EXPECT_EQ(og.segments, ob.segments);
  EXPECT_EQ(og.enc, ob.enc);
  EXPECT_EQ(og.logprobs, ob.logprobs);
}

// The step graph's F16 cross-attention takes its own kernel where heads are whole 16-float
// vectors (width 32 in two heads here), and with F16 matrices too its layers take the
// fused step nodes; the per-step graphs keep ggml's attention and nodes.
TEST_F(WhisperRunTest, FixedCapacityStepGraphDecodesLikeThePerStepGraphs) {
  Tiny t;
  t.seed = 9;
  t.text_ctx = 64;
  const auto pcm = whisper_test::audio(16000);
  for (const auto& [d, kv_type, matrices] :
       {std::tuple{16, 1, GGML_TYPE_F32}, std::tuple{16, 2, GGML_TYPE_F32}, std::tuple{32, 2, GGML_TYPE_F32},
        std::tuple{32, 2, GGML_TYPE_F16}}) {
    SCOPED_TRACE(::testing::Message() << "width " << d << ", cache type " << kv_type << ", matrices "
                                      << ggml_type_name(matrices));
    t.d = d;
    t.matrix_type = matrices;
    Loaded per_step(gguf(t), kv_type), fixed(gguf(t, "b.gguf"), kv_type);
    ASSERT_EQ(per_step.status, TRANSCRIBE_OK) << log_.all();
    ASSERT_EQ(fixed.status, TRANSCRIBE_OK);
    per_step.s().force_per_step_graphs = true;
    fixed.s().force_step_graph = true;
    const Outcome a = run_once(per_step, pcm), b = run_once(fixed, pcm);
    EXPECT_GT(per_step.s().timing[t_step_compute].count, 4);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.segments, b.segments);
    ASSERT_EQ(a.logprobs.size(), b.logprobs.size());
    for (size_t i = 0; i < a.logprobs.size(); ++i) EXPECT_NEAR(a.logprobs[i], b.logprobs[i], 1e-3);
  }
}

std::string words_only(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The 16-bit mono PCM of a WAV file's data chunk, as sox writes it.
std::vector<float> read_wav16(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  const size_t data = bytes.find("data");
  if (data == std::string::npos) return out;
  uint32_t size = 0;
  if (data + 8 > bytes.size()) return out;
  std::memcpy(&size, bytes.data() + data + 4, sizeof size);
  const size_t end = std::min(bytes.size(), data + 8 + size);
  for (size_t i = data + 8; i + 1 < end; i += 2) {
    const auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

TEST_F(WhisperRunTest, PublishedLegacyModelTranscribesSpokenSentence) {
  const char* path = std::getenv("MURMEL_TEST_WHISPER_BIN");
  if (path == nullptr || path[0] == '\0') GTEST_SKIP() << "MURMEL_TEST_WHISPER_BIN names no legacy Whisper model";
  Loaded l(path, 0, 4);
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto pcm = read_wav16(testkit::fixture("whisper/quick_brown_fox.wav"));
  ASSERT_GT(pcm.size(), 16000u);
  const auto p = params(nullptr, "en", 0);
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(words_only(transcribe_full_text(l.session)), "the quick brown fox jumps over the lazy dog");
}

}  // namespace
}  // namespace transcribe::whisper
