#pragma once
// What the moonshine and moonshine_streaming bench models share beyond their own keys
// and tensors.
#include <string>
#include <vector>

#include "gguf.h"

namespace bench::bench_model::moonshine {

// The raw-PCM front end at 16 kHz, and a placeholder unigram vocabulary of n_vocab
// pieces: "<unk>", "<s>", "</s>" (ids 0, 1 and 2, the start and end tokens the models'
// keys name), then "▁t<i>".
inline void add_raw_frontend_and_vocab(gguf_context* g, int n_vocab) {
  gguf_set_val_str(g, "stt.frontend.type", "raw");
  gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
  gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces{"<unk>", "<s>", "</s>"};
  for (int i = 3; i < n_vocab; ++i) pieces.push_back("\xE2\x96\x81t" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));
}

}  // namespace bench::bench_model::moonshine
