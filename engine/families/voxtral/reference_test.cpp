// The tiny model of tools/reference/voxtral_reference.py, computed independently in
// torch: encoder, projector, first logits and greedy tokens within 1e-4 (F32 cache, no
// flash attention).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/reference_testutil.h"
#include "engine/families/voxtral/graphs.h"
#include "engine/families/voxtral/run.h"
#include "engine/families/voxtral/voxtral_testutil.h"

namespace {

using namespace transcribe::voxtral_test;
namespace vx = transcribe::voxtral;

const nlohmann::json& reference() { return transcribe::testutil::cached_reference("voxtral"); }

std::vector<float> values(const std::string& name) { return reference()["tensors"][name]["data"]; }

void expect_near_all(const std::vector<float>& got, const std::string& name) {
  transcribe::testutil::expect_worst_below(got, values(name), 1e-4f, name);
}

using transcribe::testutil::compute_graph;
using transcribe::testutil::tensor_values;

TEST(VoxtralReference, StagesAndGreedyTokensMatchTheTorchModel) {
  testkit::TempDir dir;
  Tiny t;
  t.dec.layers = reference()["params"]["dec_layers"];
  TinyModel tm(t);
  ASSERT_NO_FATAL_FAILURE(transcribe::testutil::take_tensor_values(reference()["tensors"], tm));
  Loaded l(tm.write(dir / "m.gguf"), 0, /*kv_type=*/1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  vx::VoxtralSession& s = l.s();
  const vx::VoxtralModel& m = l.m();
  s.enc_flash = s.dec_flash = false;
  ggml_backend_sched_t sched = vx::ensure_sched(s);
  ASSERT_NE(sched, nullptr);

  ASSERT_EQ(vx::reset_ctx(s, 32), TRANSCRIBE_OK);
  const vx::EncoderBuild e = vx::build_encoder_graph(s.compute_ctx, m.weights, m.hparams, 100, false);
  ASSERT_NE(e.graph, nullptr);
  ggml_set_output(e.enc_out);  // kept past the projector for the comparison
  const std::vector<float> mel = values("enc.mel.in");
  ASSERT_NO_FATAL_FAILURE(
      compute_graph(sched, e.graph, [&] { ggml_backend_tensor_set(e.mel_in, mel.data(), 0, ggml_nbytes(e.mel_in)); }));
  expect_near_all(tensor_values(e.enc_out), "enc.out");
  s.audio_emb = tensor_values(e.proj_out);
  expect_near_all(s.audio_emb, "proj.out");

  vx::Prompt prompt;
  ASSERT_EQ(vx::build_transcription_prompt(m, nullptr, 10, prompt), TRANSCRIBE_OK);
  const std::vector<int32_t> want_prompt = reference()["params"]["prompt"];
  ASSERT_EQ(prompt.ids, want_prompt);
  const int32_t M = static_cast<int32_t>(prompt.ids.size());

  // The first logits, from the prefill graph alone.
  ASSERT_EQ(vx::reset_ctx(s, 64), TRANSCRIBE_OK);
  const vx::PrefillBuild p =
      vx::build_prefill_graph(s.compute_ctx, m.weights, m.hparams, s.kv, M, 10, prompt.prefix, prompt.suffix, false,
                              true);
  ASSERT_NE(p.graph, nullptr);
  ASSERT_NO_FATAL_FAILURE(compute_graph(sched, p.graph, [&] {
    ggml_backend_tensor_set(p.input_ids, prompt.ids.data(), 0, ggml_nbytes(p.input_ids));
    ggml_backend_tensor_set(p.audio_in, s.audio_emb.data(), 0, ggml_nbytes(p.audio_in));
    std::vector<int32_t> pos(static_cast<size_t>(M));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(M * M), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < M; ++i) {
      pos[static_cast<size_t>(i)] = i;
      for (int32_t j = 0; j <= i; ++j) mask[static_cast<size_t>(i * M + j)] = ggml_fp32_to_fp16(0.0f);
    }
    ggml_backend_tensor_set(p.positions, pos.data(), 0, ggml_nbytes(p.positions));
    ggml_backend_tensor_set(p.attn_mask, mask.data(), 0, ggml_nbytes(p.attn_mask));
  }));
  expect_near_all(tensor_values(p.logits), "dec.logits_raw");

  std::vector<int32_t> generated;
  ASSERT_EQ(vx::decode(s, m, prompt, 10, generated), TRANSCRIBE_OK);
  const std::vector<int32_t> want = reference()["params"]["tokens"];
  ASSERT_GE(generated.size(), want.size());
  EXPECT_EQ(std::vector<int32_t>(generated.begin(), generated.begin() + static_cast<ptrdiff_t>(want.size())), want);
}

}  // namespace
