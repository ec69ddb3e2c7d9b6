#include "engine/families/sensevoice/run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/batch.h"
#include "engine/core/ctc_run.h"
#include "engine/core/log.h"
#include "engine/core/registry.h"
#include "engine/core/sanm.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/sensevoice/graphs.h"

namespace transcribe::sensevoice {

namespace {

constexpr size_t kComputeCtxBytes = size_t{8} << 20;

const SenseZuzezModel* model_of(const transcribe_session* s) {
  const auto* m = model_as<SenseZuzezModel>(s, arch);
  return m == nullptr || m->plan.backends.empty() || m->frontend == nullptr ? nullptr : m;
}

const char* language_of(const transcribe_run_params* p) { return p != nullptr ? p->language : nullptr; }

bool auto_language(const char* lang) { return lang == nullptr || lang[0] == '\0' || std::strcmp(lang, "auto") == 0; }

void warn_long(int64_t ms, int index) {
  if (ms <= int64_t{k_trained_seconds} * 1000) return;
  const double sec = static_cast<double>(ms) / 1000.0;
  const char* tail =
      "beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows quadratically. "
      "Split long audio into <=%d s segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.";
  std::string fmt = index < 0 ? "sensevoice run: audio is %.1f s, " : "sensevoice run: utterance %d: audio is %.1f s, ";
  fmt += tail;
  if (index < 0) {
    log_msg(TRANSCRIBE_LOG_WARN, fmt.c_str(), sec, k_trained_seconds, k_trained_seconds);
  } else {
    log_msg(TRANSCRIBE_LOG_WARN, fmt.c_str(), index, sec, k_trained_seconds, k_trained_seconds);
  }
}

// The graph built in a fresh compute context and allocated; statuses as the runs
// report them.
transcribe_status build_and_alloc(SenseZuzezSession& s, const SenseZuzezModel& m, int t_lfr, int batch, bool masks,
                                  EncoderGraph& g) {
  return ctc::build_and_allocate(s, m.plan, kComputeCtxBytes, k_family, [&](ggml_context* ctx) {
    g = build_encoder_graph(ctx, m.w, m.hp, t_lfr, batch, masks);
    return g.out == nullptr ? nullptr : g.graph;
  });
}

void dump_graph(const EncoderGraph& g) {
  if (!debug::enabled()) return;
  auto d = [](const ggml_tensor* t, const char* stage) {
    if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, stage);
  };
  d(g.feats, "frontend.lfr.cmvn");
  d(g.lid_emb, "encoder.prefix.lid");
  d(g.event_emo_emb, "encoder.prefix.event_emo");
  d(g.textnorm_emb, "encoder.prefix.textnorm");
  d(g.with_prefix, "encoder.input.with_prefix");
  d(g.embedded, "encoder.embed.pos_added");
  d(g.first_out, "encoder.encoders0.0");
  d(g.main_first, "encoder.encoders.0");
  d(g.main_mid, "encoder.encoders.mid");
  d(g.main_last, "encoder.encoders.last");
  d(g.after_norm, "encoder.after_norm");
  d(g.tp_first, "encoder.tp_encoders.0");
  d(g.tp_mid, "encoder.tp_encoders.mid");
  d(g.tp_last, "encoder.tp_encoders.last");
  d(g.tp_norm, "encoder.tp_norm");
  d(g.logits, "ctc.logits.raw");
  d(g.out, "ctc.log_probs");
}

// The code between "<|" and "|>" of a control piece, or empty.
std::string control_code(std::string piece) {
  if (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
  if (piece.size() < 5 || !piece.starts_with("<|") || !piece.ends_with("|>")) return {};
  return piece.substr(2, piece.size() - 4);
}

}  // namespace

int32_t resolve_lid_idx(const SenseZuzezHParams& hp, const char* language) {
  if (auto_language(language)) return hp.lang_auto;
  const std::string l = language;
  if (l == "zh") return hp.lang_zh;
  if (l == "en") return hp.lang_en;
  if (l == "yue") return hp.lang_yue;
  if (l == "ja") return hp.lang_ja;
  if (l == "ko") return hp.lang_ko;
  if (l == "nospeech") return hp.lang_nospeech;
  return hp.lang_auto;
}

PrefixRows prefix_rows(const SenseZuzezHParams& hp, const transcribe_run_params* p) {
  PrefixRows r;
  r.lid = resolve_lid_idx(hp, language_of(p));
  r.textnorm = p != nullptr && p->itn == 2 ? hp.withitn : hp.woitn;
  return r;
}

transcribe_status set_prefix_inputs(SenseZuzezSession& s, const SenseZuzezModel& m, const EncoderGraph& g,
                                    const transcribe_run_params* p) {
  const PrefixRows rows = prefix_rows(m.hp, p);
  ggml_backend_tensor_set(g.lid_idx, &rows.lid, 0, sizeof rows.lid);
  ggml_backend_tensor_set(g.event_emo_idx, rows.event_emo, 0, sizeof rows.event_emo);
  ggml_backend_tensor_set(g.textnorm_idx, &rows.textnorm, 0, sizeof rows.textnorm);
  if (ggml_graph_get_tensor(g.graph, "pe.in") == nullptr) return TRANSCRIBE_ERR_GGUF;
  sanm::build_sinusoidal_pe(s.pe, m.hp.d_input, static_cast<int>(g.pe->ne[1]));
  ggml_backend_tensor_set(g.pe, s.pe.data(), 0, ggml_nbytes(g.pe));
  return TRANSCRIBE_OK;
}

void decode_and_populate(SenseZuzezSession& s, const SenseZuzezModel& m, const transcribe_run_params* p,
                         const float* log_probs, int n_rows, int vocab, const char* language, int64_t n_samples) {
  const int64_t t0 = ggml_time_us();
  std::vector<int32_t> frames;
  ctc::greedy_collapse(log_probs, vocab, n_rows, 0, s.ids, frames);
  const Tokenizer& tok = m.vocab;
  if (auto_language(language) && !s.ids.empty() && tok.is_control(s.ids.front())) {
    const std::string code = control_code(tok.decode(&s.ids.front(), 1));
    if (code == "zh" || code == "en" || code == "yue" || code == "ja" || code == "ko") s.language = code;
  }
  s.tokens.clear();
  std::vector<int32_t> shown;
  const bool keep_special = p != nullptr && p->keep_special_tokens != 0;
  for (int32_t id : s.ids) {
    transcribe_session::TokenEntry e;
    e.id = id;
    e.text = tok.decode(&id, 1);
    e.word = -1;
    s.tokens.push_back(std::move(e));
    if (keep_special || !tok.is_control(id)) shown.push_back(id);
  }
  std::string text = shown.empty() ? std::string() : tok.decode(shown.data(), static_cast<int32_t>(shown.size()));
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  transcribe_session::SegmentEntry seg;
  seg.text = text;
  const int32_t rate = std::max(m.hp.sample_rate, 1);
  seg.t1_ms = static_cast<int64_t>(std::llround(static_cast<double>(n_samples) * 1000.0 / rate));
  seg.n_tokens = static_cast<int32_t>(s.tokens.size());
  s.segments.assign(1, std::move(seg));
  s.text = std::move(text);
  s.timestamp_kind = 0;
  s.valid = true;
  s.decode_us = ggml_time_us() - t0;
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p) {
  if (session == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const SenseZuzezModel* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<SenseZuzezSession*>(session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  s.clear_result();
  s.features_us = s.encode_us = s.decode_us = 0;
  const SenseZuzezHParams& hp = m->hp;
  warn_long(int64_t{n} * 1000 / hp.sample_rate, -1);

  int64_t t0 = ggml_time_us();
  const int32_t t_lfr = m->frontend->compute(samples, static_cast<uint64_t>(n), s.feats);
  s.features_us = ggml_time_us() - t0;
  if (t_lfr < 1) {
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                     "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n);
  }
  EncoderGraph g;
  if (auto st = build_and_alloc(s, *m, t_lfr, 1, false, g)) return st;
  ggml_backend_tensor_set(g.feats, s.feats.data(), 0, ggml_nbytes(g.feats));
  if (set_prefix_inputs(s, *m, g, p) != TRANSCRIBE_OK) {
    return log_error(TRANSCRIBE_ERR_GGUF, "sensevoice run: pe.in not found in graph");
  }
  configure_sched_n_threads(s.sched, s.n_threads);
  t0 = ggml_time_us();
  if (const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, g.graph); gs != GGML_STATUS_SUCCESS) {
    return log_error(TRANSCRIBE_ERR_GGUF, "sensevoice run: graph compute failed (%d)", static_cast<int>(gs));
  }
  s.encode_us = ggml_time_us() - t0;
  dump_graph(g);
  const int rows = t_lfr + k_prefix_len;
  s.log_probs.resize(static_cast<size_t>(rows) * static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.out, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
  decode_and_populate(s, *m, p, s.log_probs.data(), rows, hp.vocab_size, language_of(p), n);
  return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int count,
                            const transcribe_run_params* p) {
  if (session == nullptr || samples == nullptr || lengths == nullptr || count < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const SenseZuzezModel* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<SenseZuzezSession*>(session);
  debug::init();
  const SenseZuzezHParams& hp = m->hp;
  const size_t b = static_cast<size_t>(count);

  ctc::BatchFeatures bf;
  const auto compute = [&](const float* x, int n, std::vector<float>& feats) {
    return m->frontend->compute(x, static_cast<uint64_t>(n), feats);
  };
  if (!ctc::compute_batch_features(count, s.n_threads, samples, lengths, compute, bf)) {
    return ctc::run_each_alone(s, samples, lengths, count, [&](const float* x, int n) { return run(session, x, n, p); });
  }
  const std::vector<int>& frames = bf.frames;
  const int t_max = bf.t_max;
  const bool padded = bf.padded;
  for (int i = 0; i < count; ++i) warn_long(int64_t{lengths[i]} * 1000 / hp.sample_rate, i);
  const std::vector<float> host = ctc::pack_padded(bf.feats, static_cast<size_t>(t_max) * hp.d_input);

  EncoderGraph g;
  if (auto st = build_and_alloc(s, *m, t_max, count, padded, g)) return st;
  ggml_backend_tensor_set(g.feats, host.data(), 0, ggml_nbytes(g.feats));
  if (set_prefix_inputs(s, *m, g, p) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
  const int p_max = t_max + k_prefix_len;
  std::vector<int> valid(b);
  for (size_t i = 0; i < b; ++i) valid[i] = frames[i] + k_prefix_len;
  if (padded) {
    fill_keypad_mask(g.attn_mask, valid, p_max, count);
    fill_valid_frame_mask(g.conv_mask, valid, p_max, count);
  }
  configure_sched_n_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, g.graph); gs != GGML_STATUS_SUCCESS) {
    return log_error(TRANSCRIBE_ERR_GGUF, "sensevoice run_batch: graph compute failed (%d)", static_cast<int>(gs));
  }
  const int64_t encode_us = ggml_time_us() - t0;
  const size_t stride = static_cast<size_t>(p_max) * static_cast<size_t>(hp.vocab_size);
  s.log_probs.resize(b * stride);
  ggml_backend_tensor_get(g.out, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
  const char* language = language_of(p);
  return decode_batch_slices(session, count, s.log_probs.data(), stride, encode_us, bf.features_us,
                             [&](int i, const float* lp) {
                               const size_t n_valid = static_cast<size_t>(valid[static_cast<size_t>(i)]);
                               if (debug::enabled()) {
                                 const int64_t shape[] = {static_cast<int64_t>(n_valid), hp.vocab_size};
                                 const std::string name = "ctc.log_probs.b" + std::to_string(i);
                                 debug::dump_host_f32(name.c_str(), lp,
                                                      static_cast<int64_t>(n_valid) * hp.vocab_size, shape, 2,
                                                      "ctc.log_probs");
                               }
                               decode_and_populate(s, *m, p, lp, static_cast<int>(n_valid), hp.vocab_size,
                                                   language, lengths[i]);
                               return TRANSCRIBE_OK;
                             });
}

const Arch arch = Entries::offline_record(k_family, &run, &run_batch);

}  // namespace transcribe::sensevoice
