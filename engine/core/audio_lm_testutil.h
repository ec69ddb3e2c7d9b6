#pragma once
// Test helpers of the audio-LM families: a fixture for tests of tiny model files, a
// byte-level BPE vocabulary for such files, the decoder's keys and tensors, and the
// steering of its decoder along a chain of tokens whatever the audio, so a run's answer
// is known in advance.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/audio_lm.h"
#include "engine/core/byte_level_testutil.h"
#include "engine/core/dump_testutil.h"
#include "engine/core/engine.h"
#include "engine/core/fixture_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/session_testutil.h"
#include "engine/core/transcribe_debug.h"
#include "ggml.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace transcribe::testutil {

// The 256 bytes at their own ids, every prefix of the words (so merges build them),
// then the special pieces in the order they are added.
struct ByteVocab {
  std::vector<std::string> pieces;
  std::vector<std::string> merges;

  explicit ByteVocab(std::initializer_list<std::string> words = {}) : pieces(byte_chars()) {
    add_merged_words(words, pieces, merges);
  }
  // Appends a special piece; its id.
  int32_t special(const std::string& piece) {
    pieces.push_back(piece);
    return static_cast<int32_t>(pieces.size() - 1);
  }
  // The id of the raw text's byte-level spelling, -1 when absent.
  int32_t id(const std::string& raw) const {
    const std::string p = byte_level(raw);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i] == p) return static_cast<int32_t>(i);
    }
    return -1;
  }
};

// A vocabulary of the chat form the Qwen decoders share: the byte pieces and words,
// then end of text and the two turn markers.
struct ChatVocab : ByteVocab {
  int32_t eos = -1, im_start = -1, im_end = -1;

  explicit ChatVocab(std::initializer_list<std::string> words) : ByteVocab(words) {
    eos = special("<|endoftext|>");
    im_start = special("<|im_start|>");
    im_end = special("<|im_end|>");
  }
};

// Expects the chat pieces a loader found (audio_lm::find_chat_tokens) to be those of v:
// the turn markers, "user" and "assistant", and when `full` the newline and "system".
inline void expect_chat_tokens(const audio_lm::ChatTokens& got, const ChatVocab& v, bool full = true) {
  EXPECT_EQ(got.im_start, v.im_start);
  EXPECT_EQ(got.im_end, v.im_end);
  EXPECT_EQ(got.user, v.id("user"));
  EXPECT_EQ(got.assistant, v.id("assistant"));
  if (!full) return;
  EXPECT_EQ(got.newline, v.id("\n"));
  EXPECT_EQ(got.system, v.id("system"));
}

// A byte-level BPE vocabulary's keys: pieces, merges and the end-of-sequence id (and the
// start-of-sequence id when not negative).
inline void put_bpe_vocab(testkit::TinyGguf& g, const ByteVocab& v, const char* pre, int32_t eos, int32_t bos = -1) {
  g.str("tokenizer.ggml.model", "gpt2");
  g.str("tokenizer.ggml.pre", pre);
  g.str_arr("tokenizer.ggml.tokens", v.pieces);
  g.str_arr("tokenizer.ggml.merges", v.merges);
  if (bos >= 0) g.u32("tokenizer.ggml.bos_token_id", bos);
  g.u32("tokenizer.ggml.eos_token_id", eos);
}

inline std::filesystem::path write_gguf(const testkit::TinyGguf& m, const std::filesystem::path& path) {
  return m.write(path);
}

// A test of tiny model files: a private folder to write them in (`write(m, name)`) and
// the engine's log captured.
class ModelFileTest : public TinyModelTest<testkit::TinyGguf, &write_gguf> {};

// A test of a family's tiny model steered to its known answer (Steer): steered() writes
// it into the test's folder and names the file.
template <class Model, void (*Steer)(Model&)>
class SteeredModelTest : public ModelFileTest {
 protected:
  std::filesystem::path steered(const char* name = "steered.gguf") {
    Model m;
    Steer(m);
    return write(m, name);
  }
};

// A layer norm "<p>.weight" and "<p>.bias" of width n, seeded near 1 and 0.
inline void put_norm(testkit::TinyGguf& g, const std::string& p, int64_t n) {
  g.put(p + ".weight", GGML_TYPE_F32, {n}, 0.1f, 1.0f);
  g.put(p + ".bias", GGML_TYPE_F32, {n}, 0.1f);
}

// A linear layer "<p>.weight" (type mat, [in, out]) and "<p>.bias", seeded.
inline void put_linear(testkit::TinyGguf& g, const std::string& p, int64_t in, int64_t out, ggml_type mat) {
  g.put(p + ".weight", mat, {in, out});
  g.put(p + ".bias", GGML_TYPE_F32, {out}, 0.1f);
}

// One pre-norm Transformer layer under `prefix` ("enc.blocks.0.") as the loader's
// find_enc_layer looks it up: `width` wide, a feed-forward `ff` wide, seeded (the key
// projection without a bias unless k_bias).
inline void put_enc_layer(testkit::TinyGguf& g, const std::string& prefix, int64_t width, int64_t ff, ggml_type mat,
                          bool k_bias = true) {
  put_norm(g, prefix + "norm_attn", width);
  put_norm(g, prefix + "norm_ffn", width);
  for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
    if (k_bias || std::string_view(n) != "attn.k") {
      put_linear(g, prefix + n, width, width, mat);
    } else {
      g.put(prefix + n + ".weight", mat, {width, width});
    }
  }
  put_linear(g, prefix + "ffn.fc1", width, ff, mat);
  put_linear(g, prefix + "ffn.fc2", ff, width, mat);
}

// The log-mel front end of a tiny model file: 16 kHz, 25 ms windows every 10 ms.
struct TinyMel {
  int mels = 16;
  int n_fft = 400;
  const char* normalize = "none";
  bool band = true;  // dither, pre-emphasis and the band edges too
};

inline void put_mel_keys(testkit::TinyGguf& g, const TinyMel& m) {
  g.str("stt.frontend.type", "mel");
  g.u32("stt.frontend.num_mels", m.mels);
  g.u32("stt.frontend.sample_rate", 16000);
  g.u32("stt.frontend.n_fft", m.n_fft);
  g.u32("stt.frontend.win_length", 400);
  g.u32("stt.frontend.hop_length", 160);
  g.str("stt.frontend.window", "hann_periodic");
  g.str("stt.frontend.normalize", m.normalize);
  if (!m.band) return;
  g.f32("stt.frontend.dither", 0.0);
  g.f32("stt.frontend.pre_emphasis", 0.0);
  g.f32("stt.frontend.f_min", 0.0);
  g.f32("stt.frontend.f_max", 8000.0);
}

// The audio encoder of a tiny model file whose projector stacks the encoder's frames, in
// the fields put_stacked_encoder_keys reads: `d` wide with `enc_heads` heads, `enc_layers`
// layers and a feed-forward `ffn` wide over `mels` mel bins, `downsample` frames stacked.
struct TinyStackedEncoder {
  int mels = 16;
  int d = 8;
  int enc_heads = 2;
  int enc_layers = 1;
  int ffn = 16;
  int downsample = 5;
};

// The decoder of a tiny model file.
struct TinyLm {
  std::string prefix = "dec.blocks.";  // then "<layer>.attn.q.weight" and so on
  int hidden = 16;
  int intermediate = 8;
  int heads = 2;
  int kv_heads = 1;
  int head_dim = 8;
  int layers = 1;
  bool qk_norm = true;
  bool output = false;  // a head of its own ("dec.output.weight") beside the embedding
  float output_scale = 0.5f;
  ggml_type matrix_type = GGML_TYPE_F32;
};

// How a family names its decoder's keys, as its loader's audio_lm::LmKeys reads them: the
// stack under the family's prefix, and the two widths.
struct TinyLmKeys {
  const char* stack = "decoder.";
  const char* hidden = "hidden_size";
  const char* intermediate = "intermediate_size";
};

// The decoder's keys under `key_prefix` ("stt.<family>.") and the stack, the ones every
// family names alike.
inline void put_lm_keys(testkit::TinyGguf& g, const std::string& key_prefix, const TinyLm& t, int64_t vocab,
                        int max_positions, double rms_eps, double rope_theta, const TinyLmKeys& names = {}) {
  auto k = [&](const char* tail) { return key_prefix + names.stack + tail; };
  g.u32(k("n_layers"), t.layers);
  g.u32(k(names.hidden), t.hidden);
  g.u32(k(names.intermediate), t.intermediate);
  g.u32(k("n_heads"), t.heads);
  g.u32(k("n_kv_heads"), t.kv_heads);
  g.u32(k("head_dim"), t.head_dim);
  g.u32(k("max_position_embeddings"), max_positions);
  g.u32(k("vocab_size"), static_cast<double>(vocab));
  g.f32(k("rms_norm_eps"), rms_eps);
  g.f32(k("rope_theta"), rope_theta);
}

// The decoder's tensors, seeded: embedding (and head), layers, final norm.
inline void put_lm(testkit::TinyGguf& g, const TinyLm& t, int64_t vocab) {
  const int64_t H = t.hidden, I = t.intermediate, hd = t.head_dim, Q = hd * t.heads, KV = hd * t.kv_heads;
  const ggml_type f32 = GGML_TYPE_F32, mat = t.matrix_type;
  g.put("dec.token_embd.weight", mat, {H, vocab}, 1.0f);
  if (t.output) g.put("dec.output.weight", mat, {H, vocab}, t.output_scale);
  for (int l = 0; l < t.layers; ++l) {
    const std::string b = t.prefix + std::to_string(l) + ".";
    g.put(b + "norm_attn.weight", f32, {H}, 0.1f, 1.0f);
    g.put(b + "norm_ffn.weight", f32, {H}, 0.1f, 1.0f);
    g.put(b + "attn.q.weight", mat, {H, Q}, 0.5f);
    g.put(b + "attn.k.weight", mat, {H, KV}, 0.5f);
    g.put(b + "attn.v.weight", mat, {H, KV}, 0.5f);
    g.put(b + "attn.o.weight", mat, {Q, H}, 0.5f);
    if (t.qk_norm) {
      g.put(b + "attn.q_norm.weight", f32, {hd}, 0.1f, 1.0f);
      g.put(b + "attn.k_norm.weight", f32, {hd}, 0.1f, 1.0f);
    }
    g.put(b + "ffn.gate.weight", mat, {H, I});
    g.put(b + "ffn.up.weight", mat, {H, I});
    g.put(b + "ffn.down.weight", mat, {I, H});
  }
  g.put("dec.output_norm.weight", f32, {H}, 0.1f, 1.0f);
}

// One hidden dimension per distinct token of the edges, in order of appearance.
inline std::map<int32_t, size_t> edge_dims(const std::vector<std::pair<int32_t, int32_t>>& edges, int hidden) {
  std::map<int32_t, size_t> dim;
  for (const auto& [a, b] : edges) {
    for (int32_t t : {a, b}) dim.emplace(t, dim.size());
  }
  EXPECT_LE(dim.size(), static_cast<size_t>(hidden));
  return dim;
}

inline void apply_ffn_steer(testkit::TinyGguf& g, const TinyLm& t, const std::vector<float>& emb,
                            const std::vector<float>& gate, const std::vector<float>& up,
                            const std::vector<float>& down);

// Steers a decoder along `edges` (token → next token) whatever the audio: the attention
// adds nothing, and the feed-forward turns the one-hot embedding of each edge's source
// into that of its target, which the head then picks: the tied head, or a head of its own
// (t.output) made the embedding's mirror. `gain` is how much the feed-forward must move
// (the embedding multiplier over the residual multiplier where a family scales them).
// Needs one hidden dimension per distinct token and one intermediate unit per edge.
inline void steer_ffn(testkit::TinyGguf& g, const TinyLm& t, size_t vocab,
                      const std::vector<std::pair<int32_t, int32_t>>& edges, float gain = 1.0f) {
  const size_t H = static_cast<size_t>(t.hidden), I = static_cast<size_t>(t.intermediate), V = vocab;
  std::map<int32_t, size_t> dim = edge_dims(edges, t.hidden);
  EXPECT_LE(edges.size(), I);
  const float alpha = 10.0f;
  const float beta = gain / (alpha * static_cast<float>(H));
  std::vector<float> emb(H * V, 0.0f), gate(H * I, 0.0f), up(H * I, 0.0f), down(I * H, 0.0f);
  for (const auto& [tok, k] : dim) emb[static_cast<size_t>(tok) * H + k] = 1.0f;
  for (size_t e = 0; e < edges.size(); ++e) {
    const size_t from = dim[edges[e].first], to = dim[edges[e].second];
    gate[e * H + from] = alpha;
    up[e * H + from] = 1.0f;
    down[to * I + e] += beta;
    down[from * I + e] -= beta;
  }
  if (t.output) g.tensors["dec.output.weight"].values = emb;
  apply_ffn_steer(g, t, emb, gate, up, down);
}

// Writes a feed-forward steering: the embedding, and in every layer the gate, up and
// down (the first layer's only: later layers pass the target through unchanged), with
// the attention output zeroed and the norms plain.
inline void apply_ffn_steer(testkit::TinyGguf& g, const TinyLm& t, const std::vector<float>& emb,
                            const std::vector<float>& gate, const std::vector<float>& up,
                            const std::vector<float>& down) {
  g.tensors["dec.token_embd.weight"].values = emb;
  for (int l = 0; l < t.layers; ++l) {
    const std::string b = t.prefix + std::to_string(l) + ".";
    g.tensors[b + "ffn.gate.weight"].values = gate;
    g.tensors[b + "ffn.up.weight"].values = up;
    g.tensors[b + "ffn.down.weight"].values = down;
    g.fill(b + "attn.o.weight", 0.0f);
    g.fill(b + "norm_attn.weight", 1.0f);
    g.fill(b + "norm_ffn.weight", 1.0f);
    if (l > 0) g.fill(b + "ffn.down.weight", 0.0f);
  }
  g.fill("dec.output_norm.weight", 1.0f);
}

// Steers a decoder with a head of its own along `edges`: with the attention output and
// the feed-forward down projection zeroed, the stream at the last position stays that
// token's one-hot embedding, and the head row of each edge's target looks at its
// source's dimension. Needs one hidden dimension per distinct token.
inline void steer_head(testkit::TinyGguf& g, const TinyLm& t, size_t vocab,
                       const std::vector<std::pair<int32_t, int32_t>>& edges) {
  const size_t H = static_cast<size_t>(t.hidden), V = vocab;
  std::map<int32_t, size_t> dim = edge_dims(edges, t.hidden);
  std::vector<float> emb(H * V, 0.0f), out(H * V, 0.0f);
  for (const auto& [tok, k] : dim) emb[static_cast<size_t>(tok) * H + k] = 1.0f;
  for (const auto& [a, b] : edges) out[static_cast<size_t>(b) * H + dim[a]] = 1.0f;
  g.tensors["dec.token_embd.weight"].values = emb;
  g.tensors["dec.output.weight"].values = out;
  for (int l = 0; l < t.layers; ++l) {
    const std::string p = t.prefix + std::to_string(l) + ".";
    g.fill(p + "attn.o.weight", 0.0f);
    g.fill(p + "ffn.down.weight", 0.0f);
  }
  g.fill("dec.output_norm.weight", 1.0f);
}

// How a steered decoder writes its answer: through the feed-forward (steer_ffn), or
// through a head of its own (steer_head).
enum class Steering { ffn, head };

// A tiny model file of an audio-LM family, sized by the family's Tiny: the family's
// constructor writes its keys and tensors, lm() says how it laid the decoder out, and
// steer() steers that decoder along `edges` (token → next token) whatever the audio.
template <class Tiny>
class TinyAudioLm : public testkit::TinyGguf {
 public:
  const Tiny& tiny() const { return t_; }
  void steer(const std::vector<std::pair<int32_t, int32_t>>& edges) {
    if (steering_ == Steering::head) {
      steer_head(*this, lm(), vocab_size_, edges);
    } else {
      steer_ffn(*this, lm(), vocab_size_, edges);
    }
  }

 protected:
  TinyAudioLm(uint32_t seed, const Tiny& t, size_t vocab_size, Steering steering = Steering::ffn)
      : TinyGguf(seed), t_(t), vocab_size_(vocab_size), steering_(steering) {}
  virtual TinyLm lm() const = 0;

  Tiny t_;

 private:
  size_t vocab_size_;
  Steering steering_;
};

// The sound the audio-LM families' tests transcribe: two tones and a little noise, n
// samples at 16 kHz.
inline std::vector<float> audio(size_t n, uint32_t seed = 3) {
  return two_tones(n, seed);
}

// Expects the context budget an audio-LM family's loader publishes: present, with want's
// positions, reserves, audio per position and cache elements per position.
inline void expect_budget(const ContextBudget& got, const ContextBudget& want) {
  EXPECT_EQ(got.present, 1);
  EXPECT_EQ(got.context_positions, want.context_positions);
  EXPECT_EQ(got.reserved_prompt_positions, want.reserved_prompt_positions);
  EXPECT_EQ(got.reserved_output_positions, want.reserved_output_positions);
  EXPECT_DOUBLE_EQ(got.audio_ms_per_position, want.audio_ms_per_position);
  EXPECT_EQ(got.kv_elements_per_position, want.kv_elements_per_position);
}

// Dumps are switched on once per process, so a test of a run's dumps runs itself again
// as a child process with `child_env` set. In the child, `run` is handed the model and
// session loaded from `path` (with F32 keys and values) with the dumps on, and null
// comes back; in the parent, the folder the child wrote its dumps into once the child
// ended cleanly (else a failure of the test, and null).
template <class Loaded>
std::unique_ptr<testkit::TempDir> dumps_of_child_run(const char* child_env, const std::filesystem::path& path,
                                                     const std::function<void(Loaded&)>& run) {
  if (std::getenv(child_env) != nullptr) {
    debug::init();
    Loaded l(path, 0, 1);
    EXPECT_EQ(l.status, TRANSCRIBE_OK);
    if (l.status == TRANSCRIBE_OK) run(l);
    return nullptr;
  }
  auto dumps = std::make_unique<testkit::TempDir>();
  const auto r = rerun_with_dumps(dumps->path(), child_env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return r.exit_code == 0 ? std::move(dumps) : nullptr;
}

}  // namespace transcribe::testutil
