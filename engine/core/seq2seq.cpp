#include "engine/core/seq2seq.h"

#include <algorithm>
#include <cmath>

#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::seq2seq {

void dump_decoder(const DecoderDumps& d, bool with_blocks) {
  if (!debug::enabled()) return;
  debug::dump_tensor("dec.token_emb", d.token_emb, "decoder.embedding");
  if (d.pos_emb != nullptr) debug::dump_tensor("dec.pos_emb", d.pos_emb, "decoder.position_embedding");
  debug::dump_tensor("dec.embed_sum", d.embed_sum, "decoder.embed_sum");
  if (with_blocks) debug::dump_blocks("dec", "decoder", d.blocks);
  debug::dump_tensor("dec.out_before_head", d.before_head, "decoder.output_before_head");
  debug::dump_tensor("dec.logits_raw", d.logits_raw, "decoder.logits_raw");
  debug::dump_tensor("dec.logits", d.logits, "decoder.logits");
}

namespace {

ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* gf) {
  ggml_backend_sched_reset(sched);
  return ggml_backend_sched_alloc_graph(sched, gf);
}

bool compute_graph(ggml_backend_sched_t sched, ggml_cgraph* gf) {
  return ggml_backend_sched_graph_compute(sched, gf) == GGML_STATUS_SUCCESS;
}

ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* who) {
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
  if (gf == nullptr && who != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", who);
  return gf;
}

ggml_cgraph* output_graph(ggml_context* ctx, ggml_tensor* out, size_t nodes, const char* who) {
  ggml_set_output(out);
  ggml_cgraph* gf = new_graph(ctx, nodes, who);
  if (gf != nullptr) ggml_build_forward_expand(gf, out);
  return gf;
}

bool decoder_args_ok(ggml_context* ctx, const char* family, int n_tokens, int t_enc) {
  if (ctx != nullptr && n_tokens > 0 && t_enc > 0) return true;
  log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", family,
          static_cast<void*>(ctx), n_tokens, t_enc);
  return false;
}

bool make_step_inputs(ggml_context* ctx, const char* family, int n_kv, int t_enc, int n_ctx, ggml_tensor*& token_id,
                      ggml_tensor*& pos_id, ggml_tensor*& kv_idx, ggml_tensor*& mask) {
  if (ctx == nullptr || n_kv <= 0 || t_enc <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", family, n_kv, t_enc);
    return false;
  }
  if (n_kv > n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", family, n_kv, n_ctx);
    return false;
  }
  token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
  return true;
}

bool make_batched_step_inputs(ggml_context* ctx, const char* family, int max_n_kv, int t_max, int n, bool flash,
                              BatchedStep& r) {
  if (ctx == nullptr || max_n_kv <= 0 || t_max <= 0 || n <= 0) return false;
  if (!flash) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", family);
    return false;
  }
  r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
  r.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
  r.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
  r.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n), "step.self_mask");
  r.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_max, 1, 1, n), "step.cross_mask");
  ggml_set_output(r.cross_mask);
  return true;
}

std::vector<ggml_fp16_t> cross_mask_rows(const std::vector<int32_t>& frames, const std::vector<uint8_t>& active,
                                         int32_t t_max) {
  const size_t n = frames.size();
  const size_t row = static_cast<size_t>(std::max(t_max, 0));
  std::vector<ggml_fp16_t> mask(n * row, ggml_fp32_to_fp16(-INFINITY));
  for (size_t u = 0; u < n; ++u) {
    const int32_t open = std::min(t_max, active[u] != 0 ? frames[u] : 1);
    std::fill_n(mask.begin() + static_cast<ptrdiff_t>(u * row), std::max(open, 0), ggml_fp32_to_fp16(0.0f));
  }
  return mask;
}

void bind_batched_step(const BatchedStep& g, const std::vector<ggml_fp16_t>& cross_mask, EncDecStepIO& io) {
  ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
  io.token_ids = g.token_ids;
  io.positions = g.pos_ids;
  io.kv_rows = g.kv_idx;
  io.self_mask = g.self_mask;
  io.argmax = g.argmax;
  io.graph = g.graph;
}

std::vector<ggml_fp16_t> step_mask(int n_kv, int n_open) {
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv > 0 ? n_kv : 0), ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i < n_open && i < n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  return mask;
}

bool make_step_inputs(ggml_context* ctx, const char* family, int n_kv, int t_enc, int n_ctx, StepInputs& in) {
  return make_step_inputs(ctx, family, n_kv, t_enc, n_ctx, in.token_id, in.pos_id, in.kv_idx, in.mask);
}

void feed_step(const StepInputs& in, int32_t token, int32_t pos, std::vector<ggml_fp16_t>& mask_host) {
  const int64_t row = pos;
  ggml_backend_tensor_set(in.token_id, &token, 0, sizeof token);
  ggml_backend_tensor_set(in.pos_id, &pos, 0, sizeof pos);
  ggml_backend_tensor_set(in.kv_idx, &row, 0, sizeof row);
  mask_host[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(in.mask, mask_host.data(), 0, mask_host.size() * sizeof(ggml_fp16_t));
}

void copy_rows(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, int64_t d, int64_t rows_per_layer, int layer,
               int64_t first, ggml_tensor* src, int64_t n_rows) {
  const size_t off = static_cast<size_t>(d * (first + rows_per_layer * layer)) * ggml_element_size(cache);
  ggml_tensor* view = ggml_view_1d(ctx, cache, d * n_rows, off);
  ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, src, d * n_rows), view));
}

ggml_tensor* scatter_row(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, int64_t d, int64_t n_ctx, int layer,
                         ggml_tensor* src, ggml_tensor* kv_idx) {
  const size_t es = ggml_element_size(cache);
  ggml_tensor* rows = ggml_view_2d(ctx, cache, d, n_ctx, d * es, static_cast<size_t>(layer * n_ctx * d) * es);
  ggml_tensor* set = ggml_set_rows(ctx, rows, src, kv_idx);
  ggml_build_forward_expand(gf, set);
  return set;
}

ggml_tensor* scatter_rows(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, int64_t d, int64_t n_ctx, int64_t n,
                          int layer, ggml_tensor* src, ggml_tensor* kv_idx) {
  const size_t es = ggml_element_size(cache);
  const size_t seq = static_cast<size_t>(n_ctx * d) * es;
  ggml_tensor* rows = ggml_view_3d(ctx, cache, d, n_ctx, n, d * es, seq, static_cast<size_t>(layer * n) * seq);
  ggml_tensor* set = ggml_set_rows(ctx, rows, ggml_reshape_3d(ctx, src, d, 1, n), kv_idx);
  ggml_build_forward_expand(gf, set);
  return set;
}

transcribe_status run_serial(
    transcribe_session& s, const float* const* samples, const int* lengths, int n, const transcribe_run_params* p,
    transcribe_status (*run)(transcribe_session*, const float*, int, const transcribe_run_params*), KeepResult keep) {
  auto run_one = [&](const float* x, int len) {
    s.aborted = false;
    s.truncated = false;
    return run(&s, x, len, p);
  };
  return run_each_alone(s, samples, lengths, n, run_one, keep);
}

}  // namespace transcribe::seq2seq
