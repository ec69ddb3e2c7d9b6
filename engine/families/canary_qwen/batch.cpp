// Several utterances in one call: encoded one by one, then prefilled and decoded
// together in padded batched graphs (flash attention only), or one run after another.
#include <algorithm>
#include <cmath>

#include "engine/core/audio_lm.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/canary_qwen/graphs.h"
#include "engine/families/canary_qwen/run.h"

namespace transcribe::canary_qwen {

namespace {

struct Utterance {
  std::vector<float> mel;
  int32_t t_mel = 0;
  std::vector<float> frames;
};

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  const CanaryQwenModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || lengths == nullptr || n < 1 || mp->backend_plan.backends.empty() ||
      !mp->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const CanaryQwenModel& m = *mp;
  const CanaryQwenHParams& hp = m.hparams;
  auto& s = *static_cast<CanaryQwenSession*>(session);
  if (!s.dec_flash || n == 1 || debug::enabled()) return audio_lm::run_each(s, &run, samples, lengths, n, p);

  debug::init();
  const int32_t limit = audio_lm::context_limit(s, hp.lm);
  std::vector<Utterance> u(static_cast<size_t>(n));
  const int64_t feat_t0 = ggml_time_us();
  parallel_for_all(n, default_n_threads(s.n_threads), [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || lengths[i] < 1) return true;
    int32_t mels = 0;
    if (m.frontend->compute(samples[i], static_cast<uint64_t>(lengths[i]), x.mel, mels, x.t_mel, 1) != TRANSCRIBE_OK) {
      x.t_mel = 0;
    }
    return true;
  });
  const int64_t features_us = ggml_time_us() - feat_t0;

  int64_t encoder_us = 0;
  std::vector<audio_lm::BatchPrompt> prompts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[static_cast<size_t>(i)];
    audio_lm::BatchPrompt& b = prompts[static_cast<size_t>(i)];
    int32_t t_audio = 0;
    if (x.t_mel < 1) continue;
    if (encode_to_host(s, m, x.mel, x.t_mel, t_audio, encoder_us, true) != TRANSCRIBE_OK) continue;
    x.frames = s.audio_emb;
    std::vector<int32_t> ids = prompt_ids(m, t_audio);
    const int32_t t_prompt = static_cast<int32_t>(ids.size());
    if (audio_lm::check_room(kFamily, t_audio, t_prompt, kOutputBudget, limit, i)) {
      b.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    b = {true, TRANSCRIBE_OK, std::move(ids), static_cast<int32_t>(m.prompt_prefix.size()), t_audio, &x.frames};
  }

  const int32_t longest = audio_lm::longest_prompt(prompts);
  const audio_lm::BatchRun run{.cache_size = causal_lm::cache_positions_for(longest + kOutputBudget, limit),
                               .budget = kOutputBudget,
                               .eos = hp.eos_id,
                               .sample_rate = hp.fe_sample_rate,
                               .features_us = features_us,
                               .encoder_us = encoder_us};
  return audio_lm::decode_batch(s, m, lm_view(m.weights, hp), prompts, lengths, run,
                                [&](std::vector<int32_t>& tokens) { return reply_text(m, tokens); });
}

}  // namespace transcribe::canary_qwen
