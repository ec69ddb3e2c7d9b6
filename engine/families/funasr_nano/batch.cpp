// Several utterances in one call: features in parallel, encoder and adaptor one by one,
// then every prompt prefilled and decoded together in batched graphs (flash attention
// only), or one run after another.
#include <algorithm>
#include <cmath>

#include "engine/core/audio_lm.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/funasr_nano/graphs.h"
#include "engine/families/funasr_nano/run.h"

namespace transcribe::funasr_nano {

namespace {

struct Utterance {
  std::vector<float> features;
  int32_t t = 0;
  std::vector<float> rows;
};

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  const FunAsrNanoModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || lengths == nullptr || n < 1 || mp->backend_plan.backends.empty() ||
      !mp->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const FunAsrNanoModel& m = *mp;
  const FunAsrNanoHParams& hp = m.hparams;
  auto& s = *static_cast<FunAsrNanoSession*>(session);
  debug::init();
  if (!s.flash_dec || n == 1 || debug::enabled()) return audio_lm::run_each(s, &run, samples, lengths, n, p, false);

  const int32_t limit = audio_lm::context_limit(s, hp.lm);
  const char* language = p != nullptr ? p->language : nullptr;
  const bool itn_on = p != nullptr && p->itn == 2;
  std::vector<Utterance> u(static_cast<size_t>(n));
  const int64_t feat_t0 = ggml_time_us();
  parallel_for_all(n, s.n_threads < 1 ? default_n_threads(8) : s.n_threads, [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || lengths[i] < 1) return true;
    const int32_t t = m.frontend->compute(samples[i], static_cast<uint64_t>(lengths[i]), x.features);
    if (t > 0) x.t = t;
    return true;
  });
  const int64_t features_us = ggml_time_us() - feat_t0;

  int64_t encode_us = 0;
  std::vector<audio_lm::BatchPrompt> prompts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[static_cast<size_t>(i)];
    audio_lm::BatchPrompt& b = prompts[static_cast<size_t>(i)];
    if (x.t < 1) continue;
    s.features = x.features;
    if (encode_utterance(s, m, x.t, false, encode_us) != TRANSCRIBE_OK) continue;
    const int32_t n_audio = compute_fake_token_len(x.t, hp.use_low_frame_rate);
    x.rows.assign(s.adaptor_out.begin(), s.adaptor_out.begin() + static_cast<ptrdiff_t>(n_audio) * hp.adaptor_llm_dim);
    std::vector<int32_t> ids;
    int32_t prefix_len = 0;
    if (build_funasr_nano_prompt(m.vocab, m.chat, language, itn_on, n_audio, ids, prefix_len) != TRANSCRIBE_OK) {
      continue;
    }
    const int32_t n_i = static_cast<int32_t>(ids.size());
    if (audio_lm::check_room(kFamily, n_audio, n_i, kOutputBudget, limit, i)) {
      b.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    b = {true, TRANSCRIBE_OK, std::move(ids), prefix_len, n_audio, &x.rows};
  }

  const int32_t longest = audio_lm::longest_prompt(prompts);
  const audio_lm::BatchRun run{.cache_size = causal_lm::cache_positions_for(longest + kOutputBudget, limit),
                               .budget = kOutputBudget,
                               .eos = hp.eos_token_id,
                               .sample_rate = hp.sample_rate,
                               .features_us = features_us,
                               .encoder_us = encode_us};
  return audio_lm::decode_batch(s, m, lm_view(m.weights, hp), prompts, lengths, run, [&](std::vector<int32_t>& g) {
    if (!g.empty() && g.back() == hp.eos_token_id) g.pop_back();
    return m.vocab.decode(g.data(), static_cast<int32_t>(g.size()));
  });
}

}  // namespace transcribe::funasr_nano
