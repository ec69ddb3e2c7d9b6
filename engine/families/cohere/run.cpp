#include "engine/families/cohere/run.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/cohere/graphs.h"
#include "ggml-alloc.h"

namespace transcribe::cohere {

int32_t cohere_predict_t_enc(int32_t n_frames, int32_t subsampling) {
  if (n_frames < 1 || subsampling < 1) return 0;
  if (subsampling == 1) return n_frames;
  if ((subsampling & (subsampling - 1)) == 0) {
    int shift = 0;
    while ((1 << shift) < subsampling) ++shift;
    return ((n_frames - 1) >> shift) + 1;
  }
  return n_frames / subsampling;
}

std::array<std::string, k_prompt_length> prompt_pieces(const char* language) {
  const std::string lang = "<|" + std::string(language != nullptr && language[0] != '\0' ? language : "en") + "|>";
  return {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
          "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
}

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr int32_t kMaxTokens = 512;
constexpr int32_t kPrompt = k_prompt_length;

// Frees the compute context (and the tensors built in it) and makes a fresh one.
bool renew_compute_ctx(CohereSession& s, size_t bytes) {
  s.enc_out = nullptr;
  return renew_graph_ctx(s.compute_ctx, bytes);
}

bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* gf) {
  ggml_backend_sched_reset(sched);
  return ggml_backend_sched_alloc_graph(sched, gf);
}

ggml_type attention_type(KvCacheType kv_type) {
  return kv_cache_element_type(kv_type, static_cast<ggml_type>(conformer::kFlashKvAuto));
}

void dump_encoder(const EncoderGraph& e, const std::vector<float>& pos, int32_t d) {
  if (!debug::enabled()) return;
  debug::dump_tensor("enc.mel.in", e.mel, "encoder.mel");
  if (e.pos != nullptr) {
    const int64_t shape[] = {e.pos->ne[1], d};
    debug::dump_host_f32("enc.pos_emb", pos.data(), static_cast<int64_t>(pos.size()), shape, 2, "encoder.pos_emb");
  }
  debug::dump_tensor("enc.pre_encode.out", e.pre_encode, "encoder.pre_encode");
  debug::dump_tensor("enc.block.0.out", e.block0, "encoder.block0.out");
  debug::dump_tensor(e.block_mid != nullptr ? e.block_mid->name : "", e.block_mid, "encoder.block_mid.out");
  debug::dump_tensor(e.block_last != nullptr ? e.block_last->name : "", e.block_last, "encoder.block_last.out");
  debug::dump_tensor("enc.final", e.final_state, "encoder.final");
  debug::dump_tensor("enc_dec_proj.out", e.out, "encoder.enc_dec_proj");
}

void dump_prompt(const DecoderGraph& d) {
  if (!debug::enabled()) return;
  debug::dump_tensor("dec.token_emb", d.token_emb, "decoder.embedding");
  debug::dump_tensor("dec.pos_emb", d.pos_emb, "decoder.position_embedding");
  debug::dump_tensor("dec.embed_norm", d.embed_norm, "decoder.embed_norm");
  debug::dump_blocks("dec", "decoder", d.blocks);
  debug::dump_tensor("dec.out_before_head", d.before_head, "decoder.out_before_head");
  debug::dump_tensor("dec.logits_raw", d.logits_raw, "decoder.logits_raw");
  debug::dump_tensor("dec.logits", d.logits, "decoder.logits");
}

class Run {
 public:
  Run(CohereSession& s, const CohereModel& m) : s_(s), m_(m), hp_(m.hp) {}
  transcribe_status execute(const float* samples, int n, const transcribe_run_params* p);

 private:
  transcribe_status encode(int32_t n_frames);
  transcribe_status prepare_cache();
  transcribe_status cross_kv();
  transcribe_status prompt_pass(const std::vector<int32_t>& prompt);
  void per_step_loop(int32_t budget);
  transcribe_status step_graph_loop(int32_t budget);
  // The tokens so far as the session's result, and the decode time.
  void finish();
  void truncate_warning() const {
    log_msg(TRANSCRIBE_LOG_WARN,
            "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
            "transcript may be incomplete.",
            static_cast<int>(tokens_.size()));
  }
  bool ended() const { return last_ == hp_.eos_id; }

  CohereSession& s_;
  const CohereModel& m_;
  const CohereHParams& hp_;
  int32_t t_enc_ = 0;
  int32_t last_ = -1;
  std::vector<int32_t> tokens_;
  int64_t decode_start_ = 0;
};

transcribe_status Run::execute(const float* samples, int n, const transcribe_run_params* p) {
  if (s_.should_abort()) return TRANSCRIBE_ERR_ABORTED;

  int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  if (const transcribe_status st =
          m_.frontend->compute(samples, static_cast<uint64_t>(n), s_.features, n_mels, n_frames, s_.n_threads)) {
    return log_error(st, "cohere run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
  }
  s_.features_us = ggml_time_us() - t0;

  const int32_t max_t = hp_.pos_emb_max_len;
  const int32_t predicted = cohere_predict_t_enc(n_frames, hp_.subsampling_factor);
  if (max_t > 0 && predicted > max_t) {
    return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
               "cohere run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
               "transcribe_capabilities.max_audio_ms.",
               predicted, max_t, static_cast<double>(cohere_max_audio_ms(hp_)) / 1000.0);
  }

  t0 = ggml_time_us();
  if (auto st = encode(n_frames)) return st;
  s_.encode_us = ggml_time_us() - t0;

  std::vector<int32_t> prompt;
  for (const std::string& piece : prompt_pieces(p != nullptr ? p->language : nullptr)) {
    const int32_t id = m_.vocab.find(piece);
    if (id < 0) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: unknown prompt token '%s'", piece.c_str());
    prompt.push_back(id);
  }
  if (auto st = prepare_cache()) return st;
  decode_start_ = ggml_time_us();
  if (auto st = cross_kv()) return st;
  if (auto st = prompt_pass(prompt)) return st;

  const int32_t budget = std::min(s_.kv.n_ctx - kPrompt, kMaxTokens);
  const bool per_step = !s_.force_step_graph && !is_gpu_kind(m_.plan.primary_kind);
  if (per_step) {
    per_step_loop(budget);
  } else if (auto st = step_graph_loop(budget)) {
    finish();
    return st;
  }
  if (s_.aborted) {
    finish();
    return TRANSCRIBE_ERR_ABORTED;
  }
  if (!s_.truncated && !ended()) {
    s_.truncated = true;
    truncate_warning();
  }
  finish();
  return s_.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status Run::encode(int32_t n_frames) {
  if (!renew_compute_ctx(s_, 8 * kMiB)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for compute_ctx failed — out of memory.");
  }
  const EncoderGraph e = build_encoder_graph(s_.compute_ctx, m_.w, hp_, n_frames, attention_type(s_.kv_type),
                                             s_.flash_enc, m_.backend_name.c_str());
  if (e.mel == nullptr || e.out == nullptr || e.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (lazy_sched(s_.sched, &m_.plan) == nullptr)
    return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: ggml_backend_sched_new failed");
  if (!alloc_graph(s_.sched, e.graph)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: encoder graph allocation failed — out of memory.");
  }
  ggml_backend_tensor_set(e.mel, s_.features.data(), 0, ggml_nbytes(e.mel));
  if (e.pos != nullptr) {
    fill_position_table(hp_.enc_d_model, (e.pos->ne[1] + 1) / 2, s_.inv_freq, s_.pos_emb);
    ggml_backend_tensor_set(e.pos, s_.pos_emb.data(), 0, ggml_nbytes(e.pos));
  }
  configure_sched_n_threads(s_.sched, s_.n_threads);
  if (const ggml_status gs = ggml_backend_sched_graph_compute(s_.sched, e.graph); gs != GGML_STATUS_SUCCESS) {
    return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: encoder graph compute failed (%d)", static_cast<int>(gs));
  }
  dump_encoder(e, s_.pos_emb, hp_.enc_d_model);
  s_.enc_out = e.out;
  const int32_t hidden = static_cast<int32_t>(e.out->ne[0]), t = static_cast<int32_t>(e.out->ne[1]);
  if (hidden < 1 || t < 1) return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: encoder output has degenerate shape [%d, %d]", hidden, t);
  s_.enc_host.resize(static_cast<size_t>(hidden) * static_cast<size_t>(t));
  ggml_backend_tensor_get(e.out, s_.enc_host.data(), 0, s_.enc_host.size() * sizeof(float));
  t_enc_ = t;
  return TRANSCRIBE_OK;
}

transcribe_status Run::prepare_cache() {
  CohereKvCache& c = s_.kv;
  if (c.ctx != nullptr && c.t_enc == t_enc_) {
    c.n_past = c.n_filled = 0;
    c.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  c.free();
  const int32_t d = hp_.dec_max_position < 1 ? 1024 : hp_.dec_max_position;
  const int32_t n_ctx = s_.n_ctx >= 1 ? std::min(s_.n_ctx, d) : d;
  const ggml_type type = kv_cache_element_type(s_.kv_type, GGML_TYPE_F16);
  if (!kv_cache_init(c, m_.plan.primary, n_ctx, t_enc_, hp_.dec_d_model, hp_.dec_n_layers, type)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
               "cohere run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
               "shorten the audio.");
  }
  return TRANSCRIBE_OK;
}

transcribe_status Run::cross_kv() {
  if (!renew_compute_ctx(s_, 4 * kMiB)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for cross_kv failed — out of memory.");
  }
  const CrossKvGraph g = build_cross_kv_graph(s_.compute_ctx, m_.w, hp_, s_.kv, t_enc_);
  if (g.graph == nullptr || g.enc_in == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: build_cross_kv_graph failed");
  if (!alloc_graph(s_.sched, g.graph)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: cross_kv graph allocation failed — out of memory.");
  }
  ggml_backend_tensor_set(g.enc_in, s_.enc_host.data(), 0, s_.enc_host.size() * sizeof(float));
  if (const ggml_status gs = ggml_backend_sched_graph_compute(s_.sched, g.graph); gs != GGML_STATUS_SUCCESS) {
    return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: cross_kv compute failed (%d)", static_cast<int>(gs));
  }
  s_.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

transcribe_status Run::prompt_pass(const std::vector<int32_t>& prompt) {
  if (!renew_compute_ctx(s_, 4 * kMiB)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for decoder prompt failed — out of memory.");
  }
  const bool dumps = debug::enabled();
  const DecoderGraph g =
      build_decoder_graph_kv(s_.compute_ctx, m_.w, hp_, s_.kv, kPrompt, 0, t_enc_, !dumps, s_.flash_dec);
  if (g.graph == nullptr || (g.argmax == nullptr && g.logits == nullptr)) {
    return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: build_decoder_graph_kv (prompt) failed");
  }
  if (!alloc_graph(s_.sched, g.graph)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: decoder prompt graph allocation failed — out of memory.");
  }
  conformer::set_prompt_inputs(g, prompt);
  if (const ggml_status gs = ggml_backend_sched_graph_compute(s_.sched, g.graph); gs != GGML_STATUS_SUCCESS) {
    return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: decoder prompt compute failed (%d)", static_cast<int>(gs));
  }
  s_.kv.n_past = s_.kv.n_filled = kPrompt;
  s_.clear_result();
  dump_prompt(g);
  last_ = conformer::last_row_argmax(g);
  if (!ended()) tokens_.push_back(last_);
  return TRANSCRIBE_OK;
}

void Run::per_step_loop(int32_t budget) {
  const int32_t n_ctx = s_.kv.n_ctx;
  // The largest step, reserved once, so later allocations need not grow.
  if (renew_compute_ctx(s_, 4 * kMiB)) {
    const DecoderGraph g =
        build_decoder_graph_kv(s_.compute_ctx, m_.w, hp_, s_.kv, 1, n_ctx - 1, t_enc_, true, s_.flash_dec);
    if (g.graph != nullptr) ggml_backend_sched_reserve(s_.sched, g.graph);
  }
  if (n_ctx - kPrompt < 2) return;
  for (int32_t i = 2; !ended(); ++i) {
    if (s_.should_abort()) return;
    const int32_t p = kPrompt + i - 2;
    if (p >= n_ctx) {
      s_.truncated = true;
      truncate_warning();
      return;
    }
    if (!renew_compute_ctx(s_, 4 * kMiB)) return;
    const DecoderGraph g = build_decoder_graph_kv(s_.compute_ctx, m_.w, hp_, s_.kv, 1, p, t_enc_, true, s_.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr || !alloc_graph(s_.sched, g.graph)) return;
    ggml_backend_tensor_set(g.token_ids, &last_, 0, sizeof last_);
    ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof p);
    if (ggml_backend_sched_graph_compute(s_.sched, g.graph) != GGML_STATUS_SUCCESS) return;
    s_.kv.n_past = s_.kv.n_filled = p + 1;
    last_ = conformer::read_argmax(g.argmax);
    if (ended()) return;
    tokens_.push_back(last_);
    if (i >= budget) return;
  }
}

transcribe_status Run::step_graph_loop(int32_t budget) {
  const int32_t n_ctx = s_.kv.n_ctx;
  int32_t width = 1024;
  while (width < budget + kPrompt) width *= 2;
  width = std::min(width, n_ctx);
  if (!renew_compute_ctx(s_, 8 * kMiB)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: new_compute_ctx failed (step) — out of memory.");
  }
  const StepGraph g = build_step_graph(s_.compute_ctx, m_.w, hp_, s_.kv, width, t_enc_, s_.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: build_step_graph failed");
  if (!alloc_graph(s_.sched, g.graph)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: step graph allocation failed — out of memory.");
  }
  std::vector<ggml_fp16_t> mask = conformer::step_mask(width, kPrompt);
  if (n_ctx - kPrompt < 2 || ended()) return TRANSCRIBE_OK;
  for (int32_t i = 2, p = kPrompt;; ++i, ++p) {
    if (s_.should_abort()) return TRANSCRIBE_OK;
    if (p == std::max(kPrompt, width)) {
      s_.truncated = true;
      truncate_warning();
      return TRANSCRIBE_OK;
    }
    conformer::set_step_inputs(g, last_, p, mask);
    if (const ggml_status gs = ggml_backend_sched_graph_compute(s_.sched, g.graph); gs != GGML_STATUS_SUCCESS) {
      return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: step compute failed (%d, n_past=%d)", static_cast<int>(gs), p);
    }
    s_.kv.n_past = s_.kv.n_filled = p + 1;
    last_ = conformer::read_argmax(g.argmax);
    if (ended()) return TRANSCRIBE_OK;
    tokens_.push_back(last_);
    if (i >= budget) return TRANSCRIBE_OK;
  }
}

void Run::finish() {
  s_.decode_us = ggml_time_us() - decode_start_;
  if (tokens_.empty()) return;
  std::string text = m_.vocab.decode(tokens_.data(), static_cast<int32_t>(tokens_.size()));
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  transcribe_session::SegmentEntry seg;
  seg.text = text;
  s_.segments.push_back(std::move(seg));
  s_.text = std::move(text);
  s_.timestamp_kind = 0;
  s_.valid = true;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p) {
  if (session == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const CohereModel* m = model_of(session);
  if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!m->frontend) {
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: model has no MelFrontend (load skipped?)");
  }
  return Run(*static_cast<CohereSession*>(session), *m).execute(samples, n, p);
}

}  // namespace transcribe::cohere
