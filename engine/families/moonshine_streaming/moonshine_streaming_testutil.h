#pragma once
// Test helpers of the moonshine_streaming family: tiny model files with the real keys
// and tensor names (seeded or steered weights), and an owned model and session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/core/scratch_file_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/families/moonshine/moonshine_testutil.h"
#include "engine/families/moonshine_streaming/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace transcribe::msst_test {

// What every test of the family names; `using namespace msst_test` brings them in.
namespace mss = transcribe::moonshine_streaming;
using testing::LogCapture;
using namespace transcribe::moonshine_test::tokens;

struct Tiny {
  int frame_len = 8;
  int e = 16;  // encoder width
  int enc_heads = 2;
  int enc_head_dim = 8;
  int enc_layers = 2;
  int enc_ffn = 24;
  std::vector<double> windows{3, 2, 2, 2};
  int d = 16;  // decoder width
  int dec_heads = 2;
  int dec_layers = 1;
  int dec_ffn = 16;
  int vocab = 16;
  int max_pos = 64;
  int start = 1;
  int eos = 2;
  bool adapter_proj = false;
  int pad_multiple = 0;
  uint32_t seed = 1;
  std::string omit_tensor;
  std::function<void(testkit::GgufBuilder&)> keys;  // after the standard keys; may replace them
};

inline std::vector<std::string> pieces(int vocab) {
  static const char* const words[] = {"\xE2\x96\x81" "Hello", "\xE2\x96\x81" "world", "!", "\xE2\x96\x81" "again"};
  std::vector<std::string> p{"<unk>", "<s>", "</s>"};
  for (int i = 3; i < vocab; ++i) p.push_back(i - 3 < 4 ? words[i - 3] : "\xE2\x96\x81" "w" + std::to_string(i));
  return p;
}

inline void add_keys(testkit::GgufBuilder& b, const Tiny& t) {
  const auto u32 = GGUF_TYPE_UINT32;
  const std::string p = "stt.moonshine_streaming.";
  b.arch("moonshine_streaming")
      .kv(p + "encoder.n_layers", u32, t.enc_layers)
      .kv(p + "encoder.d_model", u32, t.e)
      .kv(p + "encoder.n_heads", u32, t.enc_heads)
      .kv(p + "encoder.head_dim", u32, t.enc_head_dim)
      .kv(p + "encoder.ffn_dim", u32, t.enc_ffn)
      .str(p + "encoder.activation", "gelu")
      .kv(p + "encoder.frame_ms", GGUF_TYPE_FLOAT32, t.frame_len / 16.0)
      .kv(p + "encoder.frame_len", u32, t.frame_len)
      .arr(p + "encoder.sliding_windows", u32, t.windows)
      .kv(p + "decoder.n_layers", u32, t.dec_layers)
      .kv(p + "decoder.d_model", u32, t.d)
      .kv(p + "decoder.n_heads", u32, t.dec_heads)
      .kv(p + "decoder.head_dim", u32, t.d / t.dec_heads)
      .kv(p + "decoder.ffn_dim", u32, t.dec_ffn)
      .str(p + "decoder.activation", "silu")
      .kv(p + "decoder.vocab_size", u32, t.vocab)
      .kv(p + "decoder.max_position_embeddings", u32, t.max_pos)
      .kv(p + "bos_token_id", u32, t.start)
      .kv(p + "eos_token_id", u32, t.eos)
      .kv(p + "pad_token_id", u32, 0)
      .kv(p + "decoder_start_token_id", u32, t.start)
      .str("stt.frontend.type", "raw")
      .kv("stt.frontend.sample_rate", u32, 16000)
      .str("tokenizer.ggml.model", "unigram")
      .str_arr("tokenizer.ggml.tokens", pieces(t.vocab));
  if (t.adapter_proj) b.kv(p + "adapter_has_proj", GGUF_TYPE_BOOL, 1);
  if (t.pad_multiple > 0) b.kv(p + "pad_head_dim_to_multiple_of", u32, t.pad_multiple);
  if (t.keys) t.keys(b);
}

using testutil::Values;

inline void add_tensors(testkit::GgufBuilder& b, const Tiny& t, const Values& values = {}) {
  testutil::SeededTensors put(b, t.seed * 1000, t.omit_tensor, values);
  const ggml_type f32 = GGML_TYPE_F32;
  const int64_t e = t.e, a = int64_t{t.enc_heads} * t.enc_head_dim, d = t.d;
  put("enc.embedder.comp.log_k", f32, {1}, 0.1f, 0);
  put("enc.embedder.linear.weight", f32, {t.frame_len, e}, 0.4f, 0);
  put("enc.embedder.conv1.weight", f32, {5, e, 2 * e}, 0.3f, 0);
  put("enc.embedder.conv1.bias", f32, {2 * e}, 0.1f, 0);
  put("enc.embedder.conv2.weight", f32, {5, 2 * e, e}, 0.3f, 0);
  put("enc.embedder.conv2.bias", f32, {e}, 0.1f, 0);
  put("enc.final_norm.weight", f32, {e}, 0.1f, 1);
  for (int l = 0; l < t.enc_layers; ++l) moonshine_test::put_encoder_block(put, l, e, a, t.enc_ffn, f32);
  put("adapter.pos_emb.weight", f32, {e, t.max_pos}, 0.2f, 0);
  if (t.adapter_proj) put("adapter.proj.weight", f32, {e, d}, 0.4f, 0);
  moonshine_test::put_decoder(put, d, t.dec_ffn, t.vocab, t.dec_layers, true, f32);
}

// A model file of t in the test program's scratch folder.
inline std::string write_model(const Tiny& t, const Values& values = {}) {
  testkit::GgufBuilder b;
  add_keys(b, t);
  add_tensors(b, t, values);
  return b.write(testutil::scratch_path()).string();
}

// A decoder that ignores the audio and walks a fixed chain: token t is followed by
// next[t] (the moonshine family's steered decoder, with the head as the token table).
inline Values steered_values(const Tiny& t, std::map<int, int> next) {
  return moonshine_test::steered_decoder(t.d, t.dec_ffn, t.vocab, std::move(next));
}

// A model file of t whose steered decoder walks `next`.
inline std::string write_steered(const Tiny& t, std::map<int, int> next) {
  return write_model(t, steered_values(t, std::move(next)));
}

// The family's stream record asking for partial text every `interval_ms`.
inline transcribe_moonshine_streaming_stream_ext stream_ext(int32_t interval_ms) {
  transcribe_moonshine_streaming_stream_ext e{};
  e.struct_size = sizeof e;
  e.kind = TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND;
  e.partial_interval_ms = interval_ms;
  return e;
}

class Loaded : public testutil::Loaded<mss::MoonshineStreamingModel, mss::MoonshineStreamingSession> {
 public:
  explicit Loaded(const std::string& path, int32_t kv_type = 0)
      : testutil::Loaded<mss::MoonshineStreamingModel, mss::MoonshineStreamingSession>(path, 0, kv_type) {}
};

inline std::vector<float> audio(size_t n, uint32_t seed = 3) {
  return testutil::two_tones(n, seed);
}

}  // namespace transcribe::msst_test
