#include "engine/families/moonshine_streaming/run.h"

#include <cstdio>

#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/moonshine/graphs.h"
#include "engine/families/moonshine/run.h"
#include "engine/families/moonshine_streaming/graphs.h"

namespace transcribe::moonshine_streaming {

namespace {

constexpr size_t kEncoderCtx = size_t{16} << 20;
constexpr size_t kAdapterCtx = size_t{4} << 20;
constexpr size_t kProjCtx = size_t{8} << 20;

// The layers dump_block_index picks, as "<side>.block.<i>.out".
void dump_chosen_blocks(const char* side, const char* stage_side, const std::vector<ggml_tensor*>& blocks,
                        int n_layers) {
  char name[64], stage[64];
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!dump_block_index(static_cast<int>(b), n_layers)) continue;
    std::snprintf(name, sizeof name, "%s.block.%zu.out", side, b);
    std::snprintf(stage, sizeof stage, "%s.block%zu.out", stage_side, b);
    debug::dump_tensor(name, blocks[b], stage);
  }
}

void dump_encoder(const EncoderBuild& e, int n_layers) {
  debug::dump_tensor("enc.audio.in", e.audio, "encoder.audio.in");
  debug::dump_tensor("enc.embedder.cmvn.out", e.cmvn, "encoder.embedder.cmvn");
  debug::dump_tensor("enc.embedder.comp.out", e.comp, "encoder.embedder.comp");
  debug::dump_tensor("enc.embedder.linear.out", e.linear, "encoder.embedder.linear");
  debug::dump_tensor("enc.embedder.conv1.out", e.conv1, "encoder.embedder.conv1");
  debug::dump_tensor("enc.embedder.conv2.out", e.conv2, "encoder.embedder.conv2");
  dump_chosen_blocks("enc", "encoder", e.blocks, n_layers);
  debug::dump_tensor("enc.final", e.out, "encoder.final");
}

void dump_first_step(const moonshine::DecoderBuild& d, int n_layers) {
  seq2seq::dump_decoder(d, /*with_blocks=*/false);
  dump_chosen_blocks("dec", "decoder", d.blocks, n_layers);
}

}  // namespace

std::vector<float> right_pad_pcm(const float* samples, int64_t n, int32_t m) {
  std::vector<float> out(samples, samples + n);
  if (m > 0 && n % m != 0) out.resize(static_cast<size_t>((n / m + 1) * m), 0.0f);
  return out;
}

int32_t decode_budget(int32_t t_enc, int32_t frame_len, int32_t max_position_embeddings) {
  const uint64_t s = static_cast<uint64_t>(t_enc) * 4u * static_cast<uint64_t>(frame_len);
  const uint64_t budget = s * 13u / 32000u + 24u;
  return budget >= static_cast<uint64_t>(max_position_embeddings) ? max_position_embeddings
                                                                   : static_cast<int32_t>(budget);
}

transcribe_status check_positions(const MoonshineStreamingModel& m, int64_t end_frame) {
  if (end_frame <= m.hp.max_position_embeddings) return TRANSCRIBE_OK;
  log_msg(TRANSCRIBE_LOG_ERROR,
          "moonshine_streaming: %lld encoder frames exceed the %d adapter positions; the audio is too long",
          static_cast<long long>(end_frame), m.hp.max_position_embeddings);
  return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
}

transcribe_status start_graph(MoonshineStreamingSession& s, size_t bytes, const char* stage,
                              ggml_backend_sched_t& sched) {
  sched = ensure_sched(s);
  if (sched == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!ensure_compute_ctx(s, bytes)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "moonshine_streaming %s: compute context allocation failed — out of memory.", stage);
  }
  return TRANSCRIBE_OK;
}

transcribe_status place_graph(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* stage) {
  if (gf == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (alloc_graph(sched, gf)) return TRANSCRIBE_OK;
  return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine_streaming %s: graph allocation failed — out of memory.",
                   stage);
}

transcribe_status run_graph(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* stage) {
  if (compute_graph(sched, gf)) return TRANSCRIBE_OK;
  return log_error(TRANSCRIBE_ERR_GGUF, "moonshine_streaming %s: compute failed", stage);
}

transcribe_status encode_window_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                        const float* samples, int n, bool dump, std::vector<float>& out,
                                        int32_t& t_enc) {
  const MoonshineStreamingHParams& hp = m.hp;
  if (n <= 0 || hp.frame_len <= 0 || n % hp.frame_len != 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n,
            hp.frame_len);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t t0 = ggml_time_us();
  ggml_backend_sched_t sched = nullptr;
  if (auto st = start_graph(s, kEncoderCtx, "encode_window", sched)) return st;
  const EncoderBuild e = build_encoder_graph(s.compute_ctx, m.w, hp, n, s.flash_enc);
  if (e.audio == nullptr || e.out == nullptr || e.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (auto st = place_graph(sched, e.graph, "encode_window")) return st;
  ggml_backend_tensor_set(e.audio, samples, 0, static_cast<size_t>(n) * sizeof(float));
  std::vector<float> mask(static_cast<size_t>(e.t_enc) * static_cast<size_t>(e.t_enc));
  for (size_t l = 0; l < e.masks.size(); ++l) {
    build_sliding_window_mask(e.t_enc, hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1], mask.data());
    ggml_backend_tensor_set(e.masks[l], mask.data(), 0, mask.size() * sizeof(float));
  }
  configure_sched_n_threads(sched, s.n_threads);
  if (auto st = run_graph(sched, e.graph, "encode_window")) return st;
  if (dump) dump_encoder(e, hp.enc.n_layers);
  out.assign(static_cast<size_t>(hp.enc.d_model) * static_cast<size_t>(e.t_enc), 0.0f);
  ggml_backend_tensor_get(e.out, out.data(), 0, out.size() * sizeof(float));
  t_enc = e.t_enc;
  s.encode_us += ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status apply_adapter_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                       const float* frames, int t, int32_t first_pos, bool dump,
                                       std::vector<float>& out) {
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (t < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  ggml_backend_sched_t sched = nullptr;
  if (auto st = start_graph(s, kAdapterCtx, "adapter", sched)) return st;
  const AdapterBuild a = build_adapter_graph(s.compute_ctx, m.w, m.hp, t);
  if (auto st = place_graph(sched, a.graph, "adapter")) return st;
  ggml_backend_tensor_set(a.enc_in, frames, 0, static_cast<size_t>(m.hp.enc.d_model) * t * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(t));
  for (int i = 0; i < t; ++i) pos[static_cast<size_t>(i)] = first_pos + i;
  ggml_backend_tensor_set(a.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (auto st = run_graph(sched, a.graph, "adapter")) return st;
  if (dump) {
    debug::dump_tensor("adapter.pos_emb", a.pos_emb, "adapter.pos_emb");
    debug::dump_tensor("adapter.out", a.out, "adapter.out");
  }
  out.assign(static_cast<size_t>(m.hp.dec.d_model) * static_cast<size_t>(t), 0.0f);
  ggml_backend_tensor_get(a.out, out.data(), 0, out.size() * sizeof(float));
  s.decode_us += ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status ensure_kv_cache_for_T(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                        int32_t t_enc) {
  return moonshine::prepare_single_cache(s.cache, m.plan.primary, m.dec_hp, t_enc, kv_type_of(s),
                                         "moonshine_streaming");
}

transcribe_status project_cross_kv_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                          const float* adapted, int n, std::vector<std::vector<float>>& xk_rows,
                                          std::vector<std::vector<float>>& xv_rows) {
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t layers = m.hp.dec.n_layers;
  if (xk_rows.size() != static_cast<size_t>(layers) || xv_rows.size() != static_cast<size_t>(layers)) {
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                     "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                     xk_rows.size(), xv_rows.size(), layers);
  }
  const int64_t t0 = ggml_time_us();
  ggml_backend_sched_t sched = nullptr;
  if (auto st = start_graph(s, kProjCtx, "cross_kv_proj", sched)) return st;
  const CrossKVProjectionBuild p = build_cross_kv_projection_graph(s.compute_ctx, m.w, m.hp, n);
  if (auto st = place_graph(sched, p.graph, "cross_kv_proj")) return st;
  const size_t count = static_cast<size_t>(m.hp.dec.d_model) * static_cast<size_t>(n);
  ggml_backend_tensor_set(p.in, adapted, 0, count * sizeof(float));
  if (auto st = run_graph(sched, p.graph, "cross_kv_proj")) return st;
  for (size_t l = 0; l < static_cast<size_t>(layers); ++l) {
    for (auto [t, rows] : {std::pair{p.k[l], &xk_rows[l]}, std::pair{p.v[l], &xv_rows[l]}}) {
      const size_t old = rows->size();
      rows->resize(old + count);
      ggml_backend_tensor_get(t, rows->data() + old, 0, count * sizeof(float));
    }
  }
  s.decode_us += ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status decode_from_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t t_enc,
                                       bool dump) {
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (!s.cache.cross_ready) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) return TRANSCRIBE_ERR_GGUF;
  const int64_t t0 = ggml_time_us();
  const MoonshineStreamingHParams& hp = m.hp;
  const int32_t budget = decode_budget(t_enc, hp.frame_len, hp.max_position_embeddings);
  moonshine::TokenDecoder td{s, sched, m.w.dec, m.dec_hp, s.cache, t_enc, s.flash_dec, "moonshine_streaming decode"};
  std::vector<int32_t> tokens;
  auto dump_first = [&](const moonshine::DecoderBuild& d) { dump_first_step(d, hp.dec.n_layers); };
  if (auto st = td.start(dump, tokens, dump_first)) return st;
  if (auto st = td.continue_until(budget, dump, tokens)) return st;
  const int32_t last = td.last;
  if (last != hp.eos_token_id) {
    s.truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN,
            "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
            "transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
            static_cast<int>(tokens.size()),
            budget < hp.max_position_embeddings ? "generation budget" : "position cap", budget);
  }
  s.decode_us += ggml_time_us() - t0;
  if (tokens.empty()) return TRANSCRIBE_OK;
  const std::string text = moonshine::transcript_text(m.vocab, tokens);
  for (int32_t id : tokens) {
    transcribe_session::TokenEntry e;
    e.id = id;
    e.text = m.vocab.decode(&id, 1);
    e.word = -1;
    s.tokens.push_back(std::move(e));
  }
  s.segments.push_back({text, 0, 0, 0, 0, 0, static_cast<int32_t>(s.tokens.size())});
  s.text = text;
  s.timestamp_kind = 0;
  s.valid = true;
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params*) {
  const MoonshineStreamingModel* m = model_of(session);
  if (session == nullptr || samples == nullptr || n <= 0 || m == nullptr || m->plan.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  s.clear_result();
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  s.features_us = s.encode_us = s.decode_us = 0;
  const std::vector<float> pcm = right_pad_pcm(samples, n, m->hp.frame_len);
  if (auto st = check_positions(*m, encoder_frames(static_cast<int64_t>(pcm.size()), m->hp.frame_len))) return st;
  std::vector<float> enc;
  int32_t t_enc = 0;
  if (auto st = encode_window_to_host(s, *m, pcm.data(), static_cast<int>(pcm.size()), true, enc, t_enc)) return st;
  if (t_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> adapted;
  if (auto st = apply_adapter_window(s, *m, enc.data(), t_enc, 0, true, adapted)) return st;
  s.T_enc = t_enc;
  if (auto st = ensure_kv_cache_for_T(s, *m, t_enc)) return st;
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;

  const int64_t t0 = ggml_time_us();
  if (auto st = moonshine::fill_cross_cache(s, s.sched, m->w.dec, m->dec_hp, s.cache, adapted.data(), t_enc,
                                            "moonshine_streaming decode")) {
    return st;
  }
  s.decode_us += ggml_time_us() - t0;

  if (auto st = decode_from_kv_cache(s, *m, t_enc, true)) return st;
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
