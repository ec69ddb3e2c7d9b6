// Several utterances in one call: encoded one by one, then prefilled and decoded
// together in padded batched graphs (flash attention only), or one run after another.
#include <algorithm>
#include <cmath>

#include "engine/core/audio_lm.h"
#include "engine/core/audio_lm_batch.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/families/canary_qwen/graphs.h"
#include "engine/families/canary_qwen/run.h"

namespace transcribe::canary_qwen {

namespace {

// The utterances decoded together.
transcribe_status run_together(const CanaryQwenModel& m, CanaryQwenSession& s, const float* const* samples,
                               const int* lengths, int n, const transcribe_run_params* /*p*/) {
  const CanaryQwenHParams& hp = m.hparams;
  const int32_t limit = audio_lm::context_limit(s, hp.lm);
  std::vector<audio_lm::BatchUtterance> u(static_cast<size_t>(n));
  std::vector<audio_lm::BatchPrompt> prompts;
  audio_lm::BatchRun run{.budget = kOutputBudget, .eos = hp.eos_id, .sample_rate = hp.fe_sample_rate};
  const auto features = [&](int i) {
    audio_lm::BatchUtterance& x = u[static_cast<size_t>(i)];
    int32_t mels = 0;
    if (m.frontend->compute(samples[i], static_cast<uint64_t>(lengths[i]), x.features, mels, x.frames, 1) !=
        TRANSCRIBE_OK) {
      x.frames = 0;
    }
  };
  const auto prompt = [&](int i, audio_lm::BatchPrompt& b) -> transcribe_status {
    audio_lm::BatchUtterance& x = u[static_cast<size_t>(i)];
    int32_t t_audio = 0;
    int64_t encoder_us = 0;
    if (x.frames < 1 || encode_to_host(s, m, x.features, x.frames, t_audio, encoder_us, true) != TRANSCRIBE_OK) {
      return TRANSCRIBE_OK;
    }
    x.rows = s.audio_emb;
    audio_lm::admit(b, prompt_ids(m, t_audio), static_cast<int32_t>(m.prompt_prefix.size()), t_audio, &x.rows, kFamily,
                    kOutputBudget, limit, i);
    return TRANSCRIBE_OK;
  };
  if (auto st = audio_lm::make_batch_prompts(s, samples, lengths, n, default_n_threads(s.n_threads), features, prompt,
                                             prompts, run)) {
    return st;
  }
  run.cache_size = causal_lm::cache_positions_for(audio_lm::longest_prompt(prompts) + kOutputBudget, limit);
  return audio_lm::decode_batch(s, m, lm_view(m.weights, hp), prompts, lengths, run,
                                [&](std::vector<int32_t>& tokens) { return reply_text(m, tokens); });
}

// Whether the session can decode utterances together.
bool batched(const CanaryQwenSession& s) { return s.dec_flash; }

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  return audio_lm::batch_or_each(session, arch, samples, lengths, n, p, &run, true, &batched, &run_together);
}

}  // namespace transcribe::canary_qwen
