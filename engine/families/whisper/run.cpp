#include "engine/families/whisper/run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/whisper/graphs.h"
#include "engine/families/whisper/tokens.h"
#include "ggml-alloc.h"

namespace transcribe::whisper {

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kEncoderCtx = 8 * kMiB;
constexpr size_t kPromptCtx = 16 * kMiB;
constexpr size_t kCrossCtx = 8 * kMiB;
constexpr size_t kStepGraphCtx = 8 * kMiB;
constexpr size_t kPerStepCtx = 4 * kMiB;
constexpr int kMaxSteps = 256;
constexpr float kMaskHidden = -1e9f;

transcribe_status fault(const char* fmt, auto... args) { return log_error(TRANSCRIBE_ERR_GGUF, fmt, args...); }
transcribe_status refuse(const char* fmt, auto... args) {
  return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, fmt, args...);
}

void add_time(WhisperSession& s, Timing slot, int64_t since_us) {
  s.timing[slot].us += ggml_time_us() - since_us;
  s.timing[slot].count += 1;
}

using seq2seq::alloc_graph;

// Computes gf, or logs "whisper run: <what> compute failed (<ggml status>)" and returns 4.
transcribe_status compute(const char* what, ggml_backend_sched_t sched, ggml_cgraph* gf) {
  const ggml_status gs = ggml_backend_sched_graph_compute(sched, gf);
  if (gs == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  return fault("whisper run: %s compute failed (%d)", what, static_cast<int>(gs));
}

void dump_encoder(const EncoderGraph& e) {
  if (!debug::enabled()) return;
  debug::dump_tensor("enc.mel.in", e.mel, "encoder.mel");
  debug::dump_tensor("enc.conv1.out", e.conv1, "encoder.conv1");
  debug::dump_tensor("enc.conv2.out", e.conv2, "encoder.conv2");
  debug::dump_tensor("enc.pos_emb", e.pos, "encoder.pos_emb");
  debug::dump_tensor("enc.embed.out", e.embed, "encoder.embed");
  debug::dump_blocks("enc", "encoder", e.blocks);
  debug::dump_tensor("enc.final", e.out, "encoder.final");
}

// exp(l[id] - m) / Σ exp(l - m) over the finite logits, in double.
float no_speech_probability(const std::vector<float>& row, int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= row.size()) return 0.0f;
  const std::optional<float> largest = largest_finite(row);
  if (!largest) return 0.0f;
  const float m = *largest;
  double sum = 0.0;
  for (float l : row) {
    if (std::isfinite(l)) sum += std::exp(static_cast<double>(l) - m);
  }
  if (!(sum > 0.0)) return 0.0f;
  const float l = row[static_cast<size_t>(id)];
  return std::isfinite(l) ? static_cast<float>(std::exp(static_cast<double>(l) - m) / sum) : 0.0f;
}

}  // namespace

transcribe_status run_whisper_encoder_on_window(WhisperSession& s, const WhisperModel& m, const float* mel,
                                                int32_t n_mels, int32_t n_frames, bool first_window, int32_t& t_enc) {
  int64_t t0 = ggml_time_us();
  if (!ensure_compute_ctx(s, kEncoderCtx)) return fault("whisper run: ensure_compute_ctx (encoder) failed");
  EncoderGraph e = build_encoder_graph(s.compute_ctx, m.w, m.hp, n_frames, s.flash_enc);
  if (e.graph == nullptr || e.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  const int32_t d = static_cast<int32_t>(e.out->ne[0]), t = static_cast<int32_t>(e.out->ne[1]);
  if (s.enc_out.tensor == nullptr || s.enc_out.d != d || s.enc_out.t != t) {
    if (!enc_out_init(s.enc_out, m.plan.primary, d, t)) return fault("whisper run: enc_out_init failed");
  }
  ggml_build_forward_expand(e.graph, ggml_cpy(s.compute_ctx, e.out, s.enc_out.tensor));
  add_time(s, t_enc_build, t0);
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) return fault("whisper run: ggml_backend_sched_new failed");
  configure_sched_n_threads(sched, s.n_threads);
  t0 = ggml_time_us();
  if (!alloc_graph(sched, e.graph)) return fault("whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
  ggml_backend_tensor_set(e.mel, mel, 0, static_cast<size_t>(n_mels) * n_frames * sizeof(float));
  add_time(s, t_enc_alloc, t0);
  t0 = ggml_time_us();
  if (auto st = compute("encoder graph", sched, e.graph)) return st;
  add_time(s, t_enc_compute, t0);
  if (first_window) dump_encoder(e);
  t_enc = t;
  s.enc_frames = t;
  return TRANSCRIBE_OK;
}

std::vector<float> temperature_ladder(float first, float increment) {
  std::vector<float> ladder{first};
  if (increment > 0.0f) {
    for (float t = first + increment; t <= 1.0001f; t += increment) ladder.push_back(t);
  }
  return ladder;
}

int32_t step_capacity(int32_t prompt_length, int32_t n_text_ctx) {
  int64_t k = 256;
  while (k < int64_t{prompt_length} + kMaxSteps) k *= 2;
  return static_cast<int32_t>(std::min<int64_t>(k, n_text_ctx));
}

namespace {

// The ids of one run, fixed by the model.
struct RunIds {
  int32_t eot = 50257;
  int32_t first_timestamp = 0;
  int32_t no_speech = 0;
  int32_t no_timestamps = 0;
  int32_t n_vocab = 0;
  int32_t n_text_ctx = 0;
  int32_t prev = -1;
  bool is_timestamp(int32_t id) const { return id >= first_timestamp && id < n_vocab; }
};

// The caller's options after checks.
struct Options {
  transcribe_whisper_run_ext ext{};
  bool timestamps = false;
  int32_t task_token = -1;
  int32_t lang_token = -1;
  bool multilingual = false;
  std::vector<int32_t> prompt;
  int32_t max_prompt = 223;
};

// One attempt's outcome.
struct Attempt {
  std::vector<int32_t> tokens;
  std::vector<int32_t> text_tokens;
  bool finished = false;
  double logprob_sum = 0.0;
  int32_t logprob_count = 0;
  float compression_ratio = 0.0f;
  float avg_logprob = 0.0f;
  bool aborted = false;
};

class Run {
 public:
  Run(WhisperSession& s, const WhisperModel& m) : s_(s), m_(m), hp_(m.hp) {}

  transcribe_status execute(const float* samples, int n, const transcribe_run_params* p);

 private:
  transcribe_status compute_mel(const float* samples, int n);
  transcribe_status read_task(const transcribe_run_params* p);
  transcribe_status read_extension(const transcribe_run_params* p);
  transcribe_status read_prompt();
  transcribe_status detect_language(int32_t t_enc);
  transcribe_status check_model_id(int32_t id, const char* what) const;
  transcribe_status build_decoder_input(bool first_window, std::vector<int32_t>& input) const;
  transcribe_status prepare_cache(int32_t t_enc);
  transcribe_status run_attempt(const std::vector<int32_t>& input, int32_t t_enc, float temperature, bool first,
                                bool first_window, Attempt& a, float& no_speech);
  transcribe_status prompt_pass(const std::vector<int32_t>& input, int32_t t_enc, bool dumps, std::vector<float>& last,
                                std::vector<float>& start_row);
  // Computes one step's graph and reads its logits into row, timing both.
  transcribe_status compute_step(ggml_cgraph* graph, ggml_tensor* logits_raw, std::vector<float>& row);
  int32_t choose(std::vector<float>& row, const std::vector<int32_t>& generated, float temperature, bool first_token,
                 float& logprob);
  void finish(bool encoded);

  WhisperSession& s_;
  const WhisperModel& m_;
  const WhisperHParams& hp_;
  RunIds ids_;
  Options opt_;
  std::mt19937 rng_;
  int32_t frames_per_window_ = 3000;
  int32_t n_frames_ = 0;
  bool long_form_ = false;
  int32_t max_initial_index_ = -1;
  std::vector<std::vector<int32_t>> history_;
  std::vector<int32_t> text_tokens_;
  int64_t decode_start_us_ = -1;
  bool cond_next_ = false;
  int32_t lang_token_ = -1;
};

transcribe_status Run::compute_mel(const float* samples, int n) {
  const int32_t samples_per_window = hp_.fe_n_samples < 1 ? 480000 : hp_.fe_n_samples;
  frames_per_window_ = hp_.fe_nb_max_frames < 1 ? 3000 : hp_.fe_nb_max_frames;
  if (!m_.frontend) return fault("whisper run: model has no MelFrontend (load skipped?)");
  const int64_t t0 = ggml_time_us();
  std::vector<float> mel;
  int32_t n_mels = 0, frames = 0;
  transcribe_status st;
  long_form_ = n > samples_per_window;
  if (!long_form_) {
    std::vector<float> padded(static_cast<size_t>(samples_per_window), 0.0f);
    std::copy(samples, samples + n, padded.begin());
    st = m_.frontend->compute(padded.data(), padded.size(), mel, n_mels, frames, s_.n_threads);
  } else {
    st = m_.frontend->compute(samples, static_cast<uint64_t>(n), mel, n_mels, frames, s_.n_threads);
  }
  if (st != TRANSCRIBE_OK) {
    log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", st);
    return st;
  }
  if (n_mels != hp_.enc_n_mels) return fault("whisper run: mel n_mels %d != expected %d", n_mels, hp_.enc_n_mels);
  if (!long_form_ && frames != frames_per_window_) {
    return fault("whisper run: short-form mel has %d frames, expected %d", frames, frames_per_window_);
  }
  if (frames < 1) return fault("whisper run: log-mel has no frames");
  s_.mel.assign(mel.size(), 0.0f);
  for (int32_t b = 0; b < n_mels; ++b) {
    for (int32_t f = 0; f < frames; ++f) {
      s_.mel[static_cast<size_t>(f) * n_mels + b] = mel[static_cast<size_t>(b) * frames + f];
    }
  }
  n_frames_ = frames;
  s_.features_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status Run::read_task(const transcribe_run_params* p) {
  opt_.multilingual = m_.caps.supports_language_detect != 0;
  if (p == nullptr) {
    opt_.timestamps = false;
    if (opt_.multilingual) {
      opt_.task_token = hp_.transcribe_token_id;
      if (opt_.task_token < 0) return fault("whisper run: model has no transcribe token");
    }
    return TRANSCRIBE_OK;
  }
  if (p->timestamp_granularity >= 3) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  opt_.timestamps = p->timestamp_granularity == 1 || p->timestamp_granularity == 2;
  if (opt_.multilingual) {
    opt_.task_token = p->task == 1 ? hp_.translate_token_id : hp_.transcribe_token_id;
    if (opt_.task_token < 0) {
      return fault("whisper run: model has no %s token", p->task == 1 ? "translate" : "transcribe");
    }
  } else if (p->task == 1) {
    return refuse("whisper run: this model does not support translate (non-multilingual variant)");
  }
  if (p->language != nullptr && p->language[0] != '\0') {
    if (!opt_.multilingual) {
      if (std::strcmp(p->language, "en") != 0) {
        return refuse("whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                      p->language);
      }
    } else {
      const auto it = std::find(m_.lang_codes.begin(), m_.lang_codes.end(), p->language);
      const size_t i = static_cast<size_t>(it - m_.lang_codes.begin());
      if (it == m_.lang_codes.end() || i >= m_.lang_tokens.size()) {
        return refuse("whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                      p->language);
      }
      opt_.lang_token = m_.lang_tokens[i];
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status Run::read_extension(const transcribe_run_params* p) {
  transcribe_whisper_run_ext_init(&opt_.ext);
  const void* ext = p != nullptr ? p->ext : nullptr;
  if (const transcribe_status st =
          transcribe_ext_check(ext, TRANSCRIBE_WHISPER_RUN_EXT_KIND, sizeof(transcribe_whisper_run_ext))) {
    return st;
  }
  if (ext != nullptr) std::memcpy(&opt_.ext, ext, sizeof opt_.ext);
  const transcribe_whisper_run_ext& e = opt_.ext;
  rng_.seed(e.seed != 0 ? e.seed : std::random_device{}());
  if (e.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !e.condition_on_prev_tokens) {
    return refuse("whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
  }
  ids_.prev = hp_.prev_sot_token_id >= 0 ? hp_.prev_sot_token_id : m_.vocab.find("<|startofprev|>");
  const bool has_prompt_ids = e.prompt_tokens != nullptr && e.n_prompt_tokens != 0;
  const bool has_prompt_text = e.initial_prompt != nullptr && e.initial_prompt[0] != '\0';
  if (ids_.prev < 0 && (has_prompt_ids || has_prompt_text || e.condition_on_prev_tokens)) {
    return fault("whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                 "unavailable");
  }
  opt_.max_prompt = e.max_prompt_tokens >= 1 ? e.max_prompt_tokens : ids_.n_text_ctx / 2 - 1;
  return read_prompt();
}

transcribe_status Run::read_prompt() {
  const transcribe_whisper_run_ext& e = opt_.ext;
  std::vector<int32_t>& prompt = opt_.prompt;
  if (e.n_prompt_tokens < 0) {
    return refuse("whisper run: n_prompt_tokens (%lld) must not be negative", static_cast<long long>(e.n_prompt_tokens));
  }
  if (e.prompt_tokens != nullptr && e.n_prompt_tokens != 0) {
    if (e.prompt_tokens[0] == ids_.prev) {
      return refuse(
          "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library prepends it. "
          "See transcribe_whisper_run_ext docs.",
          ids_.prev);
    }
    // Every decoder input is a row of the token table; an id outside it would read past it.
    for (int64_t i = 0; i < e.n_prompt_tokens; ++i) {
      const int32_t id = e.prompt_tokens[i];
      if (id < 0 || id >= ids_.n_vocab) {
        return refuse("whisper run: prompt_tokens[%lld] = %d is outside the vocabulary [0, %d)",
                      static_cast<long long>(i), id, ids_.n_vocab);
      }
    }
    prompt.assign(e.prompt_tokens, e.prompt_tokens + e.n_prompt_tokens);
  } else if (e.initial_prompt != nullptr) {
    const std::string rest = trim_ws(e.initial_prompt);
    if (rest.empty()) return TRANSCRIBE_OK;
    const std::string text = " " + rest;
    for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at + 2)) {
      const size_t end = text.find("|>", at + 2);
      if (end == std::string::npos) break;
      const std::string piece = text.substr(at, end + 2 - at);
      const int32_t id = m_.vocab.find(piece);
      if (id >= 0 && id >= ids_.eot) {
        return refuse("whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)", piece.c_str(),
                      id);
      }
    }
    transcribe_status st;
    try {
      st = m_.vocab.encode(text, prompt);
    } catch (const std::invalid_argument&) {
      return refuse("whisper run: initial_prompt is not valid UTF-8");
    }
    if (st != TRANSCRIBE_OK) return fault("whisper run: tokenizer.encode failed on initial_prompt");
    for (int32_t id : prompt) {
      if (id >= ids_.eot) return refuse("whisper run: initial_prompt contains disallowed special token id %d", id);
      if (id < 0 || id >= ids_.n_vocab) {
        return fault("whisper run: initial_prompt token id %d is outside the vocabulary [0, %d)", id, ids_.n_vocab);
      }
    }
  }
  if (static_cast<int64_t>(prompt.size()) > opt_.max_prompt) {
    prompt.erase(prompt.begin(), prompt.end() - opt_.max_prompt);
  }
  return TRANSCRIBE_OK;
}

transcribe_status Run::check_model_id(int32_t id, const char* what) const {
  if (id >= 0 && id < ids_.n_vocab) return TRANSCRIBE_OK;
  return fault("whisper run: %s id %d is outside the vocabulary [0, %d)", what, id, ids_.n_vocab);
}

transcribe_status Run::build_decoder_input(bool first_window, std::vector<int32_t>& input) const {
  const transcribe_whisper_run_ext& e = opt_.ext;
  const bool all_segments = e.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  input.clear();
  if (cond_next_ && !history_.empty() && ids_.prev >= 0) {
    input.push_back(ids_.prev);
    if (all_segments) input.insert(input.end(), opt_.prompt.begin(), opt_.prompt.end());
    std::vector<int32_t> flat;
    for (const auto& entry : history_) {
      size_t n = entry.size();
      if (n > 2 && ids_.is_timestamp(entry[n - 2])) --n;
      flat.insert(flat.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const size_t keep = std::min(flat.size(), static_cast<size_t>(std::max(opt_.max_prompt, 0)));
    input.insert(input.end(), flat.end() - static_cast<std::ptrdiff_t>(keep), flat.end());
  } else if (!opt_.prompt.empty() && ids_.prev >= 0 && (first_window || all_segments)) {
    input.push_back(ids_.prev);
    input.insert(input.end(), opt_.prompt.begin(), opt_.prompt.end());
  }
  if (!input.empty()) {
    if (auto st = check_model_id(ids_.prev, "previous-text token")) return st;
  }
  input.push_back(hp_.decoder_start_token_id);
  if (auto st = check_model_id(hp_.decoder_start_token_id, "decoder start token")) return st;
  if (opt_.multilingual) {
    if (auto st = check_model_id(lang_token_, "language token")) return st;
    if (auto st = check_model_id(opt_.task_token, "task token")) return st;
    input.push_back(lang_token_);
    input.push_back(opt_.task_token);
  }
  if (!opt_.timestamps) {
    if (auto st = check_model_id(ids_.no_timestamps, "no-timestamps token")) return st;
    input.push_back(ids_.no_timestamps);
  }
  if (static_cast<int64_t>(input.size()) >= ids_.n_text_ctx) {
    return refuse("whisper run: prefix length %d exceeds decoder context %lld", static_cast<int>(input.size()),
                  static_cast<long long>(ids_.n_text_ctx));
  }
  return TRANSCRIBE_OK;
}


transcribe_status Run::detect_language(int32_t t_enc) {
  const int32_t d = hp_.dec.d_model;
  s_.enc_host.resize(static_cast<size_t>(d) * static_cast<size_t>(t_enc));
  ggml_backend_tensor_get(s_.enc_out.tensor, s_.enc_host.data(), 0, s_.enc_host.size() * sizeof(float));
  if (!ensure_compute_ctx(s_, kPromptCtx)) return fault("whisper run: ensure_compute_ctx (language) failed");
  const DecoderGraph g = build_decoder_prefill_graph(s_.compute_ctx, m_.w, hp_, 1, t_enc, s_.flash_dec);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(s_.sched, g.graph)) return fault("whisper run: alloc_graph failed (language detection)");
  const int32_t start = hp_.decoder_start_token_id;
  if (auto st = check_model_id(start, "decoder start token")) return st;
  ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
  ggml_backend_tensor_set(g.enc_in, s_.enc_host.data(), 0, s_.enc_host.size() * sizeof(float));
  if (auto st = compute("language detection", s_.sched, g.graph)) return st;
  std::vector<float> row(static_cast<size_t>(ids_.n_vocab));
  ggml_backend_tensor_get(g.logits_raw, row.data(), 0, row.size() * sizeof(float));
  int best = -1;
  for (size_t i = 0; i < m_.lang_tokens.size() && i < m_.lang_codes.size(); ++i) {
    const int32_t id = m_.lang_tokens[i];
    if (id < 0 || id >= ids_.n_vocab) continue;
    if (best < 0 || row[static_cast<size_t>(id)] > row[static_cast<size_t>(m_.lang_tokens[static_cast<size_t>(best)])]) {
      best = static_cast<int>(i);
    }
  }
  if (best >= 0) {
    lang_token_ = m_.lang_tokens[static_cast<size_t>(best)];
    s_.language = m_.lang_codes[static_cast<size_t>(best)];
  }
  return TRANSCRIBE_OK;
}

transcribe_status Run::prepare_cache(int32_t t_enc) {
  WhisperKvCache& c = s_.cache;
  if (c.buffer == nullptr || c.n_batch != 1 || c.n_ctx != ids_.n_text_ctx || c.t_enc != t_enc) {
    c.free();
    ggml_type type = GGML_TYPE_F16;
    if (s_.kv_type == KvCacheType::F32) {
      type = GGML_TYPE_F32;
    } else if (s_.kv_type == KvCacheType::FamilyDefault && !m_.w.dec.empty() &&
               m_.w.dec[0].self.q.w->type == GGML_TYPE_F32) {
      type = GGML_TYPE_F32;
    }
    if (!kv_cache_init(c, m_.plan.primary, ids_.n_text_ctx, t_enc, hp_.dec.d_model, hp_.dec.n_layers, type)) {
      return log_error(TRANSCRIBE_ERR_BACKEND, "whisper run: KV cache init failed");
    }
  }
  int64_t t0 = ggml_time_us();
  if (!ensure_compute_ctx(s_, kCrossCtx)) return fault("whisper run: ggml_init for cross_kv failed");
  const CrossKvGraph g = build_cross_kv_graph(s_.compute_ctx, m_.w, hp_, c, s_.enc_out.tensor, t_enc);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  add_time(s_, t_cross_build, t0);
  t0 = ggml_time_us();
  if (!alloc_graph(s_.sched, g.graph)) return fault("whisper run: alloc_graph failed (cross_kv)");
  add_time(s_, t_cross_alloc, t0);
  t0 = ggml_time_us();
  if (auto st = compute("cross_kv", s_.sched, g.graph)) return st;
  add_time(s_, t_cross_compute, t0);
  c.cross_ready = true;
  return TRANSCRIBE_OK;
}

// Cross-attention mask rows: 0 over the encoder frames, hidden in the padding.
std::vector<float> cross_mask_rows(int32_t t_enc, int32_t t_pad, int32_t rows) {
  std::vector<float> mask(static_cast<size_t>(t_pad) * static_cast<size_t>(rows), kMaskHidden);
  for (int32_t r = 0; r < rows; ++r) {
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r) * t_pad, t_enc, 0.0f);
  }
  return mask;
}

transcribe_status Run::prompt_pass(const std::vector<int32_t>& input, int32_t t_enc, bool dumps,
                                   std::vector<float>& last, std::vector<float>& start_row) {
  const auto n = static_cast<int32_t>(input.size());
  const int32_t padding = m_.plan.primary_kind == kind_metal && s_.flash_dec ? 32 : 0;
  int64_t t0 = ggml_time_us();
  if (!ensure_compute_ctx(s_, kPromptCtx)) return fault("whisper run: ensure_compute_ctx (prompt) failed");
  const DecoderGraph g =
      build_decoder_graph_kv(s_.compute_ctx, m_.w, hp_, s_.cache, n, 0, t_enc, padding, s_.flash_dec, false);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  add_time(s_, t_prompt_build, t0);
  t0 = ggml_time_us();
  if (!alloc_graph(s_.sched, g.graph)) return fault("whisper run: alloc_graph failed (prompt)");
  std::vector<int32_t> pos(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, input.data(), 0, input.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (g.causal_mask != nullptr) {
    const int32_t kl = g.n_kv;
    std::vector<float> mask(static_cast<size_t>(kl) * static_cast<size_t>(n), kMaskHidden);
    for (int32_t r = 0; r < n; ++r) {
      for (int32_t c = 0; c <= r && c < n; ++c) mask[static_cast<size_t>(r) * kl + c] = 0.0f;
    }
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (g.cross_mask != nullptr) {
    const std::vector<float> mask = cross_mask_rows(t_enc, s_.cache.t_pad, n);
    ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  add_time(s_, t_prompt_alloc, t0);
  t0 = ggml_time_us();
  if (auto st = compute("prompt", s_.sched, g.graph)) return st;
  add_time(s_, t_prompt_compute, t0);
  t0 = ggml_time_us();
  const size_t v = static_cast<size_t>(ids_.n_vocab);
  last.resize(v);
  ggml_backend_tensor_get(g.logits_raw, last.data(), static_cast<size_t>(n - 1) * g.logits_raw->nb[1],
                          v * sizeof(float));
  const size_t start_at = input.size() - 1 - (opt_.multilingual ? 2 : 0) - (opt_.timestamps ? 0 : 1);
  start_row.resize(v);
  ggml_backend_tensor_get(g.logits_raw, start_row.data(), start_at * g.logits_raw->nb[1], v * sizeof(float));
  add_time(s_, t_prompt_read, t0);
  if (dumps) seq2seq::dump_decoder(g);
  s_.cache.n_past = s_.cache.n_past_mirror = n;
  return TRANSCRIBE_OK;
}

int32_t Run::choose(std::vector<float>& row, const std::vector<int32_t>& generated, float temperature,
                    bool first_token, float& logprob) {
  const Timing sup = first_token ? t_prompt_suppress : t_step_suppress;
  const Timing ts = first_token ? t_prompt_ts : t_step_ts;
  const Timing smp = first_token ? t_prompt_sample : t_step_sample;
  const Timing lp = first_token ? t_prompt_logprob : t_step_logprob;
  int64_t t0 = ggml_time_us();
  suppress_ids(row, hp_.suppress_tokens);
  if (first_token) suppress_ids(row, hp_.begin_suppress_tokens);
  add_time(s_, sup, t0);
  t0 = ggml_time_us();
  apply_whisper_timestamp_rules(row, generated, opt_.timestamps, ids_.no_timestamps, ids_.first_timestamp,
                                ids_.n_vocab, ids_.eot, max_initial_index_);
  add_time(s_, ts, t0);
  t0 = ggml_time_us();
  int32_t id;
  if (temperature <= 0.0f) {
    id = sample_argmax_and_logprob(row, logprob);
    add_time(s_, smp, t0);
  } else {
    id = sample_from_logits(row, temperature, rng_, &s_.scratch);
    add_time(s_, smp, t0);
    t0 = ggml_time_us();
    logprob = logprob_of_token_hf(row, id, temperature);
    add_time(s_, lp, t0);
  }
  return id;
}

transcribe_status Run::compute_step(ggml_cgraph* graph, ggml_tensor* logits_raw, std::vector<float>& row) {
  int64_t t0 = ggml_time_us();
  if (auto st = compute("step", s_.sched, graph)) return st;
  add_time(s_, t_step_compute, t0);
  t0 = ggml_time_us();
  ggml_backend_tensor_get(logits_raw, row.data(), 0, row.size() * sizeof(float));
  add_time(s_, t_step_read, t0);
  return TRANSCRIBE_OK;
}

transcribe_status Run::run_attempt(const std::vector<int32_t>& input, int32_t t_enc, float temperature, bool first,
                                   bool first_window, Attempt& a, float& no_speech) {
  a = Attempt{};
  WhisperKvCache& c = s_.cache;
  c.n_past = c.n_past_mirror = 0;
  const int64_t t_first = ggml_time_us();
  std::vector<float> row, start_row;
  if (auto st = prompt_pass(input, t_enc, first && first_window, row, start_row)) return st;
  if (first) no_speech = no_speech_probability(start_row, ids_.no_speech);
  float lp = 0.0f;
  int32_t last = choose(row, a.tokens, temperature, true, lp);
  a.logprob_sum += lp;
  a.logprob_count = 1;
  add_time(s_, t_prompt_total, t_first);

  const auto n_prompt = static_cast<int32_t>(input.size());
  // One step graph, built and allocated once per attempt, serves every token on every
  // backend: rebuilding and re-allocating a graph per token cost the CPU more than the
  // masked cache positions the fixed graph attends over (those are skipped, so the
  // result is the same). Dumps keep the per-step graphs, which name every stage.
  const bool fixed = !s_.force_per_step_graphs && (s_.force_step_graph || !debug::enabled());
  const int32_t capacity = step_capacity(n_prompt, ids_.n_text_ctx);
  StepGraph step;
  std::vector<ggml_fp16_t> step_mask;
  if (fixed) {
    const int64_t t0 = ggml_time_us();
    if (!ensure_compute_ctx(s_, kStepGraphCtx)) return fault("whisper run: ensure_compute_ctx (step) failed");
    step = build_step_graph(s_.compute_ctx, m_.w, hp_, c, capacity, t_enc, s_.flash_dec);
    if (step.graph == nullptr) return fault("whisper run: build_step_graph failed");
    if (!alloc_graph(s_.sched, step.graph)) return fault("whisper run: sched_alloc_graph failed (step)");
    step_mask = seq2seq::step_mask(capacity, n_prompt);
    add_time(s_, t_step_build, t0);
  }
  const std::vector<float> cross_row = cross_mask_rows(t_enc, c.t_pad, 1);
  row.resize(static_cast<size_t>(ids_.n_vocab));
  for (int steps = 0;;) {
    if (last == ids_.eot) {
      a.finished = true;
      break;
    }
    if (s_.should_abort()) {
      a.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    a.tokens.push_back(last);
    if (last <= kLastTextId && !ids_.is_timestamp(last)) a.text_tokens.push_back(last);
    if (c.n_past >= ids_.n_text_ctx) break;
    if (fixed && c.n_past >= capacity) {
      log_msg(TRANSCRIBE_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", capacity, c.n_past);
      break;
    }
    const int64_t t_whole = ggml_time_us();
    const int32_t pos = c.n_past;
    if (fixed) {
      int64_t t0 = ggml_time_us();
      seq2seq::feed_step(step, last, pos, step_mask);
      // Every input is written before every compute: the allocator may reuse an input's
      // memory for later nodes once it has been read.
      if (step.cross_mask != nullptr) {
        ggml_backend_tensor_set(step.cross_mask, cross_row.data(), 0, cross_row.size() * sizeof(float));
      }
      add_time(s_, t_step_alloc, t0);
      if (auto st = compute_step(step.graph, step.logits_raw, row)) return st;
    } else {
      int64_t t0 = ggml_time_us();
      if (!ensure_compute_ctx(s_, kPerStepCtx)) return fault("whisper run: ensure_compute_ctx (step) failed");
      const DecoderGraph g =
          build_decoder_graph_kv(s_.compute_ctx, m_.w, hp_, c, 1, pos, t_enc, 0, s_.flash_dec, true);
      if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
      add_time(s_, t_step_build, t0);
      t0 = ggml_time_us();
      if (!alloc_graph(s_.sched, g.graph)) return fault("whisper run: alloc_graph failed (step)");
      ggml_backend_tensor_set(g.token_ids, &last, 0, sizeof last);
      ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
      if (g.causal_mask != nullptr) {
        std::vector<float> mask(static_cast<size_t>(g.n_kv), kMaskHidden);
        std::fill_n(mask.begin(), std::min(pos + 1, g.n_kv), 0.0f);
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
      }
      if (g.cross_mask != nullptr) {
        ggml_backend_tensor_set(g.cross_mask, cross_row.data(), 0, cross_row.size() * sizeof(float));
      }
      add_time(s_, t_step_alloc, t0);
      if (auto st = compute_step(g.graph, g.logits_raw, row)) return st;
      if (first && first_window && steps + 1 == 20) {
        debug::dump_tensor("dec.logits_raw.gen20", g.logits_raw, "decoder.logits_raw.gen20");
      }
    }
    c.n_past = c.n_past_mirror = pos + 1;
    last = choose(row, a.tokens, temperature, false, lp);
    a.logprob_sum += lp;
    a.logprob_count += 1;
    add_time(s_, t_step_total, t_whole);
    if (++steps == kMaxSteps) break;
  }
  std::vector<int32_t> scored = a.tokens;
  if (a.finished) scored.push_back(ids_.eot);
  a.compression_ratio = compute_compression_ratio_hf(scored, ids_.n_vocab);
  a.avg_logprob = a.logprob_count < 1 ? -std::numeric_limits<float>::infinity()
                                      : static_cast<float>(a.logprob_sum / a.logprob_count);
  return TRANSCRIBE_OK;
}

void Run::finish(bool encoded) {
  s_.decode_us = encoded && decode_start_us_ >= 0 ? ggml_time_us() - decode_start_us_ : 0;
  s_.text = trim_ws(m_.vocab.decode(text_tokens_.data(), static_cast<int32_t>(text_tokens_.size())));
  if (!opt_.timestamps) s_.segments.push_back({s_.text, 0, 0, 0, 0, 0, 0});
  s_.timestamp_kind = opt_.timestamps ? 2 : 0;
  s_.valid = true;
  if (!env::flag("TRANZODEZO_PERF_DEBUG")) return;
  const auto& t = s_.timing;
  auto ms = [&](Timing i) { return static_cast<double>(t[i].us) / 1000.0; };
  auto sum_ms = [&](std::initializer_list<Timing> l) {
    double v = 0;
    for (Timing i : l) v += ms(i);
    return v;
  };
  const int32_t steps = t[t_step_compute].count;
  auto avg = [&](Timing i) { return steps > 0 ? static_cast<double>(t[i].us) / steps : 0.0; };
  const auto D = TRANSCRIBE_LOG_DEBUG;
  log_msg(D, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", s_.n_windows,
          t[t_enc_compute].count, t[t_cross_compute].count, t[t_prompt_compute].count, steps);
  log_msg(D, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
          sum_ms({t_enc_build, t_enc_alloc, t_enc_compute, t_enc_read}), ms(t_enc_build), ms(t_enc_alloc),
          ms(t_enc_compute), ms(t_enc_read));
  log_msg(D, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
          sum_ms({t_cross_build, t_cross_alloc, t_cross_compute}), ms(t_cross_build), ms(t_cross_alloc),
          ms(t_cross_compute));
  log_msg(D, "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
          sum_ms({t_prompt_build, t_prompt_alloc, t_prompt_compute, t_prompt_read, t_prompt_total}),
          ms(t_prompt_build), ms(t_prompt_alloc), ms(t_prompt_compute), ms(t_prompt_read), ms(t_prompt_total));
  log_msg(D, "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
          sum_ms({t_step_build, t_step_alloc, t_step_compute, t_step_read, t_step_total}), ms(t_step_build),
          ms(t_step_alloc), ms(t_step_compute), ms(t_step_read), ms(t_step_total));
  log_msg(D, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
          avg(t_step_build), avg(t_step_alloc), avg(t_step_compute), avg(t_step_read), avg(t_step_total));
  const char* v = env::str("TRANZODEZO_PERF_DEBUG");
  if (v == nullptr || (std::strstr(v, "cpu") == nullptr && std::strstr(v, "all") == nullptr)) return;
  log_msg(D, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
          ms(t_prompt_suppress), ms(t_prompt_ts), ms(t_prompt_sample), ms(t_prompt_logprob));
  log_msg(D, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
          ms(t_step_suppress), ms(t_step_ts), ms(t_step_sample), ms(t_step_logprob));
  log_msg(D, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f", avg(t_step_suppress),
          avg(t_step_ts), avg(t_step_sample), avg(t_step_logprob));
}

transcribe_status Run::execute(const float* samples, int n, const transcribe_run_params* p) {
  ids_.n_vocab = hp_.vocab_size;
  ids_.n_text_ctx = hp_.dec_max_positions;
  ids_.eot = m_.vocab.eos_id() >= 0 ? m_.vocab.eos_id() : 50257;
  ids_.no_timestamps = hp_.no_timestamps_token_id;
  ids_.first_timestamp = ids_.no_timestamps + 1;
  ids_.no_speech = ids_.no_timestamps - 1;

  if (auto st = compute_mel(samples, n)) return st;
  if (auto st = read_task(p)) return st;
  lang_token_ = opt_.lang_token;
  s_.clear_result();
  s_.traces.clear();
  if (auto st = read_extension(p)) return st;
  history_.clear();
  if (opt_.ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT && !opt_.prompt.empty()) {
    history_.push_back(opt_.prompt);
  }
  cond_next_ = opt_.ext.condition_on_prev_tokens != 0;
  const float mit = opt_.ext.max_initial_timestamp;
  max_initial_index_ = std::isfinite(mit) && mit >= 0.0f ? static_cast<int32_t>(std::floor(mit / 0.02f)) : -1;
  const std::vector<float> ladder = temperature_ladder(opt_.ext.temperature, opt_.ext.temperature_increment);
  const int32_t n_mels = hp_.enc_n_mels;
  const int32_t F = frames_per_window_;
  std::vector<float> window(static_cast<size_t>(F) * static_cast<size_t>(n_mels));
  bool encoded = false;

  for (int32_t seek = 0;;) {
    if (seek >= n_frames_) break;
    if (s_.should_abort()) {
      finish(encoded);
      return TRANSCRIBE_ERR_ABORTED;
    }
    const bool first_window = s_.n_windows == 0;
    s_.n_windows += 1;
    const int32_t frames = std::min(n_frames_ - seek, F);
    std::fill(window.begin(), window.end(), 0.0f);
    std::copy_n(s_.mel.begin() + static_cast<std::ptrdiff_t>(seek) * n_mels,
                static_cast<size_t>(frames) * static_cast<size_t>(n_mels), window.begin());
    int32_t t_enc = 0;
    const int64_t t_enc0 = ggml_time_us();
    if (auto st = run_whisper_encoder_on_window(s_, m_, window.data(), n_mels, F, first_window, t_enc)) return st;
    if (first_window) {
      s_.encode_us = ggml_time_us() - t_enc0;
      decode_start_us_ = ggml_time_us();
      encoded = true;
    }
    if (first_window && lang_token_ < 0 && opt_.multilingual && !m_.lang_tokens.empty()) {
      if (detect_language(t_enc) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
    }
    if (opt_.multilingual && lang_token_ < 0) return fault("whisper run: could not resolve a decoder language token");

    std::vector<int32_t> input;
    if (auto st = build_decoder_input(first_window, input)) return st;
    if (auto st = prepare_cache(t_enc)) return st;

    Attempt a;
    float no_speech = 0.0f;
    bool silent = false;
    float used_t = ladder.front();
    int32_t used_i = 0;
    for (size_t i = 0; i < ladder.size(); ++i) {
      const transcribe_status st = run_attempt(input, t_enc, ladder[i], i == 0, first_window, a, no_speech);
      if (st == TRANSCRIBE_ERR_ABORTED) {
        finish(encoded);
        return st;
      }
      if (st != TRANSCRIBE_OK) return st;
      used_t = ladder[i];
      used_i = static_cast<int32_t>(i);
      const transcribe_whisper_run_ext& e = opt_.ext;
      if (a.avg_logprob < e.logprob_threshold && no_speech > e.no_speech_threshold) {
        silent = true;
        break;
      }
      if (a.avg_logprob >= e.logprob_threshold && a.compression_ratio <= e.compression_ratio_threshold) break;
    }
    if (silent) {
      a.tokens.clear();
      a.text_tokens.clear();
    }
    transcribe_whisper_chunk_trace trace;
    transcribe_whisper_chunk_trace_init(&trace);
    trace.start_ms = int64_t{seek} * 10;
    trace.end_ms = (int64_t{seek} + frames) * 10;
    trace.temperature = used_t;
    trace.compression_ratio = a.compression_ratio;
    trace.avg_logprob = a.avg_logprob;
    trace.no_speech_prob = no_speech;
    trace.skipped = silent ? 1 : 0;
    trace.attempt = used_i;
    s_.traces.push_back(trace);
    cond_next_ = opt_.ext.condition_on_prev_tokens != 0 && used_t < 0.5f;

    WhisperSegmentResult seg = whisper_retrieve_segment(a.tokens, m_.vocab, int64_t{seek} * 10, frames,
                                                        opt_.timestamps, ids_.first_timestamp, ids_.n_vocab);
    for (auto& e : seg.segments) s_.segments.push_back(std::move(e));
    if (!silent) {
      for (auto& t : seg.tokens) history_.push_back(std::move(t));
    }
    text_tokens_.insert(text_tokens_.end(), a.text_tokens.begin(), a.text_tokens.end());
    seek += long_form_ && !silent && seg.step_frames > 0 ? seg.step_frames : frames;
  }
  finish(encoded);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status whisper_run(transcribe_session* session, const float* samples, int n,
                              const transcribe_run_params* p) {
  const WhisperModel* m = model_of(session);
  if (session == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (m == nullptr || m->plan.backends.empty() || m->plan.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<WhisperSession&>(*session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  s.timing = {};
  s.n_windows = 0;
  debug::init();
  return Run(s, *m).execute(samples, n, p);
}

}  // namespace transcribe::whisper

extern "C" {

transcribe_whisper_run_ext* transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
  if (ext == nullptr) return nullptr;
  *ext = transcribe_whisper_run_ext{};
  ext->struct_size = sizeof(transcribe_whisper_run_ext);
  ext->kind = TRANSCRIBE_WHISPER_RUN_EXT_KIND;
  ext->prompt_condition = TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT;
  ext->max_prompt_tokens = 223;
  ext->temperature = 0.0f;
  ext->temperature_increment = 0.2f;
  ext->compression_ratio_threshold = 2.4f;
  ext->logprob_threshold = -1.0f;
  ext->no_speech_threshold = 0.6f;
  ext->seed = 0;
  ext->max_initial_timestamp = 1.0f;
  return ext;
}

transcribe_whisper_chunk_trace* transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace) {
  if (trace == nullptr) return nullptr;
  *trace = transcribe_whisper_chunk_trace{};
  trace->struct_size = sizeof(transcribe_whisper_chunk_trace);
  return trace;
}

}  // extern "C"
