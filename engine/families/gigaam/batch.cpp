// The gigaam batched run: features in parallel, one padded encoder graph for every
// utterance, then each utterance decoded on the host over its own valid frames.
#include <algorithm>
#include <vector>

#include "engine/families/gigaam/batch.h"

#include "engine/core/batch.h"
#include "engine/core/conformer.h"
#include "engine/core/ctc_run.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/gigaam/graphs.h"
#include "engine/families/gigaam/model.h"
#include "engine/families/gigaam/run.h"

namespace transcribe::gigaam {

namespace {

// 1 for the first `valid[b]` entries of each of the rows of `len`, 0 after.
void fill_stage_mask(ggml_tensor* mask, const std::vector<int>& valid) {
  if (mask == nullptr) return;
  const int64_t len = mask->ne[0];
  std::vector<float> v(static_cast<size_t>(len) * valid.size(), 0.0f);
  for (size_t b = 0; b < valid.size(); ++b) {
    const int64_t n = std::min<int64_t>(valid[b], len);
    std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(b * static_cast<size_t>(len)), n, 1.0f);
  }
  ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
}

transcribe_status run_batch_encode(GigaamSession& s, const GigaamModel& m, const ctc::BatchFeatures& bf,
                                   const std::vector<int>& lengths) {
  const int count = static_cast<int>(bf.feats.size());
  const int mels = m.hp.fe_num_mels;
  for (int len : lengths) warn_long_audio(m.hp, static_cast<size_t>(len));
  const std::vector<int>& frames = bf.frames;
  const int t_max = bf.t_max;
  const bool masks = bf.padded;
  pack_pad_channel_major(s.mel_host, bf.feats, frames, mels, t_max);
  GigaamEncoderGraph g;
  if (auto st = prepare_encoder(s, m, t_max, count, masks, g)) return st;
  if (g.encoded == nullptr || g.encoded->ne[0] < 1 || g.encoded->ne[1] < 1) return TRANSCRIBE_ERR_GGUF;
  const int d = static_cast<int>(g.encoded->ne[0]), t_out = static_cast<int>(g.encoded->ne[1]);

  std::vector<int> valid(static_cast<size_t>(count), t_out);
  if (masks) {
    const BatchFrames bf = batch_frames(frames, t_out);
    valid = bf.valid;
    fill_keypad_mask(g.attn_pad_mask, valid, t_out, count);
    fill_valid_frame_mask(g.conv_pad_mask, valid, t_out, count);
    fill_stage_mask(g.mask_s1, bf.stage1);
    fill_stage_mask(g.mask_s2, bf.stage2);
  }

  const int64_t t_enc = ggml_time_us();
  if (!compute_graph(s, g.graph)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "gigaam run_batch: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF;
  }
  const int64_t encode_us = ggml_time_us() - t_enc;
  s.encoded_host.resize(static_cast<size_t>(d) * static_cast<size_t>(t_out) * static_cast<size_t>(count));
  ggml_backend_tensor_get(g.encoded, s.encoded_host.data(), 0, s.encoded_host.size() * sizeof(float));
  return decode_batch_slices(&s, count, s.encoded_host.data(), static_cast<size_t>(d) * static_cast<size_t>(t_out),
                             encode_us, bf.features_us, [&](int i, const float* slice) {
                               return decode_and_populate(s, m, slice, valid[static_cast<size_t>(i)], d, i);
                             });
}

}  // namespace

BatchFrames batch_frames(const std::vector<int>& mel_frames, int t_out) {
  BatchFrames bf;
  for (int n : mel_frames) {
    bf.stage1.push_back((n - 1) / 2 + 1);
    bf.stage2.push_back((n - 1) / 4 + 1);
    bf.valid.push_back(std::min(t_out, bf.stage2.back()));
  }
  return bf;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int count,
                            const transcribe_run_params* p) {
  const GigaamModel* m = model_of(session);
  if (samples == nullptr || lengths == nullptr || count < 1 || m == nullptr || m->plan.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<GigaamSession*>(session);
  debug::init();
  ctc::BatchFeatures bf;
  const bool all = ctc::compute_batch_features(
      count, s.n_threads, samples, lengths,
      [&](const float* x, int n, std::vector<float>& feats) {
        int f = 0;
        return m->frontend.compute(x, static_cast<size_t>(n), feats, f) != 0 ? 0 : f;
      },
      bf);
  // Several utterances in one graph need the point-wise convolutions that handle a
  // batch; without them each utterance runs by itself.
  const bool batchable =
      count == 1 || (!s.force_no_direct_pw && conformer::detect_direct_pw(m->backend_name.c_str()));
  if (!all || !batchable) {
    return ctc::run_each_alone(s, samples, lengths, count, [&](const float* x, int n) { return run(&s, x, n, p); });
  }
  return run_batch_encode(s, *m, bf, std::vector<int>(lengths, lengths + count));
}

}  // namespace transcribe::gigaam
