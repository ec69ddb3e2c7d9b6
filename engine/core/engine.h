#pragma once
// The base model and session objects behind the C interface's opaque handles. Each
// family derives its own model and session from these and fills them through its
// family record (registry.h); the core reads only what is declared here.
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/core/registry.h"
#include "ggml.h"
#include "transcribe.h"

struct ggml_backend;

namespace transcribe {
class Tokenizer;

// Feature bits the core consults: the model honours the run's pnc / itn request.
inline constexpr uint8_t kFeaturePnc = 0x10;
inline constexpr uint8_t kFeatureItn = 0x20;

// How a family that decodes with a language model spends its positions, filled at load.
struct ContextBudget {
  uint8_t present = 0;
  uint8_t enabled = 0;
  int32_t context_positions = 0;
  int32_t reserved_prompt_positions = 0;
  int32_t reserved_output_positions = 0;
  double audio_ms_per_position = 0.0;
  int64_t kv_elements_per_position = 0;
};

// The key/value cache element type a session asks for, as the C interface's `kv_type`
// numbers it; larger numbers are refused before a session exists.
enum class KvCacheType : int32_t { FamilyDefault = 0, F32 = 1, F16 = 2 };

// The element type of a cache: the one asked for, else the family's own.
constexpr ggml_type kv_cache_element_type(KvCacheType asked, ggml_type family_default) {
  if (asked == KvCacheType::F32) return GGML_TYPE_F32;
  if (asked == KvCacheType::F16) return GGML_TYPE_F16;
  return family_default;
}
}  // namespace transcribe

struct transcribe_model {
  transcribe_model() = default;
  virtual ~transcribe_model() = default;
  transcribe_model(const transcribe_model&) = delete;
  transcribe_model& operator=(const transcribe_model&) = delete;

  // Every family returns its embedded vocabulary.
  virtual const transcribe::Tokenizer* tokenizer() const { return nullptr; }

  const transcribe::Arch* arch = nullptr;
  std::string variant;
  std::map<std::string, std::string> string_kv;  // every STRING key-value of the file
  std::string backend_name;
  ggml_backend* primary_backend = nullptr;  // owned by the family's backend plan
  transcribe_capabilities caps{};           // struct_size unused
  uint8_t features = 0;
  transcribe::ContextBudget context_budget;
  int64_t load_time_us = 0;
  // Runs of this model's sessions take turns (transcribe_run holds it around the family's
  // run). They share the model's backends, and a ggml backend must not compute for two
  // threads at once: the CPU backend keeps one work buffer and one thread count, the
  // BLAS backend one conversion buffer.
  std::mutex run_mutex;

  // Replace a list and point the capability block at it (count 0 and null when empty).
  void set_languages(std::vector<std::string> codes);
  void set_translate_target_languages(std::vector<std::string> codes);
  // Pairs "src>tgt"; an empty list allows every pair.
  void set_translation_pairs(std::vector<std::string> pairs);
  bool allows_translation_pair(const char* src, const char* tgt) const;

  const std::vector<std::string>& languages() const { return languages_; }
  const std::vector<std::string>& translate_targets() const { return translate_targets_; }
  const std::vector<std::string>& translation_pairs() const { return translation_pairs_; }

 private:
  std::vector<std::string> languages_;
  std::vector<const char*> language_ptrs_;
  std::vector<std::string> translate_targets_;
  std::vector<const char*> translate_target_ptrs_;
  std::vector<std::string> translation_pairs_;
};

namespace transcribe {

// What every result entry publishes alike: its text and its time span.
struct TimedText {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
};

// A token leads with its id (as its C record does), so it spells the three fields out.
struct TokenEntry {
  int32_t id = 0;
  std::string text;
  float confidence = 0;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t segment = 0;
  int32_t word = 0;
};
struct WordEntry : TimedText {
  int32_t segment = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
};
struct SegmentEntry : TimedText {
  int32_t first_word = 0;
  int32_t n_words = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
};

// The result store of one run: what the session publishes, and what a batch run keeps
// of each utterance.
struct RunResult {
  std::vector<TokenEntry> tokens;
  std::vector<WordEntry> words;
  std::vector<SegmentEntry> segments;
  std::string text;
  std::string language;
  int32_t timestamp_kind = 0;
  bool valid = false;
  int64_t features_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
};
}  // namespace transcribe

struct transcribe_session : transcribe::RunResult {
  explicit transcribe_session(transcribe_model* m) : model(m) {}
  virtual ~transcribe_session() = default;
  transcribe_session(const transcribe_session&) = delete;
  transcribe_session& operator=(const transcribe_session&) = delete;

  using TokenEntry = transcribe::TokenEntry;
  using WordEntry = transcribe::WordEntry;
  using SegmentEntry = transcribe::SegmentEntry;
  // One utterance's result in a batch run.
  struct ResultSet : RunResult {
    transcribe_status status = TRANSCRIBE_OK;
  };

  // Empties the result store and the streaming state and marks the result invalid.
  void clear_result();
  // A copy of the current result store with the given status.
  ResultSet capture_result(transcribe_status status) const;
  // True when the caller's abort callback asks to stop; sets the aborted flag.
  bool should_abort();

  transcribe_model* model;
  bool owns_model = false;
  int32_t n_threads = 0;
  int32_t n_ctx = 0;
  transcribe::KvCacheType kv_type = transcribe::KvCacheType::FamilyDefault;
  std::vector<ResultSet> batch_results;
  transcribe_abort_callback abort_callback = nullptr;
  void* abort_user_data = nullptr;
  bool aborted = false;
  // A family stopped decoding at a length cap before end-of-stream (its text is kept).
  bool truncated = false;
  bool stream_active = false;
  // Used by the families' streaming passes.
  struct StreamState {
    uint32_t revision = 0;  // +1 whenever the published text changes
    // Entries of the result store that later feeds will not revise.
    uint32_t stable_segments = 0;
    uint32_t stable_words = 0;
    uint32_t stable_tokens = 0;
    int64_t audio_received_us = 0;
    int64_t audio_committed_us = 0;  // received audio whose text is final
    int64_t samples_fed = 0;
    int64_t samples_done = 0;
    std::string committed_text;
    std::string pending_text;
    std::vector<std::string> queue;
  } stream;
};

namespace transcribe {

// Fills a streaming family's update record (when not null) from the session's stream
// state: whether the text changed, its revision, and the audio received, committed and
// still pending, in ms.
void fill_stream_update(const transcribe_session& s, bool changed, transcribe_stream_update* u);

// transcribe_model_load_file over an explicit family list (the C entry point passes
// all_archs()); lets tests load through families of their own.
transcribe_status load_model_file(const char* path, const transcribe_model_load_params* params,
                                  transcribe_model** out_model, std::span<const Arch* const> families);

}  // namespace transcribe
