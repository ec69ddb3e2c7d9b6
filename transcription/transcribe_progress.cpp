#include "transcription/transcribe_progress.h"

#include <algorithm>
#include <limits>

#include "base/json_fields.h"
#include "base/text.h"

namespace transcription::transcribe_progress {

namespace {
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, kU32Max));
}
}  // namespace

nlohmann::json to_json(const TranscribeProgress& p) {
  nlohmann::json j;
  MURMEL_JSON_FIELDS_AS_NAMED(j, p, chunk, of, words_so_far);
  return j;
}

void TakeProgress::planned(std::uint64_t windows) {
  if (planned_) return;
  planned_ = true;
  of_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(windows, kU32Max));
  chunk_ = 0;
  words_so_far_ = 0;
}

void TakeProgress::chunk_done(std::string_view text) {
  // A single-window take shows no progress, and calls beyond the plan are ignored.
  if (!planned_ || of_ <= 1 || chunk_ >= of_) return;
  ++chunk_;
  words_so_far_ = saturating_add(words_so_far_, base::text::words(text).size());
  sink_.progress({chunk_, of_, words_so_far_});
}

void AppProgress::progress(const TranscribeProgress& p) {
  (void)emitter_.emit(kEventName, to_json(p));
}

}  // namespace transcription::transcribe_progress
