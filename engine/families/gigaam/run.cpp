#include "engine/families/gigaam/run.h"

#include <cblas.h>

#include <cmath>
#include <string>

#include "engine/core/ctc_run.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/gigaam/graphs.h"

namespace transcribe::gigaam {

namespace {

transcribe_status oom(const char* what) {
  log_msg(TRANSCRIBE_LOG_ERROR,
          "gigaam run: %s allocation failed — out of memory. Split long audio into shorter segments (see "
          "transcribe_capabilities.max_audio_ms).",
          what);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// out[r] = bias[r] + Σ_k w[r][k]·x[k] for `rows` rows of `cols` weights.
void affine(const float* w, const float* bias, const float* x, int rows, int cols, float* out) {
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<size_t>(r) * static_cast<size_t>(cols);
    float acc = bias[r];
    for (int k = 0; k < cols; ++k) acc += row[k] * x[k];
    out[r] = acc;
  }
}

using ctc::argmax_first;

void dump_host(const char* name, const float* data, int rows, int cols, const char* stage) {
  if (!debug::enabled()) return;
  const int64_t shape[2] = {rows, cols};
  debug::dump_host_f32(name, data, int64_t{rows} * cols, shape, 2, stage);
}

}  // namespace

transcribe_status decode_rnnt_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc,
                                     int t_out, int max_symbols, std::vector<int32_t>& ids,
                                     std::vector<int32_t>& frames) {
  ids.clear();
  frames.clear();
  const int H = hp.pred_hidden, J = hp.joint_hidden, C = hp.joint_n_classes, d = hp.enc_d_model;
  if (enc == nullptr || t_out < 1 || C < 1) return TRANSCRIBE_OK;
  // The encoder half of the joint for every frame at once.
  std::vector<float> proj(static_cast<size_t>(t_out) * static_cast<size_t>(J), 0.0f);
  if (J > 0 && d > 0) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t_out, J, d, 1.0f, enc, d, w.joint_enc_w.data(), d, 0.0f,
                proj.data(), J);
  }
  for (int t = 0; t < t_out; ++t) {
    for (int j = 0; j < J; ++j) proj[static_cast<size_t>(t) * J + j] += w.joint_enc_b[static_cast<size_t>(j)];
  }
  std::vector<float> h(static_cast<size_t>(H), 0.0f), c(h), h_new(h), c_new(h), x(h);
  std::vector<float> gates(4 * static_cast<size_t>(H)), z(static_cast<size_t>(J)), logits(static_cast<size_t>(C));
  bool no_token_yet = true, stale = true;
  int32_t last = 0;
  for (int t = 0; t < t_out; ++t) {
    const float* p_enc = proj.data() + static_cast<size_t>(t) * J;
    for (int s = 0; s < max_symbols;) {
      if (stale) {
        if (no_token_yet) {
          std::fill(x.begin(), x.end(), 0.0f);
        } else {
          const float* row = w.embed.data() + static_cast<size_t>(last) * H;
          std::copy(row, row + H, x.begin());
        }
        affine(w.lstm_wh[0].data(), w.lstm_bias[0].data(), h.data(), 4 * H, H, gates.data());
        for (int u = 0; u < 4 * H; ++u) {
          const float* row = w.lstm_wx[0].data() + static_cast<size_t>(u) * H;
          float acc = 0;
          for (int k = 0; k < H; ++k) acc += row[k] * x[static_cast<size_t>(k)];
          gates[static_cast<size_t>(u)] += acc;
        }
        for (int k = 0; k < H; ++k) {
          const float i = sigmoid(gates[static_cast<size_t>(k)]);
          const float f = sigmoid(gates[static_cast<size_t>(H + k)]);
          const float g = std::tanh(gates[static_cast<size_t>(2 * H + k)]);
          const float o = sigmoid(gates[static_cast<size_t>(3 * H + k)]);
          c_new[static_cast<size_t>(k)] = f * c[static_cast<size_t>(k)] + i * g;
          h_new[static_cast<size_t>(k)] = o * std::tanh(c_new[static_cast<size_t>(k)]);
        }
        stale = false;
      }
      affine(w.joint_pred_w.data(), w.joint_pred_b.data(), h_new.data(), J, H, z.data());
      for (int j = 0; j < J; ++j) z[static_cast<size_t>(j)] = std::max(0.0f, z[static_cast<size_t>(j)] + p_enc[j]);
      affine(w.joint_out_w.data(), w.joint_out_b.data(), z.data(), C, J, logits.data());
      const int best = argmax_first(logits.data(), C);
      if (best == C - 1) break;  // blank: the candidate state waits for the next frame
      ids.push_back(best);
      frames.push_back(t);
      h = h_new;
      c = c_new;
      last = best;
      no_token_yet = false;
      stale = true;
      ++s;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc, int t_out,
                                    std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
  ids.clear();
  frames.clear();
  const int d = hp.enc_d_model, K = hp.ctc_n_classes;
  if (enc == nullptr || t_out < 1 || d < 1 || K < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (w.ctc_w.size() != static_cast<size_t>(d) * static_cast<size_t>(K) || w.ctc_b.size() != static_cast<size_t>(K)) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
            w.ctc_w.size(), d * K, w.ctc_b.size(), K);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::vector<float> logits(static_cast<size_t>(t_out) * static_cast<size_t>(K));
  for (int t = 0; t < t_out; ++t) {
    const float* e = enc + static_cast<size_t>(t) * d;
    float* out = logits.data() + static_cast<size_t>(t) * K;
    for (int v = 0; v < K; ++v) {
      const float* row = w.ctc_w.data() + static_cast<size_t>(v) * d;
      float acc = w.ctc_b[static_cast<size_t>(v)];
      for (int k = 0; k < d; ++k) acc = std::fma(row[k], e[k], acc);
      out[v] = acc;
    }
  }
  dump_host("ctc.logits.raw", logits.data(), t_out, K, "decoder.ctc.logits_raw");
  ctc::log_softmax_rows(logits.data(), t_out, K);
  dump_host("ctc.log_probs", logits.data(), t_out, K, "decoder.ctc.log_probs");
  ctc::greedy_collapse(logits.data(), K, t_out, K - 1, ids, frames);
  return TRANSCRIBE_OK;
}

transcribe_status decode_and_populate(GigaamSession& s, const GigaamModel& m, const float* enc, int t_out,
                                      int d_model, int batch_index) {
  const int64_t t0 = ggml_time_us();
  if (debug::enabled()) {
    const std::string name = batch_index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(batch_index);
    dump_host(name.c_str(), enc, t_out, d_model, "decoder.enc_out");
  }
  std::vector<int32_t> ids, frames;
  const transcribe_status st = m.hp.head_kind == kHeadCtc
                                   ? decode_ctc_greedy(m.host, m.hp, enc, t_out, ids, frames)
                                   : decode_rnnt_greedy(m.host, m.hp, enc, t_out, kMaxSymbolsPerFrame, ids, frames);
  if (st != TRANSCRIBE_OK) return st;
  s.decode_us = ggml_time_us() - t0;
  ctc::publish_frame_tokens(s, m.vocab, ids, frames, kFrameMs);
  return TRANSCRIBE_OK;
}

void warn_long_audio(const GigaamHParams& hp, size_t n) {
  if (hp.fe_sample_rate < 1) return;
  const uint64_t ms = static_cast<uint64_t>(n) * 1000u / static_cast<uint64_t>(hp.fe_sample_rate);
  if (ms <= static_cast<uint64_t>(kMaxAudioMs)) return;
  const int limit_s = static_cast<int>(kMaxAudioMs / 1000);
  log_msg(TRANSCRIBE_LOG_WARN,
          "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
          "degraded. Split long audio into <=%d s segments. See transcribe_capabilities.max_audio_ms.",
          static_cast<double>(ms) / 1000.0, limit_s, limit_s);
}

transcribe_status allocate_graph(GigaamSession& s, ggml_cgraph* graph) {
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) return oom("scheduler");
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, graph)) return oom("encoder graph");
  return TRANSCRIBE_OK;
}

bool compute_graph(GigaamSession& s, ggml_cgraph* graph) {
  configure_sched_n_threads(s.sched, s.n_threads);
  return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

transcribe_status prepare_encoder(GigaamSession& s, const GigaamModel& m, int frames, int count, bool masks,
                                  GigaamEncoderGraph& g) {
  if (!replace_compute_ctx(s)) return oom("compute context");
  g = build_encoder_graph(s.compute_ctx, m.w, m.hp, frames, GGML_TYPE_F32, m.backend_name.c_str(), count, masks);
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (auto st = allocate_graph(s, g.graph)) return st;
  ggml_backend_tensor_set(g.mel_in, s.mel_host.data(), 0, ggml_nbytes(g.mel_in));
  ctc::set_positions(g.positions);
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params*) {
  const GigaamModel* m = model_of(session);
  if (samples == nullptr || n < 1 || m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<GigaamSession*>(session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  warn_long_audio(m->hp, static_cast<size_t>(n));

  int frames = 0;
  const int64_t t_feat = ggml_time_us();
  if (int st = m->frontend.compute(samples, static_cast<size_t>(n), s.mel_host, frames)) {
    return static_cast<transcribe_status>(st);
  }
  s.features_us = ggml_time_us() - t_feat;
  dump_host("frontend.mel.out", s.mel_host.data(), m->hp.fe_num_mels, frames, "frontend.mel");
  if (frames < 1) return TRANSCRIBE_ERR_GGUF;

  GigaamEncoderGraph g;
  if (auto st = prepare_encoder(s, *m, frames, 1, false, g)) return st;
  if (debug::enabled()) debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  const int64_t t_enc = ggml_time_us();
  if (!compute_graph(s, g.graph)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF;
  }
  s.encode_us = ggml_time_us() - t_enc;
  if (debug::enabled()) {
    debug::dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
    debug::dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
    debug::dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
    debug::dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
    char name[64];
    if (g.mid_index >= 0) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
      debug::dump_tensor(name, g.mid_out, "encoder.block.mid");
    }
    if (g.last_index >= 0) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
      debug::dump_tensor(name, g.last_out, "encoder.block.last");
    }
    debug::dump_tensor("enc.out", g.out, "encoder.out");
  }
  if (g.encoded == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing");
    return TRANSCRIBE_ERR_GGUF;
  }
  const int d = static_cast<int>(g.encoded->ne[0]), t_out = static_cast<int>(g.encoded->ne[1]);
  s.encoded_host.resize(static_cast<size_t>(d) * static_cast<size_t>(t_out));
  ggml_backend_tensor_get(g.encoded, s.encoded_host.data(), 0, s.encoded_host.size() * sizeof(float));
  if (m->hp.head_kind == kHeadRnnt) {
    dump_host("rnnt.encoded", s.encoded_host.data(), t_out, d, "decoder.rnnt.encoded");
  }
  return decode_and_populate(s, *m, s.encoded_host.data(), t_out, d, -1);
}

}  // namespace transcribe::gigaam
