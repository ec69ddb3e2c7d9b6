#include "engine/families/parakeet/stream_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/conformer.h"
#include "engine/core/host_pages.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/parakeet/run.h"
#include "engine/families/parakeet/status.h"
#include "engine/families/parakeet/stream.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {
namespace {

constexpr size_t kChunkCtxBytes = 0x1000000;    // 16 MiB of graph metadata
constexpr size_t kPosProjCtxBytes = 0x400000;   // the memo's one-off graph

void dump_chunk(const char* fmt, int32_t chunk, const float* v, int64_t n0, int64_t n1, const char* stage) {
  char name[96];
  std::snprintf(name, sizeof name, fmt, chunk);
  const int64_t shape[] = {n1, n0};
  debug::dump_host_f32(name, v, n0 * n1, n1 == 1 ? shape + 1 : shape, n1 == 1 ? 1 : 2, stage);
}

bool copy_back(ggml_tensor* from, ggml_tensor* to) {
  if (from == nullptr || from->buffer == nullptr || from->data == nullptr || to == nullptr) return false;
  ggml_backend_tensor_copy(from, to);
  return true;
}

void free_memo(ParakeetSession& s) {
  safe_buffer_free(s.pos_proj_buffer);
  s.pos_proj_buffer = nullptr;
  if (s.pos_proj_ctx != nullptr) ggml_free(s.pos_proj_ctx);
  s.pos_proj_ctx = nullptr;
}

}  // namespace

void fill_streaming_chunk_mask(std::vector<float>& out, int32_t c, int32_t t_cache, int32_t cache_fill,
                               int32_t left, int32_t right) {
  const int64_t tk = static_cast<int64_t>(t_cache) + c;
  out.assign(static_cast<size_t>(tk * c), -INFINITY);
  if (right < 0) return;
  const int64_t k_size = static_cast<int64_t>(right) + 1;
  const int64_t left_chunks = left / k_size;
  const int64_t first = static_cast<int64_t>(t_cache) - cache_fill;
  for (int64_t r = 0; r < c; ++r) {
    const int64_t a = (t_cache + r) / k_size;
    const int64_t low = std::max<int64_t>({first, std::max<int64_t>(a - left_chunks, 0) * k_size, 0});
    const int64_t high = std::min((a + 1) * k_size, tk);
    for (int64_t k = low; k < high; ++k) out[static_cast<size_t>(r * tk + k)] = 0.0f;
  }
}

transcribe_status ensure_pos_proj_cache(ParakeetSession& s, const ParakeetModel& m, int32_t positions) {
  const ParakeetHParams& hp = m.hparams;
  const int32_t d = hp.enc_d_model;
  if (s.pos_emb.size() < static_cast<size_t>(d) * positions) {
    return PK_FAIL(TRANSCRIBE_ERR_BACKEND, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                   s.pos_emb.size(), d, positions);
  }
  free_memo(s);
  const int32_t n_layer = static_cast<int32_t>(m.weights.blocks.size());
  s.pos_proj.assign(static_cast<size_t>(n_layer), nullptr);
  s.pos_proj_len = -1;
  const int32_t heads = std::max(hp.enc_n_heads, 1), head_dim = d / heads;
  s.pos_proj_ctx = ggml_init({ggml_tensor_overhead() * static_cast<size_t>(n_layer + 2), nullptr, true});
  if (s.pos_proj_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (int32_t l = 0; l < n_layer; ++l) {
    ggml_tensor* t = ggml_new_tensor_3d(s.pos_proj_ctx, GGML_TYPE_F32, head_dim, positions, heads);
    if (t == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    char name[48];
    std::snprintf(name, sizeof name, "stream.pos_proj.%d", l);
    ggml_set_name(t, name);
    s.pos_proj[static_cast<size_t>(l)] = t;
  }
  s.pos_proj_buffer = host_pages::alloc_tensors(s.pos_proj_ctx, m.primary_backend);
  if (s.pos_proj_buffer == nullptr) {
    s.pos_proj.clear();
    free_memo(s);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }

  ggml_context* tmp = ggml_init({kPosProjCtxBytes, nullptr, true});
  if (tmp == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  struct FreeTmp {
    ggml_context* c;
    ~FreeTmp() { ggml_free(c); }
  } free_tmp{tmp};
  ggml_cgraph* gf = ggml_new_graph_custom(tmp, 512, false);
  ggml_tensor* pos = ggml_new_tensor_2d(tmp, GGML_TYPE_F32, d, positions);
  ggml_set_input(conformer::named(pos, "pos_proj.pos_emb.in"));
  for (int32_t l = 0; l < n_layer; ++l) {
    // The same product the attention would compute, so the memo changes no result.
    ggml_tensor* p = conformer::mul_mat_f32acc(tmp, m.weights.blocks[static_cast<size_t>(l)].view.pos_w, pos);
    p = ggml_cont(tmp, ggml_permute(tmp, ggml_reshape_3d(tmp, p, head_dim, heads, positions), 0, 2, 1, 3));
    ggml_build_forward_expand(gf, ggml_cpy(tmp, p, s.pos_proj[static_cast<size_t>(l)]));
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, gf)) return TRANSCRIBE_ERR_BACKEND;
  ggml_backend_tensor_set(pos, s.pos_emb.data(), 0, static_cast<size_t>(d) * positions * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  ggml_backend_sched_reset(s.sched);
  s.pos_proj_len = positions;
  return TRANSCRIBE_OK;
}

transcribe_status emit_streaming_chunk(ParakeetSession& s, const ParakeetModel& m, const std::vector<float>& mel,
                                       int32_t fed, int32_t drop, int32_t n_new) {
  const ParakeetHParams& hp = m.hparams;
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = ggml_init({kChunkCtxBytes, nullptr, true});
  if (s.compute_ctx == nullptr) {
    return PK_FAIL(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream: ggml_init compute_ctx failed");
  }
  if (debug::enabled()) {
    dump_chunk("stream.chunk.%d.mel_in", s.chunk_index, mel.data(), fed, hp.fe_num_mels, "streaming.mel_in");
  }

  StreamingEncoderCacheIO io;
  io.channel_in = s.cache_last_channel;
  io.time_in = s.cache_last_time;
  io.k_in = s.cache_last_k;
  io.v_in = s.cache_last_v;
  io.pos_proj = s.pos_proj;
  io.pos_proj_len = s.pos_proj_len;
  const EncoderBuild eb = build_encoder_graph_streaming(s.compute_ctx, m.weights, hp, fed, drop, io,
                                                        attention_kv_type(s.kv_type), m.backend_name.c_str());
  if (eb.graph == nullptr || eb.output == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!ensure_scheduler(s, m)) return PK_FAIL(TRANSCRIBE_ERR_BACKEND, "parakeet stream: sched_new failed");
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eb.graph)) {
    return PK_FAIL(TRANSCRIBE_ERR_BACKEND, "parakeet stream: alloc_graph failed");
  }
  set_input_f32(eb.mel_in, mel.data(), mel.size());

  const int32_t t_cache = hp.att_context_left;
  const int32_t c = static_cast<int32_t>(eb.chunked_mask_in->ne[1]);
  const int32_t tk = t_cache + c;
  if (eb.pos_emb_in != nullptr) {
    const int64_t positions = eb.pos_emb_in->ne[1];
    compute_inv_freq(hp.enc_d_model, s.inv_freq);
    fill_rel_pos_emb(s.pos_emb, hp.enc_d_model, positions, tk - 1, s.inv_freq);
    set_input_f32(eb.pos_emb_in, s.pos_emb.data(), s.pos_emb.size());
  }
  std::vector<float> scratch;
  fill_streaming_chunk_mask(scratch, c, t_cache, s.cache_fill, s.stream_left, s.stream_right);
  set_input_f32(eb.chunked_mask_in, scratch.data(), scratch.size());
  if (eb.prompt_one_hot_in != nullptr) {
    const int32_t prompt_id = resolve_prompt_id(hp, s.stream_run_params.language);
    if (prompt_id < 0) {
      const char* lang = s.stream_run_params.language;
      return PK_FAIL(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "parakeet stream: language %s%s%s not in prompt dictionary",
                     lang != nullptr ? "\"" : "", lang != nullptr ? lang : "<null>", lang != nullptr ? "\"" : "");
    }
    if (!fill_prompt_one_hot(scratch, hp.num_prompts, c, 1, {prompt_id})) {
      return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet stream: prompt_id %d out of range [0, %d)", prompt_id,
                     hp.num_prompts);
    }
    set_input_f32(eb.prompt_one_hot_in, scratch.data(), scratch.size());
  }

  configure_sched_n_threads(s.sched, encoder_threads(s));
  if (const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, eb.graph); gs != GGML_STATUS_SUCCESS) {
    return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet stream: graph_compute failed (%d)", static_cast<int>(gs));
  }
  const int32_t out_frames = tk - t_cache;
  const int32_t d = static_cast<int32_t>(eb.output->ne[0]);
  s.enc_host.resize(static_cast<size_t>(out_frames) * d);
  ggml_backend_tensor_get(eb.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (debug::enabled()) {
    dump_chunk("stream.chunk.%d.enc_out", s.chunk_index, s.enc_host.data(), d, out_frames, "streaming.enc_out");
  }

  const bool kv = !io.k_out.empty() && !io.v_out.empty();
  for (size_t l = 0; l < s.cache_last_time.size(); ++l) {
    const bool ok = kv ? copy_back(io.k_out[l], s.cache_last_k[l]) && copy_back(io.v_out[l], s.cache_last_v[l]) &&
                             copy_back(io.time_out[l], s.cache_last_time[l])
                       : copy_back(io.channel_out[l], s.cache_last_channel[l]) &&
                             copy_back(io.time_out[l], s.cache_last_time[l]);
    if (!ok) {
      return PK_FAIL(TRANSCRIBE_ERR_BACKEND,
                     "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                     static_cast<int>(l), s.stream_right);
    }
  }
  s.cache_fill = std::min(s.cache_fill + out_frames, t_cache);
  if (eb.pos_emb_in != nullptr && s.pos_proj_len != eb.pos_emb_in->ne[1]) {
    if (const transcribe_status st = ensure_pos_proj_cache(s, m, static_cast<int32_t>(eb.pos_emb_in->ne[1]));
        st != TRANSCRIBE_OK) {
      log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
              transcribe_status_string(st));
    }
  }
  if (debug::enabled()) {
    const float fill = static_cast<float>(s.cache_fill);
    dump_chunk("stream.chunk.%d.channel_len", s.chunk_index, &fill, 1, 1, "streaming.channel_len");
  }
  s.chunk_index += 1;
  PK_TRY(decode_stream_span(s, m, s.enc_host.data(), out_frames, d));
  s.mel_consumed += n_new;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
