#pragma once
// A decoder step's cross-attention: one query per head over the cached audio keys and
// values (F16 rows of the model's width, one per audio position). ggml's flash
// attention takes such a lone row one key at a time (an F16 dot product with the query
// rounded to F16, an exponential and an F16 multiply-add per key and head), which made
// it a quarter of a whisper base step. Here each thread takes whole runs of 64 positions
// for every head, so both caches stream from memory once: scores by F32 dot products,
// the run's own softmax, the values summed in F32; a second node joins the runs'
// maxima, sums and partial outputs.
//
// It covers what it was checked against: a CPU with AVX-512, or AVX2 with F16C and FMA;
// F16 caches in host memory, head widths of whole 16-float vectors up to 128, up to 32
// heads. Anything else keeps the graph's own attention.
#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::whisper {

// Whether step_cross_attention takes these operands on this machine.
bool step_cross_attention_fits(const ggml_tensor* k, const ggml_tensor* v, int64_t head_dim, int64_t heads);

// softmax(q k^T / sqrt(head_dim)) v for one query: q [d] (heads of head_dim side by
// side), k and v [d, keys] F16 rows; returns [d, 1] with the heads merged.
ggml_tensor* step_cross_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                  int64_t head_dim);

}  // namespace transcribe::whisper
