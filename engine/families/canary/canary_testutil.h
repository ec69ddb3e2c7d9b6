#pragma once
// Test helpers of the canary family: tiny model files with the real keys and tensor
// names (seeded, steered or given weights), and an owned model and session. Every key
// and tensor is an entry of a map, so a test can change or remove any of them before
// the file is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/core/conformer_testutil.h"
#include "engine/core/scratch_file_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/families/canary/model.h"
#include "engine/families/canary/run.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace transcribe::canary_test {

using testutil::scratch_path;

// Ids of the tiny vocabulary.
enum Id : int32_t {
  kUnk = 0,
  kEot = 1,
  kSot = 2,
  kEn = 3,
  kDe = 4,
  kTranscribe = 5,
  kTranslate = 6,
  kPnc = 7,
  kNoPnc = 8,
  kSoc = 9,
  kEmo = 10,
  kNoItn = 11,
  kNoTimestamp = 12,
  kNoDiarize = 13,
  kPad = 14,
  kSpace = 15,
  kHello = 16,
  kWorld = 17,
  kBang = 18,
  kAgain = 19,
  kVocab = 24,
};

inline std::vector<std::string> pieces() {
  return {"<unk>",           "<|endoftext|>",   "<|startoftranscript|>", "<|en|>",      "<|de|>",
          "<|transcribe|>",  "<|translate|>",   "<|pnc|>",               "<|nopnc|>",   "<|startofcontext|>",
          "<|emo:undefined|>", "<|noitn|>",     "<|notimestamp|>",       "<|nodiarize|>", "<pad>",
          "\xE2\x96\x81",    "\xE2\x96\x81" "Hello", "\xE2\x96\x81" "world",   "!",           "\xE2\x96\x81" "again",
          "\xE2\x96\x81" "and", "ed",              "\xE2\x96\x81" "the",       "s"};
}

struct Tiny {
  int d = 8;  // encoder and decoder width
  int heads = 2;
  int enc_layers = 1;
  int ff = 16;
  int kernel = 3;
  int channels = 2;
  int dec_layers = 1;
  int dec_ff = 16;
  int max_pos = 32;
  int pos_emb_max_len = 5000;
  std::string format = "canary";
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type pointwise_type = GGML_TYPE_F16;
};

using testkit::TensorSpec;

class TinyModel : public testkit::TinyGguf {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyGguf(100), t_(t) {
    add_keys();
    add_tensors();
  }

  // The vocabulary; ids below kSpace are control pieces.
  void vocabulary(const std::vector<std::string>& p) {
    str_arr("tokenizer.ggml.tokens", p);
    std::vector<double> types(p.size(), 1);
    for (size_t i = 0; i < p.size() && i < kSpace; ++i) types[i] = 3;
    i32_arr("tokenizer.ggml.token_type", types);
  }

 private:
  static std::string ck(const std::string& s) { return "stt.canary." + s; }

  testutil::TinyConformer enc() const {
    return {.d = t_.d, .heads = t_.heads, .layers = t_.enc_layers, .ff = t_.ff, .kernel = t_.kernel,
            .channels = t_.channels, .pos_emb_max_len = t_.pos_emb_max_len, .linear_type = t_.matrix_type,
            .pointwise_type = t_.pointwise_type};
  }

  void add_keys() {
    str("general.architecture", "canary");
    testutil::put_conformer_keys(*this, ck(""), enc());
    u32(ck("decoder.n_layers"), t_.dec_layers);
    u32(ck("decoder.d_model"), t_.d);
    u32(ck("decoder.n_heads"), t_.heads);
    u32(ck("decoder.d_ff"), t_.dec_ff);
    u32(ck("decoder.max_position"), t_.max_pos);
    u32(ck("decoder.vocab_size"), kVocab);
    str(ck("decoder.activation"), "relu");
    str(ck("tokenizer.prompt_format"), t_.format);
    const std::pair<const char*, int32_t> ids[] = {
        {"startoftranscript_id", kSot}, {"endoftext_id", kEot},       {"pad_id", kPad},
        {"startofcontext_id", kSoc},    {"pnc_id", kPnc},             {"nopnc_id", kNoPnc},
        {"noitn_id", kNoItn},           {"notimestamp_id", kNoTimestamp}, {"nodiarize_id", kNoDiarize},
        {"transcribe_id", kTranscribe}, {"translate_id", kTranslate}, {"lang.en_id", kEn},
        {"lang.de_id", kDe}};
    for (const auto& [name, id] : ids) num(ck("special.") + name, GGUF_TYPE_INT32, id);
    str_arr(ck("tokenizer.lang_codes"), {"en", "de"});
    str("tokenizer.ggml.model", "unigram");
    vocabulary(pieces());
    num("tokenizer.ggml.eos_token_id", GGUF_TYPE_UINT32, kEot);
    testutil::put_mel_frontend_keys(*this, 128);
  }

  void add_tensors() {
    const int64_t D = t_.d, Fd = t_.dec_ff;
    const ggml_type f32 = GGML_TYPE_F32, mat = t_.matrix_type;
    testutil::put_conformer(*this, enc());
    put("dec.embed.token.weight", mat, {D, kVocab}, 1.0f);
    put("dec.embed.pos_enc", f32, {D, t_.max_pos}, 0.5f);
    put("dec.embed.norm.weight", f32, {D}, 0.1f, 1.0f);
    put("dec.embed.norm.bias", f32, {D}, 0.1f);
    for (int l = 0; l < t_.dec_layers; ++l) {
      const std::string b = "dec.layer." + std::to_string(l) + ".";
      for (const char* n : {"norm1", "norm2", "norm3"}) {
        put(b + n + ".weight", f32, {D}, 0.1f, 1.0f);
        put(b + n + ".bias", f32, {D}, 0.1f);
      }
      for (const char* a : {"self_attn.", "cross_attn."}) {
        for (const char* n : {"q", "k", "v", "o"}) {
          put(b + a + n + ".weight", mat, {D, D}, 0.5f);
          put(b + a + n + ".bias", f32, {D}, 0.1f);
        }
      }
      put(b + "ffn.up.weight", mat, {D, Fd});
      put(b + "ffn.up.bias", f32, {Fd}, 0.1f);
      put(b + "ffn.down.weight", mat, {Fd, D});
      put(b + "ffn.down.bias", f32, {D}, 0.1f);
    }
    put("dec.norm.weight", f32, {D}, 0.1f, 1.0f);
    put("dec.norm.bias", f32, {D}, 0.1f);
    put("dec.head.weight", mat, {D, kVocab}, 1.0f);
    put("dec.head.bias", f32, {kVocab}, 0.1f);
  }

  Tiny t_;
};

// A decoder that ignores the audio and its position: each token t listed in `next` is
// followed by next[t]. Attention and feed-forward outputs are zero, so the final state
// is the normalised embedding of the input token; those embeddings are orthogonal
// (+1/−1 on a pair of dimensions per listed token) and the head row of next[t] points
// along the embedding of t.
inline void steer(TinyModel& m, const Tiny& t, const std::vector<std::pair<int32_t, int32_t>>& next) {
  const size_t d = static_cast<size_t>(t.d);
  std::vector<float> emb(d * kVocab, 0.0f), head(d * kVocab, 0.0f);
  size_t slot = 0;
  for (const auto& [from, to] : next) {
    const size_t a = 2 * slot, b = 2 * slot + 1;
    ++slot;
    emb[static_cast<size_t>(from) * d + a] = 1.0f;
    emb[static_cast<size_t>(from) * d + b] = -1.0f;
    head[static_cast<size_t>(to) * d + a] += 1.0f;
    head[static_cast<size_t>(to) * d + b] -= 1.0f;
  }
  auto set = [&](const std::string& name, std::vector<float> v) {
    m.tensors[name].values = std::move(v);
  };
  auto constant = [&](const std::string& name, float x) {
    size_t n = 1;
    for (int64_t e : m.tensors[name].ne) n *= static_cast<size_t>(e);
    set(name, std::vector<float>(n, x));
  };
  set("dec.embed.token.weight", emb);
  set("dec.head.weight", head);
  constant("dec.head.bias", 0.0f);
  constant("dec.embed.pos_enc", 0.0f);
  for (const char* n : {"dec.embed.norm", "dec.norm"}) {
    constant(std::string(n) + ".weight", 1.0f);
    constant(std::string(n) + ".bias", 0.0f);
  }
  for (int l = 0; l < t.dec_layers; ++l) {
    const std::string b = "dec.layer." + std::to_string(l) + ".";
    for (const char* n : {"self_attn.o", "cross_attn.o", "ffn.down"}) {
      constant(b + n + ".weight", 0.0f);
      constant(b + n + ".bias", 0.0f);
    }
  }
}

// An owned model and session.
using Loaded = testutil::Loaded<canary::CanaryModel, canary::CanarySession>;

inline std::vector<float> audio(size_t n, uint32_t seed = 3) {
  return testutil::two_tones(n, seed);
}

inline transcribe_run_params run_params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

}  // namespace transcribe::canary_test
