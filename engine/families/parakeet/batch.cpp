#include "engine/families/parakeet/batch.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/batch.h"
#include "engine/core/ctc_run.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/parakeet/encoder.h"
#include "engine/families/parakeet/run.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {
namespace {

constexpr size_t kComputeCtxBytes = 0x400000;

struct Features {
  std::vector<float> mel;
  int32_t frames = 0;
  int32_t bins = 0;
  bool ok = false;
};

void fill_stage_mask(ggml_tensor* mask, std::span<const int> mel_frames, int stage, int count) {
  if (mask == nullptr) return;
  const int width = static_cast<int>(mask->ne[1]);
  std::vector<int> valid(mel_frames.size());
  for (size_t i = 0; i < valid.size(); ++i) valid[i] = valid_frames_after_stages(mel_frames[i], stage, width);
  fill_valid_frame_mask(mask, valid, width, count);
}

}  // namespace

int32_t valid_frames_after_stages(int32_t mel_frames, int stage, int32_t width) {
  return std::min((std::max(mel_frames, 1) - 1) / (1 << stage) + 1, width);
}

namespace {

// Every utterance's features, one utterance per worker.
std::vector<Features> utterance_features(const ParakeetSession& s, const ParakeetModel& m, const float* const* samples,
                                         const int* lengths, int n) {
  std::vector<Features> feats(static_cast<size_t>(n));
  parallel_for_all(n, s.n_threads, [&](int i) {
    Features& f = feats[static_cast<size_t>(i)];
    if (samples[i] == nullptr || lengths[i] < 1) return false;
    const transcribe_status st =
        m.frontend->compute(samples[i], static_cast<uint64_t>(lengths[i]), f.mel, f.bins, f.frames, 0);
    f.ok = st == TRANSCRIBE_OK && f.frames > 0;
    return f.ok;
  });
  return feats;
}

// The utterances' features as one block padded to the longest (in `s.mel`).
struct PaddedBlock {
  std::vector<int> frames;  // each utterance's own mel frames
  int32_t t_max = 0;
  int32_t bins = 0;
  bool padded = false;  // some utterance is shorter than the block
};

PaddedBlock pack_padded_block(ParakeetSession& s, std::vector<Features>& feats) {
  const size_t n = feats.size();
  std::vector<std::vector<float>> mats(n);
  PaddedBlock block;
  block.frames.resize(n);
  for (size_t i = 0; i < n; ++i) {
    mats[i] = std::move(feats[i].mel);
    block.frames[i] = feats[i].frames;
    block.t_max = std::max(block.t_max, feats[i].frames);
    block.bins = std::max(block.bins, feats[i].bins);
  }
  block.padded = std::any_of(block.frames.begin(), block.frames.end(), [&](int f) { return f < block.t_max; });
  pack_pad_channel_major(s.mel, mats, block.frames, block.bins, block.t_max);
  return block;
}

// The encoder's frames each utterance fills; in a padded block the attention, the
// convolutions and every subsampling stage are masked past them.
std::vector<int> mask_padding(const EncoderBuild& eb, const PaddedBlock& block, int32_t t_enc, int n) {
  std::vector<int> valid(static_cast<size_t>(n), t_enc);
  if (!block.padded) return valid;
  for (int i = 0; i < n; ++i) valid[static_cast<size_t>(i)] = valid_frames_after_stages(block.frames[i], 3, t_enc);
  fill_keypad_mask(eb.attn_pad_mask_in, valid, t_enc, n);
  fill_valid_frame_mask(eb.conv_pad_mask_batch_in, valid, t_enc, n);
  fill_stage_mask(eb.valid_masks.s1, block.frames, 1, n);
  fill_stage_mask(eb.valid_masks.s2, block.frames, 2, n);
  fill_stage_mask(eb.valid_masks.s3, block.frames, 3, n);
  return valid;
}

// The language prompt (for a prompted model) and the positional inputs.
transcribe_status fill_prompt_and_positions(ParakeetSession& s, const EncoderBuild& eb, const ParakeetHParams& hp,
                                            const transcribe_run_params& p) {
  int32_t prompt_id = -1;
  if (eb.prompt_one_hot_in != nullptr) {
    prompt_id = resolve_prompt_id(hp, p.language);
    if (prompt_id < 0) {
      const bool named = p.language != nullptr;
      log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: language %s%s%s not in prompt dictionary", named ? "\"" : "",
              named ? p.language : "<null>", named ? "\"" : "");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
  }
  std::vector<float> scratch;
  if (!fill_encoder_inputs(eb, hp, nullptr, prompt_id, s.inv_freq, s.pos_emb, scratch)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: prompt_id %d out of range [0, %d)", prompt_id,
            hp.num_prompts);
    return TRANSCRIBE_ERR_GGUF;
  }
  return TRANSCRIBE_OK;
}

// With dumping on, a prompted model's plain encoder output per utterance. Answers the
// name the decoder dumps the prompted output under (none for an unprompted model).
const char* dump_prompted_outputs(const EncoderBuild& eb, const ParakeetHParams& hp, const std::vector<int>& valid,
                                  int32_t t_enc, int n) {
  if (!hp.prompt_enabled || eb.prompted == nullptr) return nullptr;
  if (debug::enabled()) {
    std::vector<float> plain(static_cast<size_t>(ggml_nelements(eb.final_out)));
    ggml_backend_tensor_get(eb.final_out, plain.data(), 0, plain.size() * sizeof(float));
    const int32_t d_plain = static_cast<int32_t>(eb.final_out->ne[0]);
    for (int i = 0; i < n; ++i) {
      const std::string name = "dec.enc_out.b" + std::to_string(i);
      const int64_t shape[] = {valid[static_cast<size_t>(i)], d_plain};
      debug::dump_host_f32(name.c_str(), plain.data() + static_cast<size_t>(i) * t_enc * d_plain,
                           shape[0] * shape[1], shape, 2, "decoder.enc_out");
    }
  }
  return "dec.enc_out_prompted";
}

// The encoder's output for the whole block, utterance after utterance in `s.enc_host`.
struct EncodedBlock {
  int32_t d = 0;
  int32_t t_enc = 0;
  std::vector<int> valid;  // the frames of each utterance's slice that are its own
  const char* dump_name = nullptr;
};

transcribe_status encode_block(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& p,
                               const PaddedBlock& block, int n, EncodedBlock& out) {
  const ParakeetHParams& hp = m.hparams;
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = ggml_init({kComputeCtxBytes, nullptr, true});
  if (s.compute_ctx == nullptr) return TRANSCRIBE_ERR_GGUF;
  const EncoderBuild eb = build_encoder_graph(s.compute_ctx, m.weights, hp, block.t_max, attention_kv_type(s.kv_type),
                                              m.backend_name.c_str(), nullptr, n, block.padded);
  if (eb.mel_in == nullptr || eb.output == nullptr || eb.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eb.graph)) return TRANSCRIBE_ERR_GGUF;
  set_input_f32(eb.mel_in, s.mel.data(), s.mel.size());

  out.d = static_cast<int32_t>(eb.output->ne[0]);
  out.t_enc = static_cast<int32_t>(eb.output->ne[1]);
  if (out.d < 1 || out.t_enc < 1) return TRANSCRIBE_ERR_GGUF;
  out.valid = mask_padding(eb, block, out.t_enc, n);
  if (auto st = fill_prompt_and_positions(s, eb, hp, p)) return st;

  configure_sched_n_threads(s.sched, encoder_threads(s));
  const int64_t t_enc0 = now_us();
  if (const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, eb.graph); gs != GGML_STATUS_SUCCESS) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(gs));
    return TRANSCRIBE_ERR_GGUF;
  }
  s.encode_us = now_us() - t_enc0;
  if (debug::enabled() && debug::dump_all_blocks_requested()) dump_encoder_probes(eb);

  const size_t stride = static_cast<size_t>(out.t_enc) * out.d;
  s.enc_host.resize(stride * static_cast<size_t>(n));
  ggml_backend_tensor_get(eb.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  out.dump_name = dump_prompted_outputs(eb, hp, out.valid, out.t_enc, n);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || lengths == nullptr || session->model == nullptr || n < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto& s = static_cast<ParakeetSession&>(*session);
  const ParakeetModel& m = *s.pk_model();
  if (m.plan.backends.empty() || !m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  if (params != nullptr) p = *params;
  debug::init();

  const int64_t t_mel = now_us();
  std::vector<Features> feats = utterance_features(s, m, samples, lengths, n);
  const int64_t mel_us = now_us() - t_mel;
  // An utterance without features is answered by the single-utterance path, each alone.
  if (std::any_of(feats.begin(), feats.end(), [](const Features& f) { return !f.ok; })) {
    return ctc::run_each_alone(s, samples, lengths, n,
                               [&](const float* x, int len) { return run_one_shot_inner(s, m, x, len, p); });
  }

  const PaddedBlock block = pack_padded_block(s, feats);
  EncodedBlock enc;
  if (auto st = encode_block(s, m, p, block, n, enc)) return st;

  // Each utterance decoded from its own slice.
  const size_t stride = static_cast<size_t>(enc.t_enc) * enc.d;
  return decode_batch_slices(&s, n, s.enc_host.data(), stride, s.encode_us, mel_us, [&](int i, const float* slice) {
    return decode_and_populate(s, m, p, slice, enc.valid[static_cast<size_t>(i)], enc.d, i, enc.dump_name);
  });
}

}  // namespace transcribe::parakeet
