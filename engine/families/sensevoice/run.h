#pragma once
// Single and batched runs of the sensevoice family and the host-side greedy decoding.
#include <cstdint>

#include "engine/families/sensevoice/graphs.h"
#include "engine/families/sensevoice/model.h"

namespace transcribe::sensevoice {

// The prefix row of a requested language; anything unknown takes the automatic row.
int32_t resolve_lid_idx(const SenseZuzezHParams& hp, const char* language);

// The four prefix rows a run feeds (language, the event rows 1 and 2, and the text
// normalisation row: withitn when the parameters ask for itn 2, else woitn).
struct PrefixRows {
  int32_t lid = 0;
  int32_t event_emo[2] = {1, 2};
  int32_t textnorm = 0;
};
PrefixRows prefix_rows(const SenseZuzezHParams& hp, const transcribe_run_params* p);

// Sets the prefix ids and the position table, which every utterance of a graph shares;
// 4 when the graph has no position input.
transcribe_status set_prefix_inputs(SenseZuzezSession& s, const SenseZuzezModel& m, const EncoderGraph& g,
                                    const transcribe_run_params* p);

// Greedy CTC over n_rows rows of vocab log-probabilities (prefix rows included): the
// emitted ids, the language of the first control token when the language was left
// automatic, one token entry per id, one segment and the text.
void decode_and_populate(SenseZuzezSession& s, const SenseZuzezModel& m, const transcribe_run_params* p,
                         const float* log_probs, int n_rows, int vocab, const char* language, int64_t n_samples);

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int count,
                            const transcribe_run_params* p);

}  // namespace transcribe::sensevoice
