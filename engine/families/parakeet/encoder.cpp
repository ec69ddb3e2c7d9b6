#include "engine/families/parakeet/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/backends.h"
#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {
namespace {

using conformer::named;

constexpr int kGraphNodes = 8192;

ggml_tensor* new_input(ggml_context* ctx, const char* name, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n0, n1, n2, n3);
  if (t == nullptr) return nullptr;
  ggml_set_input(t);
  return named(t, name);
}

bool contains(const char* s, const char* part) { return s != nullptr && std::strstr(s, part) != nullptr; }

// A position table of left + right + 1 entries that the attention windows itself.
bool windowed_positions(const ParakeetHParams& hp, bool chunked_mode) {
  return !chunked_mode && hp.att_context_left >= 0 && hp.att_context_right >= 0;
}

conformer::ConvPolicy conv_policy(const ParakeetHParams& hp, const char* backend_name) {
  conformer::ConvPolicy p;
  p.direct_pw = conformer::detect_direct_pw(backend_name);
  p.direct_dw = conformer::resolve_conv_direct("TRANZODEZO_CONV_DIRECT_DW", "TRANZODEZO_CONV_NO_DIRECT_DW", true);
  const bool metal = contains(backend_name, "Metal") || contains(backend_name, "metal");
  p.direct_dw_subsample =
      conformer::resolve_conv_direct("TRANZODEZO_CONV_DIRECT_DW", "TRANZODEZO_CONV_NO_DIRECT_DW", !metal);
  p.causal_subsample = hp.att_context_style == att_chunked_limited;
  return p;
}

// The layer parameters both encoder graphs share: geometry, flash attention (unless the
// environment turns it off), convolution choices, attention and convolution context.
conformer::BlockParams block_params(const ParakeetHParams& hp, int32_t kv_type, const conformer::ConvPolicy& policy) {
  bool flash = true, unused = true;
  flash::apply_env_overrides(flash, unused);
  conformer::BlockParams params =
      conformer::encoder_block_params(hp.enc_d_model, hp.enc_n_heads, hp.conv_kernel, kv_type, flash, policy);
  params.att_left = hp.att_context_left;
  params.att_right = hp.att_context_right;
  params.conv_left_pad = hp.conv_context_left;
  params.conv_right_pad = hp.conv_context_right;
  params.conv_norm_kind = hp.conv_norm_type == conv_norm_layer ? 1 : 0;
  return params;
}

// Names block 0's stage tensors, keeps them in the build and marks them for dumping.
void observe_block0(void* user, const char* stage, ggml_tensor* t) {
  auto* eb = static_cast<EncoderBuild*>(user);
  const std::string name = std::string("enc.block.0.") + stage;
  named(t, name.c_str());
  debug::mark_tensor_for_dump(t);
  if (std::strcmp(stage, "after_ff1") == 0) eb->block0_ff1 = t;
  else if (std::strcmp(stage, "after_attn") == 0) eb->block0_attn = t;
  else if (std::strcmp(stage, "after_conv") == 0) eb->block0_conv = t;
  else if (std::strcmp(stage, "after_ff2") == 0) eb->block0_ff2 = t;
  else if (std::strcmp(stage, "out") == 0) eb->block0_out = t;
}

EncoderBuild refuse(EncoderBuild& eb) {
  eb.graph = nullptr;
  eb.output = nullptr;
  return eb;
}

// Feeds the encoder output x [D, t, b] with the prompt's one-hot rows through the
// prompt MLP; the result, "enc.prompted", becomes the graph's output. False after an
// error naming `who`.
bool add_prompt(ggml_context* ctx, EncoderBuild& eb, ggml_tensor* x, const ParakeetWeights& w,
                const ParakeetHParams& hp, int64_t t, int64_t b, const char* who) {
  eb.prompt_one_hot_in = new_input(ctx, "prompt.one_hot.in", hp.num_prompts, t, b, 1);
  if (eb.prompt_one_hot_in == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to allocate prompt.one_hot.in tensor", who);
    return false;
  }
  ggml_tensor* one_hot = ggml_reshape_3d(ctx, eb.prompt_one_hot_in, hp.num_prompts, t, b);
  ggml_tensor* h = ggml_concat(ctx, x, one_hot, 0);  // [D + P, T', B]
  h = ggml_relu(ctx, conformer::linear(ctx, h, w.prompt_mlp0));
  eb.prompted = named(conformer::linear(ctx, h, w.prompt_mlp2), "enc.prompted");
  eb.output = eb.prompted;
  return true;
}

}  // namespace

bool uses_chunked_mask(const ParakeetHParams& hp, const BufferedStreamMaskOverride* ov) {
  return hp.att_context_style == att_chunked_limited ||
         (ov != nullptr && hp.att_context_style == att_chunked_limited_with_rc);
}

int64_t pos_emb_length(const ParakeetHParams& hp, int64_t t_enc, bool chunked_mode) {
  if (windowed_positions(hp, chunked_mode)) {
    return static_cast<int64_t>(hp.att_context_left) + hp.att_context_right + 1;
  }
  return 2 * t_enc - 1;
}

int64_t pos_emb_center(const ParakeetHParams& hp, int64_t length, bool chunked_mode) {
  if (windowed_positions(hp, chunked_mode)) return hp.att_context_left;
  return (length - 1) / 2;
}

void fill_chunked_limited_mask(std::vector<float>& out, int64_t n, int32_t left, int32_t right) {
  out.assign(static_cast<size_t>(n * n), -INFINITY);
  for (int64_t i = 0; i < n; ++i) {
    float* row = out.data() + i * n;
    // A negative context is unlimited: no right limit means no chunks at all, no left
    // limit means every earlier chunk.
    if (right < 0) {
      std::fill(row, row + n, 0.0f);
      continue;
    }
    const int64_t chunk = static_cast<int64_t>(right) + 1;
    const int64_t q = i / chunk;
    const int64_t low = left < 0 ? 0 : std::max<int64_t>(q - left / chunk, 0) * chunk;
    const int64_t high = std::min((q + 1) * chunk, n);
    std::fill(row + low, row + high, 0.0f);
  }
}

void compute_chunked_limited_with_rc_mask(float* mask, int32_t n, int32_t left, int32_t chunk, int32_t right,
                                          int32_t valid) {
  for (int32_t i = 0; i < n; ++i) {
    float* row = mask + static_cast<int64_t>(i) * n;
    std::fill(row, row + n, -INFINITY);
    if (i >= valid) continue;
    const int64_t start = chunk > 0 ? static_cast<int64_t>(chunk) * (i / chunk) : 0;
    const int64_t high = std::min<int64_t>(start + chunk - 1 + right, n - 1);
    const int64_t low = start - left;
    for (int64_t j = std::max<int64_t>(low, 0); j <= high && j < valid; ++j) row[j] = 0.0f;
  }
}

int32_t resolve_prompt_id(const ParakeetHParams& hp, const char* language) {
  if (!hp.prompt_enabled) return -1;
  if (language == nullptr || language[0] == '\0') {
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
  }
  const size_t n = std::min(hp.prompt_locales.size(), hp.prompt_indices.size());
  for (size_t i = 0; i < n; ++i) {
    if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
  }
  return -1;
}

bool fill_prompt_one_hot(std::vector<float>& out, int32_t n_prompts, int32_t t_enc, int32_t batch,
                         const std::vector<int32_t>& prompt_ids) {
  const int64_t b_count = std::max(batch, 1);
  const int64_t t_count = std::max(t_enc, 0);
  out.assign(static_cast<size_t>(b_count * t_count * std::max(n_prompts, 0)), 0.0f);
  if (prompt_ids.empty()) return false;
  for (int64_t b = 0; b < b_count; ++b) {
    const int32_t id = b < static_cast<int64_t>(prompt_ids.size()) ? prompt_ids[b] : prompt_ids.front();
    if (id < 0 || id >= n_prompts) return false;
    for (int64_t t = 0; t < t_count; ++t) out[static_cast<size_t>((b * t_count + t) * n_prompts + id)] = 1.0f;
  }
  return true;
}

void set_input_f32(ggml_tensor* t, const float* values, size_t n) {
  if (t == nullptr) return;
  const size_t bytes = std::min(n * sizeof(float), ggml_nbytes(t));
  if (t->buffer != nullptr) {
    ggml_backend_tensor_set(t, values, 0, bytes);
  } else if (t->data != nullptr) {
    std::memcpy(t->data, values, bytes);
  }
}

bool fill_encoder_inputs(const EncoderBuild& eb, const ParakeetHParams& hp, const BufferedStreamMaskOverride* ov,
                         int32_t prompt_id, std::vector<float>& inv_freq, std::vector<float>& pos_emb,
                         std::vector<float>& scratch) {
  if (eb.prompt_one_hot_in != nullptr) {
    const ggml_tensor* t = eb.prompt_one_hot_in;
    if (!fill_prompt_one_hot(scratch, hp.num_prompts, static_cast<int32_t>(t->ne[1]), static_cast<int32_t>(t->ne[2]),
                             {prompt_id})) {
      return false;
    }
    set_input_f32(eb.prompt_one_hot_in, scratch.data(), scratch.size());
  }
  if (eb.pos_emb_in != nullptr) {
    const int64_t length = eb.pos_emb_in->ne[1];
    compute_inv_freq(hp.enc_d_model, inv_freq);
    fill_rel_pos_emb(pos_emb, hp.enc_d_model, length, pos_emb_center(hp, length, eb.chunked_mask_in != nullptr),
                     inv_freq);
    set_input_f32(eb.pos_emb_in, pos_emb.data(), pos_emb.size());
    const int64_t shape[] = {length, hp.enc_d_model};
    debug::dump_host_f32("enc.pos_emb", pos_emb.data(), static_cast<int64_t>(pos_emb.size()), shape, 2,
                         "encoder.pos_emb");
  }
  if (eb.chunked_mask_in != nullptr) {
    const int64_t n = eb.chunked_mask_in->ne[0];
    if (ov != nullptr && hp.att_context_style == att_chunked_limited_with_rc) {
      scratch.resize(static_cast<size_t>(n * n));
      compute_chunked_limited_with_rc_mask(scratch.data(), static_cast<int32_t>(n), ov->left, ov->chunk, ov->right,
                                           ov->valid);
    } else {
      fill_chunked_limited_mask(scratch, n, hp.att_context_left, hp.att_context_right);
    }
    set_input_f32(eb.chunked_mask_in, scratch.data(), scratch.size());
    const int64_t shape[] = {n, n};
    debug::dump_host_f32("enc.attn.chunked_mask", scratch.data(), static_cast<int64_t>(scratch.size()), shape, 2,
                         "encoder.attn.chunked_mask");
  }
  if (eb.conv_pad_mask_in != nullptr && ov != nullptr) {
    const int64_t n = eb.conv_pad_mask_in->ne[0];
    scratch.assign(static_cast<size_t>(n), 0.0f);
    std::fill(scratch.begin(), scratch.begin() + std::clamp<int64_t>(ov->valid, 0, n), 1.0f);
    set_input_f32(eb.conv_pad_mask_in, scratch.data(), scratch.size());
  }
  return true;
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, const char* backend_name,
                                 const BufferedStreamMaskOverride* ov, int32_t batch, bool pad_masks) {
  EncoderBuild eb;
  const int64_t b_count = std::max(batch, 1);
  if (ctx == nullptr || n_mel_frames < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
            n_mel_frames);
    return refuse(eb);
  }
  if (hp.subsampling_factor != 8) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
            hp.subsampling_factor);
    return refuse(eb);
  }
  if (hp.fe_num_mels < 1 || hp.fe_num_mels % 8 != 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.fe_num_mels,
            hp.subsampling_factor);
    return refuse(eb);
  }
  eb.mel_in = new_input(ctx, "mel.in", n_mel_frames, hp.fe_num_mels, 1, b_count);
  if (eb.mel_in == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
    return refuse(eb);
  }

  const conformer::ConvPolicy policy = conv_policy(hp, backend_name);
  const bool batch_pads = b_count >= 2 && pad_masks;
  conformer::PreEncodeValidMasks* stage_masks =
      batch_pads && !policy.causal_subsample ? &eb.valid_masks : nullptr;
  ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre, eb.mel_in, policy, "enc.pre_encode",
                                               kFamily, stage_masks);
  if (x == nullptr) return refuse(eb);
  eb.pre_encode_out = debug::mark_tensor_for_dump(x);
  if (hp.xscaling) {
    x = named(ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.enc_d_model))), "enc.pre_encode.xscaled");
  }
  const int64_t t_enc = x->ne[1];

  const bool chunked_mode = uses_chunked_mask(hp, ov);
  if (hp.enc_n_layers > 0) {
    eb.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, pos_emb_length(hp, t_enc, chunked_mode));
    ggml_set_input(eb.pos_emb_in);
    named(eb.pos_emb_in, "pos_emb.in");
  }
  if (chunked_mode) eb.chunked_mask_in = new_input(ctx, "attn.chunked_mask.in", t_enc, t_enc, 1, 1);
  if (ov != nullptr && ov->valid >= 0 && ov->valid < t_enc) {
    eb.conv_pad_mask_in = new_input(ctx, "conv.pad_mask.in", t_enc, 1, 1, 1);
  }
  if (batch_pads) {
    eb.attn_pad_mask_in = new_input(ctx, "attn.pad_mask.in", t_enc, 1, 1, b_count);
    eb.conv_pad_mask_batch_in = new_input(ctx, "conv.pad_mask.batch.in", t_enc, 1, b_count, 1);
  }

  conformer::BlockParams params = block_params(hp, kv_type, policy);
  params.att_context_mode = chunked_mode ? 1 : 0;
  params.ctx_mask = eb.chunked_mask_in;
  params.score_mask = eb.attn_pad_mask_in;
  params.conv_mask = eb.conv_pad_mask_in != nullptr ? eb.conv_pad_mask_in : eb.conv_pad_mask_batch_in;

  const int32_t n_layers = static_cast<int32_t>(std::min<size_t>(w.blocks.size(), std::max(hp.enc_n_layers, 0)));
  eb.mid_index = n_layers > 0 ? n_layers / 2 : -1;
  eb.last_index = n_layers - 1;
  const conformer::BlockObserver block0_observer{&observe_block0, &eb};
  ggml_tensor* positions = conformer::tile_aligned_positions(ctx, eb.pos_emb_in, params);
  for (int32_t l = 0; l < n_layers; ++l) {
    const conformer::BlockView& view = w.blocks[l].view;
    x = conformer::build_conformer_block(ctx, x, positions, view, params, l == 0 ? &block0_observer : nullptr);
    if (x == nullptr) {
      log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: block %d could not be built", l);
      return refuse(eb);
    }
    eb.block_outputs.push_back(x);
    if (l == eb.mid_index) eb.block_mid_out = debug::mark_tensor_for_dump(x);
    if (l == eb.last_index) eb.block_last_out = debug::mark_tensor_for_dump(x);
  }
  eb.final_out = debug::mark_tensor_for_dump(named(x, "enc.final"));
  eb.output = eb.final_out;

  if (hp.prompt_enabled) {
    ggml_set_output(eb.final_out);
    if (!add_prompt(ctx, eb, x, w, hp, t_enc, b_count, "parakeet encoder")) return refuse(eb);
    debug::mark_tensor_for_dump(eb.prompted);
  }

  eb.graph = seq2seq::output_graph(ctx, eb.output, kGraphNodes, "parakeet encoder");
  if (eb.graph == nullptr) return refuse(eb);
  if (eb.prompted != nullptr) ggml_build_forward_expand(eb.graph, eb.final_out);
  return eb;
}

EncoderBuild build_encoder_graph_streaming(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                           int32_t n_mel_frames, int32_t drop, StreamingEncoderCacheIO& io,
                                           int32_t kv_type, const char* backend_name) {
  EncoderBuild eb;
  const conformer::ConvPolicy policy = conv_policy(hp, backend_name);
  if (ctx == nullptr || n_mel_frames < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
            static_cast<void*>(ctx), n_mel_frames);
    return refuse(eb);
  }
  if (hp.subsampling_factor != 8) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
            hp.subsampling_factor);
    return refuse(eb);
  }
  if (hp.att_context_style != att_chunked_limited) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return refuse(eb);
  }
  const int32_t n_layers = static_cast<int32_t>(std::min<size_t>(w.blocks.size(), std::max(hp.enc_n_layers, 0)));
  if (io.channel_in.size() != static_cast<size_t>(n_layers) || io.time_in.size() != static_cast<size_t>(n_layers)) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
            "time=%zu)",
            n_layers, io.channel_in.size(), io.time_in.size());
    return refuse(eb);
  }

  eb.mel_in = new_input(ctx, "stream.mel.in", n_mel_frames, hp.fe_num_mels, 1, 1);
  if (eb.mel_in == nullptr) return refuse(eb);
  ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre, eb.mel_in, policy, "stream.enc.pre_encode",
                                               "parakeet stream", nullptr);
  if (x == nullptr) return refuse(eb);
  eb.pre_encode_out = x;
  if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.enc_d_model)));
  const int64_t t_pre = x->ne[1];
  if (drop > 0) {
    if (drop >= t_pre) {
      log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop,
              static_cast<long long>(t_pre));
      return refuse(eb);
    }
    x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], t_pre - drop, x->ne[2], x->nb[1], x->nb[2],
                                    static_cast<size_t>(drop) * x->nb[1]));
  }
  const int64_t c = x->ne[1];
  const int64_t t_cache = n_layers > 0 ? io.channel_in[0]->ne[1] : 0;
  const int64_t positions = t_cache + 2 * c - 1;

  const bool kv_path = !debug::enabled() && io.k_in.size() == static_cast<size_t>(n_layers) &&
                       io.v_in.size() == static_cast<size_t>(n_layers);
  const bool memo = io.pos_proj_len == positions && io.pos_proj.size() == static_cast<size_t>(n_layers);
  if (!memo) {
    eb.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, positions);
    ggml_set_input(eb.pos_emb_in);
    named(eb.pos_emb_in, "stream.pos_emb.in");
  }
  eb.chunked_mask_in = new_input(ctx, "stream.attn.chunked_mask.in", t_cache + c, c, 1, 1);
  eb.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (eb.chunked_mask_in == nullptr || eb.graph == nullptr) return refuse(eb);

  conformer::BlockParams params = block_params(hp, kv_type, policy);
  params.att_context_mode = 1;
  params.ctx_mask = eb.chunked_mask_in;
  params.graph = eb.graph;

  const int64_t k1 = io.time_in.empty() ? 0 : io.time_in[0]->ne[0];
  io.channel_out.assign(static_cast<size_t>(n_layers), nullptr);
  io.time_out.assign(static_cast<size_t>(n_layers), nullptr);
  io.k_out.assign(kv_path ? static_cast<size_t>(n_layers) : 0, nullptr);
  io.v_out.assign(kv_path ? static_cast<size_t>(n_layers) : 0, nullptr);
  auto output = [&](const char* fmt, int32_t l, int64_t n0, int64_t n1) {
    char name[64];
    std::snprintf(name, sizeof name, fmt, l);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
    if (t != nullptr) ggml_set_output(named(t, name));
    return t;
  };
  for (int32_t l = 0; l < n_layers; ++l) {
    const size_t i = static_cast<size_t>(l);
    io.time_out[i] = output("stream.cache_tm_out.%d", l, k1, hp.enc_d_model);
    if (io.time_out[i] == nullptr) return refuse(eb);
    conformer::BlockParams lp = params;
    lp.attn_cache_in = io.channel_in[i];
    lp.conv_cache_in = io.time_in[i];
    lp.conv_cache_out = io.time_out[i];
    if (kv_path) {
      io.k_out[i] = output("stream.cache_k_out.%d", l, hp.enc_d_model, t_cache);
      io.v_out[i] = output("stream.cache_v_out.%d", l, hp.enc_d_model, t_cache);
      if (io.k_out[i] == nullptr || io.v_out[i] == nullptr) return refuse(eb);
      lp.k_cache_in = io.k_in[i];
      lp.v_cache_in = io.v_in[i];
      lp.k_cache_out = io.k_out[i];
      lp.v_cache_out = io.v_out[i];
    } else {
      io.channel_out[i] = output("stream.cache_ch_out.%d", l, hp.enc_d_model, t_cache);
      if (io.channel_out[i] == nullptr) return refuse(eb);
      lp.attn_cache_out = io.channel_out[i];
    }
    if (memo) lp.pos_proj = io.pos_proj[i];
    x = conformer::build_conformer_block(ctx, x, eb.pos_emb_in, w.blocks[i].view, lp);
    if (x == nullptr) {
      log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: block %d could not be built", l);
      return refuse(eb);
    }
    eb.block_outputs.push_back(x);
  }
  eb.block_last_out = n_layers > 0 ? x : nullptr;
  eb.final_out = named(x, "enc.final");
  eb.output = eb.final_out;
  if (hp.prompt_enabled) {
    if (!add_prompt(ctx, eb, x, w, hp, c, 1, "parakeet streaming encoder")) return refuse(eb);
  }
  ggml_set_output(eb.output);
  ggml_build_forward_expand(eb.graph, eb.output);
  if (eb.prompted != nullptr) ggml_build_forward_expand(eb.graph, eb.final_out);
  return eb;
}

}  // namespace transcribe::parakeet
