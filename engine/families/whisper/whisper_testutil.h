#pragma once
// Test helpers of the whisper family: tiny model files with the real keys, tensor names
// and special-token layout (text ids end at 50256), written as GGUF or as a legacy file
// from the same seeded weights; a steered variant whose decoder writes a chosen token
// sequence whatever the audio; and an owned model and session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/mel_frontend.h"
#include "engine/core/session_testutil.h"
#include "engine/families/whisper/legacy.h"
#include "engine/families/whisper/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/legacy_whisper_writer.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace transcribe::whisper_test {

// The standard multilingual layout for a vocabulary of 51865.
inline constexpr int32_t kEot = 50257;
inline constexpr int32_t kSot = 50258;
inline constexpr int32_t kEn = 50259;
inline constexpr int32_t kTranslate = 50358;
inline constexpr int32_t kTranscribe = 50359;
inline constexpr int32_t kPrev = 50361;
inline constexpr int32_t kNoSpeech = 50362;
inline constexpr int32_t kNoTimestamps = 50363;
inline constexpr int32_t kB = 50364;  // first timestamp
inline constexpr int32_t kWordsAt = 20000;

inline const std::vector<std::string>& words() {
  static const std::vector<std::string> w{" hello", " world", " again", " quick", " brown", " fox"};
  return w;
}

using testutil::byte_level;

struct Vocab {
  std::vector<std::string> pieces;  // byte-level
  std::vector<std::string> raw;     // the same as raw bytes (text ids only)
  std::vector<std::string> merges;
};

// Bytes at their own ids, the word pieces (and the pieces their merges pass through)
// from kWordsAt, fillers up to 50256, then the special tokens of a 51865 vocabulary.
inline const Vocab& vocab() {
  static const Vocab v = [] {
    Vocab r;
    r.pieces.resize(kEot);
    r.raw.resize(kEot);
    for (int b = 0; b < 256; ++b) {
      r.raw[static_cast<size_t>(b)] = std::string(1, static_cast<char>(b));
      r.pieces[static_cast<size_t>(b)] = testutil::byte_chars()[static_cast<size_t>(b)];
    }
    size_t next = kWordsAt;
    std::map<std::string, bool> seen;
    for (const std::string& w : words()) {
      std::string acc(1, w[0]);
      for (size_t i = 1; i < w.size(); ++i) {
        r.merges.push_back(byte_level(acc) + " " + byte_level(std::string(1, w[i])));
        acc += w[i];
        if (seen[acc]) continue;
        seen[acc] = true;
        r.raw[next] = acc;
        r.pieces[next] = byte_level(acc);
        ++next;
      }
    }
    for (size_t i = 256; i < static_cast<size_t>(kEot); ++i) {
      if (r.pieces[i].empty()) r.raw[i] = r.pieces[i] = "<|x" + std::to_string(i) + "|>";
    }
    r.pieces.push_back("<|endoftext|>");
    r.pieces.push_back("<|startoftranscript|>");
    for (int i = 0; i < 99; ++i) {
      r.pieces.push_back("<|" + std::string(whisper::k_whisper_lang_codes[static_cast<size_t>(i)]) + "|>");
    }
    for (const char* s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                          "<|notimestamps|>"}) {
      r.pieces.push_back(s);
    }
    char buf[32];
    for (int i = 0; i <= 1500; ++i) {
      std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
      r.pieces.push_back(buf);
    }
    return r;
  }();
  return v;
}

// The id of a word of words().
inline int32_t word_id(const std::string& w) {
  const auto& p = vocab().raw;
  for (size_t i = kWordsAt; i < p.size(); ++i) {
    if (p[i] == w) return static_cast<int32_t>(i);
  }
  return -1;
}

// What a steered model writes whatever it hears: "hello world" from 0.00 to 1.00 s, then
// "again" from 1.00 to 1.60 s.
inline std::vector<int32_t> hello_world_again() {
  return {kB, word_id(" hello"), word_id(" world"), kB + 50, kB + 50, word_id(" again"), kB + 80, kEot};
}

struct Tiny {
  int d = 16;
  int heads = 2;
  int enc_layers = 1;
  int dec_layers = 1;
  int n_mels = 16;
  int n_vocab = 51865;
  int n_samples = 16000;  // one window: 1 s
  int frames = 100;
  int text_ctx = 32;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type token_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  bool multilingual = true;
  // Steering: the decoder writes steer[k] at position steer_from + k (zeroed decoder
  // layers, position rows pointing at the chosen tokens' rows of the token table).
  std::vector<int32_t> steer;
  int steer_from = 2;
  std::string omit_tensor;
  std::function<void(testkit::GgufBuilder&)> keys;  // after the standard keys
  // Tokens whose rows of the token table copy the first one's (ties for the decoder).
  std::vector<int32_t> tied;

  int enc_ctx() const { return frames / 2; }
  int ffn() const { return 4 * d; }
  // The geometry a legacy file requires: 80 mels and 30 s windows.
  static Tiny legacy_geometry() {
    Tiny t;
    t.n_mels = 80;
    t.n_samples = 480000;
    t.frames = 3000;
    return t;
  }
};

struct TensorSpec {
  std::string name;  // the family's name
  std::vector<int64_t> ne;
  ggml_type type;
  std::vector<float> values;
};

inline std::vector<float> mel_filterbank(int n_mels) {
  transcribe::MelConfig c;
  c.num_mels = n_mels;
  c.n_fft = 400;
  c.win_length = 400;
  c.pre_emphasis = 0.0f;
  c.window = "hann_periodic";
  return transcribe::MelFrontend(c).filterbank();
}

// Zero-mean orthogonal directions of width d: e_{2k} - e_{2k+1}.
inline std::vector<float> direction(int d, int k, float scale) {
  std::vector<float> v(static_cast<size_t>(d), 0.0f);
  v[static_cast<size_t>(2 * k)] = scale;
  v[static_cast<size_t>(2 * k + 1)] = -scale;
  return v;
}

// Every tensor of the model in table order, with seeded (or steered) values.
inline std::vector<TensorSpec> tensors(const Tiny& t) {
  std::vector<TensorSpec> out;
  uint32_t seed = t.seed * 1000;
  const bool steer = !t.steer.empty();
  auto add = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float offset) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    std::vector<float> v = testkit::seeded_f32(++seed, n);
    for (float& x : v) x = offset + scale * x;
    out.push_back({name, std::move(ne), type, std::move(v)});
  };
  const int64_t d = t.d, f = t.ffn();
  const float ws = 1.0f / std::sqrt(static_cast<float>(d));
  out.push_back({"frontend.mel_filterbank", {201, t.n_mels}, GGML_TYPE_F32, mel_filterbank(t.n_mels)});
  out.push_back({"frontend.window", {400}, GGML_TYPE_F32, whisper::hann_periodic(400)});
  // A block-quantised kernel cannot have rows of 3: such a file is written with rows of
  // one block, which the loader refuses by type before it looks at the shape.
  const int64_t k = ggml_blck_size(t.conv_type) > 1 ? ggml_blck_size(t.conv_type) : 3;
  add("enc.conv.0.weight", {k, t.n_mels, d}, t.conv_type, 0.3f, 0);
  add("enc.conv.0.bias", {d}, GGML_TYPE_F32, 0.1f, 0);
  add("enc.conv.1.weight", {k, d, d}, t.conv_type, 0.3f, 0);
  add("enc.conv.1.bias", {d}, GGML_TYPE_F32, 0.1f, 0);
  add("enc.pos_emb.weight", {d, t.enc_ctx()}, GGML_TYPE_F32, 0.5f, 0);
  add("enc.final_norm.weight", {d}, GGML_TYPE_F32, 0.1f, 1);
  add("enc.final_norm.bias", {d}, GGML_TYPE_F32, 0.1f, 0);
  // One layer's attention sub-layer ("norm_<norm>.*", "<proj>attn.*") and feed-forward;
  // `out` scales what each adds to the residual stream.
  auto attention = [&](const std::string& p, const std::string& norm, const std::string& proj, float out) {
    add(p + "norm_" + norm + ".weight", {d}, GGML_TYPE_F32, 0.1f, 1);
    add(p + "norm_" + norm + ".bias", {d}, GGML_TYPE_F32, 0.1f, 0);
    const std::string a = p + proj + "attn.";
    add(a + "q.weight", {d, d}, t.matrix_type, ws, 0);
    add(a + "q.bias", {d}, GGML_TYPE_F32, 0.1f, 0);
    add(a + "k.weight", {d, d}, t.matrix_type, ws, 0);
    add(a + "v.weight", {d, d}, t.matrix_type, ws, 0);
    add(a + "v.bias", {d}, GGML_TYPE_F32, 0.1f, 0);
    add(a + "out.weight", {d, d}, t.matrix_type, ws * out, 0);
    add(a + "out.bias", {d}, GGML_TYPE_F32, 0.1f * out, 0);
  };
  auto feed_forward = [&](const std::string& p, float out) {
    add(p + "norm_ffn.weight", {d}, GGML_TYPE_F32, 0.1f, 1);
    add(p + "norm_ffn.bias", {d}, GGML_TYPE_F32, 0.1f, 0);
    add(p + "ffn.fc1.weight", {d, f}, t.matrix_type, ws, 0);
    add(p + "ffn.fc1.bias", {f}, GGML_TYPE_F32, 0.1f, 0);
    add(p + "ffn.fc2.weight", {f, d}, t.matrix_type, ws * 0.5f * out, 0);
    add(p + "ffn.fc2.bias", {d}, GGML_TYPE_F32, 0.1f * out, 0);
  };
  for (int l = 0; l < t.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    attention(p, "attn", "", 1.0f);
    feed_forward(p, 1.0f);
  }
  add("dec.token_embd.weight", {d, t.n_vocab}, t.token_type, steer ? 0.01f : 0.5f, 0);
  add("dec.pos_emb.weight", {d, t.text_ctx}, GGML_TYPE_F32, 0.5f, 0);
  add("dec.final_norm.weight", {d}, GGML_TYPE_F32, steer ? 0.0f : 0.1f, 1);
  add("dec.final_norm.bias", {d}, GGML_TYPE_F32, steer ? 0.0f : 0.1f, 0);
  const size_t token_at = out.size() - 4, pos_at = out.size() - 3;
  for (int l = 0; l < t.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    // A steered decoder's layers add nothing: every output projection is zero.
    const float zero = steer ? 0.0f : 1.0f;
    attention(p, "self", "self_", zero);
    attention(p, "cross", "cross_", zero);
    feed_forward(p, zero);
  }
  if (steer) {
    // Each distinct steered token gets a direction; its row of the token table points
    // there, and each steered position's row points (much harder) at its token's.
    std::map<int32_t, int> dir;
    for (int32_t id : t.steer) {
      if (!dir.contains(id)) dir[id] = static_cast<int>(dir.size());
    }
    auto& tok = out[token_at].values;
    for (auto [id, k] : dir) {
      const auto v = direction(t.d, k, 10.0f);
      std::copy(v.begin(), v.end(), tok.begin() + static_cast<std::ptrdiff_t>(id) * t.d);
    }
    auto& pos = out[pos_at].values;
    std::fill(pos.begin(), pos.end(), 0.0f);
    for (size_t k = 0; k < t.steer.size(); ++k) {
      const int p = t.steer_from + static_cast<int>(k);
      if (p < 0 || p >= t.text_ctx) continue;
      const auto v = direction(t.d, dir[t.steer[k]], 100.0f);
      std::copy(v.begin(), v.end(), pos.begin() + static_cast<std::ptrdiff_t>(p) * t.d);
    }
    for (size_t i = 1; i < t.tied.size(); ++i) {
      std::copy_n(tok.begin() + static_cast<std::ptrdiff_t>(t.tied[0]) * t.d, t.d,
                  tok.begin() + static_cast<std::ptrdiff_t>(t.tied[i]) * t.d);
    }
  }
  return out;
}

inline std::vector<uint8_t> encode_values(const TensorSpec& s) {
  return testutil::encode_values(s.type, s.ne[0], s.values);
}

inline void add_keys(testkit::GgufBuilder& b, const Tiny& t) {
  const auto u32 = GGUF_TYPE_UINT32;
  std::vector<double> suppress(whisper::k_whisper_suppress_tokens.begin(), whisper::k_whisper_suppress_tokens.end());
  std::vector<std::string> langs;
  for (int i = 0; i < 99; ++i) langs.emplace_back(whisper::k_whisper_lang_codes[static_cast<size_t>(i)]);
  // The encoder and decoder stacks name their sizes alike and share width, heads and
  // feed-forward width.
  const auto stack = [&](const std::string& prefix, int layers) {
    b.kv(prefix + "n_layers", u32, layers)
        .kv(prefix + "d_model", u32, t.d)
        .kv(prefix + "n_heads", u32, t.heads)
        .kv(prefix + "ffn_dim", u32, t.ffn())
        .str(prefix + "activation", "gelu");
  };
  b.arch("whisper").str("stt.variant", "whisper-test");
  stack("stt.whisper.encoder.", t.enc_layers);
  stack("stt.whisper.decoder.", t.dec_layers);
  b.kv("stt.whisper.encoder.num_mel_bins", u32, t.n_mels)
      .kv("stt.whisper.encoder.max_source_positions", u32, t.enc_ctx())
      .kv("stt.whisper.decoder.max_target_positions", u32, t.text_ctx)
      .kv("stt.whisper.decoder.vocab_size", u32, t.n_vocab)
      .kv("stt.whisper.decoder_start_token_id", u32, kSot)
      .kv("stt.whisper.no_timestamps_token_id", u32, kNoTimestamps)
      .kv("stt.whisper.transcribe_token_id", u32, kTranscribe)
      .kv("stt.whisper.translate_token_id", u32, kTranslate)
      .kv("stt.whisper.prev_sot_token_id", u32, kPrev)
      .arr("stt.whisper.suppress_tokens", GGUF_TYPE_INT32, suppress)
      .arr("stt.whisper.begin_suppress_tokens", GGUF_TYPE_INT32, {220, kEot})
      .str("stt.frontend.type", "mel")
      .kv("stt.frontend.num_mels", u32, t.n_mels)
      .kv("stt.frontend.sample_rate", u32, 16000)
      .kv("stt.frontend.n_fft", u32, 400)
      .kv("stt.frontend.win_length", u32, 400)
      .kv("stt.frontend.hop_length", u32, 160)
      .str("stt.frontend.window", "hann_periodic")
      .str("stt.frontend.normalize", "whisper_logmel")
      .kv("stt.frontend.n_samples", u32, t.n_samples)
      .kv("stt.frontend.nb_max_frames", u32, t.frames)
      .kv("stt.capability.lang_detect", GGUF_TYPE_BOOL, t.multilingual ? 1 : 0)
      .kv("stt.capability.translate", GGUF_TYPE_BOOL, t.multilingual ? 1 : 0)
      .str_arr("general.languages", t.multilingual ? langs : std::vector<std::string>{"en"})
      .str("tokenizer.ggml.model", "gpt2")
      .str("tokenizer.ggml.pre", "whisper")
      .str_arr("tokenizer.ggml.tokens", vocab().pieces)
      .str_arr("tokenizer.ggml.merges", vocab().merges)
      .kv("tokenizer.ggml.eos_token_id", u32, kEot);
  if (t.keys) t.keys(b);
}

inline std::filesystem::path write_gguf(const Tiny& t, const std::filesystem::path& path) {
  testkit::GgufBuilder b;
  add_keys(b, t);
  for (const TensorSpec& s : tensors(t)) {
    if (s.name == t.omit_tensor) continue;
    b.tensor_bytes(s.name, s.type, s.ne, encode_values(s));
  }
  return b.write(path);
}

// The same weights under the legacy names (convolution biases as [1, d] like the
// published files). The geometry must be a legacy one (80 or 128 mels, 30 s windows).
inline testkit::LegacyWhisperWriter legacy_writer(const Tiny& t) {
  using namespace transcribe::whisper;
  std::map<std::string, std::string> legacy_of;
  for (const auto& r : k_static_renames) legacy_of[r.canonical] = r.legacy;
  char a[160], b[160];
  for (int l = 0; l < std::max(t.enc_layers, t.dec_layers); ++l) {
    for (std::span<const LayeredRename> table : {std::span<const LayeredRename>(k_encoder_layer_renames),
                                                 std::span<const LayeredRename>(k_decoder_layer_renames)}) {
      for (const auto& r : table) {
        std::snprintf(a, sizeof a, r.canonical, l);
        std::snprintf(b, sizeof b, r.legacy, l);
        legacy_of[a] = b;
      }
    }
  }
  testkit::LegacyWhisperWriter w;
  w.n_vocab = t.n_vocab;
  w.n_audio_ctx = t.enc_ctx();
  w.n_audio_state = w.n_text_state = t.d;
  w.n_audio_head = w.n_text_head = t.heads;
  w.n_audio_layer = t.enc_layers;
  w.n_text_layer = t.dec_layers;
  w.n_text_ctx = t.text_ctx;
  w.n_mels = t.n_mels;
  w.mel_filters = mel_filterbank(t.n_mels);
  w.vocab = vocab().raw;
  for (const TensorSpec& s : tensors(t)) {
    if (s.name.starts_with("frontend.") || s.name == t.omit_tensor) continue;
    std::vector<int64_t> ne = s.ne;
    if (s.name == "enc.conv.0.bias" || s.name == "enc.conv.1.bias") ne = {1, s.ne[0]};
    w.tensor(legacy_of.at(s.name), s.type, ne, s.values);
  }
  return w;
}

// An owned model and session over the C interface.
class Loaded : public testutil::Loaded<whisper::WhisperModel, whisper::WhisperSession> {
 public:
  Loaded() = default;
  explicit Loaded(const std::filesystem::path& path, int32_t kv_type = 0, int32_t threads = 1)
      : testutil::Loaded<whisper::WhisperModel, whisper::WhisperSession>(path, 0, kv_type, threads) {}
};

// A quiet tone with a little noise: deterministic input that is not silence.
inline std::vector<float> audio(int n, uint32_t seed = 3) {
  std::vector<float> v = testkit::seeded_f32(seed, static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    v[static_cast<size_t>(i)] = 0.3f * std::sin(static_cast<float>(i) * 0.07f) + 0.05f * v[static_cast<size_t>(i)];
  }
  return v;
}

}  // namespace transcribe::whisper_test
