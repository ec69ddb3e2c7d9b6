// The whisper family at the sizes of its published base (width 512, 8 heads, 6 encoder
// and 6 decoder layers) and small (width 768, 12 heads, 12 + 12 layers) models: 80 mels,
// 1500 audio positions, 448 text positions, 51865 tokens. F16 matrices and convolutions,
// F32 norms, biases and position tables, as a converter writes them; deterministic
// weights and a placeholder vocabulary, built at run time.
//
// Encode: one 30 s window (3000 mel frames) through the encoder and the cross-attention
// projection. Decode: one token through the step graph a run builds once per attempt and
// reuses for every token (DecodeTokenRebuilt: through a graph built and allocated for
// that token alone, as the CPU ran before), after a three-token prompt. Both at 1, 2 and
// 8 threads with F16 matrices, and at 2 and 8 with Q8_0 matrices (the shipped models'
// default quantisation; convolutions stay F16).
// The base shape is also written as a legacy single-file model, loaded, and run on 30 s
// of audio at 2 threads (one greedy attempt; untrained weights decode to the step cap).
// OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
//
// Decisions, measured A/B in one run on a busy 8-core machine (other builds on the same
// cores: wall times are well above a quiet machine's), base shape, 2 threads pinned to
// two cores, two rounds:
// - ggml's tiled matrix kernels (GGML_LLAMAFILE, scripts/deps.sh): encode F16 2140 /
//   3461 ms without them, 1546 / 1659 ms with them (main-thread CPU 1133 / 1154 ->
//   730 / 802 ms); Q8_0 2638 / 3376 -> 2139 / 2075 ms. No repacked Q8_0 layout exists
//   for x86 in this ggml, so Q8_0 takes the same tiled kernels and stays slower than F16.
// - Decode step: the step graph built once per attempt against a graph built and
//   allocated per token: 7.41 / 6.76 ms against 7.91 / 7.02 ms (F16). A step reads every
//   decoder matrix and the 51865-row token table once, so it is bound by memory
//   bandwidth: Q8_0 halves those bytes, 5.86 / 6.03 ms. The tiled kernels do not change
//   a one-token product.
// - Waiting: workers spin 3000 rounds, then sleep (base/openmp_waiting.h, as the program
//   does). Base, 2 threads on two pinned cores of an idle machine, one session: sleeping
//   at once F16 8.06 ms, Q8_0 6.88 ms (one thread 8.33 ms); spinning 3000 rounds first
//   4.84 / 4.30 ms; always spinning 4.39 / 4.37 ms. A step has a barrier after nearly
//   every node, and waking a sleeping partner at each costs about a third of the step.
//   With one busy loop beside each of the two cores: sleeping 35.1 / 32.9 ms, 3000 rounds
//   14.2 / 12.4 ms, always spinning 10.1 / 221 ms; with two loops beside each: 25.0 /
//   17.5 ms against 26.1 / 23.4 ms. Spinning without bound is erratic on shared cores,
//   and OpenMP's default (about 3 ms) starved a busy machine (bench/moonshine_real_bench),
//   so the spin stays short.
// - Where an F16 step's time goes (base, 2 threads, perf over 3000 steps): 55 % in the
//   F16 row products of the matrices and the token table (about 95 MB a step, so about
//   20 GB/s over two cores at 4.7 ms), 18 % in the flash attention over the 1500 cached
//   audio positions (a dot product and an exponential per position and head), 14 % in
//   workers waiting at the barrier after each node. A one-column product takes no tiled
//   kernel in this ggml, so the products stay as they are. The same build measured 3.73 /
//   3.73 / 3.75 / 3.94 / 4.01 ms (Q8_0 3.06-3.99) in five runs on an otherwise idle
//   machine, and 4.50-4.85 ms (Q8_0 3.67-4.12) a few minutes later, alongside the build
//   from before the engine's restructuring (4.57-5.03 ms then): the host's own load moves
//   the step more than anything this bench compares. On another day, with nothing of ours
//   running (load 2-6 from the host), three runs in a row gave 5.75 / 5.00 / 4.32 ms (Q8_0
//   4.64 / 4.20 / 2.85) and five repetitions a median of 6.37 ms (Q8_0 4.20); the build
//   from before that day's restructuring, alternating with it, measured the same (6.03-7.89
//   ms against 6.28-8.14).
// - A step's floor is the bytes it reads: the decoder's matrices and the token table
//   (about 96 MB in F16, 51 MB in Q8_0) and the cached audio keys and values (F16, 18 MB
//   over 1500 positions). Two pinned cores of this host read 22-35 GB/s (a 128 MB read
//   loop; it moves from minute to minute with the host's other load), one core 20-21
//   GB/s: an F16 step cannot go under about 3.3-5.2 ms here.
// - One-column F16 products on our own kernel (engine/core/f16_matvec.h, taken by every
//   decoder step through conformer::mul_mat_f32acc): ggml rounds the column to F16 and
//   multiplies two F16 rows, one row per call; ours multiplies each F16 row by the F32
//   column. The token table alone (51865 x 512, two cores, inside a graph): ggml 2.70-2.82
//   ms (19-20 GB/s), ours 2.21-2.29 ms (23-24 GB/s); a 512 x 512 matrix 21-24 us against
//   18-19 us. The F16 step, eight alternating rounds on two pinned cores: 4.42 / 4.63 /
//   4.99 / 5.46 / 5.84 / 5.94 / 6.33 / 6.43 ms before, 3.75 / 4.31 / 4.41 / 4.80 / 4.83 /
//   4.83 / 5.90 / 5.98 ms after (sorted; medians 5.65 and 4.82).
// - Cross-attention of the step on its own kernel (engine/families/whisper/
//   step_cross_attention.h): ggml's flash attention took a lone query row one key at a
//   time, 29 % of a Q8_0 step (5.5 ms, perf over 3000 steps: its loop, its F16 dot
//   products and expf), about 1.6 ms for 18 MB of cache. Ours streams each run of 64
//   positions once for every head, F32 throughout; it took 14 % of an F16 step after
//   (0.8 ms at 5.9 ms), near the 0.7 ms its bytes need. Alternating, 2 threads on two
//   pinned cores, five rounds: F16 6.21 / 5.81 / 5.78 / 9.36 / 7.37 ms before, 5.04 /
//   4.94 / 5.03 / 6.23 / 5.32 after; Q8_0 4.84 / 4.40 / 5.78 / 7.41 / 6.04 before, 4.23 /
//   3.63 / 4.97 / 3.57 / 4.60 after.
// - A Q8_0 one-column product on our own AVX-512 kernel, giving ggml's floats bit for bit
//   (two rows in the two halves of each register, each through ggml's sequence of
//   operations), was not kept: inside a graph it took twice ggml's time (the base Q8_0
//   step 7.1-9.3 ms against 4.1-5.7 ms, alternating runs; one 2048 x 512 product on one
//   core 0.25 against 0.05 ms). Two rows read side by side stalled on their loads where
//   ggml's one row at a time streams; 256-bit halves did no better.
// - Large pages (engine/core/host_pages.h): the weights and the caches are advised for
//   2 MiB pages before the loader writes them, and the one-column F16 kernel and the
//   cross-attention kernel ask for their rows 8 KiB ahead. On 4 KiB pages a step took one
//   address translation per 4 KiB of the 114 MB it reads. Alone, the token table's product
//   on two cores (a 53 MB stream, sixty rounds): 2.00 ms median on 4 KiB pages, 1.38 ms on
//   2 MiB pages, 1.07 ms with the prefetch too. The step, eight alternating rounds on two
//   pinned cores of an idle host (sorted): F16 3.89 / 4.10 / 4.10 / 4.36 / 4.79 / 6.20 /
//   6.23 / 6.31 ms before, 3.24 / 3.33 / 3.44 / 3.51 / 3.54 / 3.75 / 4.07 / 4.61 after;
//   Q8_0 3.36-6.26 ms (median 4.21) before, 2.78-4.37 (median 3.60) after. The encode did
//   not move (892-1141 ms against 755-1195, eight rounds), nor did advising the
//   scheduler's compute buffers as well, so those stay on 4 KiB pages.
// - GELU on our own sixteen-value kernel (engine/core/gelu.h) rather than ggml's one
//   value at a time through erff (4.1 % of an encode's samples in erff, 2.4 % more in
//   ggml's loop around it, perf over six encodes). Six alternating rounds on two pinned
//   cores of a quiet host (sorted): F16 encode 583 / 587 / 592 / 594 / 606 / 696 ms before,
//   539 / 539 / 557 / 558 / 609 / 695 after; Q8_0 728-999 ms before, 643-976 after.
// - The encoder's self-attention on our own kernel (engine/families/whisper/
//   encoder_attention.h): ggml's tiled flash attention copied every key tile transposed,
//   a float at a time, for each tile of queries (29 % of an encode's samples, 3 % more in
//   its softmax). Ours transposes each head's keys once and takes six queries of a head
//   through blocks of 64 keys; it took 24 % of a faster encode after (scores 8 %, values
//   8 %, expf 5 %, the rest 4 %). Five alternating rounds on two pinned cores (sorted):
//   F16 encode 682 / 741 / 832 / 851 / 1032 ms before, 539 / 573 / 586 / 606 / 656 after;
//   Q8_0 768-1038 ms before, 704-900 after. With each block's accumulators held in
//   registers by a function of their own: the first version, with the scores and the
//   output rows in one function, spilled both to the stack at every step and measured no
//   faster than ggml's.
// - On a CPU with AVX2 and no AVX-512 (a shared 15-core AMD EPYC) the one-column F16
//   kernel and the step's cross-attention were AVX-512 only, so a step ran ggml's code:
//   perf over 1500 steps at 2 threads gave ggml_vec_dot_f16 29 %, its flash attention
//   12 %, OpenMP's waiting 51 %. Both kernels now have eight-float versions. A step's
//   layers then still ran about 37 nodes each, most of them a bias, a part of a layer norm,
//   a residual sum or the GELU, each closed by a barrier of all threads; on shared cores
//   the waits cost about as much as the products (43 % of the samples at 17.4 ms a step
//   under load). engine/families/whisper/step_fused.h runs a layer in 9 nodes, its
//   self-attention one of them: perf then gave the products 70 %, the cross-attention 11 %,
//   the waiting 4.5 % at 5.3 ms. Measured against whisper.cpp 1.9.1 (its decode time per
//   step over a greedy run of 220 steps on a legacy file of this shape,
//   tools/reference/whispercpp/wh_step.cpp), both pinned to the same two cores, alternating;
//   our step the mean of five times 30 steps. On a quiet host (17:11-17:13 UTC, load
//   average 14 falling to 8), six rounds: main's step 8.1 / 7.9 / 8.5 / 8.3 / 9.1 / 7.9 ms,
//   this one 4.8 / 5.1 / 5.8 / 4.9 / 4.7 / 4.6 ms, whisper.cpp 10.5 / 11.0 / 10.8 / 10.4 /
//   9.8 / 8.1 ms: 0.82 of whisper.cpp's time before, 0.49 after. Two earlier sittings under
//   load (average 15-96), with the eight-float kernels but before the fused nodes were
//   taken, gave 0.75 and 0.84 before, 0.53 and 0.64 after; there the host's load moved
//   every figure more than twofold between rounds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/core/backends.h"
#include "engine/families/whisper/graphs.h"
#include "engine/families/whisper/legacy.h"
#include "engine/families/whisper/model.h"
#include "engine/families/whisper/run.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

using namespace transcribe::whisper;

struct Shape {
  const char* name;
  int d, heads, layers;
  ggml_type matrices = GGML_TYPE_F16;  // token table and linear layers; convolutions stay F16
};
constexpr Shape kBase{"base", 512, 8, 6};
constexpr Shape kBaseQ8{"base_q8_0", 512, 8, 6, GGML_TYPE_Q8_0};
constexpr Shape kSmall{"small", 768, 12, 12};
constexpr Shape kSmallQ8{"small_q8_0", 768, 12, 12, GGML_TYPE_Q8_0};
constexpr int kMels = 80, kAudioCtx = 1500, kTextCtx = 448, kVocab = 51865, kFrames = 3000;

struct Tensor {
  std::string name;
  std::vector<int64_t> ne;
  ggml_type type;
};

std::vector<Tensor> table(const Shape& s) {
  const int64_t d = s.d, f = 4 * s.d;
  std::vector<Tensor> t{{"frontend.mel_filterbank", {201, kMels}, GGML_TYPE_F32},
                        {"frontend.window", {400}, GGML_TYPE_F32},
                        {"enc.conv.0.weight", {3, kMels, d}, GGML_TYPE_F16},
                        {"enc.conv.0.bias", {d}, GGML_TYPE_F32},
                        {"enc.conv.1.weight", {3, d, d}, GGML_TYPE_F16},
                        {"enc.conv.1.bias", {d}, GGML_TYPE_F32},
                        {"enc.pos_emb.weight", {d, kAudioCtx}, GGML_TYPE_F32},
                        {"enc.final_norm.weight", {d}, GGML_TYPE_F32},
                        {"enc.final_norm.bias", {d}, GGML_TYPE_F32},
                        {"dec.token_embd.weight", {d, kVocab}, s.matrices},
                        {"dec.pos_emb.weight", {d, kTextCtx}, GGML_TYPE_F32},
                        {"dec.final_norm.weight", {d}, GGML_TYPE_F32},
                        {"dec.final_norm.bias", {d}, GGML_TYPE_F32}};
  for (int l = 0; l < s.layers; ++l) {
    const std::string e = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_attn.weight", "norm_attn.bias", "attn.q.bias", "attn.v.bias", "attn.out.bias",
                          "norm_ffn.weight", "norm_ffn.bias", "ffn.fc2.bias"}) {
      t.push_back({e + n, {d}, GGML_TYPE_F32});
    }
    for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"}) {
      t.push_back({e + n, {d, d}, s.matrices});
    }
    t.push_back({e + "ffn.fc1.weight", {d, f}, s.matrices});
    t.push_back({e + "ffn.fc1.bias", {f}, GGML_TYPE_F32});
    t.push_back({e + "ffn.fc2.weight", {f, d}, s.matrices});
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    for (const char* side : {"self", "cross"}) {
      const std::string a = p + side + "_attn.";
      t.push_back({p + "norm_" + side + ".weight", {d}, GGML_TYPE_F32});
      t.push_back({p + "norm_" + side + ".bias", {d}, GGML_TYPE_F32});
      for (const char* n : {"q.bias", "v.bias", "out.bias"}) t.push_back({a + n, {d}, GGML_TYPE_F32});
      for (const char* n : {"q.weight", "k.weight", "v.weight", "out.weight"}) t.push_back({a + n, {d, d}, s.matrices});
    }
    t.push_back({p + "norm_ffn.weight", {d}, GGML_TYPE_F32});
    t.push_back({p + "norm_ffn.bias", {d}, GGML_TYPE_F32});
    t.push_back({p + "ffn.fc1.weight", {d, f}, s.matrices});
    t.push_back({p + "ffn.fc1.bias", {f}, GGML_TYPE_F32});
    t.push_back({p + "ffn.fc2.weight", {f, d}, s.matrices});
    t.push_back({p + "ffn.fc2.bias", {d}, GGML_TYPE_F32});
  }
  return t;
}

// Deterministic values: norms near 1, everything else small.
std::vector<uint8_t> values(const Tensor& t, uint32_t seed) {
  size_t n = 1;
  for (int64_t e : t.ne) n *= static_cast<size_t>(e);
  const bool norm = t.name.find("norm") != std::string::npos && t.name.ends_with("weight");
  const float scale = t.name.starts_with("frontend") ? 0.01f : norm ? 0.05f : 0.04f;
  std::vector<float> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = (norm ? 1.0f : 0.0f) + scale * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
  }
  std::vector<uint8_t> out;
  if (t.type == GGML_TYPE_F16) {
    out.resize(n * 2);
    ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(out.data()), static_cast<int64_t>(n));
  } else if (t.type != GGML_TYPE_F32) {
    out.resize(ggml_row_size(t.type, t.ne[0]) * (n / static_cast<size_t>(t.ne[0])));
    ggml_quantize_chunk(t.type, v.data(), out.data(), 0, static_cast<int64_t>(n) / t.ne[0], t.ne[0], nullptr);
  } else {
    out.resize(n * 4);
    std::memcpy(out.data(), v.data(), out.size());
  }
  return out;
}

std::vector<std::string> pieces() {
  std::vector<std::string> p;
  for (int i = 0; i < kVocab; ++i) p.push_back("<|x" + std::to_string(i) + "|>");
  return p;
}

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("whisper_bench_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

std::string write_gguf(const Shape& s) {
  const std::string path = temp_path(std::string(s.name) + ".gguf");
  gguf_context* g = gguf_init_empty();
  auto u32 = [&](const char* k, uint32_t v) { gguf_set_val_u32(g, k, v); };
  gguf_set_val_str(g, "general.architecture", "whisper");
  u32("stt.whisper.encoder.n_layers", s.layers);
  u32("stt.whisper.encoder.d_model", s.d);
  u32("stt.whisper.encoder.n_heads", s.heads);
  u32("stt.whisper.encoder.ffn_dim", 4 * s.d);
  u32("stt.whisper.encoder.num_mel_bins", kMels);
  u32("stt.whisper.encoder.max_source_positions", kAudioCtx);
  gguf_set_val_str(g, "stt.whisper.encoder.activation", "gelu");
  u32("stt.whisper.decoder.n_layers", s.layers);
  u32("stt.whisper.decoder.d_model", s.d);
  u32("stt.whisper.decoder.n_heads", s.heads);
  u32("stt.whisper.decoder.ffn_dim", 4 * s.d);
  u32("stt.whisper.decoder.max_target_positions", kTextCtx);
  u32("stt.whisper.decoder.vocab_size", kVocab);
  gguf_set_val_str(g, "stt.whisper.decoder.activation", "gelu");
  u32("stt.whisper.decoder_start_token_id", 50258);
  u32("stt.whisper.no_timestamps_token_id", 50363);
  u32("stt.whisper.transcribe_token_id", 50359);
  u32("stt.whisper.prev_sot_token_id", 50361);
  gguf_set_val_str(g, "stt.frontend.type", "mel");
  u32("stt.frontend.num_mels", kMels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 400);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
  gguf_set_val_str(g, "stt.frontend.normalize", "whisper_logmel");
  gguf_set_val_bool(g, "stt.capability.lang_detect", false);
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  const auto p = pieces();
  std::vector<const char*> ptrs;
  for (const auto& s2 : p) ptrs.push_back(s2.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));
  u32("tokenizer.ggml.eos_token_id", 50257);

  const auto tensors = table(s);
  ggml_init_params ip{tensors.size() * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  std::vector<std::vector<uint8_t>> data;
  uint32_t seed = 1;
  for (const Tensor& t : tensors) {
    ggml_tensor* x = ggml_new_tensor(ctx, t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(x, t.name.c_str());
    data.push_back(values(t, seed++));
    x->data = data.back().data();
    gguf_add_tensor(g, x);
  }
  gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(ctx);
  return path;
}

// The same shape in the legacy single-file format.
std::string write_legacy(const Shape& s) {
  std::map<std::string, std::pair<std::string, bool>> legacy;
  for (const auto& r : k_static_renames) legacy[r.canonical] = {r.legacy, r.flatten};
  char a[160], b[160];
  for (int l = 0; l < s.layers; ++l) {
    for (const auto& r : k_encoder_layer_renames) {
      std::snprintf(a, sizeof a, r.canonical, l);
      std::snprintf(b, sizeof b, r.legacy, l);
      legacy[a] = {b, false};
    }
    for (const auto& r : k_decoder_layer_renames) {
      std::snprintf(a, sizeof a, r.canonical, l);
      std::snprintf(b, sizeof b, r.legacy, l);
      legacy[a] = {b, false};
    }
  }
  const std::string path = temp_path(std::string(s.name) + ".bin");
  std::ofstream f(path, std::ios::binary);
  auto put = [&](int32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  put(0x67676d6c);
  for (int32_t v : {kVocab, kAudioCtx, s.d, s.heads, s.layers, kTextCtx, s.d, s.heads, s.layers, kMels, 1}) put(v);
  put(kMels);
  put(201);
  const std::vector<uint8_t> filters = values({"frontend.mel_filterbank", {201, kMels}, GGML_TYPE_F32}, 1);
  f.write(reinterpret_cast<const char*>(filters.data()), static_cast<std::streamsize>(filters.size()));
  const auto p = pieces();
  put(50257);
  for (int i = 0; i < 50257; ++i) {
    put(static_cast<int32_t>(p[static_cast<size_t>(i)].size()));
    f.write(p[static_cast<size_t>(i)].data(), static_cast<std::streamsize>(p[static_cast<size_t>(i)].size()));
  }
  uint32_t seed = 1;
  for (const Tensor& t : table(s)) {
    ++seed;
    if (t.name.starts_with("frontend.")) continue;
    const auto& [name, flatten] = legacy.at(t.name);
    std::vector<int64_t> ne = t.ne;
    if (t.name == "enc.conv.0.bias" || t.name == "enc.conv.1.bias") ne = {1, t.ne[0]};
    put(static_cast<int32_t>(ne.size()));
    put(static_cast<int32_t>(name.size()));
    put(static_cast<int32_t>(t.type));
    for (int64_t e : ne) put(static_cast<int32_t>(e));
    f.write(name.data(), static_cast<std::streamsize>(name.size()));
    const auto v = values(t, seed - 1);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
  }
  return path;
}

// A loaded model with one session, kept for the whole program.
struct Fixture {
  std::string path;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  std::vector<float> mel;  // one window, frame-major
  explicit Fixture(std::string p) : path(std::move(p)) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_OK) std::abort();
    if (transcribe_session_init(model, nullptr, &session) != TRANSCRIBE_OK) std::abort();
    mel.resize(static_cast<size_t>(kMels) * kFrames);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = 0.5f * std::sin(static_cast<float>(i) * 0.013f);
  }
  ~Fixture() {
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::filesystem::remove(path);
  }
  WhisperSession& s() { return *static_cast<WhisperSession*>(session); }
  const WhisperModel& m() { return *static_cast<const WhisperModel*>(model); }

  int32_t encode() {
    int32_t t = 0;
    if (run_whisper_encoder_on_window(s(), m(), mel.data(), kMels, kFrames, false, t) != TRANSCRIBE_OK) std::abort();
    WhisperKvCache& c = s().cache;
    if (c.buffer == nullptr &&
        !kv_cache_init(c, m().plan.primary, kTextCtx, t, m().hp.dec.d_model, m().hp.dec.n_layers, GGML_TYPE_F16)) {
      std::abort();
    }
    ensure_compute_ctx(s(), 8 << 20);
    const CrossKvGraph g = build_cross_kv_graph(s().compute_ctx, m().w, m().hp, c, s().enc_out.tensor, t);
    ggml_backend_sched_reset(s().sched);
    if (!ggml_backend_sched_alloc_graph(s().sched, g.graph)) std::abort();
    if (ggml_backend_sched_graph_compute(s().sched, g.graph) != GGML_STATUS_SUCCESS) std::abort();
    return t;
  }

  // The step graph as a run builds it for one attempt: once, for every token.
  StepGraph step_graph;
  std::vector<ggml_fp16_t> step_mask;
  void build_step(int32_t t) {
    ensure_compute_ctx(s(), 8 << 20);
    const int32_t capacity = step_capacity(3, kTextCtx);
    step_graph = build_step_graph(s().compute_ctx, m().w, m().hp, s().cache, capacity, t, s().flash_dec);
    if (step_graph.graph == nullptr) std::abort();
    ggml_backend_sched_reset(s().sched);
    if (!ggml_backend_sched_alloc_graph(s().sched, step_graph.graph)) std::abort();
    step_mask.assign(static_cast<size_t>(capacity), ggml_fp32_to_fp16(-INFINITY));
  }

  // One token at `pos` through that graph, logits read back.
  void step(int32_t id, int32_t pos, int32_t t, std::vector<float>& row) {
    const StepGraph& g = step_graph;
    const int64_t kv = pos;
    ggml_backend_tensor_set(g.token_id, &id, 0, sizeof id);
    ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &kv, 0, sizeof kv);
    if (pos == 0) std::fill(step_mask.begin(), step_mask.end(), ggml_fp32_to_fp16(-INFINITY));
    step_mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
    if (g.cross_mask != nullptr) {
      std::vector<float> mask(static_cast<size_t>(s().cache.t_pad), -1e9f);
      std::fill_n(mask.begin(), t, 0.0f);
      ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    transcribe::configure_sched_n_threads(s().sched, s().n_threads);
    if (ggml_backend_sched_graph_compute(s().sched, g.graph) != GGML_STATUS_SUCCESS) std::abort();
    row.resize(kVocab);
    ggml_backend_tensor_get(g.logits_raw, row.data(), 0, row.size() * sizeof(float));
  }

  // One token at `pos` through a decoder graph built and allocated for that step alone
  // (what the CPU ran before the step graph served it).
  void step_rebuilt(int32_t id, int32_t pos, int32_t t, std::vector<float>& row) {
    ensure_compute_ctx(s(), 4 << 20);
    const DecoderGraph g = build_decoder_graph_kv(s().compute_ctx, m().w, m().hp, s().cache, 1, pos, t, 0,
                                                  s().flash_dec, true);
    ggml_backend_sched_reset(s().sched);
    if (!ggml_backend_sched_alloc_graph(s().sched, g.graph)) std::abort();
    ggml_backend_tensor_set(g.token_ids, &id, 0, sizeof id);
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
    if (g.cross_mask != nullptr) {
      std::vector<float> mask(static_cast<size_t>(s().cache.t_pad), -1e9f);
      std::fill_n(mask.begin(), t, 0.0f);
      ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (ggml_backend_sched_graph_compute(s().sched, g.graph) != GGML_STATUS_SUCCESS) std::abort();
    row.resize(kVocab);
    ggml_backend_tensor_get(g.logits_raw, row.data(), 0, row.size() * sizeof(float));
  }
};

Fixture& fixture(const Shape& s) {
  static std::map<std::string, std::unique_ptr<Fixture>> all;
  auto& f = all[s.name];
  if (!f) f = std::make_unique<Fixture>(write_gguf(s));
  return *f;
}

void BM_Encode(benchmark::State& state, Shape shape) {
  Fixture& f = fixture(shape);
  f.s().n_threads = static_cast<int32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(f.encode());
}

// rebuilt: each token through a graph built and allocated for it alone.
void BM_DecodeToken(benchmark::State& state, Shape shape, bool rebuilt) {
  Fixture& f = fixture(shape);
  f.s().n_threads = static_cast<int32_t>(state.range(0));
  const int32_t t = f.encode();
  if (!rebuilt) f.build_step(t);
  std::vector<float> row;
  int32_t pos = 0;
  for (auto _ : state) {
    const int32_t id = pos < 3 ? 50258 : 440 + pos;
    if (rebuilt) {
      f.step_rebuilt(id, pos, t, row);
    } else {
      f.step(id, pos, t, row);
    }
    pos = pos + 1 < 224 ? pos + 1 : 3;
    benchmark::DoNotOptimize(row.data());
  }
}

void BM_LegacyBaseLoadAndRun(benchmark::State& state) {
  const std::string path = write_legacy(kBase);
  std::vector<float> pcm(480000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = "en";
  p.ext = &ext;
  double load_ms = 0, decode_ms = 0;
  for (auto _ : state) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* m = nullptr;
    transcribe_session* s = nullptr;
    if (transcribe_model_load_file(path.c_str(), &lp, &m) != TRANSCRIBE_OK) std::abort();
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = static_cast<int32_t>(state.range(0));
    if (transcribe_session_init(m, &sp, &s) != TRANSCRIBE_OK) std::abort();
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p) != TRANSCRIBE_OK) std::abort();
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_get_timings(s, &t);
    load_ms += t.load_ms;
    decode_ms += t.decode_ms;
    transcribe_session_free(s);
    transcribe_model_free(m);
  }
  state.counters["load_ms"] = benchmark::Counter(load_ms, benchmark::Counter::kAvgIterations);
  state.counters["decode_ms"] = benchmark::Counter(decode_ms, benchmark::Counter::kAvgIterations);
  std::filesystem::remove(path);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Encode, base, kBase)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encode, base_q8_0, kBaseQ8)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encode, small, kSmall)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encode, small_q8_0, kSmallQ8)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
// Enough tokens that the first step's allocation does not dominate.
BENCHMARK_CAPTURE(BM_DecodeToken, base, kBase, false)
    ->Arg(1)->Arg(2)->Arg(8)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeToken, base_rebuilt, kBase, true)
    ->Arg(2)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeToken, base_q8_0, kBaseQ8, false)
    ->Arg(2)->Arg(8)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeToken, small, kSmall, false)
    ->Arg(1)->Arg(2)->Arg(8)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeToken, small_q8_0, kSmallQ8, false)
    ->Arg(2)->Arg(8)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LegacyBaseLoadAndRun)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  transcribe_log_set(&bench::bench_engine::quiet_log, nullptr);
  return bench::bench_engine::main_with_program_openmp(argc, argv);
}
