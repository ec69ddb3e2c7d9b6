#pragma once
// Moonshine tiny through ONNX Runtime on the original model files, greedy from the start
// token as our engine decodes: the reference the benchmarks set our engine beside.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/onnx_runtime.h"
#include "gguf.h"

namespace bench::bench_ort {

// The vocabulary of the converted file, to show ONNX Runtime's ids as text (read once, from
// the first folder asked for).
inline std::string pieces_text(const std::filesystem::path& third_party, const std::vector<int32_t>& ids) {
  static const std::vector<std::string> pieces = [&] {
    std::vector<std::string> out;
    const std::filesystem::path p = third_party / "moonshine" / "moonshine-tiny.gguf";
    gguf_init_params ip{true, nullptr};
    gguf_context* g = gguf_init_from_file(p.c_str(), ip);
    if (g == nullptr) return out;
    const int64_t k = gguf_find_key(g, "tokenizer.ggml.tokens");
    for (size_t i = 0; k >= 0 && i < gguf_get_arr_n(g, k); ++i) out.emplace_back(gguf_get_arr_str(g, k, i));
    gguf_free(g);
    return out;
  }();
  std::string text;
  for (const int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) continue;
    for (size_t at = 0; at < pieces[id].size();) {
      if (pieces[id].compare(at, 3, "\xE2\x96\x81") == 0) {
        text += ' ';
        at += 3;
      } else {
        text += pieces[id][at++];
      }
    }
  }
  return text.empty() || text[0] != ' ' ? text : text.substr(1);
}


class OrtMoonshine {
 public:
  // `third_party` holds onnxruntime/libonnxruntime.so.1 and the moonshine/ model files.
  static std::expected<OrtMoonshine, std::string> open(const std::filesystem::path& third_party, int threads) {
    static const auto api = bench::bench_ort::Api::load((third_party / "onnxruntime" / "libonnxruntime.so.1").string());
    if (!api) return std::unexpected(api.error());
    OrtMoonshine m;
    m.api_ = &*api;
    m.third_party_ = third_party;
    auto env = bench::bench_ort::env(*api);
    auto mem = bench::bench_ort::cpu_memory(*api);
    if (!env || !mem) return std::unexpected(!env ? env.error() : mem.error());
    m.env_ = std::move(*env);
    m.mem_ = std::move(*mem);
    const std::filesystem::path dir = third_party / "moonshine";
    auto enc = bench::bench_ort::Model::open(*api, m.env_, (dir / "encoder_model.onnx").string(), threads);
    if (!enc) return std::unexpected(enc.error());
    auto dec = bench::bench_ort::Model::open(*api, m.env_, (dir / "decoder_model_merged.onnx").string(), threads);
    if (!dec) return std::unexpected(dec.error());
    m.enc_.emplace(std::move(*enc));
    m.dec_.emplace(std::move(*dec));
    return m;
  }

  std::expected<std::string, std::string> transcribe(const std::vector<float>& pcm, double& first_ms) {
    auto ids = decode(pcm, first_ms);
    if (!ids) return std::unexpected(ids.error());
    return pieces_text(third_party_, *ids);
  }

 private:
  // Greedy decoding from the start token to end-of-stream or the position cap, as our
  // engine decodes; the ids exclude both.
  std::expected<std::vector<int32_t>, std::string> decode(const std::vector<float>& pcm, double& first_ms) {
    using bench::bench_ort::kBool, bench::bench_ort::kFloat, bench::bench_ort::kInt64;
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    std::vector<float> audio = pcm;
    auto audio_v = bench::bench_ort::tensor(*api_, mem_, audio.data(), audio.size() * sizeof(float),
                                     {1, static_cast<int64_t>(audio.size())}, kFloat);
    if (!audio_v) return std::unexpected(audio_v.error());
    auto enc_out = enc_->run({audio_v->get()});
    if (!enc_out) return std::unexpected(enc_out.error());

    const auto& ins = dec_->inputs();
    const auto& outs = dec_->outputs();
    int64_t token = kStart;
    bool use_cache = false;
    float empty = 0;
    auto id_v = bench::bench_ort::tensor(*api_, mem_, &token, sizeof token, {1, 1}, kInt64);
    auto cache_v = bench::bench_ort::tensor(*api_, mem_, &use_cache, sizeof use_cache, {1}, kBool);
    if (!id_v || !cache_v) return std::unexpected("cannot make the decoder inputs");
    // The first step reads an empty cache: [1, heads, 0, head width].
    std::vector<bench::bench_ort::Value> empties;
    for (const auto& i : ins) {
      if (i.name.rfind("past_key_values.", 0) != 0) continue;
      std::vector<int64_t> shape = i.dims;
      if (shape.size() != 4) return std::unexpected(i.name + " is not four-dimensional");
      shape[0] = 1;
      shape[2] = 0;
      auto v = bench::bench_ort::tensor(*api_, mem_, &empty, 0, shape, kFloat);
      if (!v) return std::unexpected(v.error());
      empties.push_back(std::move(*v));
    }
    std::vector<bench::bench_ort::Value> first_present, present;  // outputs 1.. (the caches) of the first and last step
    std::vector<int32_t> ids;
    for (int pos = 0; pos < kMaxPositions; ++pos) {
      std::vector<const OrtValue*> in;
      size_t past = 0;
      for (const auto& i : ins) {
        if (i.name == "input_ids") {
          in.push_back(id_v->get());
        } else if (i.name == "encoder_hidden_states") {
          in.push_back((*enc_out)[0].get());
        } else if (i.name == "use_cache_branch") {
          in.push_back(cache_v->get());
        } else {
          // past_key_values.<l>.<kind>.<key|value> is fed by present.<l>.<kind>.<...>: the
          // decoder's own of the last step, the encoder's of the first (later steps only
          // pass placeholders for those).
          const std::string want = "present." + i.name.substr(std::string("past_key_values.").size());
          const bool cross = want.find(".encoder.") != std::string::npos;
          const OrtValue* v = empties[past++].get();
          for (size_t o = 1; use_cache && o < outs.size(); ++o) {
            if (outs[o].name == want) v = (cross || present.empty() ? first_present : present)[o - 1].get();
          }
          in.push_back(v);
        }
      }
      auto out = dec_->run(in);
      if (!out) return std::unexpected(out.error());
      const float* logits = bench::bench_ort::data_of<float>(*api_, (*out)[0]);
      const int64_t vocab = outs[0].dims.empty() ? 0 : outs[0].dims.back();
      if (logits == nullptr || vocab < 2) return std::unexpected("no logits");
      const int32_t next = static_cast<int32_t>(std::max_element(logits, logits + vocab) - logits);
      if (pos == 0) first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (next == kEos) break;
      ids.push_back(next);
      token = next;
      use_cache = true;
      auto& keep = pos == 0 ? first_present : present;
      keep.clear();
      for (size_t o = 1; o < out->size(); ++o) keep.push_back(std::move((*out)[o]));
    }
    return ids;
  }

  static constexpr int32_t kStart = 1, kEos = 2;
  static constexpr int kMaxPositions = 194;  // the converted file's decode cap
  const bench::bench_ort::Api* api_ = nullptr;
  std::filesystem::path third_party_;
  bench::bench_ort::Env env_;
  bench::bench_ort::MemoryInfo mem_;
  std::optional<bench::bench_ort::Model> enc_, dec_;
};

}  // namespace bench::bench_ort
