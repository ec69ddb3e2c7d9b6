#pragma once
// Test helper: a tiny model whose decoder spells "Hello world" whatever the audio.
#include <cmath>
#include <string>
#include <vector>

#include "engine/families/parakeet/tiny_model_for_tests.h"

namespace transcribe::parakeet_test::hello {

// The vocabulary of these tests; the blank is id 8.
enum : int32_t { kUnk = 0, kHe, kLlo, kWorld, kLangTag, kControl, kSpace, kBrackets, kBlank };
inline const std::vector<std::string> kPieces = {"<unk>", "\xE2\x96\x81He", "llo", "\xE2\x96\x81world", "<en-US>",
                                          "<|nospeech|>", "\xE2\x96\x81", "<en>"};
constexpr int kVocab = 9;

// A tiny model whose predictor and joint ignore the audio and walk a fixed chain:
// start → "▁He" (1 frame) → "llo" (2 frames) → "▁world" (1 frame) → blank (4 frames)
// for ever after. The embedding is one-hot, the LSTM passes tanh(4·x) through its cell
// gate with input and output gates open and the forget gate shut, so the predictor's
// output marks the last token; the joint's output weight maps it to the next token and
// its duration. RNN-T has no duration outputs and emits the chain on the first frame.
inline TinyModel hello_world_model(const std::string& head, TinyOptions o = {}) {
  o.head = head;
  o.vocab = kVocab;
  o.pred_hidden = kVocab;
  o.joint_hidden = kVocab;
  TinyModel m(o);
  m.str_arr("tokenizer.ggml.tokens", kPieces);
  m.i32_arr("tokenizer.ggml.token_type", {2, 1, 1, 1, 1, 3, 1, 1});

  const int hp = kVocab, v = kVocab, j = kVocab;
  const bool tdt = head == "tdt";
  const int e = tdt ? 5 : 0;
  std::vector<float> embed(static_cast<size_t>(v * hp), 0.0f);
  for (int k = 0; k < v; ++k) embed[k * hp + k] = 1.0f;
  m.values("pred.embed.weight", {hp, v}, embed);
  std::vector<float> wx(static_cast<size_t>(4 * hp * hp), 0.0f), bias(static_cast<size_t>(4 * hp), 0.0f);
  for (int k = 0; k < hp; ++k) {
    wx[(2 * hp + k) * hp + k] = 4.0f;  // cell gate
    bias[k] = 20.0f;                   // input gate open
    bias[hp + k] = -20.0f;             // forget gate shut
    bias[3 * hp + k] = 20.0f;          // output gate open
  }
  m.values("pred.lstm.0.Wx", {hp, 4 * hp}, wx);
  m.values("pred.lstm.0.Wh", {hp, 4 * hp}, std::vector<float>(wx.size(), 0.0f));
  m.values("pred.lstm.0.bias", {4 * hp}, bias);
  m.values("joint.enc.weight", {8, j}, std::vector<float>(static_cast<size_t>(8 * j), 0.0f));
  m.values("joint.enc.bias", {j}, std::vector<float>(j, 0.0f));
  std::vector<float> eye(static_cast<size_t>(hp * j), 0.0f);
  for (int k = 0; k < hp; ++k) eye[k * hp + k] = 1.0f;
  m.values("joint.pred.weight", {hp, j}, eye);
  m.values("joint.pred.bias", {j}, std::vector<float>(j, 0.0f));
  std::vector<float> out_w(static_cast<size_t>((v + e) * j), 0.0f), out_b(static_cast<size_t>(v + e), 0.0f);
  auto next = [&](int after, int token, int duration_index) {
    out_w[token * j + after] = 10.0f;
    if (tdt) out_w[(v + duration_index) * j + after] = 10.0f;
  };
  out_b[kHe] = 1.0f;  // from the all-zero start state
  if (tdt) out_b[v + 1] = 1.0f;
  next(kHe, kLlo, 2);
  next(kLlo, kWorld, 1);
  next(kWorld, kBlank, 4);
  m.values("joint.out.weight", {j, v + e}, out_w);
  m.values("joint.out.bias", {v + e}, out_b);
  return m;
}

inline std::vector<float> one_second_tone() {
  std::vector<float> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return pcm;
}

// A language prompt of two entries, "en" and "de", for a model of width 8.
inline void add_en_de_prompt(TinyModel& tiny) {
  tiny.u32("stt.parakeet.prompt.num_prompts", 2);
  tiny.u32("stt.parakeet.prompt.hidden", 4);
  tiny.str("stt.parakeet.prompt.field", "target_lang");
  tiny.str("stt.parakeet.prompt.activation", "relu");
  tiny.str_arr("stt.parakeet.prompt.dictionary.locales", {"en", "de"});
  tiny.i32_arr("stt.parakeet.prompt.dictionary.indices", {0, 1});
  tiny.tensor("prompt.mlp.0.weight", GGML_TYPE_F32, {8 + 2, 4});
  tiny.f32("prompt.mlp.0.bias", {4});
  tiny.tensor("prompt.mlp.2.weight", GGML_TYPE_F32, {4, 8});
  tiny.f32("prompt.mlp.2.bias", {8});
}

}  // namespace transcribe::parakeet_test::hello
