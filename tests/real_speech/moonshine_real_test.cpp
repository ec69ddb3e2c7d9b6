// The published Moonshine tiny model, converted into the engine's layout by tools/convert,
// transcribing real recorded speech. scripts/deps.sh fetches the model and the recordings
// into third_party/ and converts the model; without them every test here fails and says so.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "engine/core/thread_slice.h"
#include "gguf.h"
#include "tests/real_speech/word_error_rate.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;

const fs::path kThirdParty = MURMEL_THIRD_PARTY_DIR;
const fs::path kModel = kThirdParty / "moonshine" / "moonshine-tiny.gguf";
const fs::path kSpeech = kThirdParty / "speech";

::testing::AssertionResult present(const fs::path& p) {
  if (fs::exists(p)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << p << " is missing: run scripts/deps.sh (it fetches the published model "
                                       << "and the recordings into third_party/ and converts the model)";
}

std::vector<float> wav(const fs::path& p) {
  auto pcm = audio::record::read_wav_16k_mono(p);
  EXPECT_TRUE(pcm.has_value()) << p << ": " << (pcm ? "" : pcm.error());
  return pcm ? std::move(*pcm) : std::vector<float>{};
}

// Headerless 16-bit little-endian mono at 16 kHz.
std::vector<float> raw_s16(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<float> out;
  unsigned char b[2];
  while (in.read(reinterpret_cast<char*>(b), 2)) {
    out.push_back(static_cast<float>(static_cast<int16_t>(b[0] | (b[1] << 8))) / 32768.0f);
  }
  return out;
}

std::set<long> task_ids() {
  std::set<long> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.insert(std::stol(e.path().filename()));
  return ids;
}

// The slice the system reports for one of this process's threads, ns; -1 when unread.
long long slice_of(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/sched");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("se.slice", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
  }
  return -1;
}

uint32_t max_positions_in_file(const fs::path& p) {
  gguf_init_params ip{true, nullptr};
  gguf_context* g = gguf_init_from_file(p.c_str(), ip);
  if (g == nullptr) return 0;
  const int64_t id = gguf_find_key(g, "stt.moonshine.decoder.max_position_embeddings");
  const uint32_t v = id >= 0 && gguf_get_kv_type(g, id) == GGUF_TYPE_UINT32 ? gguf_get_val_u32(g, id) : 0;
  gguf_free(g);
  return v;
}

class MoonshineRealSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kModel)) return;
    load_status_ = transcribe_model_load_file(kModel.c_str(), nullptr, &model_);
    if (load_status_ != TRANSCRIBE_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;  // CI machines have two cores
    transcribe_session_init(model_, &sp, &session_);
  }
  static void TearDownTestSuite() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
    session_ = nullptr;
    model_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(present(kModel));
    ASSERT_EQ(load_status_, TRANSCRIBE_OK);
    ASSERT_NE(session_, nullptr);
  }

  static std::string transcribe(const std::vector<float>& pcm) {
    EXPECT_EQ(transcribe_run(session_, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_OK);
    const char* text = transcribe_full_text(session_);
    return text != nullptr ? text : "";
  }

  static inline transcribe_model* model_ = nullptr;
  static inline transcribe_session* session_ = nullptr;
  static inline transcribe_status load_status_ = TRANSCRIBE_ERR_INVALID_ARGUMENT;
};

TEST_F(MoonshineRealSpeech, LoadsAsMoonshineWithItsCapabilities) {
  EXPECT_STREQ(transcribe_model_arch_string(model_), "moonshine");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model_, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.native_sample_rate, 16000);
  const uint32_t positions = max_positions_in_file(kModel);
  ASSERT_GT(positions, 0u);
  EXPECT_EQ(caps.max_audio_ms, int64_t{250} * positions);
  // The decode cap covers the longest recording used here (jfk.wav, 11 s).
  EXPECT_GE(caps.max_audio_ms, 11000);
}

TEST_F(MoonshineRealSpeech, JfkGivesTheSentence) {
  ASSERT_TRUE(present(kSpeech / "jfk.wav"));
  const std::string text = transcribe(wav(kSpeech / "jfk.wav"));
  EXPECT_EQ(testkit::speech_test::normalise(text), testkit::speech_test::normalise(testkit::speech_test::kJfkSentence))
      << text;
}

// The thread that decodes and the OpenMP workers it starts ask for the short slice with
// which a worker woken at a barrier takes its core from a busy loop at once.
TEST_F(MoonshineRealSpeech, TheThreadsThatDecodeAskForTheShortSlice) {
  namespace slice = transcribe::thread_slice;
  ASSERT_TRUE(present(kSpeech / "jfk.wav"));
  bool kept = false;
  std::thread([&] {
    slice::reset();
    kept = slice::request() == slice::Outcome::set && slice::current_ns() == static_cast<int64_t>(slice::kSliceNs);
  }).join();
  if (!kept) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  const std::vector<float> pcm = wav(kSpeech / "jfk.wav");
  std::thread([&] {
    ASSERT_TRUE(slice::reset());
    const std::set<long> before = task_ids();
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model_, &sp, &session), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(slice::current_ns(), static_cast<int64_t>(slice::kSliceNs));
    int workers = 0;
    for (long tid : task_ids()) {
      if (before.contains(tid)) continue;
      ++workers;
      EXPECT_EQ(slice_of(tid), static_cast<long long>(slice::kSliceNs)) << "thread " << tid;
    }
    EXPECT_GE(workers, 1) << "the decode started an OpenMP worker";
    transcribe_session_free(session);
  }).join();
}

TEST_F(MoonshineRealSpeech, LibriVoxClipsStayWithinTenPercentWordErrors) {
  const fs::path dir = kSpeech / "librivox";
  ASSERT_TRUE(present(dir / "transcription"));
  std::ifstream in(dir / "transcription");
  testkit::speech_test::WerTally tally;
  int clips = 0;
  for (std::string line; std::getline(in, line);) {
    // "<s> words </s> (file id)"
    const size_t open = line.rfind('(');
    const size_t close = line.rfind(')');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << line;
    const std::string id = line.substr(open + 1, close - open - 1);
    std::string ref = line.substr(0, open);
    for (const char* mark : {"<s>", "</s>"}) {
      if (const size_t at = ref.find(mark); at != std::string::npos) ref.erase(at, std::string(mark).size());
    }
    // The reference has a stray word: the reader says "a more amiable woman".
    if (const size_t at = ref.find("a more a amiable"); at != std::string::npos) ref.replace(at, 16, "a more amiable");
    const std::string text = transcribe(wav(dir / (id + ".wav")));
    const size_t before = tally.errors;
    tally.add(ref, text);
    std::printf("  %s: %zu errors\n    ref: %s\n    hyp: %s\n", id.c_str(), tally.errors - before,
                testkit::speech_test::normalise(ref).c_str(), testkit::speech_test::normalise(text).c_str());
    ++clips;
  }
  EXPECT_EQ(clips, 5);
  std::printf("  word error rate %.1f %% (%zu of %zu words)\n", 100.0 * tally.rate(), tally.errors, tally.ref_words);
  EXPECT_LE(tally.rate(), 0.10);
}

TEST_F(MoonshineRealSpeech, GoForwardGivesTheCommand) {
  ASSERT_TRUE(present(kSpeech / "goforward.raw"));
  const std::string text = transcribe(raw_s16(kSpeech / "goforward.raw"));
  EXPECT_EQ(testkit::speech_test::normalise(text), "go forward ten meters") << text;
}

TEST_F(MoonshineRealSpeech, SilenceGivesNoWords) {
  const std::vector<float> silence(16000, 0.0f);
  EXPECT_EQ(transcribe(silence), "");
  EXPECT_EQ(transcribe_n_segments(session_), 0);
}

}  // namespace
