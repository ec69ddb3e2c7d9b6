#pragma once
// A tiny "llama" language model written at test time: one layer 64 wide, three control
// tokens, the 256 byte tokens and a few word pieces, with seeded random weights. It
// loads, tokenizes any text and follows a grammar; what it says is noise.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testkit/gguf_builder.h"

namespace polish::polish_testing {

inline std::filesystem::path write_tiny_llama(const std::filesystem::path& path, std::uint32_t context = 512) {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  std::vector<double> types = {2, 3, 3};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    tokens.emplace_back(name);
    types.push_back(6);
  }
  for (const char* piece : {"\u2581yes", "\u2581no", "yes", "no", "\u2581the", "\u2581a"}) {
    tokens.emplace_back(piece);
    types.push_back(1);
  }
  std::vector<double> scores(tokens.size(), 0.0);
  const auto n_vocab = static_cast<int64_t>(tokens.size());
  constexpr int64_t n_embd = 64, n_ff = 128;

  testkit::GgufBuilder b;
  b.arch("llama")
      .str("general.name", "tiny")
      .kv("llama.context_length", GGUF_TYPE_UINT32, context)
      .kv("llama.embedding_length", GGUF_TYPE_UINT32, n_embd)
      .kv("llama.block_count", GGUF_TYPE_UINT32, 1)
      .kv("llama.feed_forward_length", GGUF_TYPE_UINT32, n_ff)
      .kv("llama.attention.head_count", GGUF_TYPE_UINT32, 4)
      .kv("llama.attention.head_count_kv", GGUF_TYPE_UINT32, 4)
      .kv("llama.rope.dimension_count", GGUF_TYPE_UINT32, 16)
      .kv("llama.attention.layer_norm_rms_epsilon", GGUF_TYPE_FLOAT32, 1e-5)
      .str("tokenizer.ggml.model", "llama")
      .str_arr("tokenizer.ggml.tokens", tokens)
      .arr("tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores)
      .arr("tokenizer.ggml.token_type", GGUF_TYPE_INT32, types)
      .kv("tokenizer.ggml.unknown_token_id", GGUF_TYPE_UINT32, 0)
      .kv("tokenizer.ggml.bos_token_id", GGUF_TYPE_UINT32, 1)
      .kv("tokenizer.ggml.eos_token_id", GGUF_TYPE_UINT32, 2)
      .tensor("token_embd.weight", GGML_TYPE_F32, {n_embd, n_vocab}, 1)
      .tensor("output_norm.weight", GGML_TYPE_F32, {n_embd}, 2)
      .tensor("output.weight", GGML_TYPE_F32, {n_embd, n_vocab}, 3)
      .tensor("blk.0.attn_norm.weight", GGML_TYPE_F32, {n_embd}, 4)
      .tensor("blk.0.attn_q.weight", GGML_TYPE_F32, {n_embd, n_embd}, 5)
      .tensor("blk.0.attn_k.weight", GGML_TYPE_F32, {n_embd, n_embd}, 6)
      .tensor("blk.0.attn_v.weight", GGML_TYPE_F32, {n_embd, n_embd}, 7)
      .tensor("blk.0.attn_output.weight", GGML_TYPE_F32, {n_embd, n_embd}, 8)
      .tensor("blk.0.ffn_norm.weight", GGML_TYPE_F32, {n_embd}, 9)
      .tensor("blk.0.ffn_gate.weight", GGML_TYPE_F32, {n_embd, n_ff}, 10)
      .tensor("blk.0.ffn_up.weight", GGML_TYPE_F32, {n_embd, n_ff}, 11)
      .tensor("blk.0.ffn_down.weight", GGML_TYPE_F32, {n_ff, n_embd}, 12);
  return b.write(path);
}

}  // namespace polish::polish_testing
