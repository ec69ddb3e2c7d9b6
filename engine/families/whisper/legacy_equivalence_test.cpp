// The whisper family's reading of the legacy single-file layout against whisper.cpp
// 1.9.1's: random-weight files of Whisper tiny's and large-v3-turbo's real widths,
// vocabularies and mel bins (turbo with two of its 32 encoder layers), written by
// write_legacy_whisper, and the reference's encoder output, first-step scores and greedy
// tokens for the same audio (tests/fixtures/whisper/legacy_*.json; how they were made:
// tools/reference/README.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/dump_testutil.h"
#include "engine/core/legacy_models_testutil.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace {

using namespace transcribe::testutil;

// Encoder states after the final layer norm are of order 1. The engines differ where
// whisper.cpp rounds activations to F16 before F16 matrix products and takes GELU from
// a tanh approximation (this engine keeps F32 activations and the exact erf form): the
// same mel spectrogram fed to both gives an RMS difference of about 0.02 after tiny's
// four layers, 0.07 at most, and 0.02 to 0.05 (0.19 at most) at turbo's width. Random
// weights pass such differences on undamped, and the first step's scores (spanning about
// 5) inherit them through the decoder. A tensor read wrong differs by the values
// themselves, far beyond these bounds.
struct Case {
  const char* name;
  float encoder_tolerance;
  float score_tolerance;  // first-step scores relative to the best, and greedy near-ties
};

constexpr const char* kChildEnv = "MURMEL_WHISPER_LEGACY_CHILD";

struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};

// Loads `model`, transcribes the fixture's audio in English without timestamps and
// writes the text to `text`. Runs in the child with dumps on.
void transcribe_to(const std::filesystem::path& model, const nlohmann::json& fx, const std::filesystem::path& text) {
  transcribe_model_load_params lp{};
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  ASSERT_EQ(transcribe_model_load_file(model.c_str(), &lp, &m), TRANSCRIBE_OK);
  std::unique_ptr<transcribe_model, ModelFree> owned(m);
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  transcribe_session* s = nullptr;
  ASSERT_EQ(transcribe_session_init(m, &sp, &s), TRANSCRIBE_OK);
  std::unique_ptr<transcribe_session, SessionFree> session(s);
  const std::vector<float> audio = legacy_test_audio(fx["audio_samples"].get<int>(), fx["audio_seed"].get<uint64_t>());
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.timestamp_granularity = 0;
  rp.language = "en";
  // One greedy pass at temperature 0, as the reference is run.
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature = 0.0f;
  ext.temperature_increment = 0.0f;
  // Random weights look like silence to the no-speech check; the reference kept the
  // window, so this run keeps it too.
  ext.no_speech_threshold = 2.0f;
  ext.logprob_threshold = -INFINITY;
  ext.compression_ratio_threshold = INFINITY;
  rp.ext = &ext;
  ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
  std::ofstream(text) << transcribe_full_text(s);
}

// The reference's text tokens decoded with the random files' pieces, leading spaces dropped.
std::string decode(const std::vector<int>& ids) {
  std::string out;
  for (int id : ids) out += legacy_whisper_piece(id);
  return out.substr(std::min(out.size(), out.find_first_not_of(' ')));
}

class WhisperLegacyEquivalence : public ::testing::TestWithParam<Case> {};

TEST_P(WhisperLegacyEquivalence, EncoderFirstStepAndGreedyTokensMatchTheReference) {
  const std::string name = GetParam().name;
  const float kEncoderTolerance = GetParam().encoder_tolerance;
  const float kScoreTolerance = GetParam().score_tolerance;
  nlohmann::json fx;
  {
    std::ifstream in(testkit::fixture("whisper/legacy_" + name + ".json"));
    ASSERT_TRUE(in.good()) << name;
    in >> fx;
  }
  if (const char* child = std::getenv(kChildEnv)) {
    const std::filesystem::path dir = child;
    transcribe_to(dir / "model.bin", fx, dir / "text.txt");
    return;
  }
  testkit::TempDir dir;
  const LegacyType type = fx["type"] == "q8_0" ? LegacyType::q8_0 : LegacyType::f16;
  const LegacyWhisperShape shape =
      fx["file"] == "tiny" ? whisper_tiny_shape() : whisper_turbo_shape(fx["layers"].get<int>());
  write_legacy_whisper(dir / "model.bin", shape, type, fx["seed"].get<uint64_t>());
  const auto dumps = dir / "dumps";
  std::filesystem::create_directories(dumps);
  const testkit::ProcessResult r = rerun_with_dumps(dumps, kChildEnv, dir.path().string());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const int frames = fx["frames"].get<int>(), d = fx["d"].get<int>();
  const std::vector<float> enc = read_f32(dumps / "enc.final.f32");
  ASSERT_EQ(enc.size(), static_cast<size_t>(frames) * d);
  const int step = fx["enc_sum_step"].get<int>();
  const auto sums = fx["enc_frame_sum"].get<std::vector<double>>();
  const auto sumsq = fx["enc_frame_sumsq"].get<std::vector<double>>();
  const double e = kEncoderTolerance * std::sqrt(d);
  for (int t = 0; t < frames; t += step) {
    double s = 0, q = 0;
    for (int j = 0; j < d; ++j) {
      const double x = enc[static_cast<size_t>(t) * d + j];
      s += x;
      q += x * x;
    }
    EXPECT_NEAR(s, sums[t / step], e) << "frame " << t;
    EXPECT_NEAR(q, sumsq[t / step], 2 * std::sqrt(sumsq[t / step]) * e + e * e) << "frame " << t;
  }
  const auto& slice = fx["enc_slice"];
  const auto fr = slice["frames"].get<std::vector<int>>();
  const auto dims = slice["dims"].get<std::vector<int>>();
  float worst = 0, worst_speech = 0;
  // Encoder frames are 20 ms apart; those beyond the audio see only the padding.
  const int speech_frames = fx["audio_samples"].get<int>() / 320;
  for (size_t i = 0; i < fr.size(); ++i) {
    for (size_t j = 0; j < dims.size(); ++j) {
      const float want = slice["values"][i][j].get<float>();
      const float have = enc[static_cast<size_t>(fr[i]) * d + dims[j]];
      worst = std::max(worst, std::abs(have - want));
      EXPECT_NEAR(have, want, kEncoderTolerance) << "frame " << fr[i] << " dim " << dims[j];
      if (fr[i] < speech_frames) worst_speech = std::max(worst_speech, std::abs(have - want));
    }
  }

  // The prompt pass's scores for every prompt position; the first step is the last row.
  const std::vector<float> all = read_f32(dumps / "dec.logits_raw.f32");
  const size_t v = static_cast<size_t>(shape.n_vocab);
  ASSERT_GE(all.size(), v);
  ASSERT_EQ(all.size() % v, 0u);
  const std::vector<float> first(all.end() - static_cast<std::ptrdiff_t>(v), all.end());
  const float best = *std::max_element(first.begin(), first.end());
  const auto top = fx["first_step"]["top_tokens"].get<std::vector<int>>();
  const auto scores = fx["first_step"]["top_scores"].get<std::vector<float>>();
  float worst_score = 0;
  for (size_t i = 0; i < top.size(); ++i) {
    const float have = first[static_cast<size_t>(top[i])] - best;
    worst_score = std::max(worst_score, std::abs(have - scores[i]));
    EXPECT_NEAR(have, scores[i], kScoreTolerance) << "token " << top[i];
  }

  // Greedy tokens: the reference's, up to its end of text and up to its first step
  // whose two best scores lie within the tolerance of each other, must begin this
  // engine's text (the engine reports text, not token ids, without timestamps).
  std::string have;
  {
    std::ifstream in(dir / "text.txt");
    have.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const int eot = shape.n_vocab == 51864 ? 50256 : 50257;
  std::vector<int> want, all_ref;
  bool decisive = true;
  for (const auto& st : fx["steps"]) {
    const int id = st[0].get<int>();
    if (id >= eot) break;
    decisive = decisive && st[1].get<float>() > kScoreTolerance;
    if (decisive) want.push_back(id);
    all_ref.push_back(id);
  }
  std::string prefix = decode(want);
  while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
  EXPECT_EQ(have.substr(0, prefix.size()), prefix);
  // How far the whole greedy run agrees: the reference's tokens whose text continues ours.
  size_t same = 0;
  for (size_t n = 1; n <= all_ref.size(); ++n) {
    std::string p = decode(std::vector<int>(all_ref.begin(), all_ref.begin() + static_cast<std::ptrdiff_t>(n)));
    while (!p.empty() && p.back() == ' ') p.pop_back();
    if (have.compare(0, p.size(), p) != 0) break;
    same = n;
  }
  std::printf("[whisper %s] encoder slice: largest difference %.5f (%.5f over the speech); first step: %.5f; "
              "greedy: %zu decisive steps matched; the first %zu of the reference's %zu tokens equal\n",
              name.c_str(), worst, worst_speech, worst_score, want.size(), same, all_ref.size());
}

INSTANTIATE_TEST_SUITE_P(Files, WhisperLegacyEquivalence,
                         ::testing::Values(Case{"tiny_f16", 0.15f, 0.25f}, Case{"tiny_q8_0", 0.15f, 0.25f},
                                           Case{"turbo_f16", 0.3f, 0.75f}, Case{"turbo_q8_0", 0.3f, 0.75f}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
