#include "engine/families/canary/graphs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/core/reference_testutil.h"
#include "engine/families/canary/canary_testutil.h"
#include "engine/families/canary/run.h"

namespace {

using namespace transcribe::canary_test;
using transcribe::testing::LogCapture;
namespace canary = transcribe::canary;

// tools/reference/canary_reference.py: a tiny F32 model, its features, "enc.final", the
// raw logits of every prompt row and the greedy tokens after the prompt.
class Reference {
 public:
  std::vector<float> data(const std::string& name) const {
    return json["tensors"][name]["data"].get<std::vector<float>>();
  }
  int param(const char* name) const { return json["params"][name].get<int>(); }
  std::vector<int32_t> ids(const char* name) const { return json["params"][name].get<std::vector<int32_t>>(); }

  // The model file: the fixture's weights under their own names, every other key as the
  // tiny model has it.
  std::string write() const {
    const Tiny t{.enc_layers = param("enc_layers"),
                 .channels = param("channels"),
                 .dec_layers = param("dec_layers"),
                 .dec_ff = param("dec_ff"),
                 .max_pos = param("max_position"),
                 .pointwise_type = GGML_TYPE_F32};
    TinyModel m(t);
    transcribe::testutil::take_tensor_values(json["tensors"], m);
    return m.write(scratch_path());
  }

  const nlohmann::json& json = transcribe::testutil::cached_reference("canary");
};

using transcribe::testutil::expect_worst_below;

TEST(CanaryGraphs, EncoderPromptLogitsAndGreedyTokensMatchTheReference) {
  const Reference fx;
  Loaded l(fx.write(), fx.param("n_ctx"), 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  auto& s = l.s();
  const auto& m = l.m();
  const int32_t frames = fx.param("frames");

  s.features = fx.data("mel");
  int32_t t_enc = 0;
  int64_t us = 0;
  ASSERT_EQ(canary::encode_one_to_host(s, m, s.features, frames, s.enc_host, t_enc, us, false), TRANSCRIBE_OK);
  expect_worst_below(s.enc_host, fx.data("enc.final"), 1e-4f, "enc.final");

  // The prompt through the block graph in log-probability mode, over cross keys and
  // values made from the engine's own encoder output.
  const std::vector<int32_t> prompt = fx.ids("prompt");
  const int32_t n = static_cast<int32_t>(prompt.size());
  ASSERT_TRUE(canary::kv_cache_init(s.kv, m.plan.primary, fx.param("n_ctx"), t_enc, m.hp.dec_d_model,
                                    m.hp.dec_n_layers, GGML_TYPE_F32));
  ASSERT_TRUE(canary::fresh_compute_ctx(s, size_t{4} << 20));
  const canary::CrossKvBuild x = canary::build_cross_kv_graph(s.compute_ctx, m.w, m.hp, s.kv, t_enc);
  ASSERT_NE(x.graph, nullptr);
  ASSERT_NO_FATAL_FAILURE(transcribe::testutil::compute_graph(
      s.sched, x.graph, [&] { ggml_backend_tensor_set(x.enc_in, s.enc_host.data(), 0, ggml_nbytes(x.enc_in)); }));

  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash attention" : "soft-max attention");
    ASSERT_TRUE(canary::fresh_compute_ctx(s, size_t{4} << 20));
    const canary::DecoderBuild d =
        canary::build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, n, 0, t_enc, false, flash);
    ASSERT_NE(d.graph, nullptr);
    std::vector<int32_t> pos(static_cast<size_t>(n));
    std::vector<float> mask(static_cast<size_t>(n * n));
    for (int32_t q = 0; q < n; ++q) {
      pos[static_cast<size_t>(q)] = q;
      for (int32_t k = 0; k < n; ++k) mask[static_cast<size_t>(q * n + k)] = k <= q ? 0.0f : -1e9f;
    }
    ASSERT_NO_FATAL_FAILURE(transcribe::testutil::compute_graph(s.sched, d.graph, [&] {
      ggml_backend_tensor_set(d.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
      ggml_backend_tensor_set(d.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
      ggml_backend_tensor_set(d.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }));
    expect_worst_below(transcribe::testutil::tensor_values(d.logits_raw), fx.data("dec.logits_raw"), 1e-4f,
                       "dec.logits_raw");
  }

  // The whole run from the features: the greedy tokens, cut at the cache's end unless
  // the reference reached end-of-stream.
  transcribe_run_params p = run_params();
  p.keep_special_tokens = 1;
  const std::vector<int32_t> tokens = fx.ids("tokens");
  const bool ended = fx.json["params"]["ended_with_eos"].get<bool>();
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "step graph" : "token loop");
    s.gpu_paths = gpu;
    s.clear_result();
    s.features = fx.data("mel");
    EXPECT_EQ(canary::run_from_features(s, frames, &p),
              ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s.text, canary::transcript_text(m, tokens, true));
  }
}

TEST(CanaryGraphs, OnlyTheBuiltGeometryMakesAnEncoder) {
  TinyModel tiny;
  tiny.u32("stt.canary.encoder.subsampling_factor", 4);
  tiny.tensors["enc.pre_encode.out.weight"].ne = {2 * 128 / 4, 8};  // channels × mels / factor
  Loaded l(tiny.write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);  // loads; every run fails
  LogCapture log;
  EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                           "canary encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 "
                           "implemented)"));
}

TEST(CanaryGraphs, StepGraphRefusesMoreKeysThanTheCacheHolds) {
  Loaded l(TinyModel().write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  auto& s = l.s();
  ASSERT_TRUE(canary::kv_cache_init(s.kv, l.m().plan.primary, 16, 4, 8, 1, GGML_TYPE_F16));
  ASSERT_TRUE(canary::fresh_compute_ctx(s, size_t{4} << 20));
  LogCapture log;
  EXPECT_EQ(canary::build_step_graph(s.compute_ctx, l.m().w, l.m().hp, s.kv, 17, 4, true).graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
  EXPECT_EQ(canary::build_decoder_graph_kv(s.compute_ctx, l.m().w, l.m().hp, s.kv, 2, 15, 4, true, true).graph,
            nullptr);
  EXPECT_EQ(canary::build_step_graph_batched(s.compute_ctx, l.m().w, l.m().hp, s.kv, 16, 4, 2, false).graph,
            nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary step(batched): requires flash path"));
}

}  // namespace
