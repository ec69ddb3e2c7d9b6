// Several utterances in one call: features in parallel, windows encoded one after
// another, then one padded prefill and a lockstep decode (flash attention only), or
// one run after another.
#include <algorithm>
#include <cmath>

#include "engine/core/audio_lm.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/voxtral/graphs.h"
#include "engine/families/voxtral/run.h"

namespace transcribe::voxtral {

namespace {

struct Utterance {
  std::vector<float> mel;
  int32_t frames = 0;
  int32_t windows = 0;
  std::vector<float> emb;
  Prompt prompt;
};

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  const VoxtralModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || lengths == nullptr || n < 1 || mp->backend_plan.backends.empty() ||
      !mp->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const VoxtralModel& m = *mp;
  const VoxtralHParams& hp = m.hparams;
  auto& s = *static_cast<VoxtralSession*>(session);
  debug::init();
  if (!s.enc_flash || !s.dec_flash || n == 1 || debug::enabled()) return audio_lm::run_each(s, &run, samples, lengths, n, p);

  const int32_t L = audio_lm::context_limit(s, hp.lm);
  std::vector<Utterance> u(static_cast<size_t>(n));
  const int64_t feat_t0 = ggml_time_us();
  parallel_for_all(n, default_n_threads(s.n_threads > 0 ? s.n_threads : 8), [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || lengths[i] < 1) return true;
    if (window_features(m, samples[i], lengths[i], 1, x.mel, x.frames, true) != TRANSCRIBE_OK) x.frames = 0;
    x.windows = window_geometry(hp, lengths[i]).count;
    return true;
  });
  const int64_t features_us = ggml_time_us() - feat_t0;

  const int64_t enc_t0 = ggml_time_us();
  int32_t most_audio = 0;
  std::vector<audio_lm::BatchPrompt> prompts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    audio_lm::BatchPrompt& b = prompts[static_cast<size_t>(i)];
    if (x.frames < 1) continue;
    if (auto st = encode_windows(s, m, x.mel, x.frames, x.windows, x.emb, true)) {
      if (st == TRANSCRIBE_ERR_ABORTED) return st;
      continue;
    }
    const int32_t K = window_geometry(hp, 0).tokens * x.windows;
    if (build_run_prompt(m, p, K, x.prompt) != TRANSCRIBE_OK) continue;
    const int32_t M = static_cast<int32_t>(x.prompt.ids.size());
    if (L < M + kGenerationReserve) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token "
              "context (need %d incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
              "or split it into segments.",
              i, K, M - K, L, M + kGenerationReserve);
      b.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    most_audio = std::max(most_audio, K);
    b = {true, TRANSCRIBE_OK, x.prompt.ids, x.prompt.prefix, K, &x.emb};
  }
  const int64_t encoder_us = ggml_time_us() - enc_t0;

  const int32_t G = audio_lm::longest_prompt(prompts);
  const int32_t budget = std::min(std::max(kGenerationReserve, most_audio), L - G);
  const audio_lm::BatchRun run{.cache_size = causal_lm::cache_positions_for(G + budget, L),
                               .budget = budget,
                               .eos = hp.eos_id,
                               .prefill_mib = 64,
                               .sample_rate = hp.fe_sample_rate,
                               .features_us = features_us,
                               .encoder_us = encoder_us};
  return audio_lm::decode_batch(s, m, lm_view(m.weights, hp), prompts, lengths, run,
                                [&](std::vector<int32_t>& tokens) { return reply_text(m, tokens); });
}

}  // namespace transcribe::voxtral
