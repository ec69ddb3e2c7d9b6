// The tiny model of tools/reference/voxtral_realtime_reference.py, computed
// independently in torch: projector output, prefill, step and verify logits and the
// greedy ids, within 1e-4 (F32 cache, no flash attention).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/reference_testutil.h"
#include "engine/families/voxtral_realtime/graphs.h"
#include "engine/families/voxtral_realtime/voxtral_realtime_testutil.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace transcribe::voxtral_realtime_test;
namespace vr = transcribe::voxtral_realtime;

const nlohmann::json& reference() { return transcribe::testutil::cached_reference("voxtral_realtime"); }

std::vector<float> values(const std::string& name) { return reference()["tensors"][name]["data"]; }

void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, const std::string& name) {
  transcribe::testutil::expect_worst_below(got, want, 1e-4f, name);
}

using transcribe::testutil::tensor_values;

class Reference {
 public:
  Reference() {
    TinyModel tm;
    transcribe::testutil::take_tensor_values(reference()["tensors"], tm);
    l_ = std::make_unique<Loaded>(tm.write(dir_ / "m.gguf"), 0, /*kv_type=*/1);
  }
  Loaded& l() { return *l_; }
  vr::Session& s() { return l_->s(); }
  const vr::Model& m() { return l_->m(); }
  void compute(ggml_cgraph* gf, const std::function<void()>& fill) {
    transcribe::testutil::compute_graph(vr::ensure_sched(s()), gf, fill);
  }

 private:
  testkit::TempDir dir_;
  std::unique_ptr<Loaded> l_;
};

template <class T>
void set(ggml_tensor* t, const std::vector<T>& v) {
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

std::vector<ggml_fp16_t> causal_rows(int rows, int first, int n_kv) {
  std::vector<ggml_fp16_t> m(static_cast<size_t>(rows * n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k <= first + r && k < n_kv; ++k) m[static_cast<size_t>(r * n_kv + k)] = ggml_fp32_to_fp16(0.0f);
  }
  return m;
}

TEST(VoxtralRealtimeReference, StagesAndGreedyIdsMatchTheTorchModel) {
  Reference r;
  ASSERT_EQ(r.l().status, TRANSCRIBE_OK);
  vr::Session& s = r.s();
  const vr::Model& m = r.m();
  const vr::HParams& hp = m.hparams;
  s.enc_flash = s.dec_flash = false;
  const int frames = reference()["params"]["frames"];
  const int delay = reference()["params"]["delay"];
  const std::vector<int32_t> prompt = reference()["params"]["prompt"];
  const std::vector<int32_t> want_ids = reference()["params"]["tokens"];
  const int P = static_cast<int>(prompt.size()), H = hp.lm.hidden, V = hp.lm.vocab;

  ASSERT_EQ(vr::reset_ctx(s, 32), TRANSCRIBE_OK);
  const vr::EncoderBuild e = vr::build_encoder_graph(s.compute_ctx, m.weights, hp, frames, false);
  const int n_enc = e.n_enc, n_audio = e.n_tokens;
  r.compute(e.graph, [&] {
    set(e.mel_in, values("enc.mel.in"));
    std::vector<int32_t> pos(static_cast<size_t>(n_enc));
    for (int i = 0; i < n_enc; ++i) pos[static_cast<size_t>(i)] = i;
    set(e.positions, pos);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_enc * n_enc), ggml_fp32_to_fp16(-INFINITY));
    for (int q = 0; q < n_enc; ++q) {
      for (int k = std::max(0, q - hp.enc_sliding_window + 1); k <= q; ++k) {
        mask[static_cast<size_t>(q * n_enc + k)] = ggml_fp32_to_fp16(0.0f);
      }
    }
    set(e.attn_mask, mask);
  });
  const std::vector<float> audio = tensor_values(e.proj_out);
  expect_near_all(audio, values("proj.out"), "proj.out");
  ASSERT_EQ(vr::compute_ada_scales(s, m, delay), TRANSCRIBE_OK);

  auto prefill = [&]() -> std::vector<float> {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    EXPECT_EQ(vr::reset_ctx(s, 32), TRANSCRIBE_OK);
    const vr::PrefillBuild p = vr::build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale_all, P, false, false);
    r.compute(p.graph, [&] {
      set(p.input_ids, prompt);
      ggml_backend_tensor_set(p.audio_in, audio.data(), 0, ggml_nbytes(p.audio_in));
      std::vector<int32_t> pos(static_cast<size_t>(P));
      for (int i = 0; i < P; ++i) pos[static_cast<size_t>(i)] = i;
      set(p.positions, pos);
      set(p.attn_mask, causal_rows(P, 0, P));
    });
    return tensor_values(p.logits);
  };
  const std::vector<float> first = prefill();
  expect_near_all(first, values("dec.logits_raw"), "dec.logits_raw");

  // Plain greedy steps over the remaining audio positions.
  std::vector<int32_t> ids{static_cast<int32_t>(std::max_element(first.begin(), first.end()) - first.begin())};
  std::vector<float> stepped;
  ASSERT_EQ(vr::reset_ctx(s, 32), TRANSCRIBE_OK);
  const vr::StepBuild g = vr::build_step_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale_all, n_audio, false);
  for (int p = P; p < n_audio; ++p) {
    r.compute(g.graph, [&] {
      const int64_t row = p;
      set(g.input_ids, std::vector<int32_t>{ids.back()});
      ggml_backend_tensor_set(g.audio, audio.data() + static_cast<size_t>(p * H), 0, ggml_nbytes(g.audio));
      set(g.positions, std::vector<int32_t>{p});
      set(g.kv_idx, std::vector<int64_t>{row});
      set(g.mask, causal_rows(1, p, n_audio));
    });
    if (p < P + 3) {
      const std::vector<float> l = tensor_values(g.logits);
      stepped.insert(stepped.end(), l.begin(), l.end());
    }
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    ids.push_back(next);
  }
  EXPECT_EQ(ids, want_ids);
  const std::vector<float> want_verify = values("verify.logits");
  expect_near_all(stepped, want_verify, "step.logits");

  // The same three tokens in one verify pass.
  prefill();
  ASSERT_EQ(vr::reset_ctx(s, 32), TRANSCRIBE_OK);
  const vr::VerifyBuild v = vr::build_verify_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale_all, 3, n_audio, false);
  r.compute(v.graph, [&] {
    set(v.input_ids, std::vector<int32_t>(want_ids.begin(), want_ids.begin() + 3));
    ggml_backend_tensor_set(v.audio, audio.data() + static_cast<size_t>(P * H), 0, ggml_nbytes(v.audio));
    set(v.positions, std::vector<int32_t>{P, P + 1, P + 2});
    set(v.kv_idx, std::vector<int64_t>{P, P + 1, P + 2});
    set(v.mask, causal_rows(3, P, n_audio));
  });
  expect_near_all(tensor_values(v.logits), want_verify, "verify.logits");
  EXPECT_EQ(static_cast<int>(want_verify.size()), 3 * V);
}

}  // namespace
