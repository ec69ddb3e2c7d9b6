#include "engine/families/qwen3_asr/run.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/qwen3_asr/graphs.h"

namespace transcribe::qwen3_asr {

using audio_lm::dump;

namespace {

// Prompt tokens before the first audio placeholder.
constexpr int32_t kAudioPrefixLen = 9;

// Language codes and the names the model writes after "language ".
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> k_qwen3_asr_language_names{{
    {"zh", "Chinese"},   {"en", "English"},   {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},   {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},   {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},     {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},   {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},     {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
}};

constexpr std::string_view kAsrText = "<asr_text>";

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

transcribe_status encode_language_prefix(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
  out.clear();
  if (code == nullptr || *code == '\0') return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto it = std::find_if(k_qwen3_asr_language_names.begin(), k_qwen3_asr_language_names.end(),
                               [&](const auto& e) { return e.first == code; });
  if (it == k_qwen3_asr_language_names.end())
    return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "qwen3_asr: no canonical publisher name for language=\"%s\"",
                     code);
  if (!tok.has_encoder()) {
    return log_error(TRANSCRIBE_ERR_GGUF,
                     "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
  }
  const int32_t marker = tok.find(kAsrText);
  if (marker < 0) return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
  if (auto s = tok.encode("language " + std::string(it->second), out)) return s;
  out.push_back(marker);
  return TRANSCRIBE_OK;
}

void build_prompt_tokens(const QwenAsrHParams& hp, const ChatTokens& c, int32_t n_audio,
                         const std::vector<int32_t>* prefix, std::vector<int32_t>& ids,
                         std::vector<int64_t>& positions) {
  const size_t n = static_cast<size_t>(std::max(n_audio, 0));
  ids = {c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user, c.newline,
         hp.audio_start_token_id};
  positions.resize(n);
  for (size_t i = 0; i < n; ++i) positions[i] = static_cast<int64_t>(ids.size() + i);
  ids.insert(ids.end(), n, hp.audio_token_id);
  ids.insert(ids.end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
  if (prefix != nullptr) ids.insert(ids.end(), prefix->begin(), prefix->end());
}

ParsedAnswer parse_answer(const std::string& d, bool language_forced) {
  ParsedAnswer r;
  const size_t a = d.find(kAsrText);
  if (a == std::string::npos) {
    r.text = d;
    return r;
  }
  if (!language_forced) {
    const std::string_view lead = "language ";
    const size_t l = d.find(lead);
    if (l != std::string::npos && l < a) {
      std::string name = d.substr(l + lead.size(), a - l - lead.size());
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      for (const auto& [code, publisher] : k_qwen3_asr_language_names) {
        if (publisher == name) {
          r.language = code;
          break;
        }
      }
    }
  }
  r.text = d.substr(a + kAsrText.size());
  return r;
}

namespace {

struct Timings {
  int64_t mel_us = 0, enc_build_us = 0, enc_compute_us = 0, enc_read_us = 0;
  int64_t prefill_us = 0, steps_us = 0;
  int32_t steps = 0;
};

// Timing and the encoder pass over the features in s.mel; leaves the embeddings in
// s.audio_emb.
transcribe_status encode(QwenAsrSession& s, const QwenAsrModel& m, int32_t n_mels, int32_t n_frames, int32_t& t_enc,
                         Timings& tm) {
  const QwenAsrHParams& hp = m.hparams;
  int64_t t0 = 0;
  if (debug::enabled()) {
    const int64_t shape[2] = {n_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t{n_mels} * n_frames, shape, 2, "frontend.mel.norm");
  }
  const EncoderTiming timing = compute_encoder_timing(n_frames, hp);
  if (timing.n_chunks < 1) {
    return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
  }
  t0 = ggml_time_us();
  if (reset_ctx(s, 16) != TRANSCRIBE_OK) {
    return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr run: ggml_init for compute_ctx failed");
  }
  const EncoderGraph e = build_encoder_graph(s.compute_ctx, m.weights, hp, timing, s.enc_flash);
  if (e.graph == nullptr || e.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  auto fill = [&] {
    std::vector<float> tiles;
    pack_mel_chunks(s.mel.data(), n_mels, n_frames, timing, tiles);
    // The tiles are sized by the encoder's bins; load refuses a frontend of another count.
    ggml_backend_tensor_set(e.mel_in, tiles.data(), 0, std::min(ggml_nbytes(e.mel_in), tiles.size() * sizeof(float)));
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, timing.per_chunk_aftercnn, 10000.0);
    ggml_backend_tensor_set(e.pos_emb_in, pe.data(), 0, ggml_nbytes(e.pos_emb_in));
    const std::vector<float> mask = build_cu_seqlens_mask(timing, hp);
    if (e.attn_mask_in->type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> half(mask.size());
      for (size_t i = 0; i < mask.size(); ++i) half[i] = ggml_fp32_to_fp16(mask[i]);
      ggml_backend_tensor_set(e.attn_mask_in, half.data(), 0, ggml_nbytes(e.attn_mask_in));
    } else {
      ggml_backend_tensor_set(e.attn_mask_in, mask.data(), 0, ggml_nbytes(e.attn_mask_in));
    }
    tm.enc_build_us = ggml_time_us() - t0;
  };
  if (auto st = audio_lm::run_stage(s, e.graph, "qwen3_asr run", "encoder", fill, &tm.enc_compute_us)) return st;
  s.encode_us = tm.enc_compute_us;
  if (debug::enabled()) {
    dump("enc.subsample.out", e.subsample_out, "enc.subsample");
    dump("enc.pos_add.out", e.pos_add_out, "enc.pos_add");
    dump("enc.block.0.out", e.block0_out, "enc.block.0");
    dump("enc.block.last.out", e.block_last_out, "enc.block.last");
    dump("enc.ln_post.out", e.ln_post_out, "enc.ln_post");
    dump("enc.proj.out", e.out, "enc.proj");
  }
  t0 = ggml_time_us();
  t_enc = static_cast<int32_t>(e.out->ne[1]);
  s.audio_emb.resize(static_cast<size_t>(e.out->ne[0]) * static_cast<size_t>(t_enc));
  ggml_backend_tensor_get(e.out, s.audio_emb.data(), 0, s.audio_emb.size() * sizeof(float));
  tm.enc_read_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

void log_perf(const Timings& t, int32_t t_prompt, int32_t vocab) {
  const int64_t total = t.mel_us + t.enc_build_us + t.enc_compute_us + t.enc_read_us + t.prefill_us + t.steps_us;
  log_msg(TRANSCRIBE_LOG_DEBUG, "qwen3_asr perf breakdown:");
  log_msg(TRANSCRIBE_LOG_DEBUG, "  mel %.2f ms; encoder build %.2f ms, compute %.2f ms, read-back %.2f ms",
          ms(t.mel_us), ms(t.enc_build_us), ms(t.enc_compute_us), ms(t.enc_read_us));
  log_msg(TRANSCRIBE_LOG_DEBUG, "  prefill with the first token %.2f ms (T=%d, V=%d)", ms(t.prefill_us), t_prompt,
          vocab);
  log_msg(TRANSCRIBE_LOG_DEBUG, "  steps %d in %.2f ms (%.3f ms/step); total %.2f ms", t.steps, ms(t.steps_us),
          t.steps > 0 ? ms(t.steps_us) / t.steps : 0.0, ms(total));
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p) {
  const QwenAsrModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || n < 1 || mp->plan.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const QwenAsrModel& m = *mp;
  auto& s = *static_cast<QwenAsrSession*>(session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  std::vector<int32_t> prefix;
  const bool forced = p != nullptr && p->language != nullptr && *p->language != '\0';
  if (forced) {
    if (auto st = encode_language_prefix(m.vocab, p->language, prefix)) return st;
  }
  debug::init();
  if (!m.frontend) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");
  const int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  if (auto st = m.frontend->compute(samples, static_cast<uint64_t>(n), s.mel, n_mels, n_frames, s.n_threads))
    return log_error(st, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
  s.features_us = ggml_time_us() - t0;
  return run_from_features(s, n_mels, n_frames, n, forced ? &prefix : nullptr);
}

transcribe_status run_from_features(QwenAsrSession& s, int32_t n_mels, int32_t n_frames, int n_samples,
                                    const std::vector<int32_t>* prefix) {
  const QwenAsrModel& m = *model_of(&s);
  const QwenAsrHParams& hp = m.hparams;
  const bool forced = prefix != nullptr;
  const int n = n_samples;
  Timings tm;
  tm.mel_us = s.features_us;
  int32_t t_enc = 0;
  if (auto st = encode(s, m, n_mels, n_frames, t_enc, tm)) return st;

  const int64_t decode_t0 = ggml_time_us();
  std::vector<int32_t> ids;
  std::vector<int64_t> audio_pos;
  build_prompt_tokens(hp, m.chat, t_enc, prefix, ids, audio_pos);
  const int32_t t_prompt = static_cast<int32_t>(ids.size());
  const audio_lm::LmView lm = lm_view(m.weights, hp);
  const audio_lm::LmSession ls = audio_lm::lm_session(s, m, s.dec_flash);
  if (auto st = audio_lm::prepare_decode(ls, lm.shape, t_enc, t_prompt, kOutputBudget, kFamily)) return st;

  // Prefill in the encoder's compute context, then the steps.
  const bool dumping = debug::enabled();
  audio_lm::DecodeRequest req;
  req.ids = &ids;
  req.audio = s.audio_emb.data();
  req.n_audio = t_enc;
  req.prefix_len = kAudioPrefixLen;
  req.budget = kOutputBudget;
  req.eos = hp.eos_id;
  req.prefill_mib = 0;
  req.last_row_only = !dumping;
  if (dumping) {
    req.on_prefill = [](const PrefillGraph& g) {
      dump("dec.token_emb", g.token_emb, "dec.token_emb");
      dump("dec.audio_injected", g.audio_injected, "dec.audio_injected");
      dump("dec.block.0.out", g.block0_out, "dec.block.0");
      dump("dec.block.last.out", g.block_last_out, "dec.block.last");
      dump("dec.out_before_head", g.out_before_head, "dec.out_before_head");
      dump("dec.logits_raw", g.logits, "dec.logits_raw");
    };
  }
  audio_lm::DecodeResult out;
  if (auto st = audio_lm::greedy_decode(ls, lm, req, out)) return st;
  tm.prefill_us = out.prefill_us;
  tm.steps = out.steps;
  tm.steps_us = out.steps_us;
  const std::vector<int32_t>& tokens = out.tokens;
  const std::string decoded = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  ParsedAnswer answer = parse_answer(decoded, forced);
  s.decode_us = ggml_time_us() - decode_t0;
  if (env::flag("TRANZODEZO_PERF_DEBUG")) log_perf(tm, t_prompt, hp.lm.vocab);

  s.language = std::move(answer.language);
  return audio_lm::publish_reply(s, std::move(answer.text), n, hp.fe_sample_rate);
}

}  // namespace transcribe::qwen3_asr
