#include "engine/families/medasr/run.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/batch.h"
#include "engine/core/ctc_run.h"
#include "engine/core/family_entries.h"
#include "engine/core/log.h"
#include "engine/core/registry.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/medasr/graphs.h"

namespace transcribe::medasr {

namespace {

constexpr size_t kComputeCtxBytes = size_t{4} << 20;

const MedAsrModel* model_of(const transcribe_session* s) {
  const auto* m = model_as<MedAsrModel>(s, arch);
  return m == nullptr || m->plan.backends.empty() || !m->frontend ? nullptr : m;
}

transcribe_status shape_mismatch(int vocab, int t_enc) {
  return log_error(TRANSCRIBE_ERR_GGUF, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", vocab, t_enc);
}

void warn_rope_range(const MedAsrHParams& hp, int t_enc, int index) {
  if (t_enc <= hp.max_pos_emb) return;
  const double ms_per = static_cast<double>(hp.fe_hop_length) * 4.0 * 1000.0 / std::max(hp.fe_sample_rate, 1);
  const double sec = t_enc * ms_per / 1000.0;
  const char* tail =
      "(%d encoder frames), beyond the %d-frame RoPE range this model was trained on; transcription may be degraded "
      "past this point. See transcribe_capabilities.max_audio_ms.";
  if (index < 0) {
    log_msg(TRANSCRIBE_LOG_WARN, (std::string("medasr run: audio is %.1f s ") + tail).c_str(), sec, t_enc,
            hp.max_pos_emb);
  } else {
    log_msg(TRANSCRIBE_LOG_WARN, (std::string("medasr run: utterance %d: audio is %.1f s ") + tail).c_str(), index,
            sec, t_enc, hp.max_pos_emb);
  }
}

// Log-mel features of one utterance, frame-major.
transcribe_status features(const MedAsrModel& m, const float* x, int n, int threads, std::vector<float>& out,
                           int32_t& frames) {
  std::vector<float> band_major;
  int32_t mels = 0;
  frames = 0;
  if (auto st = m.frontend->compute(x, static_cast<uint64_t>(n), band_major, mels, frames, threads)) return st;
  out.resize(static_cast<size_t>(mels) * static_cast<size_t>(frames));
  for (int32_t b = 0; b < mels; ++b) {
    for (int32_t t = 0; t < frames; ++t) {
      out[static_cast<size_t>(t) * mels + b] = band_major[static_cast<size_t>(b) * frames + t];
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status build_and_alloc(MedAsrSession& s, const MedAsrModel& m, int frames, int batch, bool masks,
                                  EncoderBuild& e) {
  s.out = nullptr;
  if (auto st = ctc::build_and_allocate(s, m.plan, kComputeCtxBytes, k_family, [&](ggml_context* ctx) {
        e = build_encoder_graph(ctx, m.w, m.hp, frames, m.backend_name.c_str(), batch, masks);
        return e.mel == nullptr || e.out == nullptr ? nullptr : e.graph;
      })) {
    return st;
  }
  s.out = e.out;
  return TRANSCRIBE_OK;
}

void dump_graph(MedAsrSession& s, const EncoderBuild& e) {
  if (!debug::enabled()) return;
  debug::dump_tensor("enc.subsampling.out", e.subsampling, "encoder.subsampling");
  for (ggml_tensor* t : e.block0) debug::dump_tensor(ggml_get_name(t), t, "encoder.block.0");
  for (ggml_tensor* t : e.blocks) debug::dump_tensor(ggml_get_name(t), t, "encoder.block");
  debug::dump_tensor("enc.out_norm.out", e.out_norm, "encoder.out_norm");
  debug::dump_tensor("enc.ctc_logits", e.logits_tm, "encoder.ctc_logits");
  if (e.out_norm == nullptr) return;
  s.enc_out.resize(static_cast<size_t>(ggml_nelements(e.out_norm)));
  ggml_backend_tensor_get(e.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
}

// Decodes t_enc rows and publishes the text and one 40 ms entry per emitted token.
void publish(MedAsrSession& s, const MedAsrModel& m, const float* logits, int t_enc) {
  const int64_t t0 = ggml_time_us();
  std::vector<int32_t> ids, frames;
  decode_ctc_greedy(logits, m.hp.ctc_vocab_size, t_enc, m.hp.ctc_blank_id, ids, frames);
  ctc::publish_frame_tokens(s, m.vocab, ids, frames, k_token_ms);
  s.decode_us = ggml_time_us() - t0;
}

}  // namespace

void set_inputs(const MedAsrModel& m, const EncoderBuild& e, const std::vector<float>& mel) {
  ggml_backend_tensor_set(e.mel, mel.data(), 0, ggml_nbytes(e.mel));
  ctc::set_positions(e.positions);
  for (size_t l = 0; l < e.bn_scale.size(); ++l) {
    ggml_backend_tensor_set(e.bn_scale[l], m.w.bn_scale[l].data(), 0, ggml_nbytes(e.bn_scale[l]));
    ggml_backend_tensor_set(e.bn_shift[l], m.w.bn_shift[l].data(), 0, ggml_nbytes(e.bn_shift[l]));
  }
}

void decode_ctc_greedy(const float* logits, int vocab, int t_enc, int32_t blank_id, std::vector<int32_t>& ids,
                       std::vector<int32_t>& frames) {
  ctc::greedy_collapse(logits, vocab, t_enc, blank_id, ids, frames);
  // The ids 1, 2 and 3 are the tokenizer's own markers, never text; they still break a repeat.
  size_t kept = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= 1 && ids[i] <= 3) continue;
    ids[kept] = ids[i];
    frames[kept++] = frames[i];
  }
  ids.resize(kept);
  frames.resize(kept);
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params*) {
  if (session == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MedAsrModel* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MedAsrSession*>(session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  const MedAsrHParams& hp = m->hp;

  int64_t t0 = ggml_time_us();
  int32_t frames = 0;
  if (auto st = features(*m, samples, n, s.n_threads, s.mel, frames)) return st;
  s.features_us = ggml_time_us() - t0;
  if (frames < 1) return TRANSCRIBE_ERR_GGUF;
  // Too few frames for both convolutions would build convolutions of no length.
  const int32_t t_enc = medasr_encoder_frames(hp, frames);
  if (t_enc < 1) return shape_mismatch(hp.ctc_vocab_size, t_enc);
  warn_rope_range(hp, t_enc, -1);

  EncoderBuild e;
  if (auto st = build_and_alloc(s, *m, frames, 1, false, e)) return st;
  set_inputs(*m, e, s.mel);
  debug::dump_tensor("mel.in", e.mel, "encoder.mel");
  t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, e.graph) != GGML_STATUS_SUCCESS) {
    return log_error(TRANSCRIBE_ERR_GGUF, "medasr: graph_compute failed");
  }
  s.encode_us = ggml_time_us() - t0;
  dump_graph(s, e);
  if (e.out->ne[0] != hp.ctc_vocab_size || e.out->ne[1] < 1) {
    return shape_mismatch(static_cast<int>(e.out->ne[0]), static_cast<int>(e.out->ne[1]));
  }
  s.logits.resize(static_cast<size_t>(ggml_nelements(e.out)));
  ggml_backend_tensor_get(e.out, s.logits.data(), 0, s.logits.size() * sizeof(float));
  publish(s, *m, s.logits.data(), static_cast<int>(e.out->ne[1]));
  return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int count,
                            const transcribe_run_params* p) {
  if (session == nullptr || samples == nullptr || lengths == nullptr || count < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const MedAsrModel* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MedAsrSession*>(session);
  debug::init();
  const MedAsrHParams& hp = m->hp;
  const size_t b = static_cast<size_t>(count);

  ctc::BatchFeatures bf;
  const auto compute = [&](const float* x, int n, std::vector<float>& feats) {
    int32_t frames = 0;
    return features(*m, x, n, 1, feats, frames) == TRANSCRIBE_OK ? frames : 0;
  };
  if (!ctc::compute_batch_features(count, s.n_threads, samples, lengths, compute, bf)) {
    return ctc::run_each_alone(s, samples, lengths, count, [&](const float* x, int n) { return run(session, x, n, p); });
  }
  const std::vector<int>& frames = bf.frames;
  const int32_t t_max = bf.t_max;
  const bool padded = bf.padded;
  const int32_t t_enc_max = medasr_encoder_frames(hp, t_max);
  if (t_enc_max < 1) return TRANSCRIBE_ERR_GGUF;
  std::vector<int> t_enc(b);
  for (size_t i = 0; i < b; ++i) {
    t_enc[i] = medasr_encoder_frames(hp, frames[i]);
    warn_rope_range(hp, t_enc[i], static_cast<int>(i));
  }
  const std::vector<float> host = ctc::pack_padded(bf.feats, static_cast<size_t>(t_max) * hp.fe_num_mels);

  EncoderBuild e;
  if (auto st = build_and_alloc(s, *m, t_max, count, padded, e)) return st;
  set_inputs(*m, e, host);
  if (padded) {
    fill_keypad_mask(e.attn_mask, t_enc, t_enc_max, count);
    fill_valid_frame_mask(e.conv_mask, t_enc, t_enc_max, count);
  }
  configure_sched_n_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, e.graph) != GGML_STATUS_SUCCESS) {
    return log_error(TRANSCRIBE_ERR_GGUF, "medasr run_batch: graph_compute failed");
  }
  const int64_t encode_us = ggml_time_us() - t0;
  if (debug::enabled() && e.out_norm != nullptr) {
    dump_graph(s, e);
    const size_t per = static_cast<size_t>(t_enc_max) * static_cast<size_t>(hp.hidden);
    for (size_t i = 0; i < b; ++i) {
      const int64_t shape[] = {t_enc_max, hp.hidden};
      const std::string name = "dec.enc_out.b" + std::to_string(i);
      debug::dump_host_f32(name.c_str(), s.enc_out.data() + i * per, static_cast<int64_t>(per), shape, 2,
                           "decoder.enc_out");
    }
  }
  if (e.out->ne[0] != hp.ctc_vocab_size || e.out->ne[1] < 1) return TRANSCRIBE_ERR_GGUF;
  s.logits.resize(static_cast<size_t>(ggml_nelements(e.out)));
  ggml_backend_tensor_get(e.out, s.logits.data(), 0, s.logits.size() * sizeof(float));
  const size_t stride = static_cast<size_t>(e.out->ne[1]) * static_cast<size_t>(hp.ctc_vocab_size);
  return decode_batch_slices(session, count, s.logits.data(), stride, encode_us, bf.features_us,
                             [&](int i, const float* logits) -> transcribe_status {
                               const int n_enc = t_enc[static_cast<size_t>(i)];
                               // As alone: an utterance too short for one encoder frame has no logits.
                               if (n_enc < 1) return shape_mismatch(hp.ctc_vocab_size, n_enc);
                               publish(s, *m, logits, n_enc);
                               return TRANSCRIBE_OK;
                             });
}

using Entries = FamilyEntries<MedAsrModel, MedAsrSession, &load_into, arch>;

const Arch arch = Entries::offline_record(k_family, &run, &run_batch);

}  // namespace transcribe::medasr
