#pragma once
// Test helpers of the qwen3_asr family: tiny model files with the real keys and tensor
// names (seeded, or with a decoder steered to a known answer), and an owned model and
// session. Keys and tensors are map entries, so a test can change or drop any of them
// before the file is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_lm_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/core/unicode.h"
#include "engine/families/qwen3_asr/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace transcribe::qwen3_asr_test {

struct Vocab : testutil::ChatVocab {
  using ChatVocab::ChatVocab;
  int32_t asr_text = -1, audio_start = -1, audio = -1, audio_end = -1;
};

inline const Vocab& vocab() {
  static const Vocab v = [] {
    Vocab r{"system", "user", "assistant", "language", " English", " Filipino", "Hello", " world"};
    r.asr_text = r.special("<asr_text>");
    r.audio_start = r.special("<|audio_start|>");
    r.audio = r.special("<|audio_pad|>");
    r.audio_end = r.special("<|audio_end|>");
    return r;
  }();
  return v;
}

struct Tiny {
  int d = 8;  // encoder width
  int enc_heads = 2;
  int enc_layers = 1;
  int ffn = 16;
  int mels = 16;
  int channels = 4;
  int n_window = 50;
  testutil::TinyLm dec;
  int max_pos = 4096;
};

class TinyModel : public testutil::TinyAudioLm<Tiny> {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyAudioLm(900, t, vocab().pieces.size()) {
    add_keys();
    add_tensors();
  }

  static std::string qk(const std::string& s) { return "stt.qwen3_asr." + s; }

 private:
  testutil::TinyLm lm() const override { return t_.dec; }

  void add_keys() {
    const Vocab& v = vocab();
    str("general.architecture", "qwen3_asr");
    u32(qk("encoder.n_layers"), t_.enc_layers);
    u32(qk("encoder.d_model"), t_.d);
    u32(qk("encoder.n_heads"), t_.enc_heads);
    u32(qk("encoder.ffn_dim"), t_.ffn);
    u32(qk("encoder.num_mel_bins"), t_.mels);
    u32(qk("encoder.downsample_hidden"), t_.channels);
    u32(qk("encoder.output_dim"), t_.dec.hidden);
    u32(qk("encoder.max_source_positions"), 1500);
    u32(qk("encoder.n_window"), t_.n_window);
    u32(qk("encoder.n_window_infer"), 400);
    u32(qk("encoder.conv_chunksize"), 500);
    str(qk("encoder.activation"), "gelu");
    testutil::put_lm_keys(*this, qk(""), lm(), static_cast<int64_t>(v.pieces.size()), t_.max_pos, 1e-6, 1000000.0);
    str(qk("decoder.hidden_act"), "silu");
    const int half = t_.dec.head_dim / 2;
    u32(qk("decoder.rope_mrope_section_t"), half - 2 * (half / 4));
    u32(qk("decoder.rope_mrope_section_h"), half / 4);
    u32(qk("decoder.rope_mrope_section_w"), half / 4);
    u32(qk("audio_token_id"), v.audio);
    u32(qk("audio_start_token_id"), v.audio_start);
    u32(qk("audio_end_token_id"), v.audio_end);
    testutil::put_bpe_vocab(*this, v, "qwen2", v.eos);
    testutil::put_mel_keys(*this, {.mels = t_.mels});
  }

  void add_tensors() {
    const int64_t c = t_.channels, d = t_.d, F = t_.ffn, H = t_.dec.hidden;
    const int64_t m3 = (((t_.mels + 1) / 2 + 1) / 2 + 1) / 2;
    const int64_t V = static_cast<int64_t>(vocab().pieces.size());
    const ggml_type f32 = GGML_TYPE_F32, mat = t_.dec.matrix_type;
    put("enc.conv.0.weight", f32, {3, 3, 1, c}, 0.5f);
    put("enc.conv.1.weight", f32, {3, 3, c, c}, 0.3f);
    put("enc.conv.2.weight", f32, {3, 3, c, c}, 0.3f);
    for (const char* i : {"0", "1", "2"}) put(std::string("enc.conv.") + i + ".bias", f32, {c}, 0.1f);
    put("enc.conv_out.weight", mat, {c * m3, d});
    for (int l = 0; l < t_.enc_layers; ++l) {
      testutil::put_enc_layer(*this, "enc.blocks." + std::to_string(l) + ".", d, F, mat);
    }
    testutil::put_norm(*this, "enc.ln_post", d);
    testutil::put_linear(*this, "enc.proj1", d, d, mat);
    testutil::put_linear(*this, "enc.proj2", d, H, mat);
    testutil::put_lm(*this, lm(), V);
  }
};

// The answer "language English<asr_text>Hello world", then end-of-sequence.
inline void steer_hello_world(TinyModel& m) {
  const Vocab& v = vocab();
  m.steer({{v.id("\n"), v.id("language")},
           {v.id("language"), v.id(" English")},
           {v.id(" English"), v.asr_text},
           {v.asr_text, v.id("Hello")},
           {v.id("Hello"), v.id(" world")},
           {v.id(" world"), v.eos}});
}

// An owned model and session; a run may name its language.
class Loaded : public testutil::Loaded<qwen3_asr::QwenAsrModel, qwen3_asr::QwenAsrSession> {
 public:
  using testutil::Loaded<qwen3_asr::QwenAsrModel, qwen3_asr::QwenAsrSession>::Loaded;
  transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  }
};

using testutil::audio;

}  // namespace transcribe::qwen3_asr_test
