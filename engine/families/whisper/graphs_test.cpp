#include "engine/families/whisper/graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/core/exact_attention.h"
#include "engine/core/f16_matvec.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/reference_testutil.h"
#include "engine/families/whisper/run.h"
#include "engine/families/whisper/whisper_testutil.h"

namespace transcribe::whisper {
namespace {

using whisper_test::Loaded;
using whisper_test::Tiny;

// Drives the graphs of one loaded model the way a run does: encoder, cross keys and
// values, a prompt pass and single steps, each read back as raw logits.
class Decode {
 public:
  explicit Decode(const Loaded& l) : l_(l), s_(l.s()), m_(l.m()) {}

  void encode(const std::vector<float>& mel_frame_major, int frames, ggml_type kv = GGML_TYPE_F32) {
    ASSERT_EQ(run_whisper_encoder_on_window(s_, m_, mel_frame_major.data(), m_.hp.enc_n_mels, frames, false, t_), 0);
    s_.cache.free();
    ASSERT_TRUE(kv_cache_init(s_.cache, m_.plan.primary, m_.hp.dec_max_positions, t_, m_.hp.dec.d_model,
                              m_.hp.dec.n_layers, kv));
    ASSERT_TRUE(ensure_compute_ctx(s_, 8 << 20));
    const CrossKvGraph g = build_cross_kv_graph(s_.compute_ctx, m_.w, m_.hp, s_.cache, s_.enc_out.tensor, t_);
    ASSERT_NE(g.graph, nullptr);
    compute(g.graph);
  }

  std::vector<float> encoder_output() const {
    std::vector<float> v(static_cast<size_t>(s_.enc_out.d) * static_cast<size_t>(s_.enc_out.t));
    ggml_backend_tensor_get(s_.enc_out.tensor, v.data(), 0, v.size() * sizeof(float));
    return v;
  }

  // Raw logits of every row of a prompt pass from position 0.
  std::vector<std::vector<float>> prompt(const std::vector<int32_t>& ids) {
    const auto n = static_cast<int>(ids.size());
    EXPECT_TRUE(ensure_compute_ctx(s_, 16 << 20));
    const DecoderGraph g = build_decoder_graph_kv(s_.compute_ctx, m_.w, m_.hp, s_.cache, n, 0, t_, 0, s_.flash_dec, false);
    EXPECT_NE(g.graph, nullptr);
    alloc(g.graph);
    std::vector<int32_t> pos(ids.size());
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (g.causal_mask != nullptr) {
      std::vector<float> mask(static_cast<size_t>(n * n), -1e9f);
      for (int r = 0; r < n; ++r)
        for (int c = 0; c <= r; ++c) mask[static_cast<size_t>(r * n + c)] = 0.0f;
      ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    set_cross_mask(g.cross_mask, n);
    run(g.graph);
    std::vector<std::vector<float>> rows;
    for (int r = 0; r < n; ++r) rows.push_back(row(g.logits_raw, r));
    return rows;
  }

  // One token at `pos` through the per-step decoder graph.
  std::vector<float> step(int32_t id, int32_t pos) {
    EXPECT_TRUE(ensure_compute_ctx(s_, 4 << 20));
    const DecoderGraph g = build_decoder_graph_kv(s_.compute_ctx, m_.w, m_.hp, s_.cache, 1, pos, t_, 0, s_.flash_dec, true);
    EXPECT_NE(g.graph, nullptr);
    alloc(g.graph);
    ggml_backend_tensor_set(g.token_ids, &id, 0, sizeof id);
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
    set_cross_mask(g.cross_mask, 1);
    run(g.graph);
    return row(g.logits_raw, 0);
  }

  // Tokens at positions from `first` through one fixed-capacity step graph.
  std::vector<std::vector<float>> fixed_steps(const std::vector<int32_t>& ids, int32_t first, int capacity) {
    EXPECT_TRUE(ensure_compute_ctx(s_, 8 << 20));
    const StepGraph g = build_step_graph(s_.compute_ctx, m_.w, m_.hp, s_.cache, capacity, t_, s_.flash_dec);
    EXPECT_NE(g.graph, nullptr);
    alloc(g.graph);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(capacity), ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i < first; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    std::vector<std::vector<float>> rows;
    for (size_t k = 0; k < ids.size(); ++k) {
      const int32_t pos = first + static_cast<int32_t>(k);
      const int64_t idx = pos;
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.token_id, &ids[k], 0, sizeof(int32_t));
      ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, &idx, 0, sizeof idx);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      set_cross_mask(g.cross_mask, 1);  // inputs may not survive a compute
      run(g.graph);
      rows.push_back(row(g.logits_raw, 0));
    }
    return rows;
  }

  int32_t t_enc() const { return t_; }

 private:
  void alloc(ggml_cgraph* g) {
    ggml_backend_sched_t sched = ensure_sched(s_);
    ASSERT_NE(sched, nullptr);
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
  }
  void run(ggml_cgraph* g) { ASSERT_EQ(ggml_backend_sched_graph_compute(s_.sched, g), GGML_STATUS_SUCCESS); }
  void compute(ggml_cgraph* g) {
    alloc(g);
    run(g);
  }
  void set_cross_mask(ggml_tensor* t, int rows) {
    if (t == nullptr) return;
    std::vector<float> mask(static_cast<size_t>(s_.cache.t_pad) * rows, -1e9f);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < t_; ++c) mask[static_cast<size_t>(r * s_.cache.t_pad + c)] = 0.0f;
    ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(float));
  }
  static std::vector<float> row(ggml_tensor* logits, int r) {
    std::vector<float> v(static_cast<size_t>(logits->ne[0]));
    ggml_backend_tensor_get(logits, v.data(), static_cast<size_t>(r) * logits->nb[1], v.size() * sizeof(float));
    return v;
  }

  const Loaded& l_;
  WhisperSession& s_;
  const WhisperModel& m_;
  int32_t t_ = 0;
};

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double d = a.size() == b.size() ? 0.0 : 1e30;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::abs(static_cast<double>(a[i]) - b[i]));
  return d;
}

std::vector<float> seeded_mel(int n_mels, int frames) {
  auto v = testkit::seeded_f32(21, static_cast<size_t>(n_mels * frames));
  return v;
}

class WhisperGraphsTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  testing::LogCapture log_;
};

TEST_F(WhisperGraphsTest, StepsThroughTheCacheMatchOnePromptPassOverTheWholeSequence) {
  Tiny t;
  t.text_ctx = 16;
  t.dec_layers = 2;
  Loaded l(whisper_test::write_gguf(t, dir_ / "m.gguf"));
  ASSERT_EQ(l.status, 0) << log_.all();
  for (bool flash : {true, false}) {
    for (ggml_type kv : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      SCOPED_TRACE(std::string(flash ? "flash " : "explicit ") + ggml_type_name(kv));
      l.s().flash_dec = flash;
      Decode dec(l);
      dec.encode(seeded_mel(t.n_mels, t.frames), t.frames, kv);
      const std::vector<int32_t> ids{
          whisper_test::kSot, whisper_test::kEn, whisper_test::kTranscribe, 1000, 2000, 3000};
      const auto whole = dec.prompt(ids);
      const double tol = kv == GGML_TYPE_F32 ? 1e-4 : 2e-2;
      dec.prompt({ids.begin(), ids.begin() + 3});
      EXPECT_LT(max_diff(dec.step(ids[3], 3), whole[3]), tol);
      EXPECT_LT(max_diff(dec.step(ids[4], 4), whole[4]), tol);
      dec.prompt({ids.begin(), ids.begin() + 3});
      const auto fixed = dec.fixed_steps({ids[3], ids[4], ids[5]}, 3, 16);
      EXPECT_LT(max_diff(fixed[0], whole[3]), tol);
      EXPECT_LT(max_diff(fixed[1], whole[4]), tol);
      EXPECT_LT(max_diff(fixed[2], whole[5]), tol);
    }
  }
}

// With F16 matrices and an F16 cache, heads of whole vectors, the step graph takes the
// fused step nodes (no layer norm of its own but the last) and its own attentions; its
// steps still match the prompt pass.
TEST_F(WhisperGraphsTest, FusedStepNodesMatchOnePromptPass) {
  Tiny t;
  t.d = 32;
  t.text_ctx = 16;
  t.dec_layers = 2;
  t.matrix_type = GGML_TYPE_F16;
  t.token_type = GGML_TYPE_F16;
  Loaded l(whisper_test::write_gguf(t, dir_ / "m.gguf"));
  ASSERT_EQ(l.status, 0) << log_.all();
  l.s().flash_dec = true;
  Decode dec(l);
  dec.encode(seeded_mel(t.n_mels, t.frames), t.frames, GGML_TYPE_F16);
  ASSERT_TRUE(ensure_compute_ctx(l.s(), 8 << 20));
  const StepGraph g = build_step_graph(l.s().compute_ctx, l.m().w, l.m().hp, l.s().cache, 16, dec.t_enc(), true);
  ASSERT_NE(g.graph, nullptr);
  int norms = 0, customs = 0;
  for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
    norms += ggml_graph_node(g.graph, i)->op == GGML_OP_NORM;
    customs += ggml_graph_node(g.graph, i)->op == GGML_OP_CUSTOM;
  }
  if (f16_matvec::available()) {
    EXPECT_EQ(norms, 1);
    // Per layer three normalised products, three with a residual, the self-attention and
    // the cross-attention's two nodes; then the token table's product.
    EXPECT_EQ(customs, 2 * 9 + 1);
  }
  const std::vector<int32_t> ids{whisper_test::kSot, whisper_test::kEn, whisper_test::kTranscribe, 1000, 2000, 3000};
  const auto whole = dec.prompt(ids);
  dec.prompt({ids.begin(), ids.begin() + 3});
  const auto fixed = dec.fixed_steps({ids[3], ids[4], ids[5]}, 3, 16);
  for (int i = 0; i < 3; ++i) EXPECT_LT(max_diff(fixed[static_cast<size_t>(i)], whole[static_cast<size_t>(i) + 3]), 2e-2);
}

// The torch reference of tools/reference/whisper_reference.py: encoder states and the
// raw logits of one prompt pass, from the same weights written into a model file.
TEST_F(WhisperGraphsTest, EncoderAndPromptLogitsMatchTheTorchReference) {
  nlohmann::json fx;
  testutil::read_reference("whisper", fx);
  if (HasFatalFailure()) return;
  const auto& cfg = fx["config"];
  Tiny t;
  t.d = cfg["d"];
  t.heads = cfg["heads"];
  t.enc_layers = cfg["enc_layers"];
  t.dec_layers = cfg["dec_layers"];
  t.n_mels = cfg["n_mels"];
  t.frames = cfg["frames"];
  t.n_vocab = cfg["vocab"];
  t.text_ctx = cfg["text_ctx"];
  t.multilingual = false;
  t.keys = [&](testkit::GgufBuilder& b) {
    std::vector<std::string> pieces;
    for (int i = 0; i < t.n_vocab; ++i) pieces.push_back("t" + std::to_string(i));
    b.str_arr("tokenizer.ggml.tokens", pieces).kv("tokenizer.ggml.eos_token_id", GGUF_TYPE_UINT32, 0);
  };
  testkit::GgufBuilder b;
  whisper_test::add_keys(b, t);
  for (const auto& spec : whisper_test::tensors(t)) {
    if (spec.name.starts_with("frontend.")) b.tensor_f32(spec.name, spec.ne, spec.values);
  }
  testutil::add_weights(fx["weights"], b);
  Loaded l(b.write(dir_ / "reference.gguf"));
  ASSERT_EQ(l.status, 0) << log_.all();
  EXPECT_EQ(l.m().w.dec[0].self.q.w->type, GGML_TYPE_F32);

  Decode dec(l);
  dec.encode(fx["mel"].get<std::vector<float>>(), t.frames);
  const auto want_enc = fx["enc_final"].get<std::vector<float>>();
  EXPECT_EQ(dec.t_enc(), t.frames / 2);
  EXPECT_LT(max_diff(dec.encoder_output(), want_enc), 1e-4);

  const auto rows = dec.prompt(fx["prompt"].get<std::vector<int32_t>>());
  const auto want = fx["logits"].get<std::vector<float>>();
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<float> expected(want.begin() + static_cast<std::ptrdiff_t>(r * t.n_vocab),
                                      want.begin() + static_cast<std::ptrdiff_t>((r + 1) * t.n_vocab));
    EXPECT_LT(max_diff(rows[r], expected), 1e-4) << "row " << r;
  }
}

// Heads 64 wide take the encoder's own attention kernel; the explicit product-and-softmax
// path of the same encoder must give the same output.
TEST_F(WhisperGraphsTest, EncoderAttentionKernelMatchesTheExplicitPath) {
  Tiny t;
  t.d = 128;
  t.heads = 2;
  t.enc_layers = 2;
  Loaded l(whisper_test::write_gguf(t, dir_ / "wide.gguf"));
  ASSERT_EQ(l.status, 0) << log_.all();
  const std::vector<float> mel = whisper_test::audio(t.n_mels * t.frames, 5);
  std::vector<std::vector<float>> outputs;
  for (bool flash : {true, false}) {
    l.s().flash_enc = flash;
    Decode dec(l);
    dec.encode(mel, t.frames);
    if (HasFatalFailure()) return;
    outputs.push_back(dec.encoder_output());
  }
  ASSERT_EQ(outputs[0].size(), static_cast<size_t>(t.d * t.enc_ctx()));
  EXPECT_LT(max_diff(outputs[0], outputs[1]), 1e-4);
  // And the kernel is what the encoder's graph holds: one custom node per layer.
  ASSERT_TRUE(ensure_compute_ctx(l.s(), 8 << 20));
  ggml_cgraph* gf = build_encoder_graph(l.s().compute_ctx, l.m().w, l.m().hp, t.frames, true).graph;
  ASSERT_NE(gf, nullptr);
  int custom = 0;
  for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) custom += ggml_graph_node(gf, i)->op == GGML_OP_CUSTOM ? 1 : 0;
  EXPECT_EQ(custom, exact_attention::supported() ? t.enc_layers : 0);
}

TEST_F(WhisperGraphsTest, BuildersRefuseArgumentsTheyCannotServe) {
  Tiny t;
  t.text_ctx = 16;
  Loaded l(whisper_test::write_gguf(t, dir_ / "m.gguf"));
  ASSERT_EQ(l.status, 0) << log_.all();
  const WhisperModel& m = l.m();
  WhisperSession& s = l.s();
  ASSERT_TRUE(ensure_compute_ctx(s, 8 << 20));
  EXPECT_EQ(build_encoder_graph(s.compute_ctx, m.w, m.hp, 99, true).graph, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "n_mel_frames=99 must be even"));
  EXPECT_EQ(build_encoder_graph(s.compute_ctx, m.w, m.hp, 102, true).graph, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "T_enc=51 exceeds max_source_positions=50"));
  ASSERT_TRUE(kv_cache_init(s.cache, m.plan.primary, 16, 50, 16, 1, GGML_TYPE_F16));
  EXPECT_EQ(s.cache.t_pad, 256);
  EXPECT_NE(build_step_graph(s.compute_ctx, m.w, m.hp, s.cache, 16, 50, true).graph, nullptr);
  ASSERT_TRUE(ensure_compute_ctx(s, 8 << 20));
  EXPECT_EQ(build_step_graph(s.compute_ctx, m.w, m.hp, s.cache, 17, 50, true).graph, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "max_n_kv=17 exceeds kv_cache.n_ctx=16"));
  EXPECT_EQ(build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.cache, 10, 7, 50, 0, true, false).graph, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "n_kv=17 exceeds n_ctx=16"));
  // Padded key lengths and the masks they need.
  EXPECT_EQ(decoder_key_length(5, 0, 32, 448), 32);
  EXPECT_EQ(decoder_key_length(5, 0, 0, 448), 5);
  EXPECT_EQ(decoder_key_length(40, 0, 32, 448), 64);
  EXPECT_EQ(decoder_key_length(440, 0, 32, 448), 448);
  ASSERT_TRUE(ensure_compute_ctx(s, 16 << 20));
  const DecoderGraph one = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.cache, 1, 0, 50, 0, true, true);
  EXPECT_EQ(one.causal_mask, nullptr);
  ASSERT_NE(one.cross_mask, nullptr);
  EXPECT_EQ(one.cross_mask->ne[0], 256);
  EXPECT_EQ(padded_frames(1500), 1536);
  EXPECT_FALSE(kv_cache_init(s.cache, m.plan.primary, 16, 50, 16, 1, GGML_TYPE_Q8_0));
}

}  // namespace
}  // namespace transcribe::whisper
