#pragma once
// One utterance through the gigaam family: features, one encoder graph, a greedy decode
// on the host with the file's head, and the published text with one entry per token.
#include <cstdint>
#include <vector>

#include "engine/families/gigaam/graphs.h"
#include "engine/families/gigaam/model.h"

namespace transcribe::gigaam {

// Greedy transducer search over t_out encoder rows of d_model floats, at most
// `max_symbols` tokens per frame; the blank is the last class. Always 0.
transcribe_status decode_rnnt_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc,
                                     int t_out, int max_symbols, std::vector<int32_t>& ids,
                                     std::vector<int32_t>& frames);
// Greedy CTC over t_out encoder rows: repeats collapse, the last class is the blank.
// 1 for bad arguments or a host head of the wrong size.
transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc, int t_out,
                                    std::vector<int32_t>& ids, std::vector<int32_t>& frames);
// Decodes one utterance's encoder rows and publishes the result (batch_index -1 for a
// single run).
transcribe_status decode_and_populate(GigaamSession& s, const GigaamModel& m, const float* enc, int t_out,
                                      int d_model, int batch_index);
// Logs the long-audio warning when n samples last beyond what the model was trained on.
void warn_long_audio(const GigaamHParams& hp, size_t n);
// Computes the graph on the session's scheduler (already allocated) with its threads.
bool compute_graph(GigaamSession& s, ggml_cgraph* graph);
// Reserves the session's scheduler and allocates the graph; 7 with the message on failure.
transcribe_status allocate_graph(GigaamSession& s, ggml_cgraph* graph);
// The encoder graph over the session's mel (`frames` frames for each of `count`
// utterances, with padding masks when `masks`) in a fresh compute context, allocated,
// its mel and positions set. 4 when it cannot be built, 7 with the message when memory
// runs out.
transcribe_status prepare_encoder(GigaamSession& s, const GigaamModel& m, int frames, int count, bool masks,
                                  GigaamEncoderGraph& g);

}  // namespace transcribe::gigaam
