#include "engine/families/granite_nar/run.h"

#include <algorithm>
#include <cmath>

#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/granite/encoder.h"
#include "engine/families/granite_nar/graphs.h"

namespace transcribe::granite_nar {

using audio_lm::dump;
using audio_lm::scratch;
using audio_lm::ScratchCtx;

namespace {

// Who the run's errors name.
constexpr const char* kWho = "granite_nar run";

std::vector<float> read(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

void publish(GraniteNarSession& s, const std::string& text, int64_t end_ms) {
  s.text = text;
  s.timestamp_kind = 0;
  s.valid = true;
  transcribe_session::SegmentEntry seg;
  seg.text = text;
  seg.t1_ms = end_ms;
  s.segments.push_back(std::move(seg));
}

}  // namespace

void compute_bpe_ctc_initial_hypothesis(const std::vector<float>& w, const std::vector<float>& z, int32_t V, int32_t T,
                                        int32_t W, int32_t blank, std::vector<int32_t>& out) {
  out.clear();
  if (V <= 0 || T <= 0 || W <= 0) return;
  if (w.size() < static_cast<size_t>(T)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", w.size(), T);
    return;
  }
  if (z.size() < static_cast<size_t>(T) * static_cast<size_t>(V) || V < 2) return;
  const int32_t pools = (T + W - 1) / W;
  int32_t prev = -1;
  std::vector<float> y(static_cast<size_t>(V));
  for (int32_t p = 0; p < pools; ++p) {
    const int32_t a = p * W, b = std::min(T, a + W);
    float sum = 0.0f;
    for (int32_t k = a; k < b; ++k) sum += w[static_cast<size_t>(k)];
    int32_t label = blank;
    if (sum > 1e-9f) {
      std::fill(y.begin(), y.end(), 0.0f);
      for (int32_t k = a; k < b; ++k) {
        const float c = w[static_cast<size_t>(k)] / sum;
        const float* row = z.data() + static_cast<size_t>(k) * static_cast<size_t>(V);
        for (int32_t v = 0; v < V; ++v) y[static_cast<size_t>(v)] = std::fma(c, row[v], y[static_cast<size_t>(v)]);
      }
      float best = y[0];
      for (int32_t v = 1; v < V; ++v) {
        if (y[static_cast<size_t>(v)] > best) {
          best = y[static_cast<size_t>(v)];
          label = v;
        }
      }
    }
    if (label != blank && label != prev) out.push_back(blank == 0 ? label - 1 : label);
    prev = label;
  }
}

void add_insertion_slots(const std::vector<int32_t>& h, int32_t slot, std::vector<int32_t>& out) {
  const size_t n = std::max<size_t>(8, 2 * h.size() + 1);
  out.assign(n, slot);
  for (size_t k = 0; k < h.size(); ++k) out[2 * k + 1] = h[k];
}

void argmax_collapse_drop_eos(const std::vector<float>& logits, int32_t V, int32_t N, int32_t eos,
                              std::vector<int32_t>& out) {
  out.clear();
  int32_t prev = -1;
  for (int32_t i = 0; i < N; ++i) {
    const float* row = logits.data() + static_cast<size_t>(i) * static_cast<size_t>(V);
    int32_t c = 0;
    for (int32_t v = 1; v < V; ++v) {
      if (row[v] > row[c]) c = v;
    }
    if (c == eos) {
      prev = eos;
      continue;
    }
    if (c != prev) out.push_back(c);
    prev = c;
  }
}

namespace {

// The clip's features through the encoder, with the layer states, the CTC and BPE
// logits kept on the session; gives the BPE CTC first guess at the text (empty when the
// encoder has no BPE head or hears nothing).
transcribe_status encode(const GraniteNarModel& m, GraniteNarSession& s, const float* samples, int n, bool dumping,
                         std::vector<int32_t>& hypothesis) {
  const GraniteNarHParams& hp = m.hparams;
  int64_t t0 = ggml_time_us();
  int32_t t = 0;
  if (auto st = granite::compute_mel_encoder_input(*m.frontend, samples, n, s.n_threads, s.mel_input, t, kFamily)) {
    return log_error(st, "granite_nar run: mel/stack failed (%s)", transcribe_status_string(st));
  }
  s.n_frames = t;
  s.features_us = ggml_time_us() - t0;
  if (dumping) {
    const int64_t shape[2] = {t, hp.enc_input_dim};
    debug::dump_host_f32("enc.mel.in", s.mel_input.data(), int64_t{t} * hp.enc_input_dim, shape, 2, "encoder");
  }

  if (!renew_graph_ctx(s.compute_ctx, size_t{32} << 20)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "granite_nar run: compute context allocation failed — out of memory.");
  }
  const EncoderGraph e = build_encoder_graph(s.compute_ctx, m.weights, hp, t, s.enc_flash);
  if (e.graph == nullptr || e.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF;
  auto fill_encoder = [&] { granite::set_encoder_inputs(e, hp, s.mel_input.data()); };
  s.encode_us = 0;
  if (auto st = audio_lm::run_stage(s, e.graph, kWho, "encoder", fill_encoder, &s.encode_us)) return st;
  if (dumping) {
    for (const ggml_tensor* tp : {e.input_linear_out, e.block0_stages[0], e.block0_stages[1], e.block0_stages[2],
                                  e.block0_stages[3], e.block0_out, e.block_taps[0], e.block_taps[1], e.block_taps[2],
                                  e.ctc_logits}) {
      dump(tp, "encoder");
    }
  }
  s.layer_states = read(e.cat_out);
  s.ctc_logits = read(e.ctc_logits);
  int32_t n_bpe = 0;
  s.bpe_logits.clear();
  if (e.bpe_logits != nullptr) {
    s.bpe_logits = read(e.bpe_logits);
    n_bpe = static_cast<int32_t>(e.bpe_logits->ne[0]);
  }
  std::vector<float> importance = read(e.blank_probs);
  for (float& v : importance) v = 1.0f - v;

  hypothesis.clear();
  if (n_bpe > 0 && !importance.empty()) {
    compute_bpe_ctc_initial_hypothesis(importance, s.bpe_logits, n_bpe, t, hp.enc_bpe_pool_window,
                                       hp.enc_bpe_blank_id, hypothesis);
  }
  return TRANSCRIBE_OK;
}

// The layer states through the projector into the decoder's audio rows
// (`s.audio_embeds`, `s.n_audio` of them).
transcribe_status project_audio(const GraniteNarModel& m, GraniteNarSession& s, bool dumping) {
  const GraniteNarHParams& hp = m.hparams;
  const int32_t t = s.n_frames;
  ScratchCtx pctx = scratch(16);
  if (!pctx) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "granite_nar run: projector compute context allocation failed — out of memory.");
  }
  const ProjectorGraph pg = build_projector_graph(pctx.get(), m.weights, hp, t);
  if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  auto fill_projector = [&] { granite::set_projector_inputs(pg, s.layer_states.data()); };
  if (auto st = audio_lm::run_stage(s, pg.graph, kWho, "projector", fill_projector)) return st;
  if (dumping) {
    dump(pg.qformer_out, "projector");
    dump(pg.out, "projector");
  }
  s.n_audio = std::min(pg.n_audio, t / hp.prj_downsample_rate);
  s.audio_embeds.resize(static_cast<size_t>(hp.prj_llm_dim) * static_cast<size_t>(s.n_audio));
  ggml_backend_tensor_get(pg.out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// The audio rows and the slotted first guess through the decoder in one pass; gives the
// text positions' logits.
transcribe_status decode_slots(const GraniteNarModel& m, GraniteNarSession& s, const std::vector<int32_t>& slotted,
                               bool dumping, std::vector<float>& logits) {
  const int32_t n_text = static_cast<int32_t>(slotted.size());
  ScratchCtx dctx = scratch(128);
  if (!dctx) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "granite_nar run: decoder compute context allocation failed — out of memory.");
  }
  const ForwardGraph fg = build_forward_graph(dctx.get(), m.weights, m.hparams, s.n_audio, n_text);
  if (fg.graph == nullptr || fg.text_logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  auto fill_decoder = [&] {
    ggml_backend_tensor_set(fg.audio_in, s.audio_embeds.data(), 0, ggml_nbytes(fg.audio_in));
    ggml_backend_tensor_set(fg.text_ids, slotted.data(), 0, slotted.size() * sizeof(int32_t));
    std::vector<int32_t> pos(static_cast<size_t>(fg.n_total));
    for (int32_t i = 0; i < fg.n_total; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(fg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  };
  s.decode_us = 0;
  if (auto st = audio_lm::run_stage(s, fg.graph, kWho, "decoder", fill_decoder, &s.decode_us)) return st;
  if (dumping) {
    dump(fg.flat_embeds, "decoder");
    dump(fg.text_logits, "decoder");
  }
  logits = read(fg.text_logits);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* /*p*/) {
  const GraniteNarModel* mp = audio_lm::run_model<GraniteNarModel>(session, arch, samples, n, kFamily);
  if (mp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  debug::init();
  const bool dumping = debug::enabled();
  const GraniteNarModel& m = *mp;
  const GraniteNarHParams& hp = m.hparams;
  auto& s = *static_cast<GraniteNarSession*>(session);
  const int64_t end_ms = hp.fe_sample_rate > 0 ? int64_t{n} * 1000 / hp.fe_sample_rate : 0;

  std::vector<int32_t> hypothesis;
  if (auto st = encode(m, s, samples, n, dumping, hypothesis)) return st;
  if (hypothesis.empty()) {
    publish(s, "", end_ms);
    return TRANSCRIBE_OK;
  }
  if (auto st = project_audio(m, s, dumping)) return st;
  // A clip shorter than one projector window leaves the decoder no audio position to
  // read: nothing was heard, which is an empty transcript, not a broken model.
  if (s.n_audio < 1) {
    publish(s, "", end_ms);
    return TRANSCRIBE_OK;
  }

  std::vector<int32_t> slotted;
  add_insertion_slots(hypothesis, hp.dec_eos_id, slotted);
  const int32_t n_text = static_cast<int32_t>(slotted.size());
  const int32_t limit = audio_lm::context_limit(s, hp.lm);
  if (int64_t{s.n_audio} + n_text > limit) {
    return log_error(
        TRANSCRIBE_ERR_AUDIO_TOO_LONG,
        "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten audio "
        "or see transcribe_capabilities.max_audio_ms.",
        s.n_audio, n_text, limit);
  }
  // The graph scales every input row by the multiplier; audio rows must enter unscaled.
  if (hp.dec_embedding_multiplier > 0) {
    const float inv = 1.0f / hp.dec_embedding_multiplier;
    for (float& v : s.audio_embeds) v *= inv;
  }

  std::vector<float> logits;
  if (auto st = decode_slots(m, s, slotted, dumping, logits)) return st;
  std::vector<int32_t> ids;
  argmax_collapse_drop_eos(logits, hp.lm.vocab, n_text, hp.dec_eos_id, ids);
  publish(s, m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size())), end_ms);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar
