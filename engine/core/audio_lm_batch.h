#pragma once
// The entry an audio-LM family's batch shares: the arguments checked, then either one run
// after another or the family's own decoding of the utterances together.
#include "engine/core/audio_lm.h"

namespace transcribe::audio_lm {

// 1 when the arguments do not hold (batch_model); one run after another (run_each with
// keep_cut) when `batched(s)` says the session cannot decode together or there is a
// single utterance; else `together(m, s, samples, lengths, n, p)`.
template <class Model, class Session>
transcribe_status batch_or_each(transcribe_session* session, const Arch& arch, const float* const* samples,
                                const int* lengths, int n, const transcribe_run_params* p, RunFn run, bool keep_cut,
                                bool (*batched)(const Session&),
                                transcribe_status (*together)(const Model&, Session&, const float* const*, const int*,
                                                              int, const transcribe_run_params*)) {
  const Model* m = batch_model<Model>(session, arch, samples, lengths, n);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  if (one_by_one(batched(s), n)) return run_each(s, run, samples, lengths, n, p, keep_cut);
  return together(*m, s, samples, lengths, n, p);
}

}  // namespace transcribe::audio_lm
