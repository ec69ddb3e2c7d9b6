#include "meeting_notes/notes_backend.h"

#include <chrono>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/logging.h"
#include "base/text.h"
#include "models/catalog.h"
#include "models/download.h"
#include "models/model_files.h"
#include "platform/system_facts.h"

namespace meeting_notes {

namespace {

constexpr std::string_view kTarget = "murmel::notes::backend";

bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// The status after the last "http ", when it is a client or server error.
std::optional<std::uint16_t> http_error_status(std::string_view lower) {
  const auto at = lower.rfind("http ");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 5;
  std::uint32_t n = 0;
  std::size_t digits = 0;
  for (; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; ++i, ++digits) {
    n = n * 10 + static_cast<std::uint32_t>(lower[i] - '0');
    if (n > 65535) return std::nullopt;
  }
  if (digits == 0 || n < 400 || n > 599) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

NotesError classify_download_error(std::string_view text) {
  // Only ASCII words are looked for, so ASCII lower-casing finds them all.
  const auto lower = base::text::ascii_lower(text);
  if (has_any(lower, {"download cancelled"})) return NotesError::cancelled();
  if (has_any(lower, {"free space", "no space", "disk full", "os error 28"}))
    return NotesError::no_space(has_any(lower, {"free space"})
                                    ? std::string(text)
                                    : std::string("there isn't enough free space on this computer for the notes model."));
  if (has_any(lower, {"sha256 mismatch", "checksum"})) return NotesError::checksum();
  if (const auto status = http_error_status(lower)) return NotesError::http(*status);
  if (has_any(lower, {"timed out", "stalled", "error sending request", "connect", "dns", "network", "unreachable",
                      "offline", "read from", "short read", "failed to lookup"}))
    return NotesError::offline();
  return NotesError::incomplete();
}

std::expected<std::string, NotesError> ensure_notes_model(const std::function<std::string()>& selected,
                                                          const std::function<bool(std::string_view)>& installed,
                                                          const ModelFetch& fetch) {
  const auto plan = summarize::plan_summary_model(selected(), installed);
  if (!plan.needs_fetch) return plan.model_id;
  base::logging::info(kTarget, "summary notes_model_fetch start model={}", plan.model_id);
  const auto started = std::chrono::steady_clock::now();
  const auto fetched = fetch(plan.model_id);
  if (!fetched) {
    base::logging::warn(kTarget, "summary notes_model_fetch failure model={} reason={}", plan.model_id,
                        fetched.error().plain());
    return std::unexpected(fetched.error());
  }
  base::logging::info(
      kTarget, "summary notes_model_fetch finish model={} ms={}", plan.model_id,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return plan.model_id;
}

CatalogFetch CatalogFetch::system() {
  return {models::models_dir, platform::free_disk_bytes, [](std::string_view id, const std::function<void(std::uint64_t)>& percent,
                                        const std::function<bool()>& cancelled) {
            return models::download_polish_model_cancellable(id, percent, cancelled);
          }};
}

std::expected<void, NotesError> CatalogFetch::operator()(const std::string& model_id,
                                                         const std::function<void(std::uint8_t)>& progress,
                                                         const CancelToken& cancel) const {
  const auto* entry = models::find_polish_model(model_id);
  if (!entry) return std::unexpected(NotesError::other(fmt::format("Murmel doesn't know the notes model {}.", model_id)));
  const auto dir = models_dir();
  if (auto made = base::fsutil::create_dirs(dir); !made) return std::unexpected(classify_download_error(made.error()));
  if (auto room = models::check_polish_free_space(*entry, free_bytes(dir)); !room)
    return std::unexpected(NotesError::no_space(room.error()));
  base::logging::info(kTarget, "summary: fetching the default notes model {}", model_id);
  const auto got = download(
      model_id, [&](std::uint64_t p) { progress(static_cast<std::uint8_t>(std::min<std::uint64_t>(p, 100))); },
      [&] { return cancel.is_cancelled(); });
  if (!got) {
    base::logging::warn(kTarget, "summary: the notes model download stopped: {}", got.error());
    return std::unexpected(classify_download_error(got.error()));
  }
  return {};
}

bool AppNotes::model_ready() {
  return !summarize::plan_summary_model(deps_.polish_model(), deps_.sidecar.installed).needs_fetch;
}

std::expected<void, NotesError> AppNotes::fetch_model(const std::function<void(std::uint8_t)>& progress,
                                                      const CancelToken& cancel) {
  const auto id = ensure_notes_model(deps_.polish_model, deps_.sidecar.installed,
                                     [&](const std::string& model) { return deps_.fetch(model, progress, cancel); });
  if (!id) return std::unexpected(id.error());
  return {};
}

std::expected<void, NotesError> AppNotes::summarize(const std::string& meeting_id, const CancelToken& cancel) {
  const auto written =
      summarize::summarize_meeting_with(*deps_.db, deps_.polish_model(), meeting_id, cancel, deps_.sidecar);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::optional<std::string> AppNotes::defer_reason() {
  if (deps_.transcription_running && deps_.transcription_running()) return "transcription_running";
  if (deps_.dictation_pending && deps_.dictation_pending()) return "dictation_pending";
  const auto rss = deps_.resident_mb ? deps_.resident_mb() : 0;
  if (rss > 0 && rss + kNotesModelRoomMb > kMemoryCeilingMb)
    return fmt::format("memory app_rss_mb={} ceiling_mb={}", rss, kMemoryCeilingMb);
  return std::nullopt;
}

}  // namespace meeting_notes
