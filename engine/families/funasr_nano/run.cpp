#include "engine/families/funasr_nano/run.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/core/log.h"
#include "engine/core/sanm.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/funasr_nano/graphs.h"

namespace transcribe::funasr_nano {

using audio_lm::dump;

namespace {

constexpr std::string_view kImStart = "<|im_start|>";
constexpr std::string_view kImEnd = "<|im_end|>";

transcribe_status encode_plain(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& ids) {
  std::vector<int32_t> part;
  try {
    if (auto s = tok.encode(text, part)) return s;
  } catch (const std::invalid_argument&) {
    // The language string comes from the caller; text that is not UTF-8 is bad input.
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "funasr_nano: prompt text is not valid UTF-8");
  }
  ids.insert(ids.end(), part.begin(), part.end());
  return TRANSCRIBE_OK;
}

// Appends the ids of `text` to `ids`, with "<|im_start|>" and "<|im_end|>" as their
// own ids and everything between them through the byte-level BPE: 0 or the tokenizer's
// status (1 for text that is not UTF-8).
transcribe_status encode_with_chat_specials(const Tokenizer& tok, const ChatTokens& chat, std::string_view text,
                                            std::vector<int32_t>& ids) {
  size_t p = 0;
  while (p < text.size()) {
    const size_t a = text.find(kImStart, p), b = text.find(kImEnd, p);
    if (a == std::string_view::npos && b == std::string_view::npos) {
      return encode_plain(tok, text.substr(p), ids);
    }
    const bool start = a != std::string_view::npos && (b == std::string_view::npos || a < b);
    const size_t at = start ? a : b;
    if (at > p) {
      if (auto s = encode_plain(tok, text.substr(p, at - p), ids)) return s;
    }
    ids.push_back(start ? chat.im_start : chat.im_end);
    p = at + (start ? kImStart.size() : kImEnd.size());
  }
  return TRANSCRIBE_OK;
}

}  // namespace

std::string instruction_text(const char* language, bool itn_on) {
  std::string s = language != nullptr && *language != '\0' ? std::string("语音转写成") + language : "语音转写";
  if (!itn_on) s += "，不进行文本规整";
  s += "：";
  return s;
}

transcribe_status build_funasr_nano_prompt(const Tokenizer& tok, const ChatTokens& chat, const char* language,
                                           bool itn_on, int32_t n_audio, std::vector<int32_t>& ids,
                                           int32_t& prefix_len) {
  ids.clear();
  prefix_len = 0;
  const std::string prefix = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" +
                             instruction_text(language, itn_on);
  if (auto s = encode_with_chat_specials(tok, chat, prefix, ids)) return s;
  prefix_len = static_cast<int32_t>(ids.size());
  ids.insert(ids.end(), static_cast<size_t>(std::max(n_audio, 0)), 0);
  return encode_with_chat_specials(tok, chat, "<|im_end|>\n<|im_start|>assistant\n", ids);
}

int32_t compute_fake_token_len(int32_t t, bool low_frame_rate) {
  return low_frame_rate ? (t - 1) / kLowFrameRate + 1 : t;
}

transcribe_status encode_utterance(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t t, bool dumping,
                                   int64_t& encode_us) {
  const FunAsrNanoHParams& hp = m.hparams;
  if (reset_ctx(s, 32) != TRANSCRIBE_OK) {
    return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano run: ggml_init for compute_ctx failed");
  }
  const EncoderGraph e = build_encoder_graph(s.compute_ctx, m.weights, hp, t);
  if (e.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  auto fill_encoder = [&] {
    ggml_backend_tensor_set(e.input, s.features.data(), 0, ggml_nbytes(e.input));
    sanm::build_sinusoidal_pe(s.pe, hp.enc.d_input, t);
    ggml_backend_tensor_set(e.pe_in, s.pe.data(), 0, ggml_nbytes(e.pe_in));
  };
  if (auto st = audio_lm::run_stage(s, e.graph, "funasr_nano run", "encoder", fill_encoder, &encode_us)) return st;
  if (dumping) {
    dump("enc.embed.out", e.embed_out, "encoder.embed.pos_added");
    dump("enc.encoders0.0.out", e.encoders0_out, "encoder.encoders0.0");
    dump("enc.encoders.0.out", e.encoders_first, "encoder.encoders.0");
    if (e.encoders_mid != nullptr) dump(ggml_get_name(e.encoders_mid), e.encoders_mid, "encoder.encoders.mid");
    if (e.encoders_last != nullptr) dump(ggml_get_name(e.encoders_last), e.encoders_last, "encoder.encoders.last");
    dump("enc.after_norm.out", e.after_norm, "encoder.after_norm");
    dump("enc.tp_encoders.0.out", e.tp_first, "encoder.tp_encoders.0");
    if (e.tp_mid != nullptr) dump(ggml_get_name(e.tp_mid), e.tp_mid, "encoder.tp_encoders.mid");
    if (e.tp_last != nullptr) dump(ggml_get_name(e.tp_last), e.tp_last, "encoder.tp_encoders.last");
    dump("enc.tp_norm.out", e.tp_norm, "encoder.tp_norm");
  }
  s.enc_out.resize(static_cast<size_t>(hp.enc.d_model) * static_cast<size_t>(t));
  ggml_backend_tensor_get(e.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

  if (reset_ctx(s, 8) != TRANSCRIBE_OK) {
    return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano run: ggml_init for compute_ctx failed");
  }
  const AdaptorGraph a = build_adaptor_graph(s.compute_ctx, m.weights, hp, t);
  if (a.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  // Load refuses an adaptor whose input width differs from the encoder's output.
  auto fill_adaptor = [&] { ggml_backend_tensor_set(a.input, s.enc_out.data(), 0, ggml_nbytes(a.input)); };
  if (auto st = audio_lm::run_stage(s, a.graph, "funasr_nano run", "adaptor", fill_adaptor, &encode_us)) return st;
  if (dumping) {
    dump("adaptor.linear1.out", a.linear1_out, "adaptor.linear1");
    dump("adaptor.linear2.out", a.linear2_out, "adaptor.linear2");
    dump("adaptor.blocks.0.out", a.block0_out, "adaptor.blocks.0");
    dump("adaptor.out", a.out, "adaptor.out");
  }
  s.adaptor_out.resize(static_cast<size_t>(hp.adaptor_llm_dim) * static_cast<size_t>(t));
  ggml_backend_tensor_get(a.out, s.adaptor_out.data(), 0, s.adaptor_out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p) {
  const FunAsrNanoModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || n < 1 || mp->plan.backends.empty() || !mp->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const FunAsrNanoModel& m = *mp;
  const FunAsrNanoHParams& hp = m.hparams;
  auto& s = *static_cast<FunAsrNanoSession*>(session);
  // The only abort poll: once started, a run goes to its end.
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  const bool dumping = debug::enabled();
  s.clear_result();

  int64_t t0 = ggml_time_us();
  const int32_t t = m.frontend->compute(samples, static_cast<uint64_t>(n), s.features);
  s.features_us = ggml_time_us() - t0;
  if (t <= 0)
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n);
  if (dumping) {
    const int64_t shape[2] = {t, hp.enc.d_input};
    debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), int64_t{t} * hp.enc.d_input, shape, 2,
                         "frontend.lfr.cmvn");
  }
  int64_t encode_us = 0;
  if (auto st = encode_utterance(s, m, t, dumping, encode_us)) return st;
  s.encode_us = encode_us;

  const int32_t n_audio = compute_fake_token_len(t, hp.use_low_frame_rate);
  std::vector<int32_t> ids;
  int32_t prefix_len = 0;
  const bool itn_on = p != nullptr && p->itn == 2;
  if (auto st = build_funasr_nano_prompt(m.vocab, m.chat, p != nullptr ? p->language : nullptr, itn_on, n_audio, ids,
                                         prefix_len)) {
    return st;
  }
  const int32_t t_prompt = static_cast<int32_t>(ids.size());
  const audio_lm::LmView lm = lm_view(m.weights, hp);
  const audio_lm::LmSession ls = audio_lm::lm_session(s, m, s.dec_flash);
  if (auto st = audio_lm::prepare_decode(ls, lm.shape, n_audio, t_prompt, kOutputBudget, kFamily)) return st;

  const int64_t decode_t0 = ggml_time_us();
  audio_lm::DecodeRequest req;
  req.ids = &ids;
  req.audio = s.adaptor_out.data();
  req.n_audio = n_audio;
  req.prefix_len = prefix_len;
  req.budget = kOutputBudget;
  req.eos = hp.eos_token_id;
  req.last_row_only = !dumping;
  if (dumping) {
    req.on_prefill = [](const PrefillGraph& g) {
      dump("dec.token_emb", g.token_emb, "dec.token_emb");
      dump("dec.inputs_embeds.with_audio", g.audio_injected, "dec.audio_injected");
      dump("dec.block.0.out", g.block0_out, "dec.block.0");
      if (g.block_last_out != g.block0_out) dump(ggml_get_name(g.block_last_out), g.block_last_out, "dec.block.last");
      dump("dec.out_before_head", g.out_before_head, "dec.out_before_head");
      dump("dec.logits_raw.prefill", g.logits, "decoder.logits.prefill");
    };
    req.on_step = [](const StepGraph& g, int32_t step) {
      if (step == 8) dump("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
    };
  }
  audio_lm::DecodeResult out;
  if (auto st = audio_lm::greedy_decode(ls, lm, req, out)) return st;
  const std::vector<int32_t>& tokens = out.tokens;
  s.decode_us = ggml_time_us() - decode_t0;
  return audio_lm::publish_reply(s, m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size())), n,
                                 hp.sample_rate);
}

}  // namespace transcribe::funasr_nano
