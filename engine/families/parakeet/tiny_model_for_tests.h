#pragma once
// Test helper: a complete parakeet model file of tiny dimensions. Every key and tensor
// is an entry of a map, so a test can change, replace or remove any of them before
// the file is written.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/conformer_testutil.h"
#include "tests/testkit/gguf_builder.h"

namespace transcribe::parakeet_test {

struct TinyOptions {
  std::string head = "tdt";  // "tdt", "rnnt" or "ctc"
  int n_layers = 1;
  int d_model = 8;
  int n_heads = 2;
  int d_ff = 16;
  int conv_kernel = 3;
  int channels = 4;
  int num_mels = 16;
  bool use_bias = false;
  std::string conv_norm = "batch_norm";
  std::string style = "regular";
  int pred_hidden = 4;
  int pred_layers = 1;
  int vocab = 6;  // blank included, as the last id
  int joint_hidden = 5;
  std::vector<double> durations = {0, 1, 2, 3, 4};
  int ctc_classes = 6;
  ggml_type linear_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
};

class TinyModel {
 public:
  using Step = std::function<void(testkit::GgufBuilder&)>;

  explicit TinyModel(const TinyOptions& o = {}) : o_(o) {
    str("general.architecture", "parakeet");
    add_tokenizer(o.head == "ctc" ? o.ctc_classes : o.vocab);
    add_encoder_keys();
    add_frontend_keys();
    add_head_keys();
    add_encoder_tensors();
    if (o.head == "ctc") {
      tensor("head.ctc.weight", o.linear_type, {1, o.d_model, o.ctc_classes});
      f32("head.ctc.bias", {o.ctc_classes});
    } else {
      add_transducer_tensors();
    }
  }

  // Keys by type; a later call for the same key replaces it.
  void str(const std::string& key, const std::string& v) {
    keys[key] = [key, v](testkit::GgufBuilder& b) { b.str(key, v); };
  }
  void u32(const std::string& key, double v) { num(key, GGUF_TYPE_UINT32, v); }
  void i32(const std::string& key, double v) { num(key, GGUF_TYPE_INT32, v); }
  void f32k(const std::string& key, double v) { num(key, GGUF_TYPE_FLOAT32, v); }
  void boolean(const std::string& key, bool v) { num(key, GGUF_TYPE_BOOL, v ? 1 : 0); }
  void num(const std::string& key, gguf_type type, double v) {
    keys[key] = [key, type, v](testkit::GgufBuilder& b) { b.kv(key, type, v); };
  }
  void i32_arr(const std::string& key, const std::vector<double>& v) {
    keys[key] = [key, v](testkit::GgufBuilder& b) { b.arr(key, GGUF_TYPE_INT32, v); };
  }
  void str_arr(const std::string& key, const std::vector<std::string>& v) {
    keys[key] = [key, v](testkit::GgufBuilder& b) { b.str_arr(key, v); };
  }

  // Tensors: seeded values, explicit F32 values, or raw bytes of any type.
  void tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne) {
    const uint32_t seed = next_seed_++;
    tensors[name] = [name, type, ne, seed](testkit::GgufBuilder& b) { b.tensor(name, type, ne, seed); };
  }
  void f32(const std::string& name, const std::vector<int64_t>& ne) { tensor(name, GGML_TYPE_F32, ne); }
  void values(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
    tensors[name] = [name, ne, v](testkit::GgufBuilder& b) { b.tensor_f32(name, ne, v); };
  }
  void bytes(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, std::vector<uint8_t> data) {
    tensors[name] = [name, type, ne, data](testkit::GgufBuilder& b) { b.tensor_bytes(name, type, ne, data); };
  }

  std::string write(const std::filesystem::path& path) const {
    testkit::GgufBuilder b;
    for (const auto& [k, step] : keys) step(b);
    for (const auto& [k, step] : tensors) step(b);
    return b.write(path).string();
  }

  std::map<std::string, Step> keys;
  std::map<std::string, Step> tensors;

 private:
  static std::string pk(const std::string& s) { return "stt.parakeet." + s; }

  void add_tokenizer(int rows) {
    // One piece fewer than the rows: the blank, the last row, has no piece.
    std::vector<std::string> pieces = {"<unk>"};
    for (int i = 1; i < rows - 1; ++i) pieces.push_back((i % 2 ? "\xE2\x96\x81" : "") + std::string(1, 'a' + i));
    str("tokenizer.ggml.model", "unigram");
    str_arr("tokenizer.ggml.tokens", pieces);
  }

  void add_encoder_keys() {
    testutil::put_conformer_keys(*this, "stt.parakeet.",
                                 {.d = o_.d_model,
                                  .heads = o_.n_heads,
                                  .layers = o_.n_layers,
                                  .ff = o_.d_ff,
                                  .kernel = o_.conv_kernel,
                                  .channels = o_.channels});
    boolean(pk("encoder.use_bias"), o_.use_bias);
    str(pk("encoder.conv_norm_type"), o_.conv_norm);
    str(pk("encoder.att_context_style"), o_.style);
  }

  void add_frontend_keys() { testutil::put_mel_frontend_keys(*this, o_.num_mels); }

  void add_head_keys() {
    str(pk("head_kind"), o_.head);
    if (o_.head == "ctc") return;
    u32(pk("predictor.hidden"), o_.pred_hidden);
    u32(pk("predictor.n_layers"), o_.pred_layers);
    u32(pk("predictor.vocab"), o_.vocab);
    u32(pk("joint.hidden"), o_.joint_hidden);
    u32(pk("joint.num_extra_outputs"), o_.head == "tdt" ? static_cast<double>(o_.durations.size()) : 0);
    str(pk("joint.activation"), "relu");
    if (o_.head == "tdt") i32_arr(pk("tdt.durations"), o_.durations);
  }

  void add_encoder_tensors() {
    const int64_t C = o_.channels, D = o_.d_model, F = o_.d_ff, H = o_.n_heads, K = o_.conv_kernel;
    const bool causal = o_.style == "chunked_limited";
    int64_t bins = o_.num_mels;
    for (int i = 0; i < 3; ++i) bins = conformer::subsampled_length(bins, causal);
    const std::string pre = "enc.pre_encode.";
    for (const char* i : {"0", "2", "5"}) {
      tensor(pre + "conv." + i + ".weight", o_.conv_type, {3, 3, 1, C});
      f32(pre + "conv." + i + ".bias", {C});
    }
    for (const char* i : {"3", "6"}) {
      tensor(pre + "conv." + i + ".weight", o_.conv_type, {1, 1, C, C});
      f32(pre + "conv." + i + ".bias", {C});
    }
    tensor(pre + "out.weight", o_.linear_type, {C * bins, D});
    f32(pre + "out.bias", {D});
    for (int l = 0; l < o_.n_layers; ++l) {
      const std::string b = "enc.blocks." + std::to_string(l) + ".";
      for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out", "conv.bn"}) {
        f32(b + n + ".weight", {D});
        f32(b + n + ".bias", {D});
      }
      auto lin = [&](const std::string& n, int64_t in, int64_t out) {
        tensor(b + n + ".weight", o_.linear_type, {in, out});
        if (o_.use_bias) f32(b + n + ".bias", {out});
      };
      lin("ff1.linear1", D, F);
      lin("ff1.linear2", F, D);
      lin("ff2.linear1", D, F);
      lin("ff2.linear2", F, D);
      for (const char* n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) lin(n, D, D);
      tensor(b + "attn.linear_pos.weight", o_.linear_type, {D, D});
      f32(b + "attn.pos_bias_u", {D / H, H});
      f32(b + "attn.pos_bias_v", {D / H, H});
      auto conv = [&](const std::string& n, std::vector<int64_t> ne, int64_t bias) {
        tensor(b + n + ".weight", o_.conv_type, ne);
        if (o_.use_bias) f32(b + n + ".bias", {bias});
      };
      conv("conv.pointwise1", {1, D, 2 * D}, 2 * D);
      conv("conv.depthwise", {K, 1, D}, D);
      conv("conv.pointwise2", {1, D, D}, D);
      if (o_.conv_norm == "batch_norm") {
        f32(b + "conv.bn.running_mean", {D});
        std::vector<float> var(static_cast<size_t>(D));
        for (size_t i = 0; i < var.size(); ++i) var[i] = 0.5f + 0.25f * static_cast<float>(i);
        values(b + "conv.bn.running_var", {D}, var);
      }
    }
  }

  void add_transducer_tensors() {
    const int64_t D = o_.d_model, Hp = o_.pred_hidden, V = o_.vocab, J = o_.joint_hidden;
    const int64_t E = o_.head == "tdt" ? static_cast<int64_t>(o_.durations.size()) : 0;
    tensor("pred.embed.weight", o_.linear_type, {Hp, V});
    for (int l = 0; l < o_.pred_layers; ++l) {
      const std::string p = "pred.lstm." + std::to_string(l) + ".";
      tensor(p + "Wx", o_.linear_type, {Hp, 4 * Hp});
      tensor(p + "Wh", o_.linear_type, {Hp, 4 * Hp});
      f32(p + "bias", {4 * Hp});
    }
    tensor("joint.enc.weight", o_.linear_type, {D, J});
    f32("joint.enc.bias", {J});
    tensor("joint.pred.weight", o_.linear_type, {Hp, J});
    f32("joint.pred.bias", {J});
    tensor("joint.out.weight", o_.linear_type, {J, V + E});
    f32("joint.out.bias", {V + E});
  }

  TinyOptions o_;
  uint32_t next_seed_ = 1;
};

}  // namespace transcribe::parakeet_test
