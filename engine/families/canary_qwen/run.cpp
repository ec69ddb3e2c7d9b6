#include "engine/families/canary_qwen/run.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/canary_qwen/graphs.h"

namespace transcribe::canary_qwen {

using audio_lm::alloc_graph;
using audio_lm::dump;

namespace {

// The layer outputs are dumped under their own names, "enc.block.<l>.out" and
// "dec.block.<l>.out", which the graphs gave them.
void dump_encoder(const EncoderBuild& e) {
  dump("enc.pos_emb", e.pos_emb_in, "encoder.pos_emb");
  dump("enc.pre_encode.out", e.pre_encode_out, "encoder.pre_encode");
  dump(e.taps.block0, "encoder.block0");
  dump(e.taps.block_mid, "encoder.block_mid");
  dump(e.taps.block_last, "encoder.block_last");
  dump("enc.final", e.enc_final, "encoder.final");
  dump("perception.proj.out", e.out, "perception.proj.out");
}

void dump_prefill(const PrefillBuild& p) {
  dump("dec.audio_injected", p.audio_injected, "decoder.audio_injected");
  dump(p.block0_out, "decoder.block0");
  dump(p.block_mid_out, "decoder.block_mid");
  if (p.block_last_out != p.block_mid_out) dump(p.block_last_out, "decoder.block_last");
  dump("dec.out_before_head", p.out_before_head, "decoder.out_before_head");
  dump("dec.logits_raw.gen0", p.logits, "decoder.logits.gen0");
}

void log_step_census(const ggml_cgraph* gf) {
  const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(gf));
  log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
  std::vector<int> count(GGML_OP_COUNT, 0);
  for (int i = 0; i < n; ++i) ++count[ggml_graph_node(const_cast<ggml_cgraph*>(gf), i)->op];
  int shown = 0;
  for (int op = 0; op < GGML_OP_COUNT && shown < 12; ++op) {
    if (count[static_cast<size_t>(op)] <= 0) continue;
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
            count[static_cast<size_t>(op)]);
    ++shown;
  }
}

void log_profile(const audio_lm::DecodeResult& r, int32_t t_prompt, bool flash) {
  log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] T_prompt=%d steps=%d use_flash=%d", t_prompt, r.steps, flash ? 1 : 0);
  log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] prefill=%.2f ms, steps=%.2f ms (mean %.2f ms)",
          static_cast<double>(r.prefill_us) / 1000.0, static_cast<double>(r.steps_us) / 1000.0,
          r.steps > 0 ? static_cast<double>(r.steps_us) / 1000.0 / r.steps : 0.0);
}

}  // namespace

transcribe_status encode_to_host(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<float>& mel,
                                 int32_t t_mel, int32_t& t_audio, int64_t& encoder_us, bool quiet) {
  const CanaryQwenHParams& hp = m.hparams;
  if (reset_ctx(s, 32) != TRANSCRIBE_OK) {
    return quiet ? TRANSCRIBE_ERR_GGUF : log_error(TRANSCRIBE_ERR_GGUF, "canary_qwen run: ggml_init failed (encoder)");
  }
  const EncoderBuild e = build_encoder_graph(s.compute_ctx, m.weights, hp, t_mel, conformer::kFlashKvAuto,
                                             s.enc_flash, m.backend_name.c_str());
  if (e.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) {
    return quiet ? TRANSCRIBE_ERR_GGUF
                 : log_error(TRANSCRIBE_ERR_GGUF, "canary_qwen run: ggml_backend_sched_new failed");
  }
  if (!alloc_graph(sched, e.graph)) {
    return quiet ? TRANSCRIBE_ERR_OUT_OF_MEMORY
                 : log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                             "canary_qwen run: encoder graph allocation failed — out of memory.");
  }
  ggml_backend_tensor_set(e.mel_in, mel.data(), 0, ggml_nbytes(e.mel_in));
  if (e.pos_emb_in != nullptr) {
    const int32_t t_enc = static_cast<int32_t>((e.pos_emb_in->ne[1] + 1) / 2);
    build_relpos_emb_host(s.pos_emb, s.inv_freq, hp.enc_d_model, t_enc);
    ggml_backend_tensor_set(e.pos_emb_in, s.pos_emb.data(), 0, ggml_nbytes(e.pos_emb_in));
  }
  configure_sched_n_threads(sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const ggml_status st = ggml_backend_sched_graph_compute(sched, e.graph);
  if (st != GGML_STATUS_SUCCESS) {
    return quiet ? TRANSCRIBE_ERR_GGUF
                 : log_error(TRANSCRIBE_ERR_GGUF, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(st));
  }
  encoder_us += ggml_time_us() - t0;
  if (!quiet && debug::enabled()) {
    const int64_t shape[2] = {t_mel, 128};
    debug::dump_host_f32("enc.mel.in", mel.data(), int64_t{t_mel} * 128, shape, 2, "frontend.mel.norm");
    dump_encoder(e);
  }
  t_audio = static_cast<int32_t>(e.out->ne[1]);
  s.audio_emb.resize(static_cast<size_t>(t_audio) * static_cast<size_t>(hp.lm.hidden));
  ggml_backend_tensor_get(e.out, s.audio_emb.data(), 0, s.audio_emb.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

std::vector<int32_t> prompt_ids(const CanaryQwenModel& m, int32_t t_audio) {
  std::vector<int32_t> ids = m.prompt_prefix;
  ids.insert(ids.end(), static_cast<size_t>(std::max(t_audio, 0)), m.hparams.audio_locator_id);
  ids.insert(ids.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
  return ids;
}

std::string reply_text(const CanaryQwenModel& m, std::vector<int32_t> ids) {
  if (!ids.empty() && ids.back() == m.hparams.eos_id) ids.pop_back();
  return m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params*) {
  const CanaryQwenModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || n < 1 || mp->plan.backends.empty() || !mp->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const CanaryQwenModel& m = *mp;
  auto& s = *static_cast<CanaryQwenSession*>(session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  s.clear_result();

  int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, t_mel = 0;
  if (auto st = m.frontend->compute(samples, static_cast<uint64_t>(n), s.mel, n_mels, t_mel, s.n_threads))
    return log_error(st, "canary_qwen run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
  s.features_us = ggml_time_us() - t0;
  (void)n_mels;
  return run_from_features(s, t_mel, n);
}

transcribe_status run_from_features(CanaryQwenSession& s, int32_t t_mel, int n) {
  const CanaryQwenModel& m = *model_of(&s);
  const CanaryQwenHParams& hp = m.hparams;
  int32_t t_audio = 0;
  int64_t enc_us = 0;
  if (auto st = encode_to_host(s, m, s.mel, t_mel, t_audio, enc_us, false)) return st;
  s.encode_us = enc_us;

  const std::vector<int32_t> ids = prompt_ids(m, t_audio);
  const int32_t t_prompt = static_cast<int32_t>(ids.size());
  const audio_lm::LmView lm = lm_view(m.weights, hp);
  const audio_lm::LmSession ls = audio_lm::lm_session(s, m, s.dec_flash);
  if (auto st = audio_lm::prepare_decode(ls, lm.shape, t_audio, t_prompt, kOutputBudget, kFamily)) return st;

  const int64_t decode_t0 = ggml_time_us();
  const bool dumping = debug::enabled();
  const bool profiling = env::flag("TRANZODEZO_PERF_DEBUG");
  audio_lm::DecodeRequest req;
  req.ids = &ids;
  req.audio = s.audio_emb.data();
  req.n_audio = t_audio;
  req.prefix_len = static_cast<int32_t>(m.prompt_prefix.size());
  req.budget = kOutputBudget;
  req.eos = hp.eos_id;
  req.prefill_mib = 32;
  req.step_mib = 16;
  req.last_row_only = !dumping;
  if (dumping) {
    req.on_prefill = [&](const PrefillBuild& pf) {
      dump_prefill(pf);
    };
  }
  req.on_step = [&](const StepBuild& g, int32_t step) {
    if (profiling && step == 1) log_step_census(g.graph);
    if (dumping && step == 8) dump("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
  };
  audio_lm::DecodeResult out;
  if (auto st = audio_lm::greedy_decode(ls, lm, req, out)) return st;
  if (profiling) log_profile(out, t_prompt, s.dec_flash);
  std::vector<int32_t>& generated = out.tokens;

  s.decode_us = ggml_time_us() - decode_t0;
  return audio_lm::publish_reply(s, reply_text(m, std::move(generated)), n, hp.fe_sample_rate);
}

}  // namespace transcribe::canary_qwen
