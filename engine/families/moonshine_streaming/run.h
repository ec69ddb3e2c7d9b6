#pragma once
// One clip through the moonshine_streaming family, and the host operations the stream
// and the batch share: encode a window of audio, adapt frames at a position, prepare the
// cache, decode greedily from a filled cross cache and publish the hypothesis.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/seq2seq.h"
#include "engine/families/moonshine/run.h"
#include "engine/families/moonshine_streaming/model.h"

namespace transcribe::moonshine_streaming {

// The samples followed by zeros up to the next multiple of m (a plain copy for m <= 0).
std::vector<float> right_pad_pcm(const float* samples, int64_t n, int32_t m);

// Token budget of a decode over t_enc frames: 6.5 tokens per second of covered audio
// plus 24, at most the position table.
int32_t decode_budget(int32_t t_enc, int32_t frame_len, int32_t max_position_embeddings);

transcribe_status encode_window_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                        const float* samples, int n, bool dump, std::vector<float>& out,
                                        int32_t& t_enc);
transcribe_status apply_adapter_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                       const float* frames, int t, int32_t first_pos, bool dump,
                                       std::vector<float>& out);
transcribe_status ensure_kv_cache_for_T(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t t_enc);
transcribe_status project_cross_kv_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                          const float* adapted, int n, std::vector<std::vector<float>>& xk_rows,
                                          std::vector<std::vector<float>>& xv_rows);
transcribe_status decode_from_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t t_enc,
                                       bool dump);

// Positions at or past the position table would index no row: refused with 17.
transcribe_status check_positions(const MoonshineStreamingModel& m, int64_t end_frame);

using moonshine::kv_type_of;

// Scheduler helpers shared by the family's files.
using seq2seq::alloc_graph;
using seq2seq::compute_graph;
// The scheduler and a fresh compute context of `bytes` for the graph of one stage: 0,
// 4 without a scheduler, or 14 without the context (logged as "moonshine_streaming
// <stage>: compute context allocation failed — out of memory.").
transcribe_status start_graph(MoonshineStreamingSession& s, size_t bytes, const char* stage,
                              ggml_backend_sched_t& sched);
// Allocates gf on the scheduler: 0, 4 without a graph (its builder logged why), or 14
// logged as "moonshine_streaming <stage>: graph allocation failed — out of memory.".
transcribe_status place_graph(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* stage);
// Computes gf: 0, or 4 logged as "moonshine_streaming <stage>: compute failed".
transcribe_status run_graph(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* stage);

}  // namespace transcribe::moonshine_streaming
