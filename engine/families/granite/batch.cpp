// Several utterances with one set of run parameters: one by one through the single run,
// or, with flash attention, features in parallel, encoder and projector per utterance,
// and the language model for all of them in one batched cache.
#include <algorithm>

#include "engine/core/audio_lm.h"
#include "engine/core/audio_lm_batch.h"
#include "engine/core/batch.h"
#include "engine/families/granite/encoder.h"
#include "engine/families/granite/graphs.h"
#include "engine/families/granite/model.h"
#include "engine/families/granite/run.h"

namespace transcribe::granite {

int32_t batched_cache_positions(int32_t need, int32_t limit) { return causal_lm::cache_positions_for(need, limit); }

namespace {

// The utterances decoded together.
transcribe_status run_together(const GraniteModel& m, GraniteSession& s, const float* const* samples,
                               const int* lengths, int n, const transcribe_run_params* p) {
  const GraniteHParams& hp = m.hparams;
  std::vector<int32_t> prefix, suffix;
  if (build_granite_affixes(m, p, prefix, suffix) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t limit = audio_lm::context_limit(s, hp.lm);
  const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
  std::vector<audio_lm::BatchUtterance> us(static_cast<size_t>(n));
  std::vector<audio_lm::BatchPrompt> prompts;
  audio_lm::BatchRun run{
      .budget = kOutputBudget, .eos = hp.eos_token_id, .prefill_mib = 64, .step_mib = 32, .sample_rate = hp.fe_sample_rate};
  const auto features = [&](int i) {
    audio_lm::BatchUtterance& u = us[static_cast<size_t>(i)];
    int32_t t = 0;
    if (compute_mel_encoder_input(*m.frontend, samples[i], lengths[i], 1, u.features, t) == TRANSCRIBE_OK) u.frames = t;
  };
  const auto prompt = [&](int i, audio_lm::BatchPrompt& b) -> transcribe_status {
    audio_lm::BatchUtterance& u = us[static_cast<size_t>(i)];
    if (u.frames < 1) return TRANSCRIBE_OK;
    s.mel_input = u.features;
    int64_t encode_us = 0;
    if (encode_utterance(s, m, u.frames, false, "granite encode_one", encode_us) != TRANSCRIBE_OK || s.n_audio < 1) {
      return TRANSCRIBE_OK;
    }
    u.rows = s.audio_embeds;
    audio_lm::admit(b, prompt_ids(prefix, s.n_audio, suffix), static_cast<int32_t>(prefix.size()), s.n_audio, &u.rows,
                    kFamily, kOutputBudget, limit, i);
    return TRANSCRIBE_OK;
  };
  if (auto st = audio_lm::make_batch_prompts(s, samples, lengths, n, threads, features, prompt, prompts, run)) return st;
  run.cache_size = batched_cache_positions(audio_lm::longest_prompt(prompts) + kOutputBudget, limit);
  const bool words = p != nullptr && p->timestamp_granularity == 3;
  return audio_lm::decode_batch_published(
      s, m, lm_view(m.weights, hp), prompts, run, [&](size_t i, std::vector<int32_t>& g) {
        if (!g.empty() && g.back() == hp.eos_token_id) g.pop_back();
        transcribe_session::ResultSet r;
        const int64_t duration = hp.fe_sample_rate > 0 ? int64_t{lengths[i]} * 1000 / hp.fe_sample_rate : 0;
        publish_text(m.vocab.decode(g.data(), static_cast<int32_t>(g.size())), duration, words, r.text, r.words,
                     r.segments, r.timestamp_kind);
        return r;
      });
}

// Whether the session can decode utterances together.
bool batched(const GraniteSession& s) { return s.dec_flash; }

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  return audio_lm::batch_or_each(session, arch, samples, lengths, n, p, &run, false, &batched, &run_together);
}

}  // namespace transcribe::granite
