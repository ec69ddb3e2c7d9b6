#include "engine/families/voxtral/run.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "engine/core/log.h"
#include "engine/core/prefill_taps.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/voxtral/graphs.h"

namespace transcribe::voxtral {

using audio_lm::alloc_graph;
using audio_lm::dump;

namespace {

transcribe_status open_prompt(const VoxtralModel& m, int32_t n_audio, Prompt& out) {
  const PromptSpecials& sp = m.specials;
  out.ids = {sp.bos, sp.inst, sp.begin_audio};
  out.ids.insert(out.ids.end(), static_cast<size_t>(std::max(n_audio, 0)), m.hparams.audio_token_id);
  out.prefix = 3;
  return TRANSCRIBE_OK;
}

void close_prompt(Prompt& out, int32_t n_audio) {
  out.suffix = static_cast<int32_t>(out.ids.size()) - n_audio - out.prefix;
}

// The name the translation instruction uses for a language code.
const char* lang_name_for(const char* code) {
  if (code == nullptr || *code == '\0') return "English";
  static constexpr std::pair<std::string_view, const char*> kNames[] = {
      {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
      {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};
  for (const auto& [c, name] : kNames) {
    if (c == code) return name;
  }
  return code;
}

// bos [INST] [BEGIN_AUDIO] audio… <instruction> [/INST]
transcribe_status build_instruct_prompt(const VoxtralModel& m, const std::string& instruction, int32_t n_audio,
                                        Prompt& out) {
  out = {};
  open_prompt(m, n_audio, out);
  std::vector<int32_t> ids;
  if (auto st = m.vocab.encode(instruction, ids)) return log_error(st, "voxtral: failed to encode instruction text");
  out.ids.insert(out.ids.end(), ids.begin(), ids.end());
  out.ids.push_back(m.specials.inst_end);
  close_prompt(out, n_audio);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                             Prompt& out) {
  out = {};
  open_prompt(m, n_audio, out);
  out.ids.push_back(m.specials.inst_end);
  if (language != nullptr && *language != '\0') {
    const std::string tag = std::string("lang:") + language;
    std::vector<int32_t> ids;
    if (auto st = m.vocab.encode(tag, ids)) return log_error(st, "voxtral: failed to encode \"%s\"", tag.c_str());
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
  }
  out.ids.push_back(m.specials.transcribe);
  close_prompt(out, n_audio);
  return TRANSCRIBE_OK;
}

transcribe_status build_run_prompt(const VoxtralModel& m, const transcribe_run_params* p, int32_t n_audio,
                                   Prompt& out) {
  if (p != nullptr && p->task == 1) {
    const std::string instruction = std::string("Translate this to ") + lang_name_for(p->target_language) + ".";
    return build_instruct_prompt(m, instruction, n_audio, out);
  }
  return build_transcription_prompt(m, p != nullptr ? p->language : nullptr, n_audio, out);
}

transcribe_status window_features(const VoxtralModel& m, const float* samples, int n, int n_threads,
                                  std::vector<float>& mel, int32_t& frames, bool quiet) {
  const VoxtralHParams& hp = m.hparams;
  const Windows win = window_geometry(hp, n);
  std::vector<float> padded(static_cast<size_t>(win.samples) * static_cast<size_t>(win.count), 0.0f);
  std::copy_n(samples, n, padded.begin());
  int32_t mels = 0;
  frames = 0;
  if (auto st = m.frontend->compute(padded.data(), padded.size(), mel, mels, frames, n_threads)) {
    return quiet ? st : log_error(st, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
  }
  if (mels != hp.num_mel_bins) {
    return quiet ? TRANSCRIBE_ERR_GGUF
                 : log_error(TRANSCRIBE_ERR_GGUF, "voxtral run: mel bins %d != %d", mels, hp.num_mel_bins);
  }
  if (int64_t{frames} < int64_t{win.count} * win.frames) {
    return quiet ? TRANSCRIBE_ERR_GGUF
                 : log_error(TRANSCRIBE_ERR_GGUF, "voxtral run: mel frames %d < %d*%d", frames, win.count, win.frames);
  }
  return TRANSCRIBE_OK;
}

transcribe_status encode_windows(VoxtralSession& s, const VoxtralModel& m, const std::vector<float>& mel,
                                 int32_t frames, int32_t windows, std::vector<float>& emb, bool quiet) {
  const VoxtralHParams& hp = m.hparams;
  const Windows win = window_geometry(hp, 0);
  const int32_t count = windows;
  const size_t H = static_cast<size_t>(hp.lm.hidden), A = static_cast<size_t>(win.tokens);
  const size_t bins = static_cast<size_t>(hp.num_mel_bins), E = static_cast<size_t>(win.frames);
  emb.assign(H * A * static_cast<size_t>(count), 0.0f);
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr)
    return quiet ? TRANSCRIBE_ERR_GGUF : log_error(TRANSCRIBE_ERR_GGUF, "voxtral run: ggml_backend_sched_new failed");
  std::vector<float> window(bins * E);
  for (int32_t i = 0; i < count; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (reset_ctx(s, 32) != TRANSCRIBE_OK) {
      return quiet
                 ? TRANSCRIBE_ERR_OUT_OF_MEMORY
                 : log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (encoder) failed — out of memory.");
    }
    const EncoderBuild e = build_encoder_graph(s.compute_ctx, m.weights, hp, win.frames, s.enc_flash);
    if (e.graph == nullptr || e.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!alloc_graph(sched, e.graph)) {
      return quiet ? TRANSCRIBE_ERR_OUT_OF_MEMORY
                   : log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                               "voxtral run: encoder graph allocation failed — out of memory.");
    }
    // Frame-major: all bins of one frame together.
    const size_t first = static_cast<size_t>(i) * E;
    for (size_t f = 0; f < E; ++f) {
      for (size_t b = 0; b < bins; ++b) window[f * bins + b] = mel[b * static_cast<size_t>(frames) + first + f];
    }
    ggml_backend_tensor_set(e.mel_in, window.data(), 0, window.size() * sizeof(float));
    configure_sched_n_threads(sched, s.n_threads);
    if (const ggml_status st = ggml_backend_sched_graph_compute(sched, e.graph); st != GGML_STATUS_SUCCESS) {
      return quiet ? TRANSCRIBE_ERR_GGUF
                   : log_error(TRANSCRIBE_ERR_GGUF, "voxtral run: encoder compute failed (%d)", static_cast<int>(st));
    }
    if (i == 0 && !quiet && debug::enabled()) {
      for (ggml_tensor* t : e.layers) dump(ggml_get_name(t), t, "enc.block");
      dump("enc.out", e.enc_out, "enc");
      dump("proj.out", e.proj_out, "proj");
    }
    ggml_backend_tensor_get(e.out, emb.data() + static_cast<size_t>(i) * A * H, 0, A * H * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

std::string reply_text(const VoxtralModel& m, std::vector<int32_t> ids) {
  if (!ids.empty() && ids.back() == m.hparams.eos_id) ids.pop_back();
  std::string text = m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t a = text.find_first_not_of(kSpace);
  if (a == std::string::npos) return {};
  return text.substr(a, text.find_last_not_of(kSpace) - a + 1);
}

transcribe_status decode(VoxtralSession& s, const VoxtralModel& m, const Prompt& prompt, int32_t K,
                         std::vector<int32_t>& generated) {
  const VoxtralHParams& hp = m.hparams;
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral run: ggml_backend_sched_new failed");
  const int32_t M = static_cast<int32_t>(prompt.ids.size());
  const int32_t L = audio_lm::context_limit(s, hp.lm);
  if (L < M + kGenerationReserve) {
    return log_error(
        TRANSCRIBE_ERR_AUDIO_TOO_LONG,
        "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d incl. "
        "generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
        "segments.",
        K, M - K, L, M + kGenerationReserve);
  }
  const int32_t budget = std::min(std::max(K, kGenerationReserve), L - M);
  const audio_lm::LmView lm = lm_view(m.weights, hp);
  const audio_lm::LmSession ls = audio_lm::lm_session(s, m, s.dec_flash);
  if (auto st = audio_lm::ensure_cache(ls, lm.shape, causal_lm::cache_positions_for(M + budget, L), kFamily)) return st;
  const bool dumping = debug::enabled();
  audio_lm::DecodeRequest req;
  req.ids = &prompt.ids;
  req.audio = s.audio_emb.data();
  req.n_audio = K;
  req.prefix_len = prompt.prefix;
  req.budget = budget;
  req.eos = hp.eos_id;
  req.prefill_mib = 64;
  req.step_mib = 16;
  req.last_row_only = !dumping;
  req.poll_abort = true;
  if (dumping) {
    req.on_prefill = [&](const audio_lm::PrefillGraph& pf) {
      audio_lm::dump_prefill_taps(pf, hp.lm.n_layers,
                                  {"dec.token_emb", "dec.audio_injected", "dec.block.0", "dec.block.mid",
                                   "dec.block.last", "dec.out_before_head"});
      dump("dec.logits_raw", pf.logits, "dec.logits_raw");
    };
    req.on_step = [](const audio_lm::StepGraph& g, int32_t step) {
      if (step == 8) dump("dec.logits_raw.gen8", g.logits, "dec.step");
    };
  }
  audio_lm::DecodeResult out;
  if (auto st = audio_lm::greedy_decode(ls, lm, req, out)) return st;
  generated = std::move(out.tokens);
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p) {
  const VoxtralModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || n < 1 || mp->plan.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const VoxtralModel& m = *mp;
  const VoxtralHParams& hp = m.hparams;
  auto& s = *static_cast<VoxtralSession*>(session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  s.truncated = false;
  if (!m.frontend) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral run: model has no MelFrontend");

  const Windows win = window_geometry(hp, n);
  int64_t t0 = ggml_time_us();
  int32_t frames = 0;
  if (auto st = window_features(m, samples, n, s.n_threads, s.mel, frames, false)) return st;
  s.features_us = ggml_time_us() - t0;
  if (debug::enabled()) {
    const int64_t shape[2] = {hp.num_mel_bins, frames};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t{frames} * hp.num_mel_bins, shape, 2,
                         "frontend.mel.norm");
  }

  t0 = ggml_time_us();
  if (auto st = encode_windows(s, m, s.mel, frames, win.count, s.audio_emb, false)) return st;
  s.encode_us = ggml_time_us() - t0;

  const int32_t K = win.tokens * win.count;
  Prompt prompt;
  if (auto st = build_run_prompt(m, p, K, prompt)) return st;
  const int64_t decode_t0 = ggml_time_us();
  std::vector<int32_t> generated;
  if (auto st = decode(s, m, prompt, K, generated)) return st;
  s.decode_us = ggml_time_us() - decode_t0;
  return audio_lm::publish_reply(s, reply_text(m, std::move(generated)), n, hp.fe_sample_rate);
}

}  // namespace transcribe::voxtral
