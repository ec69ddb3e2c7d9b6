// Several utterances in one call: features in parallel, encoder and adaptor one by one,
// then every prompt prefilled and decoded together in batched graphs (flash attention
// only), or one run after another.
#include <algorithm>
#include <cmath>

#include "engine/core/audio_lm.h"
#include "engine/core/audio_lm_batch.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/families/funasr_nano/graphs.h"
#include "engine/families/funasr_nano/run.h"

namespace transcribe::funasr_nano {

namespace {

// The utterances decoded together.
transcribe_status run_together(const FunAsrNanoModel& m, FunAsrNanoSession& s, const float* const* samples,
                               const int* lengths, int n, const transcribe_run_params* p) {
  const FunAsrNanoHParams& hp = m.hparams;
  const int32_t limit = audio_lm::context_limit(s, hp.lm);
  const char* language = p != nullptr ? p->language : nullptr;
  const bool itn_on = p != nullptr && p->itn == 2;
  std::vector<audio_lm::BatchUtterance> u(static_cast<size_t>(n));
  std::vector<audio_lm::BatchPrompt> prompts;
  audio_lm::BatchRun run{.budget = kOutputBudget, .eos = hp.eos_token_id, .sample_rate = hp.sample_rate};
  const auto features = [&](int i) {
    audio_lm::BatchUtterance& x = u[static_cast<size_t>(i)];
    const int32_t t = m.frontend->compute(samples[i], static_cast<uint64_t>(lengths[i]), x.features);
    if (t > 0) x.frames = t;
  };
  const auto prompt = [&](int i, audio_lm::BatchPrompt& b) -> transcribe_status {
    audio_lm::BatchUtterance& x = u[static_cast<size_t>(i)];
    if (x.frames < 1) return TRANSCRIBE_OK;
    s.features = x.features;
    int64_t encode_us = 0;
    if (encode_utterance(s, m, x.frames, false, encode_us) != TRANSCRIBE_OK) return TRANSCRIBE_OK;
    const int32_t n_audio = compute_fake_token_len(x.frames, hp.use_low_frame_rate);
    x.rows.assign(s.adaptor_out.begin(), s.adaptor_out.begin() + static_cast<ptrdiff_t>(n_audio) * hp.adaptor_llm_dim);
    std::vector<int32_t> ids;
    int32_t prefix_len = 0;
    if (build_funasr_nano_prompt(m.vocab, m.chat, language, itn_on, n_audio, ids, prefix_len) == TRANSCRIBE_OK) {
      audio_lm::admit(b, std::move(ids), prefix_len, n_audio, &x.rows, kFamily, kOutputBudget, limit, i);
    }
    return TRANSCRIBE_OK;
  };
  if (auto st = audio_lm::make_batch_prompts(s, samples, lengths, n, s.n_threads < 1 ? default_n_threads(8) : s.n_threads,
                                             features, prompt, prompts, run)) {
    return st;
  }
  run.cache_size = causal_lm::cache_positions_for(audio_lm::longest_prompt(prompts) + kOutputBudget, limit);
  return audio_lm::decode_batch(s, m, lm_view(m.weights, hp), prompts, lengths, run, [&](std::vector<int32_t>& g) {
    if (!g.empty() && g.back() == hp.eos_token_id) g.pop_back();
    return m.vocab.decode(g.data(), static_cast<int32_t>(g.size()));
  });
}

// Whether the session can decode utterances together.
bool batched(const FunAsrNanoSession& s) { return s.dec_flash; }

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  return audio_lm::batch_or_each(session, arch, samples, lengths, n, p, &run, false, &batched, &run_together);
}

}  // namespace transcribe::funasr_nano
