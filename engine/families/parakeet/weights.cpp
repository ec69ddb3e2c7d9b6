#include "engine/families/parakeet/weights.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/conformer.h"
#include "engine/core/f16_matvec.h"
#include "engine/core/host_pages.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/families/parakeet/status.h"
#include "ggml-cpu.h"

namespace transcribe::parakeet {
namespace {

using weights::Finder;

transcribe_status lookup_ctc(ggml_context* ctx, Finder& f, ParakeetHParams& hp, ParakeetWeights& w) {
  // The class count is whatever the file's head holds; the blank is its last class.
  const ggml_tensor* head = ggml_get_tensor(ctx, "head.ctc.weight");
  if (head == nullptr) return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet: missing tensor \"head.ctc.weight\"");
  const int64_t n = head->ne[2];
  if (n <= 1) {
    return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                   static_cast<long long>(n));
  }
  if (n > std::numeric_limits<int32_t>::max()) {
    return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet: head.ctc.weight vocab+1 (=%lld) is too large",
                   static_cast<long long>(n));
  }
  w.ctc.w = f.matrix("head.ctc.weight", {1, hp.enc_d_model, n});
  w.ctc.b = f.f32("head.ctc.bias", {n});
  if (f.ok()) hp.ctc_n_classes = static_cast<int32_t>(n);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

}  // namespace

int64_t subsampled_freq_bins(const ParakeetHParams& hp) {
  const bool causal = hp.att_context_style == att_chunked_limited;
  int64_t n = hp.fe_num_mels;
  for (int i = 0; i < 3; ++i) n = conformer::subsampled_length(n, causal);
  return n;
}

transcribe_status lookup_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w) {
  Finder f(ctx, kFamily);
  const int64_t C = hp.subsampling_channels, D = hp.enc_d_model;
  conformer::find_pre_encode(f, C, subsampled_freq_bins(hp), D, w.pre);
  w.blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
  const conformer::BlockLookup lookup{hp.use_bias, hp.conv_norm_type == conv_norm_batch};
  for (int l = 0; l < hp.enc_n_layers && f.ok(); ++l) {
    conformer::find_block_weights(f, l, D, hp.enc_d_ff, hp.enc_n_heads, hp.conv_kernel, w.blocks[static_cast<size_t>(l)], lookup);
  }
  if (!f.ok()) return TRANSCRIBE_ERR_GGUF;

  if (hp.head_kind == head_ctc) {
    PK_TRY(lookup_ctc(ctx, f, hp, w));
  } else {
    conformer::find_transducer(f, D, hp.pred_hidden, hp.pred_vocab, hp.pred_n_layers, hp.joint_hidden,
                               hp.pred_vocab + hp.joint_num_extra_outputs, w.transducer);
  }
  if (hp.prompt_enabled) {
    const int64_t P = hp.num_prompts, Ph = hp.prompt_hidden;
    f.linear(w.prompt_mlp0, "prompt.mlp.0", D + P, Ph);
    f.linear(w.prompt_mlp2, "prompt.mlp.2", Ph, D);
  }
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// ---- load-time transforms ----

transcribe_status fold_batch_norms(ParakeetModel& m) {
  std::vector<ParakeetBlock>& blocks = m.weights.blocks;
  if (blocks.empty()) return TRANSCRIBE_OK;
  if (m.plan.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
  const int64_t D = m.hparams.enc_d_model;
  ggml_init_params ip{};
  ip.mem_size = 2 * blocks.size() * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  m.bn_ctx = ggml_init(ip);
  if (m.bn_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  for (size_t l = 0; l < blocks.size(); ++l) {
    conformer::BlockView& v = blocks[l].view;
    v.conv_bn_scale = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, D);
    v.conv_bn_shift = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, D);
    ggml_format_name(v.conv_bn_scale, "enc.blocks.%zu.conv.bn.scale", l);
    ggml_format_name(v.conv_bn_shift, "enc.blocks.%zu.conv.bn.shift", l);
  }
  m.bn_buffer = host_pages::alloc_tensors(m.bn_ctx, m.plan.backends.back());
  if (m.bn_buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;

  const size_t n = static_cast<size_t>(D);
  std::vector<float> scale, shift;
  for (ParakeetBlock& b : blocks) {
    conformer::fold_batch_norm_host(b.bn_w, b.bn_b, b.bn_mean, b.bn_var, n, scale, shift);
    ggml_backend_tensor_set(b.view.conv_bn_scale, scale.data(), 0, n * sizeof(float));
    ggml_backend_tensor_set(b.view.conv_bn_shift, shift.data(), 0, n * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

transcribe_status promote_pointwise(ParakeetModel& m) {
  // The F16 matrices stay where the file's load put them; long inputs multiply by them.
  for (conformer::BlockWeights& b : m.weights.blocks) {
    conformer::BlockView& v = b.view;
    v.conv_pw1_f16 = v.conv_pw1.w != nullptr && v.conv_pw1.w->type == GGML_TYPE_F16 ? v.conv_pw1.w : nullptr;
    v.conv_pw2_f16 = v.conv_pw2.w != nullptr && v.conv_pw2.w->type == GGML_TYPE_F16 ? v.conv_pw2.w : nullptr;
  }
  return conformer::promote_block_pointwise_to_f32(m.plan, m.weights.blocks, kFamily, &m.promoted_ctx,
                                                   &m.promoted_buffer);
}

transcribe_status read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
  if (t == nullptr) return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet decoder: read_tensor_to_f32: null tensor");
  return conformer::read_tensor_f32(t, out, "parakeet decoder");
}

// ---- host decoder ----

namespace {

void drop(std::vector<float>& v) { std::vector<float>().swap(v); }

ggml_context* metadata_ctx(size_t n_tensors) {
  ggml_init_params ip{};
  ip.mem_size = n_tensors * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  return ggml_init(ip);
}

// Copies a host list into an F32 or F16 tensor whose element count it must equal (F16
// only for values read from F16, which it holds exactly).
bool upload(ggml_tensor* t, const std::vector<float>& v) {
  if (t == nullptr || static_cast<int64_t>(v.size()) != ggml_nelements(t)) return false;
  if (t->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(v.size());
    ggml_fp32_to_fp16_row(v.data(), half.data(), ggml_nelements(t));
    ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    return true;
  }
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
  return true;
}

transcribe_status build_ctc(const ParakeetHParams& hp, const ParakeetWeights& w, HostDecoderWeights& out) {
  out.ctc_n_classes = hp.ctc_n_classes;
  out.ctc_blank = hp.ctc_n_classes - 1;
  out.ctc_d_enc = hp.enc_d_model;
  PK_TRY(read_tensor_to_f32(w.ctc.w, out.ctc_w));
  PK_TRY(read_tensor_to_f32(w.ctc.b, out.ctc_b));
  const size_t want = static_cast<size_t>(out.ctc_n_classes) * static_cast<size_t>(out.ctc_d_enc);
  if (out.ctc_w.size() != want) {
    return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                   out.ctc_w.size(), want);
  }
  if (out.ctc_b.size() != static_cast<size_t>(out.ctc_n_classes)) {
    return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", out.ctc_b.size(),
                   out.ctc_n_classes);
  }
  out.durations.clear();
  out.max_symbols = 0;
  out.blank_id = out.ctc_n_classes - 1;
  return TRANSCRIBE_OK;
}

transcribe_status read_predictor(const ParakeetHParams& hp, const ParakeetWeights& w, HostPredictor& p) {
  p.hidden = hp.pred_hidden;
  p.vocab = hp.pred_vocab;
  PK_TRY(read_tensor_to_f32(w.transducer.embed, p.embed));
  const size_t hidden = static_cast<size_t>(p.hidden);
  if (p.embed.size() != static_cast<size_t>(p.vocab) * hidden) {
    return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                   p.embed.size(), static_cast<size_t>(p.vocab) * hidden);
  }
  p.layers.assign(static_cast<size_t>(hp.pred_n_layers), {});
  for (size_t l = 0; l < p.layers.size(); ++l) {
    HostLstmLayer& layer = p.layers[l];
    const conformer::TransducerWeights::LstmLayer& src = w.transducer.layers[l];
    PK_TRY(read_tensor_to_f32(src.wx, layer.wx));
    PK_TRY(read_tensor_to_f32(src.wh, layer.wh));
    layer.f16_source = src.wx->type == GGML_TYPE_F16 && src.wh->type == GGML_TYPE_F16;
    PK_TRY(read_tensor_to_f32(src.bias, layer.bias));
    if (layer.wx.size() != 4 * hidden * hidden || layer.wh.size() != 4 * hidden * hidden) {
      return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", l);
    }
    if (layer.bias.size() != 4 * hidden) {
      return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet decoder: pred.lstm.%zu bias wrong size", l);
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

bool upload_predictor(HostPredictor& p) {
  p.ready = false;
  p.store.release();
  if (p.hidden < 1 || p.layers.empty()) return false;
  const int64_t hp = p.hidden;
  p.store.backend = ggml_backend_cpu_init();
  if (p.store.backend == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
    return false;
  }
  p.store.ctx = metadata_ctx(3 * p.layers.size() + 1);
  if (p.store.ctx == nullptr) {
    p.store.release();
    return false;
  }
  for (HostLstmLayer& layer : p.layers) {
    const ggml_type type = layer.f16_source && f16_matvec::available() ? GGML_TYPE_F16 : GGML_TYPE_F32;
    layer.wx_t = ggml_new_tensor_2d(p.store.ctx, type, hp, 4 * hp);
    layer.wh_t = ggml_new_tensor_2d(p.store.ctx, type, hp, 4 * hp);
    layer.bias_t = ggml_new_tensor_1d(p.store.ctx, GGML_TYPE_F32, 4 * hp);
  }
  p.store.buffer = host_pages::alloc_tensors(p.store.ctx, p.store.backend);
  bool ok = p.store.buffer != nullptr;
  for (HostLstmLayer& layer : p.layers) {
    ok = ok && upload(layer.wx_t, layer.wx) && upload(layer.wh_t, layer.wh) && upload(layer.bias_t, layer.bias);
  }
  if (!ok) {
    for (HostLstmLayer& layer : p.layers) layer.wx_t = layer.wh_t = layer.bias_t = nullptr;
    p.store.release();
    return false;
  }
  for (HostLstmLayer& layer : p.layers) {
    drop(layer.wx);
    drop(layer.wh);
    drop(layer.bias);
  }
  p.ready = true;
  return true;
}

bool upload_joint(HostJoint& j, const std::vector<float>& out_w) {
  j.ready = false;
  j.store.release();
  auto fail = [&j] {
    j.store.release();
    j.enc_t = j.pred_t = j.out_t = {};
    return false;
  };
  j.store.backend = ggml_backend_cpu_init();
  if (j.store.backend == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
    return fail();
  }
  j.store.ctx = metadata_ctx(8);
  if (j.store.ctx == nullptr) return fail();
  ggml_context* c = j.store.ctx;
  j.enc_t.w = ggml_new_tensor_2d(c, GGML_TYPE_F32, j.enc_dim, j.joint_hidden);
  j.enc_t.b = ggml_new_tensor_1d(c, GGML_TYPE_F32, j.joint_hidden);
  j.pred_t.w = ggml_new_tensor_2d(c, GGML_TYPE_F32, j.pred_dim, j.joint_hidden);
  j.pred_t.b = ggml_new_tensor_1d(c, GGML_TYPE_F32, j.joint_hidden);
  const ggml_type out_type = j.out_f16_source && f16_matvec::available() ? GGML_TYPE_F16 : GGML_TYPE_F32;
  j.out_t.w = ggml_new_tensor_2d(c, out_type, j.joint_hidden, j.n_out);
  j.out_t.b = ggml_new_tensor_1d(c, GGML_TYPE_F32, j.n_out);
  j.store.buffer = host_pages::alloc_tensors(c, j.store.backend);
  if (j.store.buffer == nullptr) return fail();
  if (!upload(j.out_t.w, out_w) || !upload(j.enc_t.w, j.enc_w) || !upload(j.enc_t.b, j.enc_b) ||
      !upload(j.pred_t.w, j.pred_w) || !upload(j.pred_t.b, j.pred_b) || !upload(j.out_t.b, j.out_b)) {
    return fail();
  }
  for (std::vector<float>* v : {&j.enc_w, &j.enc_b, &j.pred_w, &j.pred_b, &j.out_b}) drop(*v);
  j.ready = true;
  return true;
}

transcribe_status build_host_decoder(const ParakeetHParams& hp, const ParakeetWeights& w, HostDecoderWeights& out) {
  out.kind = hp.head_kind;
  if (hp.head_kind == head_ctc) return build_ctc(hp, w, out);

  PK_TRY(read_predictor(hp, w, out.predictor));
  if (!upload_predictor(out.predictor)) {
    return PK_FAIL(TRANSCRIBE_ERR_BACKEND, "parakeet decoder: predictor ggml weight build failed");
  }
  HostJoint& j = out.joint;
  j.enc_dim = hp.enc_d_model;
  j.pred_dim = hp.pred_hidden;
  j.joint_hidden = hp.joint_hidden;
  j.n_out = hp.pred_vocab + hp.joint_num_extra_outputs;
  j.activation = hp.joint_activation;
  const conformer::TransducerWeights& t = w.transducer;
  PK_TRY(read_tensor_to_f32(t.joint_enc.w, j.enc_w));
  PK_TRY(read_tensor_to_f32(t.joint_enc.b, j.enc_b));
  PK_TRY(read_tensor_to_f32(t.joint_pred.w, j.pred_w));
  PK_TRY(read_tensor_to_f32(t.joint_pred.b, j.pred_b));
  PK_TRY(read_tensor_to_f32(t.joint_out.b, j.out_b));
  if (t.joint_out.w == nullptr) return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet decoder: joint out_w missing");
  if (t.joint_out.w->ne[0] != j.joint_hidden || t.joint_out.w->ne[1] != j.n_out) {
    return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                   static_cast<int>(t.joint_out.w->ne[0]), static_cast<int>(t.joint_out.w->ne[1]), j.joint_hidden,
                   j.n_out);
  }
  j.out_f16_source = t.joint_out.w->type == GGML_TYPE_F16;
  std::vector<float> out_w;
  if (read_tensor_to_f32(t.joint_out.w, out_w) != TRANSCRIBE_OK || !upload_joint(j, out_w)) {
    return PK_FAIL(TRANSCRIBE_ERR_BACKEND, "parakeet decoder: joint ggml weight build failed");
  }
  out.durations = hp.tdt_durations;
  out.max_symbols = hp.tdt_max_symbols;
  out.blank_id = hp.pred_vocab - 1;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
