#include "engine/families/granite/run.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/granite/encoder.h"
#include "engine/families/granite/graphs.h"

namespace transcribe::granite {

using audio_lm::dump;
using audio_lm::scratch;
using audio_lm::ScratchCtx;

namespace {

struct Target {
  std::initializer_list<const char*> codes;
  const char* name;
};

const char* language_name(const char* target) {
  static const Target table[] = {
      {{"de", "ger", "deu", "german"}, "German"},         {{"fr", "fra", "fre", "french"}, "French"},
      {{"es", "spa", "spanish"}, "Spanish"},              {{"pt", "por", "portuguese"}, "Portuguese"},
      {{"ja", "jpn", "japanese"}, "Japanese"},            {{"it", "ita", "italian"}, "Italian"},
      {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"}, {{"en", "eng", "english"}, "English"},
  };
  std::string lower(target);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Target& t : table) {
    for (const char* code : t.codes) {
      if (lower == code) return t.name;
    }
  }
  return nullptr;
}

transcribe_status append_encoded(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& ids) {
  std::vector<int32_t> part;
  try {
    if (auto s = tok.encode(text, part)) return s;
  } catch (const std::invalid_argument&) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  ids.insert(ids.end(), part.begin(), part.end());
  return TRANSCRIBE_OK;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// A tag "[T:" ws digits ws "]" at s[i]: its value and the index after "]".
bool read_tag(const std::string& s, size_t i, int64_t& value, size_t& next) {
  if (s.compare(i, 3, "[T:") != 0) return false;
  size_t j = i + 3;
  while (j < s.size() && is_space(s[j])) ++j;
  int64_t v = 0;
  size_t digits = 0;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
    // A runaway number saturates instead of overflowing the millisecond arithmetic.
    v = std::min<int64_t>(v * 10 + (s[j] - '0'), int64_t{1} << 40);
    ++j;
    ++digits;
  }
  if (digits == 0) return false;
  while (j < s.size() && is_space(s[j])) ++j;
  if (j >= s.size() || s[j] != ']') return false;
  value = v;
  next = j + 1;
  return true;
}

}  // namespace

transcribe_status granite_instruction(const GraniteModel& m, const transcribe_run_params* p, std::string& out) {
  if (p != nullptr && p->task == 1) {
    if (p->target_language == nullptr || p->target_language[0] == '\0') {
      return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite: translate task requires --target-language");
    }
    const char* name = language_name(p->target_language);
    if (name == nullptr) {
      return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite: target_language '%s' is not advertised",
                       p->target_language);
    }
    out = std::string("can you translate the speech into ") + name + "?";
    return TRANSCRIBE_OK;
  }
  if (p != nullptr && p->timestamp_granularity == 3) {
    out =
        " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
        "centiseconds, e.g. hello [T:45] world [T:82]";
    return TRANSCRIBE_OK;
  }
  const std::string& v = m.hparams.variant;
  if (v == "granite-speech-4.1-2b") {
    out = "transcribe the speech with proper punctuation and capitalization.";
  } else if (v == "granite-speech-4.1-2b-plus") {
    out = " can you transcribe the speech into a written format?";
  } else {
    out = "can you transcribe the speech into a written format?";
  }
  return TRANSCRIBE_OK;
}

transcribe_status build_granite_affixes(const GraniteModel& m, const transcribe_run_params* p,
                                        std::vector<int32_t>& prefix, std::vector<int32_t>& suffix) {
  std::string instruction;
  if (auto s = granite_instruction(m, p, instruction)) return s;
  prefix.clear();
  suffix.clear();
  const Tokenizer& tok = m.vocab;
  const ChatTokens& c = m.chat;
  const bool chat = m.chat_template.size() > 16 && m.chat_template.find("<|start_of_role|>") != std::string::npos &&
                    c.start_of_role >= 0 && c.end_of_role >= 0;
  if (!chat) {
    if (auto s = append_encoded(tok, "USER: ", prefix)) {
      return log_error(s, "granite: tokenize(prefix) failed");
    }
    if (auto s = append_encoded(tok, instruction + "\n ASSISTANT:", suffix)) {
      return log_error(s, "granite: tokenize(suffix) failed");
    }
    return TRANSCRIBE_OK;
  }
  const char* system = m.hparams.variant == "granite-speech-4.1-2b-plus"
                           ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                             "Granite, developed by IBM. You are a helpful AI assistant"
                           : "You are a helpful assistant. Please ensure responses are professional, accurate, and "
                             "safe.";
  transcribe_status st = TRANSCRIBE_OK;
  auto text = [&](std::vector<int32_t>& ids, std::string_view t) {
    if (st == TRANSCRIBE_OK) st = append_encoded(tok, t, ids);
  };
  // A turn opens with its role between the role markers and closes with the end of text
  // and a newline.
  auto role = [&](std::vector<int32_t>& ids, std::string_view name) {
    ids.push_back(c.start_of_role);
    text(ids, name);
    ids.push_back(c.end_of_role);
  };
  auto close_turn = [&](std::vector<int32_t>& ids) {
    ids.push_back(c.end_of_text);
    text(ids, "\n");
  };
  role(prefix, "system");
  text(prefix, system);
  close_turn(prefix);
  role(prefix, "user");
  text(suffix, instruction);
  close_turn(suffix);
  role(suffix, "assistant");
  return st;
}

std::string parse_granite_word_timestamps(const std::string& s, int64_t duration_ms,
                                          std::vector<transcribe_session::WordEntry>& words,
                                          std::vector<transcribe_session::SegmentEntry>& segments) {
  const size_t first = words.size();
  std::string pending;
  int64_t prev_end = 0, prev_tag = -1, wraps = 0;
  auto emit = [&](int64_t end) {
    const std::string w = trimmed(pending);
    pending.clear();
    if (w.empty() || w == "_") return;
    transcribe_session::WordEntry e;
    e.text = w;
    e.t0_ms = prev_end;
    e.t1_ms = end;
    words.push_back(std::move(e));
  };
  for (size_t i = 0; i < s.size();) {
    int64_t v = 0;
    size_t next = 0;
    if (s[i] == '[' && read_tag(s, i, v, next)) {
      if (prev_tag >= 0 && v < prev_tag) ++wraps;
      const int64_t t = (v + 1000 * wraps) * 10;
      emit(t);
      prev_end = t;
      prev_tag = v;
      i = next;
    } else {
      pending += s[i++];
    }
  }
  emit(std::max(duration_ms, prev_end));
  std::string clean;
  for (size_t i = first; i < words.size(); ++i) {
    if (!clean.empty()) clean += ' ';
    clean += words[i].text;
  }
  if (words.size() > first) {
    transcribe_session::SegmentEntry seg;
    seg.text = clean;
    seg.t0_ms = words[first].t0_ms;
    seg.t1_ms = words.back().t1_ms;
    seg.first_word = static_cast<int32_t>(first);
    seg.n_words = static_cast<int32_t>(words.size() - first);
    segments.push_back(std::move(seg));
  }
  return clean;
}

void publish_text(const std::string& decoded, int64_t duration_ms, bool words_requested, std::string& text,
                  std::vector<transcribe_session::WordEntry>& words,
                  std::vector<transcribe_session::SegmentEntry>& segments, int32_t& timestamp_kind) {
  if (words_requested) {
    const size_t before = words.size();
    text = parse_granite_word_timestamps(decoded, duration_ms, words, segments);
    if (words.size() > before) {
      timestamp_kind = 3;
      return;
    }
  }
  text = decoded;
  timestamp_kind = 0;
  transcribe_session::SegmentEntry seg;
  seg.text = text;
  seg.t1_ms = duration_ms;
  segments.push_back(std::move(seg));
}

transcribe_status encode_utterance(GraniteSession& s, const GraniteModel& m, int32_t t, bool dumping, const char* who,
                                   int64_t& encode_us) {
  const GraniteHParams& hp = m.hparams;
  if (reset_ctx(s, 32) != TRANSCRIBE_OK) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: compute context allocation failed — out of memory.", who);
  }
  const EncoderGraph e = build_encoder_graph(s.compute_ctx, m.weights, hp, t, s.enc_flash);
  if (e.graph == nullptr || e.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  auto fill_encoder = [&] { set_encoder_inputs(e, hp, s.mel_input.data()); };
  if (auto st = audio_lm::run_stage(s, e.graph, who, "encoder", fill_encoder, &encode_us)) return st;
  if (dumping) {
    for (const ggml_tensor* tp : {e.input_linear_out, e.block0_out, e.block_mid_out, e.block_last_out, e.out}) {
      dump(tp, "encoder");
    }
  }
  std::vector<float> enc(static_cast<size_t>(ggml_nelements(e.out)));
  ggml_backend_tensor_get(e.out, enc.data(), 0, enc.size() * sizeof(float));

  ScratchCtx pctx = scratch(16);
  if (!pctx) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: projector compute context allocation failed — out of memory.",
                     who);
  }
  const ProjectorGraph pg = build_projector_graph(pctx.get(), m.weights, hp, t);
  if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  // Load ties the projector's input width to the concatenated encoder output.
  auto fill_projector = [&] { set_projector_inputs(pg, enc.data()); };
  if (auto st = audio_lm::run_stage(s, pg.graph, who, "projector", fill_projector, &encode_us)) return st;
  if (dumping) {
    dump(pg.qformer_out, "projector");
    dump(pg.out, "projector");
  }
  s.n_audio = pg.n_audio;
  s.audio_embeds.resize(static_cast<size_t>(hp.lm.hidden) * static_cast<size_t>(pg.n_audio));
  ggml_backend_tensor_get(pg.out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

std::vector<int32_t> prompt_ids(const std::vector<int32_t>& prefix, int32_t n_audio,
                                const std::vector<int32_t>& suffix) {
  std::vector<int32_t> ids = prefix;
  ids.resize(ids.size() + static_cast<size_t>(std::max(n_audio, 0)), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  return ids;
}

int32_t single_cache_positions(int32_t t_prompt) { return (t_prompt + kOutputBudget + 255) / 256 * 256; }

transcribe_status decode_prompt(GraniteSession& s, const GraniteModel& m, const std::vector<int32_t>& ids,
                                int32_t n_prefix, int32_t n_suffix, int32_t limit, int32_t max_tokens,
                                std::vector<int32_t>& generated, std::vector<float>* first_logits) {
  const GraniteHParams& hp = m.hparams;
  const int32_t t_prompt = static_cast<int32_t>(ids.size());
  generated.clear();
  if (n_prefix < 0 || n_suffix < 0 || n_prefix + s.n_audio + n_suffix != t_prompt) {
    return log_error(TRANSCRIBE_ERR_GGUF, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)",
                     n_prefix, s.n_audio, n_suffix, t_prompt);
  }
  if (ensure_sched(s) == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "granite run: ggml_backend_sched_new failed");
  const audio_lm::LmSession ls = audio_lm::lm_session(s, m, s.dec_flash);
  if (auto st = audio_lm::ensure_cache(ls, hp.lm, single_cache_positions(t_prompt), kFamily)) return st;

  audio_lm::DecodeRequest req;
  req.ids = &ids;
  req.audio = s.audio_embeds.data();
  req.n_audio = s.n_audio;
  req.prefix_len = n_prefix;
  req.budget = std::min(limit - t_prompt, max_tokens);
  req.end_after_budget = true;
  req.eos = hp.eos_token_id;
  req.prefill_mib = 64;
  req.step_mib = 32;
  req.last_row_only = false;
  const bool dumping = debug::enabled();
  req.on_prefill = [&](const audio_lm::PrefillGraph& g) {
    if (dumping) {
      for (const ggml_tensor* tp : {g.token_emb, g.audio_injected, g.block0_out, g.block_mid_out, g.block_last_out,
                                    g.out_before_head, g.logits}) {
        dump(tp, "decoder");
      }
    }
    if (first_logits != nullptr) {
      first_logits->resize(static_cast<size_t>(hp.lm.vocab));
      ggml_backend_tensor_get(g.logits, first_logits->data(), 0, first_logits->size() * sizeof(float));
    }
  };
  audio_lm::DecodeResult out;
  if (auto st = audio_lm::greedy_decode(ls, lm_view(m.weights, hp), req, out)) return st;
  s.decode_us = out.prefill_us + out.steps_us;
  generated = std::move(out.tokens);
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p) {
  const GraniteModel* mp = audio_lm::run_model<GraniteModel>(session, arch, samples, n, kFamily);
  if (mp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  debug::init();
  const bool dumping = debug::enabled();
  const GraniteModel& m = *mp;
  const GraniteHParams& hp = m.hparams;
  auto& s = *static_cast<GraniteSession*>(session);

  int64_t t0 = ggml_time_us();
  int32_t t = 0;
  if (auto st = compute_mel_encoder_input(*m.frontend, samples, n, s.n_threads, s.mel_input, t)) {
    return log_error(st, "granite run: mel/stack failed (%s)", transcribe_status_string(st));
  }
  s.features_us = ggml_time_us() - t0;
  if (dumping) {
    const int64_t shape[2] = {t, hp.enc_input_dim};
    debug::dump_host_f32("enc.mel.in", s.mel_input.data(), int64_t{t} * hp.enc_input_dim, shape, 2, "encoder");
  }
  int64_t encode_us = 0;
  if (auto st = encode_utterance(s, m, t, dumping, "granite run", encode_us)) return st;
  s.encode_us = encode_us;

  std::vector<int32_t> prefix, suffix;
  if (auto st = build_granite_affixes(m, p, prefix, suffix)) return st;
  const std::vector<int32_t> ids = prompt_ids(prefix, s.n_audio, suffix);
  const int32_t t_prompt = static_cast<int32_t>(ids.size());
  const int32_t n_prefix = static_cast<int32_t>(prefix.size()), n_suffix = static_cast<int32_t>(suffix.size());
  const int32_t limit = audio_lm::context_limit(s, hp.lm);
  if (auto st = audio_lm::check_room(kFamily, s.n_audio, t_prompt, kOutputBudget, limit)) return st;
  std::vector<int32_t> generated;
  if (auto st = decode_prompt(s, m, ids, n_prefix, n_suffix, limit, kOutputBudget, generated, nullptr)) return st;
  const std::string decoded = m.vocab.decode(generated.data(), static_cast<int32_t>(generated.size()));
  const int64_t duration = hp.fe_sample_rate > 0 ? int64_t{n} * 1000 / hp.fe_sample_rate : 0;
  s.valid = true;
  const bool words = p != nullptr && p->timestamp_granularity == 3;
  publish_text(decoded, duration, words, s.text, s.words, s.segments, s.timestamp_kind);
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
