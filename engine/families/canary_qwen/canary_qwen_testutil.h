#pragma once
// Test helpers of the canary_qwen family: tiny model files with the real keys and
// tensor names (seeded, or with a decoder steered to a known reply), and an owned model
// and session. Keys and tensors are map entries, so a test can change or drop any of
// them before the file is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_lm_testutil.h"
#include "engine/core/conformer_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/core/unicode.h"
#include "engine/families/canary_qwen/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace transcribe::canary_qwen_test {

struct Vocab : testutil::ChatVocab {
  using ChatVocab::ChatVocab;
  int32_t audio = -1;
};

inline const Vocab& vocab() {
  static const Vocab v = [] {
    Vocab r{"user", "Transcribe", " the", " following", "assistant", "hello", " world"};
    r.audio = r.special("<|audio|>");
    return r;
  }();
  return v;
}

struct Tiny {
  int d = 8;  // encoder width
  int enc_heads = 2;
  int enc_layers = 1;
  int ff = 16;
  int channels = 2;
  int hidden = 16;
  int heads = 4;
  int kv_heads = 2;
  int dec_layers = 1;
  int intermediate = 8;
  int max_pos = 4096;
  ggml_type linear_type = GGML_TYPE_BF16;
  ggml_type conv_type = GGML_TYPE_F16;
};

class TinyModel : public testutil::TinyAudioLm<Tiny> {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyAudioLm(500, t, vocab().pieces.size()) {
    add_keys();
    add_tensors();
  }

  static std::string ck(const std::string& s) { return "stt.canary_qwen." + s; }

 private:
  testutil::TinyLm lm() const override {
    return {.hidden = t_.hidden, .intermediate = t_.intermediate, .heads = t_.heads, .kv_heads = t_.kv_heads,
            .head_dim = t_.hidden / t_.heads, .layers = t_.dec_layers, .matrix_type = t_.linear_type};
  }

  testutil::TinyConformer enc() const {
    return {.d = t_.d, .heads = t_.enc_heads, .layers = t_.enc_layers, .ff = t_.ff, .channels = t_.channels,
            .linear_type = t_.linear_type, .subsampling_type = t_.conv_type, .pointwise_type = t_.conv_type,
            .depthwise_type = t_.conv_type};
  }

  void add_keys() {
    const Vocab& v = vocab();
    str("general.architecture", "canary_qwen");
    testutil::put_conformer_keys(*this, ck(""), enc());
    u32(ck("perception.output_dim"), t_.hidden);
    num(ck("perception.audio_locator_id"), GGUF_TYPE_INT32, v.audio);
    testutil::put_lm_keys(*this, ck(""), lm(), static_cast<int64_t>(v.pieces.size()), t_.max_pos, 1e-6, 10000.0);
    testutil::put_bpe_vocab(*this, v, "qwen2", v.eos);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", 128);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    num("stt.frontend.pre_emphasis", GGUF_TYPE_FLOAT32, 0.97);
    num("stt.frontend.f_min", GGUF_TYPE_FLOAT32, 0.0);
    num("stt.frontend.f_max", GGUF_TYPE_FLOAT32, 8000.0);
    str("stt.frontend.pad_mode", "constant");
    str("stt.frontend.normalize", "per_feature");
  }

  void add_tensors() {
    const int64_t D = t_.d, Hd = t_.hidden;
    const int64_t V = static_cast<int64_t>(vocab().pieces.size());
    const ggml_type f32 = GGML_TYPE_F32, lin = t_.linear_type;
    testutil::put_conformer(*this, enc());
    put("enc.proj.weight", lin, {D, Hd});
    put("enc.proj.bias", f32, {Hd}, 0.1f);
    testutil::put_lm(*this, lm(), V);
  }
};

// The reply "hello world", then end-of-sequence.
inline void steer_hello_world(TinyModel& m) {
  const Vocab& v = vocab();
  m.steer({{v.id("\n"), v.id("hello")}, {v.id("hello"), v.id(" world")}, {v.id(" world"), v.eos}});
}

// An owned model and session.
using Loaded = testutil::Loaded<canary_qwen::CanaryQwenModel, canary_qwen::CanaryQwenSession>;

using testutil::audio;

}  // namespace transcribe::canary_qwen_test
