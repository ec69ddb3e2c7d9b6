#pragma once
// One utterance through the moonshine family: encode, project the cross-attention cache,
// decode greedily, publish one segment. The record's run slot is run() (model.h); the
// helpers here are shared with the batched run.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/families/moonshine/graphs.h"
#include "engine/families/moonshine/model.h"

namespace transcribe::moonshine {

// Key length of the single-run step graph: 64 doubled until it covers the position
// cap, then limited to the cache.
int32_t step_n_kv(int32_t max_position_embeddings, int32_t cache_n_ctx);
// Key length of the batched step graph: 64 doubled until it covers the position cap.
int32_t batch_n_kv(int32_t max_position_embeddings);

// The published text of a token list (both moonshine families): the tokenizer's text
// with one leading space dropped.
std::string transcript_text(const Tokenizer& vocab, const std::vector<int32_t>& tokens);

// Encodes n samples on the session's scheduler into `out` (d × T_enc floats, frame after
// frame); adds the compute time to *compute_us when given. Statuses as the run's; the
// batched run's encoder phase logs under its own name and writes no dumps.
transcribe_status encode(MoonshineSession& s, const float* samples, int n, std::vector<float>& out, int32_t& t_enc,
                         int64_t* compute_us, bool batch);

// The cache type a session asks for (both families): F16 when asked for, else F32.
ggml_type kv_type_of(const transcribe_session& s);

// What both moonshine families do with one sequence once its encoder frames are in
// decoder width. `who` starts their log lines ("moonshine run", "moonshine_streaming
// decode").

// A single-sequence cache of the model's position count (self rows) and t_enc cross rows:
// one of exactly that layout is kept with its counters reset (a batch's cache has
// another), otherwise a new one is made. 7 after logging on failure.
transcribe_status prepare_single_cache(MoonshineKvCache& cache, ggml_backend_t backend, const MoonshineHParams& hp,
                                       int32_t t_enc, ggml_type type, const char* who);

// Projects t_enc frames (d × t_enc floats) into the cache's cross half and marks it
// ready. 7 when the graph cannot be made, 4 when it cannot be built or computed.
transcribe_status fill_cross_cache(GraphSession& s, ggml_backend_sched_t sched, const MoonshineWeights& w,
                                   const MoonshineHParams& hp, MoonshineKvCache& cache, const float* frames,
                                   int32_t t_enc, const char* who);

// Greedy decoding with one decoder graph per token over a cache whose cross half is
// filled. count is the number of positions decoded (self-cache rows filled), last the
// last chosen token.
struct TokenDecoder {
  GraphSession& s;
  ggml_backend_sched_t sched;
  const MoonshineWeights& w;
  const MoonshineHParams& hp;
  MoonshineKvCache& cache;
  int32_t t_enc;
  bool flash;
  const char* who;
  int32_t count = 0;
  int32_t last = 0;

  // One graph for token t at position c. A full pass keeps log-probabilities and the
  // dump handles and is handed to on_full once computed; otherwise the graph takes the
  // argmax itself and its logits are dumped under dump_name when one is given.
  transcribe_status step(int32_t c, int32_t t, bool full, const char* dump_name, int32_t& next,
                         const std::function<void(const DecoderBuild&)>& on_full = {});
  // The start token's pass: its choice becomes `last` and, unless end-of-stream, the
  // first token.
  transcribe_status start(bool full, std::vector<int32_t>& tokens,
                          const std::function<void(const DecoderBuild&)>& on_full = {});
  // Token after token until end-of-stream or `cap` positions, polling the abort callback
  // before each; with dump set, the logits at position 20 are dumped.
  transcribe_status continue_until(int32_t cap, bool dump, std::vector<int32_t>& tokens);
};

}  // namespace transcribe::moonshine
