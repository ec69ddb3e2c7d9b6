#pragma once
// The encoder's self-attention over its 1500 audio positions. ggml's tiled flash
// attention copies every key tile transposed, one float at a time, for every tile of
// queries, and was 29 % of a whisper base encode. Here the keys of each head are
// transposed once (a graph node before this one), and a thread takes six queries of one
// head at a time through blocks of 64 keys: scores by broadcast query values against
// rows of transposed keys, an online softmax, and the values summed in F32.
//
// It covers a CPU with AVX-512 where the vector expf runs, F32 operands in host memory
// and heads 64 wide (every published whisper size); anything else keeps ggml's attention.
#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::whisper {

// Whether encoder_attention takes projections of this width and head count.
bool encoder_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, int64_t heads);

// softmax(q k^T / sqrt(head width)) v per head, for q, k, v [d, T] F32 projections
// (heads side by side in each row): [d, T] with the heads merged.
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads);

}  // namespace transcribe::whisper
