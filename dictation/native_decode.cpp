#include "dictation/native_decode.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/latency.h"
#include "base/logging.h"
#include "base/text.h"
#include "storage/failed_takes.h"
#include "transcription/transcription.h"

namespace dictation::take {
namespace {

constexpr std::string_view kTarget = "murmel::dictation::decode";
using base::latency::ms_since;

}  // namespace

std::optional<std::string> empty_decode_error(const transcription::DictationTake& t) {
  if (!base::text::trim_ascii(t.text).empty()) return std::nullopt;
  if (t.failed_windows == 0) return "Empty transcript";
  return fmt::format("{} of {} window(s) failed and nothing else was voiced ({})", t.failed_windows, t.windows,
                     t.note.value_or("transcription failed"));
}

std::expected<AsrOutput, std::string> transcribe_native(
    transcription::TranscriptionManager& manager, const transcription::ModelRef& model, std::vector<float> samples,
    const transcription::languages::LanguagePrefs& prefs, std::optional<std::string> bias,
    transcription::transcribe_progress::TakeObserver& observer, audio::vad::ZuzezActivity* speech,
    transcription::EarlyPasses* early) {
  const auto start = std::chrono::steady_clock::now();
  if (auto loaded = manager.load(model.id, model.path); !loaded) return std::unexpected(std::move(loaded.error()));
  const std::uint64_t load_ms = ms_since(start);
  const auto decode_start = std::chrono::steady_clock::now();
  auto decoded = transcription::languages::decode_in_set(manager, model, std::move(samples), prefs, std::move(bias),
                                                         observer, speech, early);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (decoded->redecoded)
    base::logging::info(kTarget, "dictation language: take re-decoded as '{}' (held to the set)", decoded->language);
  const std::uint64_t decode_ms = ms_since(decode_start);
  const auto& t = decoded->take;
  if (t.windowed)
    base::logging::info(kTarget, "dictation decoded in {} window(s), {} failed, degraded={}", t.windows,
                        t.failed_windows, t.degraded);
  if (auto empty = empty_decode_error(t)) return std::unexpected(std::move(*empty));
  AsrOutput out;
  out.text = t.text;
  out.language = decoded->language;
  out.first_window_error = t.note;
  out.asr_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.load_ms = load_ms;
  out.decode_ms = decode_ms;
  out.windows = t.windows;
  out.failed_windows = t.failed_windows;
  out.degraded = t.degraded;
  return out;
}

PersistTakeChunks::PersistTakeChunks(transcription::transcribe_progress::TakeObserver& inner, storage::db::Database& db,
                                     std::optional<std::string> take_id)
    : inner_(inner), db_(db), take_id_(std::move(take_id)) {}

PersistTakeChunks::~PersistTakeChunks() {
  if (!take_id_) return;
  if (auto r = storage::db::clear_take_chunks(db_, *take_id_); !r)
    base::logging::warn(kTarget, "DB-B: chunk text for a finished take not cleared ({}) — the retention sweep will",
                        r.error());
}

void PersistTakeChunks::planned(std::uint64_t windows) { inner_.planned(windows); }
void PersistTakeChunks::chunk_done(std::string_view text) { inner_.chunk_done(text); }
bool PersistTakeChunks::wants_prefix() { return take_id_.has_value(); }

void PersistTakeChunks::prefix_done(std::uint64_t window_index, std::uint64_t end_sample,
                                    std::string_view merged_text) {
  if (!take_id_) return;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto end = static_cast<std::int64_t>(end_sample > kMax ? kMax : end_sample);
  if (auto r = storage::db::record_take_chunk(db_, *take_id_, 0, merged_text, end); !r)
    base::logging::warn(kTarget, "DB-B: prefix through window {} not persisted ({})", window_index, r.error());
}

}  // namespace dictation::take
