#include "engine/families/canary/run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/canary/graphs.h"
#include "ggml-alloc.h"

namespace transcribe::canary {

namespace {

constexpr size_t kEncoderCtx = size_t{8} << 20;
constexpr size_t kSmallCtx = size_t{4} << 20;
constexpr size_t kStepCtx = size_t{8} << 20;

bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* gf) {
  ggml_backend_sched_reset(sched);
  return ggml_backend_sched_alloc_graph(sched, gf);
}

bool compute(ggml_backend_sched_t sched, ggml_cgraph* gf) {
  return ggml_backend_sched_graph_compute(sched, gf) == GGML_STATUS_SUCCESS;
}

}  // namespace

// ---- languages and prompts ----

int32_t find_language_id(const CanaryHParams& hp, const char* code) {
  if (code == nullptr) return -1;
  const size_t n = std::min(hp.lang_codes.size(), hp.lang_ids.size());
  for (size_t i = 0; i < n; ++i) {
    if (hp.lang_codes[i] == code) return hp.lang_ids[i];
  }
  return -1;
}

bool translation_pair_allowed(const CanaryHParams& hp, const char* src, const char* tgt) {
  if (hp.translation_pairs.empty()) return true;
  if (src == nullptr || tgt == nullptr || src[0] == '\0' || tgt[0] == '\0') return false;
  const std::string pair = std::string(src) + ">" + tgt;
  return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) != hp.translation_pairs.end();
}

std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t src_id, int32_t tgt_id,
                                         const char* task_word, bool pnc) {
  const bool translate = (task_word != nullptr && std::strcmp(task_word, "translate") == 0) || src_id != tgt_id;
  const int32_t task = translate && hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
  const int32_t punct = pnc ? hp.pnc_id : hp.nopnc_id;
  std::vector<int32_t> prompt{hp.startoftranscript_id, src_id, task, tgt_id, punct};
  if (std::any_of(prompt.begin(), prompt.end(), [](int32_t id) { return id < 0; })) return {};
  return prompt;
}

std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, const CanaryHParams& hp, int32_t src_id,
                                          int32_t tgt_id, bool pnc) {
  std::vector<int32_t> prompt;
  if (hp.single_sp) prompt.push_back(m.vocab.find("\xE2\x96\x81"));
  for (int32_t id : {hp.startofcontext_id, hp.startoftranscript_id, m.vocab.find("<|emo:undefined|>"), src_id,
                     tgt_id, pnc ? hp.pnc_id : hp.nopnc_id, hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id}) {
    prompt.push_back(id);
  }
  if (std::any_of(prompt.begin(), prompt.end(), [](int32_t id) { return id < 0; })) return {};
  return prompt;
}

transcribe_status plan_prompt(const CanaryModel& m, const transcribe_run_params* p, bool log,
                              std::vector<int32_t>& prompt) {
  const CanaryHParams& hp = m.hp;
  const char* src = "en";
  const char* tgt = "en";
  const char* task_word = "asr";
  bool translating = false;
  bool pnc = true;
  if (p != nullptr) {
    src = p->language != nullptr ? p->language : "en";
    if (p->task == 1) {
      tgt = p->target_language != nullptr ? p->target_language : src;
      task_word = "translate";
      translating = true;
    } else {
      tgt = src;
    }
    pnc = p->pnc != 1;
  }
  const int32_t src_id = find_language_id(hp, src);
  const int32_t tgt_id = find_language_id(hp, tgt);
  if (src_id < 0 || tgt_id < 0) {
    if (log) {
      log_msg(TRANSCRIBE_LOG_ERROR, "canary run: %s language '%s' has no token id (model supports %zu langs)",
              src_id < 0 ? "source" : "target", src_id < 0 ? src : tgt, hp.lang_codes.size());
    }
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (translating && !translation_pair_allowed(hp, src, tgt)) {
    if (log) log_msg(TRANSCRIBE_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", src, tgt);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (hp.prompt_format == "canary") {
    prompt = build_prompt_canary(hp, src_id, tgt_id, task_word, pnc);
  } else if (hp.prompt_format == "canary2") {
    prompt = build_prompt_canary2(m, hp, src_id, tgt_id, pnc);
  } else {
    prompt.clear();
  }
  if (prompt.empty()) {
    if (log) log_msg(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_OK;
}

// ---- sizes ----

int32_t kv_round_up(int32_t n) {
  int64_t k = 1024;
  while (k < n) k *= 2;
  return static_cast<int32_t>(std::min<int64_t>(k, std::numeric_limits<int32_t>::max()));
}

int32_t single_run_n_ctx(int32_t session_n_ctx, int32_t max_position) {
  if (max_position <= 0) return 1024;
  return session_n_ctx > 0 ? std::min(session_n_ctx, max_position) : max_position;
}

int32_t generation_cap(int32_t n_ctx, int32_t prompt_len) { return std::min(n_ctx - prompt_len, kGenerationCap); }

ggml_type kv_type_of(const CanarySession& s) { return kv_cache_element_type(s.kv_type, GGML_TYPE_F16); }

std::string transcript_text(const CanaryModel& m, const std::vector<int32_t>& tokens, bool keep_special) {
  std::vector<int32_t> ids;
  ids.reserve(tokens.size());
  for (int32_t id : tokens) {
    if (keep_special || !m.vocab.is_control(id)) ids.push_back(id);
  }
  std::string text = m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

// ---- encoder ----

transcribe_status encode_one_to_host(CanarySession& s, const CanaryModel& m, const std::vector<float>& features,
                                     int32_t n_frames, std::vector<float>& out, int32_t& t_enc, int64_t& encoder_us,
                                     bool batch) {
  const CanaryHParams& hp = m.hp;
  if (!fresh_compute_ctx(s, kEncoderCtx)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, batch
                                                 ? "canary encode_one_to_host: compute context allocation failed — out of memory."
                                                 : "canary run: compute context allocation failed — out of memory.");
  }
  const int32_t kv = kv_cache_element_type(s.kv_type, static_cast<ggml_type>(conformer::kFlashKvAuto));
  const EncoderBuild e = build_encoder_graph(s.compute_ctx, m.w, hp, n_frames, kv, s.flash_enc, m.backend_name.c_str());
  if (e.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_t sched = session_sched(s, &m);
  if (sched == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "canary run: ggml_backend_sched_new failed");
  if (!alloc_graph(sched, e.graph)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, batch
                                                 ? "canary encode_one_to_host: encoder graph allocation failed — out of memory."
                                                 : "canary run: encoder graph allocation failed — out of memory.");
  }
  ggml_backend_tensor_set(e.mel, features.data(), 0, ggml_nbytes(e.mel));
  if (e.pos != nullptr) {
    const int64_t length = e.pos->ne[1];
    conformer::fill_position_table(hp.enc_d_model, (length + 1) / 2, s.inv_freq, s.pos_emb);
    ggml_backend_tensor_set(e.pos, s.pos_emb.data(), 0, ggml_nbytes(e.pos));
  }
  configure_sched_n_threads(sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (!compute(sched, e.graph)) {
    return batch ? TRANSCRIBE_ERR_GGUF
                 : log_error(TRANSCRIBE_ERR_GGUF, "canary run: encoder compute failed (%d)", static_cast<int>(GGML_STATUS_FAILED));
  }
  encoder_us += ggml_time_us() - t0;
  s.enc_out = e.output;
  if (!batch && debug::enabled()) {
    debug::dump_tensor("enc.mel.in", e.mel, "encoder.mel");
    if (e.pos != nullptr) debug::dump_tensor("enc.pos_emb", e.pos, "encoder.pos_emb");
    debug::dump_tensor("enc.pre_encode.out", e.pre_encode, "encoder.pre_encode");
    debug::dump_tensor("enc.block.0.out", e.block0, "encoder.block0.out");
    char name[64], stage[64];
    for (auto [t, l] : {std::pair{e.block_mid, hp.enc_n_layers / 2}, std::pair{e.block_last, hp.enc_n_layers - 1}}) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", l);
      std::snprintf(stage, sizeof stage, "encoder.block%d.out", l);
      debug::dump_tensor(name, t, stage);
    }
    debug::dump_tensor("enc.native", e.native, "encoder.native_out");
    debug::dump_tensor("enc.final", e.output, "encoder.final");
  }
  const int64_t width = e.output->ne[0], frames = e.output->ne[1];
  if (width <= 0 || frames <= 0) {
    return log_error(TRANSCRIBE_ERR_GGUF, "canary run: encoder output has degenerate shape [%d, %d]",
               static_cast<int>(width), static_cast<int>(frames));
  }
  out.resize(static_cast<size_t>(width * frames));
  ggml_backend_tensor_get(e.output, out.data(), 0, out.size() * sizeof(float));
  t_enc = static_cast<int32_t>(frames);
  return TRANSCRIBE_OK;
}

// ---- decoding ----

namespace {

class Decoder {
 public:
  Decoder(CanarySession& s, const CanaryModel& m, const transcribe_run_params* p, std::vector<int32_t> prompt)
      : s_(s), m_(m), hp_(m.hp), keep_special_(p != nullptr && p->keep_special_tokens != 0),
        prompt_(std::move(prompt)), plen_(static_cast<int32_t>(prompt_.size())) {}

  transcribe_status run(int32_t t_enc) {
    t_enc_ = t_enc;
    if (auto st = prepare_cache()) return st;
    t_dec_ = ggml_time_us();
    if (auto st = cross_kv()) return finish(st);
    if (auto st = prefill()) return finish(st);
    s_.clear_result();
    const int32_t eos = hp_.eos_id;
    last_ = first_;
    if (first_ != eos) tokens_.push_back(first_);
    cap_ = generation_cap(s_.kv.n_ctx, plen_);
    if (s_.kv.n_ctx - plen_ > 1 && first_ != eos) {
      const transcribe_status st = uses_gpu_paths(s_) ? step_loop() : token_loop();
      if (st != TRANSCRIBE_OK) return finish(st);
    }
    if (last_ != eos) {
      s_.truncated = true;
      log_msg(TRANSCRIBE_LOG_WARN,
              "canary run: output truncated at %d tokens — decode reached the generation budget / decoder context "
              "(%d) before end-of-stream; the transcript may be incomplete.",
              static_cast<int>(tokens_.size()), s_.kv.n_ctx);
    }
    return finish(s_.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK);
  }

 private:
  transcribe_status prepare_cache() {
    const int32_t n_ctx = single_run_n_ctx(s_.n_ctx, hp_.dec_max_position);
    // Everything the prefill writes must fit, or it would land in the next layer's rows.
    if (n_ctx < plen_) {
      return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                 "canary run: KV cache of %d positions cannot hold the %d-token prompt. Raise "
                 "transcribe_session_params.n_ctx.",
                 n_ctx, plen_);
    }
    CanaryKvCache& c = s_.kv;
    if (c.buffer != nullptr && c.n_batch == 1 && c.t_enc == t_enc_ && c.n_ctx == n_ctx) {
      c.n_past = c.n_filled = 0;
      c.cross_ready = false;
      return TRANSCRIBE_OK;
    }
    c.free();
    if (!kv_cache_init(c, m_.plan.primary, n_ctx, t_enc_, hp_.dec_d_model, hp_.dec_n_layers, kv_type_of(s_))) {
      return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                 "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                 "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                 n_ctx, t_enc_, hp_.dec_d_model, hp_.dec_n_layers);
    }
    return TRANSCRIBE_OK;
  }

  transcribe_status cross_kv() {
    if (!fresh_compute_ctx(s_, kSmallCtx)) {
      return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: cross-KV compute context allocation failed — out of memory.");
    }
    const CrossKvBuild x = build_cross_kv_graph(s_.compute_ctx, m_.w, hp_, s_.kv, t_enc_);
    if (x.graph == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "canary run: build_cross_kv_graph failed");
    if (!alloc_graph(s_.sched, x.graph)) {
      return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: cross-KV graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(x.enc_in, s_.enc_host.data(), 0, ggml_nbytes(x.enc_in));
    if (!compute(s_.sched, x.graph)) {
      return log_error(TRANSCRIBE_ERR_GGUF, "canary run: cross_kv compute failed (%d)", static_cast<int>(GGML_STATUS_FAILED));
    }
    s_.kv.cross_ready = true;
    return TRANSCRIBE_OK;
  }

  transcribe_status prefill() {
    if (!fresh_compute_ctx(s_, kSmallCtx)) {
      return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                 "canary run: decoder-prompt compute context allocation failed — out of memory.");
    }
    const bool dumps = debug::enabled();
    const DecoderBuild d =
        build_decoder_graph_kv(s_.compute_ctx, m_.w, hp_, s_.kv, plen_, 0, t_enc_, !dumps, s_.flash_dec);
    if (d.graph == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "canary run: build_decoder_graph_kv (prompt) failed");
    if (!alloc_graph(s_.sched, d.graph)) {
      return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: decoder-prompt graph allocation failed — out of memory.");
    }
    conformer::set_prompt_inputs(d, prompt_);
    if (!compute(s_.sched, d.graph)) {
      return log_error(TRANSCRIBE_ERR_GGUF, "canary run: decoder prompt compute failed (%d)",
                 static_cast<int>(GGML_STATUS_FAILED));
    }
    s_.kv.n_past = s_.kv.n_filled = plen_;
    if (dumps) dump_prompt(d);
    first_ = conformer::last_row_argmax(d);
    return TRANSCRIBE_OK;
  }

  static void dump_prompt(const DecoderBuild& d) {
    char name[64], stage[64];
    for (const auto& l : d.layers) {
      for (auto [t, what] : {std::pair{l.self_attn, "self_attn"}, std::pair{l.cross_attn, "cross_attn"},
                             std::pair{l.ffn, "ffn"}}) {
        std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", l.layer, what);
        std::snprintf(stage, sizeof stage, "decoder.layer%d.%s", l.layer, what);
        debug::dump_tensor(name, t, stage);
      }
    }
  }

  // Takes a token the graph chose; false when the loop ends with it.
  bool take(int32_t next) {
    last_ = next;
    if (next == hp_.eos_id) return false;
    tokens_.push_back(next);
    return true;
  }

  // CPU: one block graph per token, inside the memory reserved for the largest one.
  transcribe_status token_loop() {
    if (fresh_compute_ctx(s_, kSmallCtx)) {
      const DecoderBuild worst =
          build_decoder_graph_kv(s_.compute_ctx, m_.w, hp_, s_.kv, 1, s_.kv.n_ctx - 1, t_enc_, true, s_.flash_dec);
      if (worst.graph != nullptr) ggml_backend_sched_reserve(s_.sched, worst.graph);
    }
    for (int32_t c = 2;; ++c) {
      if (s_.should_abort()) return TRANSCRIBE_ERR_ABORTED;
      const int32_t n_past = plen_ + c - 2;
      if (n_past >= s_.kv.n_ctx) {
        log_msg(TRANSCRIBE_LOG_WARN, "canary run: KV cache full at n_past=%d", n_past);
        return TRANSCRIBE_OK;
      }
      if (!fresh_compute_ctx(s_, kSmallCtx)) {
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: decoder step compute context allocation failed at "
                                                 "n_past=%d — out of memory.", n_past);
      }
      const DecoderBuild d =
          build_decoder_graph_kv(s_.compute_ctx, m_.w, hp_, s_.kv, 1, n_past, t_enc_, true, s_.flash_dec);
      if (d.graph == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "canary run: decoder step graph failed at n_past=%d", n_past);
      if (!alloc_graph(s_.sched, d.graph)) {
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                   "canary run: decoder step graph allocation failed at n_past=%d — out of memory.", n_past);
      }
      ggml_backend_tensor_set(d.token_ids, &last_, 0, sizeof last_);
      ggml_backend_tensor_set(d.pos_ids, &n_past, 0, sizeof n_past);
      if (c == s_.fail_round || !compute(s_.sched, d.graph)) {
        return log_error(TRANSCRIBE_ERR_GGUF, "canary run: decoder step compute failed at n_past=%d", n_past);
      }
      s_.kv.n_past = s_.kv.n_filled = n_past + 1;
      if (!take(conformer::read_argmax(d.argmax)) || c >= cap_) return TRANSCRIBE_OK;
    }
  }

  // Other backends: one step graph for every token; only its four inputs change.
  transcribe_status step_loop() {
    const int32_t max_n_kv = std::min(kv_round_up(plen_ + cap_), s_.kv.n_ctx);
    if (!fresh_compute_ctx(s_, kStepCtx)) {
      return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: step compute context allocation failed — out of memory.");
    }
    const StepBuild g = build_step_graph(s_.compute_ctx, m_.w, hp_, s_.kv, max_n_kv, t_enc_, s_.flash_dec);
    if (g.graph == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "canary run: build_step_graph failed");
    if (!alloc_graph(s_.sched, g.graph)) {
      return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: step graph allocation failed — out of memory.");
    }
    std::vector<ggml_fp16_t> mask = conformer::step_mask(max_n_kv, plen_);
    int32_t n_past = plen_;
    for (int32_t c = 2;; ++c, ++n_past) {
      if (s_.should_abort()) return TRANSCRIBE_ERR_ABORTED;
      if (n_past == std::max(max_n_kv, plen_)) {
        log_msg(TRANSCRIBE_LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
        return TRANSCRIBE_OK;
      }
      conformer::set_step_inputs(g, last_, n_past, mask);
      if (c == s_.fail_round || !compute(s_.sched, g.graph)) {
        return log_error(TRANSCRIBE_ERR_GGUF, "canary run: step compute failed at n_past=%d", n_past);
      }
      s_.kv.n_past = s_.kv.n_filled = n_past + 1;
      if (!take(conformer::read_argmax(g.argmax)) || c >= cap_) return TRANSCRIBE_OK;
    }
  }

  // The transcript of the tokens so far, whatever ended the run; passes its status on.
  transcribe_status finish(transcribe_status status) {
    s_.decode_us = ggml_time_us() - t_dec_;
    if (status == TRANSCRIBE_ERR_ABORTED) s_.aborted = true;
    if (tokens_.empty()) return status;
    const std::string text = transcript_text(m_, tokens_, keep_special_);
    s_.segments.push_back({text, 0, 0, 0, 0, 0, 0});
    s_.text = text;
    s_.timestamp_kind = 0;
    s_.valid = true;
    return status;
  }

  CanarySession& s_;
  const CanaryModel& m_;
  const CanaryHParams& hp_;
  const bool keep_special_;
  const std::vector<int32_t> prompt_;
  const int32_t plen_;
  int32_t t_enc_ = 0;
  int64_t t_dec_ = 0;
  int32_t first_ = 0;
  int32_t last_ = 0;
  int32_t cap_ = 0;
  std::vector<int32_t> tokens_;
};

}  // namespace

transcribe_status run_from_features(CanarySession& s, int32_t n_frames, const transcribe_run_params* p) {
  const CanaryModel& m = *model_of(&s);
  const CanaryHParams& hp = m.hp;
  const int32_t predicted = canary_predict_t_enc(n_frames, hp.subsampling_factor);
  if (hp.pos_emb_max_len > 0 && predicted > hp.pos_emb_max_len) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "canary run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
            "transcribe_capabilities.max_audio_ms.",
            predicted, hp.pos_emb_max_len, static_cast<double>(canary_max_audio_ms(hp)) / 1000.0);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  int32_t t_enc = 0;
  s.encode_us = 0;
  if (auto st = encode_one_to_host(s, m, s.features, n_frames, s.enc_host, t_enc, s.encode_us, false)) return st;
  std::vector<int32_t> prompt;
  if (auto st = plan_prompt(m, p, true, prompt)) return st;
  return Decoder(s, m, p, std::move(prompt)).run(t_enc);
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p) {
  const CanaryModel* m = model_of(session);
  if (session == nullptr || samples == nullptr || n < 1 || m == nullptr || m->plan.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto& s = static_cast<CanarySession&>(*session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  if (!m->frontend) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "canary run: model has no MelFrontend");
  const int64_t t0 = ggml_time_us();
  int32_t mels = 0, frames = 0;
  const transcribe_status fs = m->frontend->compute(samples, static_cast<uint64_t>(n), s.features, mels, frames, 0);
  if (fs != TRANSCRIBE_OK) {
    return log_error(fs, "canary run: MelFrontend::compute failed (%s)", transcribe_status_string(fs));
  }
  s.features_us = ggml_time_us() - t0;
  return run_from_features(s, frames, p);
}

}  // namespace transcribe::canary
