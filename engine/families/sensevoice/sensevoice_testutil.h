#pragma once
// Test helpers of the sensevoice family: tiny model files with the real keys and tensor
// names (8 mels stacked by 2, width 8, two main layers and one second-stack layer, a
// vocabulary with language and event control pieces), and an owned model and session.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/kept_keys_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/families/sensevoice/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace transcribe::sensevoice_test {

// Control pieces are the language and event codes; 0 is the blank.
inline const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p{"<blank>", "<s>",      "</s>",          "<|zh|>",
                                          "<|en|>",  "<|HAPPY|>", "<|nospeech|>", "\xE2\x96\x81hello",
                                          "\xE2\x96\x81world", "s"};
  return p;
}
inline constexpr int32_t kZh = 3, kEn = 4, kHappy = 5, kNospeech = 6, kHello = 7, kWorld = 8;

struct Tiny {
  int num_mels = 8;
  int lfr_m = 2;
  int lfr_n = 2;
  int d_input = 0;  // 0: num_mels × lfr_m
  int d_model = 8;
  int heads = 2;
  int d_ff = 16;
  int kernel = 3;
  int n_blocks = 2;
  int tp_blocks = 1;
  int win = 400;
  int hop = 160;
  uint32_t seed = 1;
  std::map<int32_t, float> head_boost;  // added to ctc.head.bias
  std::set<std::string> drop_keys;
  std::function<void(testkit::GgufBuilder&)> keys;  // after the standard keys (same name replaces)
  int in() const { return d_input > 0 ? d_input : num_mels * lfr_m; }
};

// The prefix rows the tiny files name: auto 0, zh 3, en 4, yue 7, ja 11, ko 12,
// nospeech 13, withitn 14, woitn 15.
inline std::filesystem::path write_gguf(const Tiny& t, const std::filesystem::path& path) {
  testkit::GgufBuilder b;
  const auto u32 = GGUF_TYPE_UINT32;
  const testutil::KeptKeys keys{b, t.drop_keys};
  b.arch("sensevoice");
  keys.kv("stt.sensevoice.encoder.n_blocks", u32, t.n_blocks);
  keys.kv("stt.sensevoice.encoder.tp_blocks", u32, t.tp_blocks);
  keys.kv("stt.sensevoice.encoder.d_model", u32, t.d_model);
  keys.kv("stt.sensevoice.encoder.d_input", u32, t.in());
  keys.kv("stt.sensevoice.encoder.n_heads", u32, t.heads);
  keys.kv("stt.sensevoice.encoder.d_ff", u32, t.d_ff);
  keys.kv("stt.sensevoice.encoder.kernel_size", u32, t.kernel);
  keys.kv("stt.sensevoice.encoder.sanm_shift", u32, 0);
  keys.str("stt.sensevoice.encoder.attention_type", "sanm");
  const std::pair<const char*, int> rows[] = {{"lang_auto", 0}, {"lang_zh", 3},       {"lang_en", 4},
                                              {"lang_yue", 7},  {"lang_ja", 11},      {"lang_ko", 12},
                                              {"lang_nospeech", 13}, {"withitn", 14}, {"woitn", 15}};
  for (const auto& [k, v] : rows) keys.kv(std::string("stt.sensevoice.special.") + k, u32, v);
  keys.str("stt.frontend.type", "kaldi_fbank_lfr");
  keys.kv("stt.frontend.num_mels", u32, t.num_mels);
  keys.kv("stt.frontend.sample_rate", u32, 16000);
  keys.kv("stt.frontend.n_fft", u32, 512);
  keys.kv("stt.frontend.win_length", u32, t.win);
  keys.kv("stt.frontend.hop_length", u32, t.hop);
  keys.str("stt.frontend.window", "hamming");
  keys.str("stt.frontend.normalize", "per_feature");
  keys.str("stt.frontend.fbank_style", "kaldi_htk");
  keys.kv("stt.frontend.dither", GGUF_TYPE_FLOAT32, 0.0);
  keys.kv("stt.frontend.lfr_m", u32, t.lfr_m);
  keys.kv("stt.frontend.lfr_n", u32, t.lfr_n);
  keys.str("tokenizer.ggml.model", "unigram");
  b.str_arr("tokenizer.ggml.tokens", pieces());
  std::vector<double> types;
  for (size_t i = 0; i < pieces().size(); ++i) types.push_back(i >= 1 && i <= 6 ? 3 : 1);
  b.arr("tokenizer.ggml.token_type", GGUF_TYPE_INT32, types);
  if (t.keys) t.keys(b);

  const int64_t in = t.in(), d = t.d_model, v = static_cast<int64_t>(pieces().size());
  uint32_t seed = t.seed * 1000;
  auto add = [&](const std::string& name, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    std::vector<float> x = testkit::seeded_f32(++seed, n);
    for (float& y : x) y = offset + scale * y;
    if (name == "ctc.head.bias") {
      for (auto [id, boost] : t.head_boost) x.at(static_cast<size_t>(id)) += boost;
    }
    b.tensor_f32(name, ne, x);
  };
  auto block = [&](const std::string& p, int64_t i, int64_t o) {
    add(p + ".norm_attn.weight", {i}, 0.1f, 1.0f);
    add(p + ".norm_attn.bias", {i}, 0.1f);
    add(p + ".attn.qkv.weight", {i, 3 * o}, 1.0f / std::sqrt(static_cast<float>(i)));
    add(p + ".attn.qkv.bias", {3 * o}, 0.1f);
    add(p + ".attn.out.weight", {o, o}, 1.0f / std::sqrt(static_cast<float>(o)));
    add(p + ".attn.out.bias", {o}, 0.1f);
    add(p + ".attn.fsmn.weight", {t.kernel, 1, o}, 0.3f);
    add(p + ".norm_ffn.weight", {o}, 0.1f, 1.0f);
    add(p + ".norm_ffn.bias", {o}, 0.1f);
    add(p + ".ffn.fc1.weight", {o, t.d_ff}, 1.0f / std::sqrt(static_cast<float>(o)));
    add(p + ".ffn.fc1.bias", {t.d_ff}, 0.1f);
    add(p + ".ffn.fc2.weight", {t.d_ff, o}, 1.0f / std::sqrt(static_cast<float>(t.d_ff)));
    add(p + ".ffn.fc2.bias", {o}, 0.1f);
  };
  add("frontend.cmvn.shift", {in}, 1.0f, -8.0f);
  add("frontend.cmvn.scale", {in}, 0.05f, 0.25f);
  add("enc.embed.weight", {in, 16}, 1.0f);
  block("enc.encoders0.0", in, d);
  for (int i = 0; i + 1 < t.n_blocks; ++i) block("enc.encoders." + std::to_string(i), d, d);
  add("enc.after_norm.weight", {d}, 0.1f, 1.0f);
  add("enc.after_norm.bias", {d}, 0.1f);
  for (int i = 0; i < t.tp_blocks; ++i) block("enc.tp_encoders." + std::to_string(i), d, d);
  add("enc.tp_norm.weight", {d}, 0.1f, 1.0f);
  add("enc.tp_norm.bias", {d}, 0.1f);
  add("ctc.head.weight", {d, v}, 1.0f);
  add("ctc.head.bias", {v}, 0.1f);
  return b.write(path);
}

// An owned model and session over the C interface.
using Loaded = testutil::Loaded<sensevoice::SenseZuzezModel, sensevoice::SenseZuzezSession>;

}  // namespace transcribe::sensevoice_test
