#include "engine/families/parakeet/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/parakeet/decoder.h"
#include "engine/families/parakeet/encoder.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {
namespace {

constexpr size_t kComputeCtxBytes = 0x400000;  // tensor and graph metadata only
constexpr int kSchedGraphNodes = 8192;
constexpr const char* kWordMark = "\xE2\x96\x81";  // U+2581 begins a word

void dump_graph_tensor(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) debug::dump_tensor(name, t, stage);
}

void dump_frames(const char* name, const float* v, int32_t t_enc, int32_t d, const char* stage) {
  const int64_t shape[] = {t_enc, d};
  debug::dump_host_f32(name, v, static_cast<int64_t>(t_enc) * d, shape, 2, stage);
}

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_letter(char c) { return is_ascii_lower(c) || (c >= 'A' && c <= 'Z'); }

bool starts_word(const std::string& piece) { return piece.rfind(kWordMark, 0) == 0; }

}  // namespace

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t attention_kv_type(KvCacheType precision) {
  return kv_cache_element_type(precision, static_cast<ggml_type>(conformer::kFlashKvAuto));
}

bool ensure_scheduler(ParakeetSession& s, const ParakeetModel& m) {
  return lazy_sched(s.sched, &m.plan, kSchedGraphNodes) != nullptr;
}

void dump_encoder_probes(const EncoderBuild& eb) {
  if (!debug::enabled()) return;
  dump_graph_tensor("enc.pre_encode.out", eb.pre_encode_out, "encoder.pre_encode");
  dump_graph_tensor("enc.block.0.ff1", eb.block0_ff1, "encoder.block0.ff1");
  dump_graph_tensor("enc.block.0.attn", eb.block0_attn, "encoder.block0.attn");
  dump_graph_tensor("enc.block.0.conv", eb.block0_conv, "encoder.block0.conv");
  dump_graph_tensor("enc.block.0.ff2", eb.block0_ff2, "encoder.block0.ff2");
  dump_graph_tensor("enc.block.0.out", eb.block0_out, "encoder.block0.out");
  const std::string mid = "enc.block." + std::to_string(eb.mid_index) + ".out";
  const std::string last = "enc.block." + std::to_string(eb.last_index) + ".out";
  dump_graph_tensor(mid.c_str(), eb.block_mid_out, "encoder.block.mid.out");
  dump_graph_tensor(last.c_str(), eb.block_last_out, "encoder.block.last.out");
  if (debug::dump_all_blocks_requested()) debug::dump_blocks("enc", "encoder", eb.block_outputs);
}

std::string collapse_spaces(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

void apply_granularity(transcribe_session& s, int32_t g) {
  auto& seg = s.segments.front();
  if (g == 3) {
    s.tokens.clear();
    for (auto& w : s.words) w.first_token = w.n_tokens = 0;
    seg.first_token = seg.n_tokens = 0;
  } else if (g == 2 || g == 0) {
    s.tokens.clear();
    s.words.clear();
    seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
    if (g == 0) seg.t0_ms = seg.t1_ms = 0;
  }
}

}  // namespace

int32_t default_encoder_threads(int32_t hardware_threads, int32_t other_runnable_threads) {
  const int32_t hw = std::max(hardware_threads, 1);
  const int32_t wanted = std::clamp(hw / 2, std::min(hw, 2), 8);
  return std::clamp(hw - std::max(other_runnable_threads, 0), 1, wanted);
}

namespace {

// Threads runnable right now besides the caller (the fourth field of /proc/loadavg,
// "runnable/total", counts the caller too); 0 when it cannot be read. An instant count
// rather than the load average, which would still hold this engine's previous run.
int32_t other_runnable_threads() {
  std::ifstream in("/proc/loadavg");
  double avg1 = 0, avg5 = 0, avg15 = 0;
  int32_t runnable = 0;
  if (!(in >> avg1 >> avg5 >> avg15 >> runnable)) return 0;
  return std::max(runnable - 1, 0);
}

}  // namespace

int32_t encoder_threads(const transcribe_session& s) {
  if (s.n_threads > 0) return s.n_threads;
  return default_encoder_threads(static_cast<int32_t>(std::thread::hardware_concurrency()), other_runnable_threads());
}

double ms_per_encoder_frame(const ParakeetHParams& hp) {
  return static_cast<double>(hp.subsampling_factor) * 1000.0 * static_cast<double>(hp.fe_hop_length) /
         static_cast<double>(hp.fe_sample_rate);
}

bool is_language_tag_piece(std::string_view piece) {
  if (piece.size() < 7 || piece.front() != '<' || piece.back() != '>') return false;
  const std::string_view inner = piece.substr(1, piece.size() - 2);
  const size_t dash = inner.find('-');
  if (dash == std::string_view::npos || dash < 2 || dash > 3) return false;
  for (size_t i = 0; i < dash; ++i) {
    if (!is_ascii_lower(inner[i])) return false;
  }
  const std::string_view region = inner.substr(dash + 1);
  if (region.size() < 2 || region.size() > 4) return false;
  for (char c : region) {
    if (!is_ascii_letter(c)) return false;
  }
  return true;
}

bool is_strippable_special(const Tokenizer& tok, int32_t id) {
  return tok.is_control(id) || is_language_tag_piece(tok.token(id));
}

void append_token_entries(const Tokenizer& tok, const std::vector<TdtToken>& tokens, double ms, bool keep_special,
                          std::vector<transcribe_session::TokenEntry>& out, std::vector<int32_t>& ids) {
  for (const TdtToken& t : tokens) {
    if (!keep_special && is_strippable_special(tok, t.id)) continue;
    transcribe_session::TokenEntry e;
    e.id = t.id;
    e.text = tok.decode(&t.id, 1);
    e.confidence = t.confidence;
    e.t0_ms = std::llround(ms * t.frame);
    e.t1_ms = std::llround(ms * (static_cast<double>(t.frame) + t.duration));
    e.segment = 0;
    e.word = -1;
    out.push_back(std::move(e));
    ids.push_back(t.id);
  }
}

void populate_result(transcribe_session& s, const ParakeetModel& m, const transcribe_run_params& p,
                     const std::vector<TdtToken>& tokens) {
  const Tokenizer& tok = m.vocab;
  std::vector<int32_t> ids;
  append_token_entries(tok, tokens, ms_per_encoder_frame(m.hparams), p.keep_special_tokens != 0, s.tokens, ids);
  if (s.tokens.empty()) return;

  // Words: a piece that begins with the word mark starts a new one.
  const int32_t n = static_cast<int32_t>(s.tokens.size());
  auto close_word = [&](int32_t first, int32_t end) {
    transcribe_session::WordEntry w;
    w.t0_ms = s.tokens[first].t0_ms;
    w.t1_ms = s.tokens[end - 1].t1_ms;
    w.first_token = first;
    w.n_tokens = end - first;
    w.text = tok.decode(ids.data() + first, end - first);
    if (!w.text.empty() && w.text.front() == ' ') w.text.erase(0, 1);
    for (int32_t i = first; i < end; ++i) s.tokens[i].word = static_cast<int32_t>(s.words.size());
    s.words.push_back(std::move(w));
  };
  int32_t first = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (starts_word(tok.token(ids[i]))) {
      close_word(first, i);
      first = i;
    }
  }
  close_word(first, n);

  s.text = collapse_spaces(tok.decode(ids.data(), n));
  transcribe_session::SegmentEntry seg;
  seg.text = s.text;
  seg.t0_ms = s.tokens.front().t0_ms;
  seg.t1_ms = s.tokens.back().t1_ms;
  seg.first_word = 0;
  seg.n_words = static_cast<int32_t>(s.words.size());
  seg.first_token = 0;
  seg.n_tokens = n;
  s.segments.push_back(std::move(seg));

  const int32_t g = p.timestamp_granularity == 1 ? m.caps.max_timestamp_kind : p.timestamp_granularity;
  apply_granularity(s, g);
  s.timestamp_kind = g;
  s.valid = true;
}

transcribe_status decode_and_populate(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& p,
                                      const float* enc, int32_t t_enc, int32_t d_model, int32_t batch_index,
                                      const char* dump_name) {
  std::string name = dump_name != nullptr ? dump_name : "dec.enc_out";
  if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
  if (debug::enabled()) {
    dump_frames(name.c_str(), enc, t_enc, d_model,
                dump_name != nullptr ? "decoder.enc_out_prompted" : "decoder.enc_out");
  }

  s.tokens.clear();
  const DecodeHooks hooks{s.abort_callback, s.abort_user_data, nullptr};
  const int64_t t0 = now_us();
  using Search = transcribe_status (*)(const HostDecoderWeights&, const float*, int, int, int, std::vector<TdtToken>&,
                                       const DecodeHooks&);
  Search search = nullptr;
  switch (m.hparams.head_kind) {
    case head_tdt: search = &decode_tdt_greedy; break;
    case head_rnnt: search = &decode_rnnt_greedy; break;
    case head_ctc: search = &decode_ctc_greedy; break;
    default: break;
  }
  const transcribe_status st = search != nullptr
                                   ? search(m.host_decoder, enc, t_enc, d_model, encoder_threads(s), s.tokens, hooks)
                                   : TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.decode_us = now_us() - t0;
  if (st == TRANSCRIBE_ERR_ABORTED) {
    // What was decoded before the stop is the partial transcript the caller keeps.
    s.aborted = true;
    populate_result(s, m, p, s.tokens);
    return st;
  }
  if (st != TRANSCRIBE_OK) return st;
  populate_result(s, m, p, s.tokens);
  return TRANSCRIBE_OK;
}

transcribe_status encode_features(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& p,
                                  int32_t n_frames, int32_t& t_enc, int32_t& d_model) {
  const ParakeetHParams& hp = m.hparams;
  const int64_t t0 = now_us();
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = ggml_init({kComputeCtxBytes, nullptr, true});
  if (s.compute_ctx == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_GGUF;
  }
  const EncoderBuild eb = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, attention_kv_type(s.kv_type),
                                              m.backend_name.c_str(), nullptr, 1, false);
  if (eb.mel_in == nullptr || eb.output == nullptr || eb.graph == nullptr) return TRANSCRIBE_ERR_GGUF;

  if (!ensure_scheduler(s, m)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF;
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eb.graph)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_alloc_graph failed");
    return TRANSCRIBE_ERR_GGUF;
  }

  set_input_f32(eb.mel_in, s.mel.data(), s.mel.size());
  if (debug::enabled()) {
    const int64_t shape[] = {hp.fe_num_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "encoder.mel");
  }

  int32_t prompt_id = -1;
  if (eb.prompt_one_hot_in != nullptr) {
    prompt_id = resolve_prompt_id(hp, p.language);
    if (prompt_id < 0) {
      if (p.language != nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: language \"%s\" not in prompt dictionary", p.language);
      } else {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: language <null> not in prompt dictionary");
      }
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
  }
  std::vector<float> scratch;
  if (!fill_encoder_inputs(eb, hp, nullptr, prompt_id, s.inv_freq, s.pos_emb, scratch)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: prompt_id %d out of range [0, %d)", prompt_id, hp.num_prompts);
    return TRANSCRIBE_ERR_GGUF;
  }

  configure_sched_n_threads(s.sched, encoder_threads(s));
  if (const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, eb.graph); gs != GGML_STATUS_SUCCESS) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(gs));
    return TRANSCRIBE_ERR_GGUF;
  }
  s.encode_us = now_us() - t0;
  s.decode_us = 0;

  if (debug::enabled()) {
    dump_encoder_probes(eb);
    dump_graph_tensor("enc.final", eb.final_out, "encoder.final");
    dump_graph_tensor("enc.prompted", eb.prompted, "encoder.prompted");
  }

  const ggml_tensor* out = eb.output;
  d_model = static_cast<int32_t>(out->ne[0]);
  t_enc = static_cast<int32_t>(out->ne[1]);
  if (d_model < 1 || t_enc < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", d_model, t_enc);
    return TRANSCRIBE_ERR_GGUF;
  }
  s.enc_host.resize(static_cast<size_t>(t_enc) * d_model);
  ggml_backend_tensor_get(out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));

  if (hp.prompt_enabled && debug::enabled()) {
    std::vector<float> plain(static_cast<size_t>(ggml_nelements(eb.final_out)));
    ggml_backend_tensor_get(eb.final_out, plain.data(), 0, plain.size() * sizeof(float));
    dump_frames("dec.enc_out", plain.data(), t_enc, static_cast<int32_t>(eb.final_out->ne[0]), "decoder.enc_out");
  }
  return TRANSCRIBE_OK;
}

transcribe_status run_one_shot_inner(ParakeetSession& s, const ParakeetModel& m, const float* samples, int n,
                                     const transcribe_run_params& p) {
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  if (!m.frontend.has_value()) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  const int64_t t0 = now_us();
  int32_t n_mels = 0, n_frames = 0;
  if (const transcribe_status st =
          m.frontend->compute(samples, static_cast<uint64_t>(n), s.mel, n_mels, n_frames, encoder_threads(s));
      st != TRANSCRIBE_OK) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  s.features_us = now_us() - t0;

  int32_t t_enc = 0, d_model = 0;
  if (const transcribe_status st = encode_features(s, m, p, n_frames, t_enc, d_model); st != TRANSCRIBE_OK) {
    return st;
  }
  // A long encoder pass is where a waiting dictation or the exit drain is most likely to
  // have asked for the engine back.
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  return decode_and_populate(s, m, p, s.enc_host.data(), t_enc, d_model, -1,
                             m.hparams.prompt_enabled ? "dec.enc_out_prompted" : nullptr);
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p) {
  if (session == nullptr || samples == nullptr || n < 1 || session->model == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<ParakeetSession*>(session);
  const ParakeetModel* m = s->pk_model();
  if (m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_run_params defaults;
  transcribe_run_params_init(&defaults);
  s->clear_result();
  return run_one_shot_inner(*s, *m, samples, n, p != nullptr ? *p : defaults);
}

}  // namespace transcribe::parakeet
