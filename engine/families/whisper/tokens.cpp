#include "engine/families/whisper/tokens.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Sets [lo, hi) of the row to minus infinity, clamped to the row.
void suppress_range(std::span<float> logits, int64_t lo, int64_t hi) {
  const int64_t n = static_cast<int64_t>(logits.size());
  lo = std::clamp<int64_t>(lo, 0, n);
  hi = std::clamp<int64_t>(hi, 0, n);
  for (int64_t i = lo; i < hi; ++i) logits[static_cast<size_t>(i)] = kNegInf;
}

// m + log Σ exp(l - m) over the finite entries of [lo, hi), with m their largest;
// minus infinity when none is finite or the sum is not positive.
double log_sum_exp(std::span<const float> row, float scale = 1.0f) {
  const std::optional<float> m = largest_finite(row, scale);
  if (!m) return -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (float l : row) {
    const float v = l * scale;
    if (std::isfinite(v)) sum += std::exp(static_cast<double>(v - *m));
  }
  if (!(sum > 0.0)) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(*m) + std::log(sum);
}

int32_t first_argmax(std::span<const float> row) {
  size_t best = 0;
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] > row[best]) best = i;
  }
  return static_cast<int32_t>(best);
}

}  // namespace

std::optional<float> largest_finite(std::span<const float> row, float scale) {
  std::optional<float> m;
  for (float l : row) {
    const float v = l * scale;
    if (std::isfinite(v) && (!m || v > *m)) m = v;
  }
  return m;
}

void suppress_ids(std::span<float> logits, std::span<const int32_t> ids) {
  for (int32_t id : ids) {
    if (id >= 0 && static_cast<size_t>(id) < logits.size()) logits[static_cast<size_t>(id)] = kNegInf;
  }
}

void apply_whisper_timestamp_rules(std::span<float> logits, std::span<const int32_t> generated, bool timestamps,
                                   int32_t no_timestamps_id, int32_t first_timestamp_id, int32_t n_vocab,
                                   int32_t eot_id, int32_t max_initial_index) {
  if (!timestamps) return;
  const int64_t V = std::min<int64_t>(n_vocab, static_cast<int64_t>(logits.size()));
  const int64_t B = first_timestamp_id;
  auto is_ts = [&](int32_t id) { return id >= B && id < V; };
  if (no_timestamps_id >= 0 && no_timestamps_id < V) logits[static_cast<size_t>(no_timestamps_id)] = kNegInf;

  const size_t n = generated.size();
  const bool last = n > 0 && is_ts(generated[n - 1]);
  const bool penultimate = n < 2 || is_ts(generated[n - 2]);
  if (last && penultimate) suppress_range(logits.first(static_cast<size_t>(V)), B, V);
  if (last && !penultimate) suppress_range(logits.first(static_cast<size_t>(V)), 0, std::min<int64_t>(eot_id, V));

  for (size_t i = n; i-- > 0;) {
    if (!is_ts(generated[i])) continue;
    // Timestamps never go back; one is repeated only to close a pair.
    const int64_t t = generated[i];
    const int64_t upto = last && !penultimate ? t : t + 1;
    suppress_range(logits.first(static_cast<size_t>(V)), B, std::min(upto, V));
    break;
  }
  if (n == 0) {
    suppress_range(logits.first(static_cast<size_t>(V)), 0, B);
    if (max_initial_index >= 0) suppress_range(logits.first(static_cast<size_t>(V)), B + max_initial_index + 1, V);
  }
  // When the timestamps together are likelier than any single text token, a timestamp must come.
  if (B < V) {
    const double s = log_sum_exp(std::span<const float>(logits).subspan(static_cast<size_t>(B),
                                                                          static_cast<size_t>(V - B)));
    if (B > 0) {
      float best_text = kNegInf;
      for (int64_t i = 0; i < B; ++i) best_text = std::max(best_text, logits[static_cast<size_t>(i)]);
      if (static_cast<double>(best_text) < s) suppress_range(logits, 0, B);
    }
  }
}

int32_t sample_argmax_and_logprob(std::span<const float> logits, float& logprob) {
  if (logits.empty()) {
    logprob = kNegInf;
    return 0;
  }
  const int32_t id = first_argmax(logits);
  const double lse = log_sum_exp(logits);
  logprob = std::isinf(lse) && lse < 0 ? kNegInf
                                        : static_cast<float>(static_cast<double>(logits[static_cast<size_t>(id)]) - lse);
  return id;
}

int32_t sample_from_logits(std::span<const float> logits, float temperature, std::mt19937& rng,
                           std::vector<double>* scratch) {
  if (logits.empty()) return 0;
  if (!(temperature > 0.0f)) return first_argmax(logits);
  const std::optional<float> largest = largest_finite(logits);
  if (!largest) return 0;
  const float m = *largest;
  std::vector<double> local;
  std::vector<double>& p = scratch != nullptr ? *scratch : local;
  if (p.size() < logits.size()) p.resize(logits.size());
  double sum = 0.0;
  for (size_t i = 0; i < logits.size(); ++i) {
    const float l = logits[i];
    p[i] = std::isfinite(l) ? std::exp(static_cast<double>((l - m) / temperature)) : 0.0;
    sum += p[i];
  }
  if (!(sum > 0.0)) return first_argmax(logits);
  const uint64_t x1 = rng(), x2 = rng();
  const double u = static_cast<double>(x1 + (x2 << 32)) * 0x1p-64;
  const double r = sum * u;
  double acc = 0.0;
  for (size_t i = 0; i < logits.size(); ++i) {
    acc += p[i];
    if (acc > r) return static_cast<int32_t>(i);
  }
  return static_cast<int32_t>(logits.size() - 1);
}

float logprob_of_token_hf(std::span<const float> logits, int32_t id, float temperature) {
  if (id < 0 || static_cast<size_t>(id) >= logits.size()) return kNegInf;
  const float x = temperature > 0.0f ? temperature : 1.0f;
  const double lse = log_sum_exp(logits, x);
  if (std::isinf(lse) && lse < 0) return kNegInf;
  return x * logits[static_cast<size_t>(id)] - static_cast<float>(lse);
}

float compute_compression_ratio_hf(std::span<const int32_t> tokens, int32_t n_vocab) {
  if (tokens.empty()) return 0.0f;
  const size_t width = n_vocab >= 2 ? static_cast<size_t>(std::floor(std::log2(static_cast<double>(n_vocab)) / 8.0)) + 1 : 1;
  std::vector<unsigned char> raw;
  raw.reserve(tokens.size() * width);
  for (int32_t t : tokens) {
    const auto u = static_cast<uint32_t>(t);
    for (size_t b = 0; b < width && b < 4; ++b) raw.push_back(static_cast<unsigned char>(u >> (8 * b)));
    for (size_t b = 4; b < width; ++b) raw.push_back(0);
  }
  uLongf out_len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> out(out_len);
  if (compress(out.data(), &out_len, raw.data(), static_cast<uLong>(raw.size())) != Z_OK || out_len == 0) return 0.0f;
  return static_cast<float>(raw.size()) / static_cast<float>(out_len);
}

std::string trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

namespace {

// The text ids of a range decoded and trimmed of surrounding whitespace.
std::string segment_text(std::span<const int32_t> tokens, const Tokenizer& vocab, int32_t first_timestamp_id,
                         int32_t n_vocab) {
  std::vector<int32_t> text;
  for (int32_t id : tokens) {
    const bool ts = id >= first_timestamp_id && id < n_vocab;
    if (id >= 0 && id <= kLastTextId && !ts) text.push_back(id);
  }
  if (text.empty()) return {};
  return trim_ws(vocab.decode(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

WhisperSegmentResult whisper_retrieve_segment(std::span<const int32_t> tokens, const Tokenizer& vocab,
                                              int64_t offset_ms, int32_t n_frames, bool timestamps,
                                              int32_t first_timestamp_id, int32_t n_vocab) {
  WhisperSegmentResult r;
  r.step_frames = n_frames;
  const int64_t B = first_timestamp_id;
  const size_t n = tokens.size();
  auto is_ts = [&](int32_t id) { return id >= B && id < n_vocab; };
  auto add = [&](size_t s, size_t c, int64_t t0, int64_t t1) {
    const std::span<const int32_t> piece = tokens.subspan(s, c - s);
    if (timestamps) {
      std::string text = segment_text(piece, vocab, first_timestamp_id, n_vocab);
      if (!text.empty()) r.segments.push_back({std::move(text), t0, t1, 0, 0, 0, 0});
    }
    r.tokens.emplace_back(piece.begin(), piece.end());
  };

  std::vector<size_t> cuts;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (is_ts(tokens[i]) && is_ts(tokens[i + 1])) cuts.push_back(i + 1);
  }
  const bool single_ending = n >= 2 && !is_ts(tokens[n - 2]) && is_ts(tokens[n - 1]);

  if (cuts.empty()) {
    if (n == 0) return r;
    int64_t k = n_frames / 2;
    for (size_t i = n; i-- > 0;) {
      if (is_ts(tokens[i]) && tokens[i] != B) {
        k = tokens[i] - B;
        break;
      }
    }
    add(0, n, offset_ms, offset_ms + k * 20);
    return r;
  }

  if (single_ending) {
    cuts.push_back(n);
  } else {
    cuts.back() += 1;  // the closing timestamp belongs to the last piece
  }
  size_t s = 0;
  for (size_t idx = 0; idx < cuts.size(); ++idx) {
    const size_t c = cuts[idx];
    if (c > s && is_ts(tokens[s])) {
      const bool last = idx + 1 == cuts.size();
      const size_t e = last && !single_ending ? c - 2 : c - 1;
      if (s <= e && e < n && is_ts(tokens[e])) {
        const int64_t t0 = offset_ms + (tokens[s] - B) * 20;
        const int64_t t1 = tokens[e] < tokens[s] ? t0 : offset_ms + (tokens[e] - B) * 20;
        add(s, c, t0, t1);
      }
    }
    s = c;
  }
  if (!single_ending) {
    const size_t c = cuts.back();
    if (c > 1 && is_ts(tokens[c - 2])) r.step_frames = static_cast<int32_t>((tokens[c - 2] - B) * 2);
  }
  return r;
}

}  // namespace transcribe::whisper
