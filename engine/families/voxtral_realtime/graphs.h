#pragma once
// The family's compute graphs: the whole-clip causal encoder with its projector, the
// two streaming halves of the encoder (the stem over a chunk of new mel frames with
// carried convolution caches, and the layers over new stem frames reading and
// extending an encoder key/value ring), and the decoder's prompt pass, one-token step
// and multi-token verify pass. Builders add nodes to the caller's no-alloc context,
// never fill inputs, and return a record with a null graph after logging when they
// cannot build.
#include <cstdint>
#include <vector>

#include "engine/families/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

// The whole-clip encoder's inputs and output, for one clip or several ("<name>.batched",
// with the clips along a third dimension).
struct EncoderIo {
  ggml_tensor* mel_in = nullptr;     // "enc.mel.in" F32 [mel bins, n_frames, clips]
  ggml_tensor* positions = nullptr;  // "enc.positions" I32 [n_enc]
  ggml_tensor* attn_mask = nullptr;  // "enc.attn_mask" F16 [n_enc, n_enc]
  ggml_tensor* out = nullptr;        // projector output [dec_hidden, n_tokens, clips]
  ggml_cgraph* graph = nullptr;
  int n_enc = 0;
  int n_tokens = 0;
};

struct EncoderBuild : EncoderIo {
  ggml_tensor* embedder_out = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* proj_out = nullptr;  // the same tensor as out
  std::vector<ggml_tensor*> block_outs;
};

struct EmbedderChunkBuild {
  ggml_tensor* mel_in = nullptr;       // "enc.mel.chunk.in" F32 [mel bins, n_new_mel]
  ggml_tensor* conv0_cache = nullptr;  // "enc.conv0.cache" F32 [mel bins, 2]
  ggml_tensor* conv1_cache = nullptr;  // "enc.conv1.cache" F32 [D, 1]
  ggml_tensor* embed_out = nullptr;    // "enc.embedder.chunk.out" F32 [D, n_new_mel / 2]
  ggml_tensor* conv1_cache_next = nullptr;
  ggml_cgraph* graph = nullptr;
  int n_out = 0;
};

struct EncoderChunkBuild {
  ggml_tensor* embed_in = nullptr;   // "enc.chunk.embed_in" F32 [D, n_new]
  ggml_tensor* positions = nullptr;  // "enc.chunk.positions" I32 [n_new]
  ggml_tensor* mask = nullptr;       // "enc.chunk.mask" F16 [read_len, n_new]
  ggml_tensor* proj_out = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int n_new = 0;
  int read_len = 0;
  int n_tokens = 0;
};

// The prompt pass, in the shared decoder's record (every prompt row has its audio row:
// n_audio = t_prompt); with all_logits, logits is logits_all, every position's.
struct PrefillBuild : audio_lm::PrefillGraph {
  ggml_tensor* logits_all = nullptr;
};

// A decoder pass of n tokens for each of B clips over n_kv cache rows: the one-token
// step (n = B = 1), the draft check (n tokens), the batched step (one token for each of
// B clips) and the batched prompt (n = n_kv = T).
struct DecodeBuild {
  ggml_tensor* input_ids = nullptr;  // I32 [n·B]
  ggml_tensor* audio = nullptr;      // F32 [dec_hidden, n·B]
  ggml_tensor* positions = nullptr;  // I32 [n·B]
  ggml_tensor* kv_idx = nullptr;     // I64 [n, B]: the cache rows written
  ggml_tensor* mask = nullptr;       // F16 [n_kv, n, 1, B]
  ggml_tensor* argmax = nullptr;     // I32 [n·B]
  ggml_tensor* logits = nullptr;     // F32 [vocab, n·B]
  ggml_cgraph* graph = nullptr;
  int n_kv = 0;
  int n_batch = 1;  // B
};

using StepBuild = DecodeBuild;

struct VerifyBuild : DecodeBuild {
  int n_verify = 0;
};

EncoderBuild build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames,
                                 bool flash);
EmbedderChunkBuild build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              int32_t n_new_mel);
EncoderChunkBuild build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& enc_kv, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash);
PrefillBuild build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                                 ggml_tensor* ada, int32_t n_tokens, bool flash, bool all_logits);
StepBuild build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                           ggml_tensor* ada, int32_t max_n_kv, bool flash);
VerifyBuild build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                               ggml_tensor* ada, int32_t n_verify, int32_t max_n_kv, bool flash);

// Batched forms for several independent clips decoded in lock-step. The decoder graphs
// exist only with flash attention.
// mel_in is frame-major per clip; out is "proj.out.batched".
struct EncoderBuildBatched : EncoderIo {
  int n_batch = 0;
};

// Each prompt is written from the start of its clip's cache slab, rows 0 … T−1, so
// kv_idx stays null; positions are every clip's 0 … T−1, and argmax and logits [vocab, B]
// those of each clip's last position.
struct PrefillBuildBatched : DecodeBuild {
  ggml_tensor* last_idx = nullptr;  // "dec.batched.last_idx" I32 [1, B]
};

using StepBuildBatched = DecodeBuild;

EncoderBuildBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int32_t n_mel_frames, int32_t n_batch, bool flash);
PrefillBuildBatched build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t n_tokens,
                                                int32_t n_batch, bool flash);
StepBuildBatched build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t max_n_kv,
                                          int32_t n_batch, bool flash);

}  // namespace transcribe::voxtral_realtime
