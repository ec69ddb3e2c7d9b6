#include "engine/families/parakeet/legacy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/legacy_models_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/parakeet/decoder.h"
#include "engine/families/parakeet/weights.h"
#include "engine/families/parakeet/model.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace {

using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;
using namespace transcribe::testutil;

struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};

transcribe_status load(const std::filesystem::path& path, std::unique_ptr<transcribe_model, ModelFree>& out) {
  transcribe_model_load_params lp{};
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe_model_load_file(path.c_str(), &lp, &m);
  out.reset(m);
  return st;
}

// The narrow shape with 64 mel bins, a front end narrower than the published one.
LegacyParakeetShape small_shape() {
  LegacyParakeetShape s = parakeet_narrow_shape();
  s.mels = 64;
  return s;
}

std::vector<float> tensor_values(const ggml_tensor* t) {
  std::vector<float> v;
  EXPECT_EQ(transcribe::parakeet::read_tensor_to_f32(t, v), TRANSCRIBE_OK);
  return v;
}

TEST(ParakeetLegacy, LoadsAsTheFamilysOwnModel) {
  testkit::TempDir dir;
  const LegacyParakeetShape s = small_shape();
  write_legacy_parakeet(dir / "m.bin", s, LegacyType::f16, 3);
  std::unique_ptr<transcribe_model, ModelFree> m;
  ASSERT_EQ(load(dir / "m.bin", m), TRANSCRIBE_OK);
  const auto& pk = *static_cast<const ParakeetModel*>(m.get());
  EXPECT_EQ(pk.arch, &transcribe::parakeet::arch);
  EXPECT_EQ(pk.variant, "tdt");
  const auto& hp = pk.hparams;
  EXPECT_EQ(hp.enc_n_layers, 2);
  EXPECT_EQ(hp.enc_d_ff, 4 * s.d);
  EXPECT_EQ(hp.pred_vocab, s.vocab + 1);
  EXPECT_EQ(hp.joint_hidden, s.pred);
  EXPECT_EQ(hp.tdt_durations, s.durations);
  EXPECT_EQ(hp.tdt_max_symbols, 10);
  EXPECT_EQ(hp.fe_win_length, 400);
  EXPECT_EQ(pk.host_decoder.blank_id, s.vocab);
  // Pieces decode as SentencePiece: the word marker becomes a space, <unk> is control.
  EXPECT_EQ(pk.vocab.decode(std::vector<int32_t>{1, 2}.data(), 2), " ab");
  EXPECT_TRUE(pk.vocab.is_control(0));
  // Kernels the file keeps squeezed come out in the family's shapes.
  const ggml_tensor* dw = pk.weights.blocks[0].view.conv_dw.w;
  EXPECT_EQ(dw->ne[0], s.kernel);
  EXPECT_EQ(dw->ne[1], 1);
  EXPECT_EQ(dw->ne[2], s.d);
}

TEST(ParakeetLegacy, LstmGatesComeBackInInputForgetCellOutputOrder) {
  testkit::TempDir dir;
  const LegacyParakeetShape s = small_shape();
  write_legacy_parakeet(dir / "m.bin", s, LegacyType::f32, 5);
  transcribe::parakeet::ParakeetBinModel f;
  ASSERT_EQ(transcribe::parakeet::parse_parakeet_bin((dir / "m.bin").c_str(), f), TRANSCRIBE_OK);
  const auto bias = std::find_if(f.tensors.begin(), f.tensors.end(),
                                 [](const auto& e) { return e.name == "decoder.prediction.dec_rnn.lstm.bias_h_l0"; });
  ASSERT_NE(bias, f.tensors.end());
  std::vector<float> file(static_cast<size_t>(4 * s.pred));
  std::ifstream in(dir / "m.bin", std::ios::binary);
  in.seekg(bias->offset);
  in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size() * sizeof(float)));

  std::unique_ptr<transcribe_model, ModelFree> m;
  ASSERT_EQ(load(dir / "m.bin", m), TRANSCRIBE_OK);
  const auto& pk = *static_cast<const ParakeetModel*>(m.get());
  const std::vector<float> ours = tensor_values(pk.host_decoder.predictor.layers[0].bias_t);
  ASSERT_EQ(ours.size(), file.size());
  const size_t h = static_cast<size_t>(s.pred);
  const int from[4] = {0, 1, 3, 2};  // the file holds i, f, o, g
  for (int k = 0; k < 4; ++k) {
    for (size_t j = 0; j < h; ++j) ASSERT_EQ(ours[k * h + j], file[from[k] * h + j]) << "gate " << k << " row " << j;
  }
}

// A Whisper file still goes to the whisper family: the header tells the two apart.
TEST(ParakeetLegacy, WhisperFilesOfTheSameContainerStayWhisper) {
  testkit::TempDir dir;
  LegacyWhisperShape w;
  w.d = 64;
  w.heads = 2;
  w.enc_layers = 1;
  w.dec_layers = 1;
  w.n_audio_ctx = 1500;
  write_legacy_whisper(dir / "w.bin", w, LegacyType::f16, 1);
  EXPECT_FALSE(transcribe::parakeet::looks_like_parakeet_bin((dir / "w.bin").c_str()));
  std::unique_ptr<transcribe_model, ModelFree> m;
  ASSERT_EQ(load(dir / "w.bin", m), TRANSCRIBE_OK);
  EXPECT_STREQ(m->arch->name, "whisper");
}

// Damaged and foreign files are refused with one message, nothing loaded.
TEST(ParakeetLegacy, RefusesDamagedAndForeignFiles) {
  testkit::TempDir dir;
  const LegacyParakeetShape s = small_shape();
  const auto good = dir / "good.bin";
  write_legacy_parakeet(good, s, LegacyType::f16, 3);
  transcribe::parakeet::ParakeetBinModel f;
  ASSERT_EQ(transcribe::parakeet::parse_parakeet_bin(good.c_str(), f), TRANSCRIBE_OK);
  const auto& last = f.tensors.back();
  const auto last_record = last.offset - (12 + 4 * last.n_dims + static_cast<int64_t>(last.name.size()));
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto patched = [&](int32_t header_index, int32_t value) {
    std::string b = bytes;
    std::memcpy(b.data() + 4 + 4 * header_index, &value, 4);
    return b;
  };
  std::string extra = bytes;
  {
    const std::string name = "encoder.layers.0.feed_forward1.linear1.bias";
    const int32_t rec[4] = {1, static_cast<int32_t>(name.size()), 0, s.d};
    extra.append(reinterpret_cast<const char*>(rec), sizeof rec);
    extra += name;
    extra.append(static_cast<size_t>(s.d) * 4, '\0');
  }
  struct Case {
    const char* what;
    std::string bytes;
    transcribe_status status;
    const char* message;
  };
  const Case cases[] = {
      {"payload cut short", bytes.substr(0, bytes.size() - 3), TRANSCRIBE_ERR_GGUF, "payload runs past end of file"},
      {"last tensor missing", bytes.substr(0, static_cast<size_t>(last_record)), TRANSCRIBE_ERR_GGUF,
       "joint.out.bias"},
      {"a tensor no Parakeet TDT has", extra, TRANSCRIBE_ERR_GGUF, "unknown tensor"},
      {"mel bins not whole after subsampling", patched(5, 60), TRANSCRIBE_ERR_GGUF, "mel filter is"},
      {"no plausible geometry", patched(4, 0), TRANSCRIBE_ERR_UNSUPPORTED_ARCH, "Parakeet TDT geometry (n_audio_layer=0, expected 1..128)"},
      // A file of neither layout names both.
      {"header only", bytes.substr(0, 40), TRANSCRIBE_ERR_GGUF,
       "the file matches neither legacy layout: not a Whisper file (n_vocab="},
      {"header only", bytes.substr(0, 40), TRANSCRIBE_ERR_GGUF, "and it ends inside a Parakeet TDT header (9 of 15 values)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "bad.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    transcribe::testing::LogCapture log;
    std::unique_ptr<transcribe_model, ModelFree> m;
    EXPECT_EQ(load(path, m), c.status);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message));
  }
}

// A file cut anywhere is refused, never read past its end.
TEST(ParakeetLegacy, TruncatedAndBentFilesAreRefusedSafely) {
  testkit::TempDir dir;
  write_legacy_parakeet(dir / "good.bin", small_shape(), LegacyType::q8_0, 4);
  std::ifstream in(dir / "good.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  transcribe::testing::LogCapture log;  // keeps the refusals out of the test's output
  const size_t n = bytes.size();
  for (size_t cut : {size_t{3}, size_t{4}, size_t{63}, size_t{64}, size_t{65}, n / 50, n / 7, n / 3, n / 2, n - 1}) {
    SCOPED_TRACE(cut);
    std::ofstream(dir / "cut.bin", std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
    std::unique_ptr<transcribe_model, ModelFree> m;
    EXPECT_NE(load(dir / "cut.bin", m), TRANSCRIBE_OK);
    EXPECT_EQ(m, nullptr);
  }
  // Header numbers changed at random load or are refused, and nothing is read amiss.
  LegacyRng rng(11);
  for (int i = 0; i < 100; ++i) {
    std::string b = bytes;
    const size_t at = 4 + rng.next() % 60;
    b[at] = static_cast<char>(rng.next());
    std::ofstream(dir / "bent.bin", std::ios::binary | std::ios::trunc) << b;
    std::unique_ptr<transcribe_model, ModelFree> m;
    if (load(dir / "bent.bin", m) != TRANSCRIBE_OK) {
      EXPECT_EQ(m, nullptr);
    }
  }
}

// ---- equivalence with the reference engine ----
//
// The fixtures hold what whisper.cpp 1.9.1's Parakeet reader computes for the same file
// (the 0.6B model's widths, vocabulary and front end with two encoder layers, written by
// write_legacy_parakeet with seed 95) on the same audio: see tools/reference/README.md.

// Encoder frames are layer-normalised (values of order 1). The front ends differ a little
// (the reference's FFT and feature statistics give an RMS difference of about 0.007 at
// the encoder's output, 0.035 at most), and the reference keeps the last, padded mel
// frame where this engine sets it to zero as the training did, so the last encoder
// frame, which sees it, is left out.
constexpr float kEncoderTolerance = 0.05f;
// Scores of the first step, relative to the best token's (they span about 2).
constexpr float kScoreTolerance = 0.1f;

class ParakeetLegacyEquivalence : public ::testing::TestWithParam<const char*> {};

TEST_P(ParakeetLegacyEquivalence, EncoderFirstStepAndGreedyTokensMatchTheReference) {
  const std::string type = GetParam();
  nlohmann::json fx;
  {
    std::ifstream in(testkit::fixture("parakeet/legacy_" + type + ".json"));
    ASSERT_TRUE(in.good());
    in >> fx;
  }
  testkit::TempDir dir;
  write_legacy_parakeet(dir / "m.bin", parakeet_0_6b_shape(fx["layers"].get<int>()),
                        type == "q8_0" ? LegacyType::q8_0 : type == "f32" ? LegacyType::f32 : LegacyType::f16, fx["seed"].get<uint64_t>());
  std::unique_ptr<transcribe_model, ModelFree> m;
  ASSERT_EQ(load(dir / "m.bin", m), TRANSCRIBE_OK);
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(m.get(), &sp, &raw), TRANSCRIBE_OK);
  std::unique_ptr<transcribe_session, SessionFree> session(raw);
  const std::vector<float> audio = legacy_test_audio(fx["audio_samples"].get<int>(), fx["audio_seed"].get<uint64_t>());
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);

  const auto& ps = *static_cast<const ParakeetSession*>(session.get());
  const auto& pk = *static_cast<const ParakeetModel*>(m.get());
  const int frames = fx["frames"].get<int>(), d = fx["d"].get<int>();
  ASSERT_EQ(ps.enc_host.size(), static_cast<size_t>(frames) * d);
  const auto sums = fx["enc_frame_sum"].get<std::vector<double>>();
  const auto sumsq = fx["enc_frame_sumsq"].get<std::vector<double>>();
  const int step = fx["enc_sum_step"].get<int>();
  for (int t = 0; t + 1 < frames; t += step) {
    double s = 0, q = 0;
    for (int j = 0; j < d; ++j) {
      const double x = ps.enc_host[static_cast<size_t>(t) * d + j];
      s += x;
      q += x * x;
    }
    // Sums over d values: the tolerance grows with the square root of their count.
    EXPECT_NEAR(s, sums[t / step], kEncoderTolerance * std::sqrt(d)) << "frame " << t;
    // |x + e|² − |x|² is at most 2·|x|·|e| + |e|², with |e| at most the tolerance · √d.
    const double e = kEncoderTolerance * std::sqrt(d);
    EXPECT_NEAR(q, sumsq[t / step], 2 * std::sqrt(sumsq[t / step]) * e + e * e) << "frame " << t;
  }
  const auto& slice = fx["enc_slice"];
  const auto fr = slice["frames"].get<std::vector<int>>();
  const auto dims = slice["dims"].get<std::vector<int>>();
  float worst = 0;
  for (size_t i = 0; i < fr.size(); ++i) {
    if (fr[i] + 1 == frames) continue;
    for (size_t j = 0; j < dims.size(); ++j) {
      const float want = slice["values"][i][j].get<float>();
      const float have = ps.enc_host[static_cast<size_t>(fr[i]) * d + dims[j]];
      worst = std::max(worst, std::abs(have - want));
      EXPECT_NEAR(have, want, kEncoderTolerance) << "frame " << fr[i] << " dim " << dims[j];
    }
  }
  std::printf("[parakeet %s] encoder slice: largest difference %.5f\n", type.c_str(), worst);

  // The first step: the predictor from the start of sequence, the joint on frame 0.
  const auto& hd = pk.host_decoder;
  transcribe::parakeet::PredGraph pg;
  transcribe::parakeet::build_pred_graph(pg, hd.predictor, 2);
  ASSERT_TRUE(pg.ready);
  transcribe::parakeet::LstmState in_state, out_state;
  in_state.reset(static_cast<int32_t>(hd.predictor.layers.size()), hd.predictor.hidden);
  out_state = in_state;
  std::vector<float> scratch, proj, logits;
  const float* pred = transcribe::parakeet::predictor_step_ggml(hd.predictor, pg, -1, in_state, out_state, scratch);
  ASSERT_TRUE(transcribe::parakeet::precompute_enc_proj_ggml(hd.joint, pg.backend, ps.enc_host.data(), frames, d, proj));
  transcribe::parakeet::JointGraph jg;
  transcribe::parakeet::build_joint_graph(jg, hd.joint, pg.backend);
  ASSERT_TRUE(jg.ready);
  transcribe::parakeet::joint_step(hd.joint, jg, proj.data(), pred, logits);
  const int rows = pk.hparams.pred_vocab;
  const float best = *std::max_element(logits.begin(), logits.begin() + rows);
  const auto top = fx["first_step"]["top_tokens"].get<std::vector<int>>();
  const auto scores = fx["first_step"]["top_scores"].get<std::vector<float>>();
  for (size_t i = 0; i < top.size(); ++i) {
    EXPECT_NEAR(logits[static_cast<size_t>(top[i])] - best, scores[i], kScoreTolerance) << "token " << top[i];
  }
  const auto durs = fx["first_step"]["durations"].get<std::vector<float>>();
  const float best_dur = *std::max_element(logits.begin() + rows, logits.end());
  for (size_t i = 0; i < durs.size(); ++i) {
    EXPECT_NEAR(logits[static_cast<size_t>(rows) + i] - best_dur, durs[i], kScoreTolerance) << "duration " << i;
  }

  // Greedy tokens: the reference's emitted tokens, in order, up to its first step whose
  // two best token or duration scores lie within the tolerance of each other.
  std::vector<std::pair<int, int>> want;  // token, frame
  size_t decisive = 0;
  const int blank = rows - 1;
  for (const auto& st : fx["steps"]) {
    if (st[2].get<float>() <= kScoreTolerance || st[4].get<float>() <= kScoreTolerance) break;
    ++decisive;
    if (st[1].get<int>() != blank) want.emplace_back(st[1].get<int>(), st[0].get<int>());
  }
  std::vector<std::pair<int, int>> have;
  for (const auto& t : ps.tokens) have.emplace_back(t.id, t.frame);
  ASSERT_GE(have.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(have[i], want[i]) << "token " << i;
  size_t same = 0, emitted = 0;
  for (const auto& st : fx["steps"]) {
    if (st[1].get<int>() == blank) continue;
    if (emitted < have.size() && have[emitted] == std::make_pair(st[1].get<int>(), st[0].get<int>())) ++same;
    ++emitted;
  }
  std::printf("[parakeet %s] greedy: %zu of %zu steps decisive and matched; %zu of the reference's %zu tokens equal\n",
              type.c_str(), decisive, fx["steps"].size(), same, emitted);
}

INSTANTIATE_TEST_SUITE_P(Types, ParakeetLegacyEquivalence, ::testing::Values("f16", "q8_0", "f32"));

}  // namespace
