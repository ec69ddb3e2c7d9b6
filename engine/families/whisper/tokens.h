#pragma once
// Host-side token choice of the whisper decoding loop: suppression, the timestamp rules
// that keep timestamps paired and increasing, greedy and sampled choice with their
// log-probabilities, the compression ratio of a decoded window and the cutting of a
// window's tokens into timed segments. Plain computations on one logits row or one
// token list; nothing here fails.
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/tokenizer.h"

namespace transcribe::whisper {

// The last id that decodes to text (GPT-2's vocabulary), whatever the end-of-text id is.
inline constexpr int32_t kLastTextId = 50256;

// The largest finite entry of row × scale, which softmax-like sums subtract before they
// exponentiate; nothing when no entry is finite.
std::optional<float> largest_finite(std::span<const float> row, float scale = 1.0f);

// Sets the logits of the listed ids inside [0, V) to minus infinity.
void suppress_ids(std::span<float> logits, std::span<const int32_t> ids);

// Keeps timestamps paired and increasing (see the rules in the .cpp). `max_initial_index`
// is the latest timestamp index allowed as the first token, or -1 for no limit.
void apply_whisper_timestamp_rules(std::span<float> logits, std::span<const int32_t> generated, bool timestamps,
                                   int32_t no_timestamps_id, int32_t first_timestamp_id, int32_t n_vocab,
                                   int32_t eot_id, int32_t max_initial_index);

// The first largest entry and its log-probability under the row's softmax.
int32_t sample_argmax_and_logprob(std::span<const float> logits, float& logprob);

// A draw from softmax(logits / temperature); the argmax for temperature <= 0. `scratch`
// (may be null) holds the probabilities and is only grown.
int32_t sample_from_logits(std::span<const float> logits, float temperature, std::mt19937& rng,
                           std::vector<double>* scratch);

// log softmax(x · logits)[id] with x = temperature (1 when not positive).
float logprob_of_token_hf(std::span<const float> logits, int32_t id, float temperature);

// Raw byte length / zlib-compressed length of the ids written as fixed-width integers.
float compute_compression_ratio_hf(std::span<const int32_t> tokens, int32_t n_vocab);

struct WhisperSegmentResult {
  std::vector<transcribe_session::SegmentEntry> segments;
  std::vector<std::vector<int32_t>> tokens;  // one list per piece
  int32_t step_frames = 0;                   // where the next window starts, in mel frames
};

WhisperSegmentResult whisper_retrieve_segment(std::span<const int32_t> tokens, const Tokenizer& vocab,
                                              int64_t offset_ms, int32_t n_frames, bool timestamps,
                                              int32_t first_timestamp_id, int32_t n_vocab);

// Trimmed of leading and trailing space, tab, line feed and carriage return.
std::string trim_ws(std::string_view s);

}  // namespace transcribe::whisper
