// Several utterances in one call: features in parallel, windows encoded one after
// another, then one padded prefill and a lockstep decode (flash attention only), or
// one run after another.
#include <algorithm>
#include <cmath>

#include "engine/core/audio_lm.h"
#include "engine/core/audio_lm_batch.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/families/voxtral/graphs.h"
#include "engine/families/voxtral/run.h"

namespace transcribe::voxtral {

namespace {

struct Utterance : audio_lm::BatchUtterance {
  int32_t windows = 0;
  Prompt prompt;
};

}  // namespace

namespace {

// The utterances decoded together.
transcribe_status run_together(const VoxtralModel& m, VoxtralSession& s, const float* const* samples,
                               const int* lengths, int n, const transcribe_run_params* p) {
  const VoxtralHParams& hp = m.hparams;
  const int32_t L = audio_lm::context_limit(s, hp.lm);
  std::vector<Utterance> u(static_cast<size_t>(n));
  int32_t most_audio = 0;
  std::vector<audio_lm::BatchPrompt> prompts;
  audio_lm::BatchRun run{.eos = hp.eos_id, .prefill_mib = 64, .sample_rate = hp.fe_sample_rate};
  const auto features = [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (window_features(m, samples[i], lengths[i], 1, x.features, x.frames, true) != TRANSCRIBE_OK) x.frames = 0;
    x.windows = window_geometry(hp, lengths[i]).count;
  };
  const auto prompt = [&](int i, audio_lm::BatchPrompt& b) -> transcribe_status {
    Utterance& x = u[static_cast<size_t>(i)];
    if (x.frames < 1) return TRANSCRIBE_OK;
    if (auto st = encode_windows(s, m, x.features, x.frames, x.windows, x.rows, true)) return st;
    const int32_t K = window_geometry(hp, 0).tokens * x.windows;
    if (build_run_prompt(m, p, K, x.prompt) != TRANSCRIBE_OK) return TRANSCRIBE_OK;
    const int32_t M = static_cast<int32_t>(x.prompt.ids.size());
    if (L < M + kGenerationReserve) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token "
              "context (need %d incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
              "or split it into segments.",
              i, K, M - K, L, M + kGenerationReserve);
      b.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      return TRANSCRIBE_OK;
    }
    most_audio = std::max(most_audio, K);
    b = {true, TRANSCRIBE_OK, x.prompt.ids, x.prompt.prefix, K, &x.rows};
    return TRANSCRIBE_OK;
  };
  if (auto st = audio_lm::make_batch_prompts(s, samples, lengths, n, default_n_threads(s.n_threads > 0 ? s.n_threads : 8),
                                             features, prompt, prompts, run)) {
    return st;
  }
  const int32_t G = audio_lm::longest_prompt(prompts);
  run.budget = std::min(std::max(kGenerationReserve, most_audio), L - G);
  run.cache_size = causal_lm::cache_positions_for(G + run.budget, L);
  return audio_lm::decode_batch(s, m, lm_view(m.weights, hp), prompts, lengths, run,
                                [&](std::vector<int32_t>& tokens) { return reply_text(m, tokens); });
}

// Whether the session can decode utterances together.
bool batched(const VoxtralSession& s) { return s.enc_flash && s.dec_flash; }

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  return audio_lm::batch_or_each(session, arch, samples, lengths, n, p, &run, true, &batched, &run_together);
}

}  // namespace transcribe::voxtral
