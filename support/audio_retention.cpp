#include "support/audio_retention.h"

#include "base/app_paths.h"
#include "base/diagnostics.h"
#include "storage/meetings_store.h"
#include "support/meeting_delete.h"

namespace support::retention {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "murmel::retention";
constexpr std::string_view kModule = "retention";

}  // namespace

void unlink_purged_meeting_audio(const std::vector<storage::db::PurgedMeetingAudio>& purged,
                                 std::vector<fs::path>& removed, const fs::path& meetings_folder) {
  const erase::Confinement guard(erase::Paths{.recordings = {}, .recovery = {}, .meetings = meetings_folder});
  for (const auto& meeting : purged) {
    for (const auto& file : storage::db::meeting_files(meeting.id, meeting.paths)) {
      const auto outcome = erase::unlink_meeting_file(guard, file);
      if (outcome.what == erase::Unlinked::removed) {
        removed.push_back(file);
      } else if (outcome.what == erase::Unlinked::failed) {
        const std::string name = base::diagnostics::basename(file);
        base::diagnostics::emit(base::logging::Level::Warn, kTarget, kModule, "retention: {file} not removed: {err}",
                                {{"file", name}, {"err", outcome.error}});
      }
    }
  }
}

std::expected<MeetingAudioSweep, std::string> sweep_meeting_audio(storage::db::Database& db, storage::db::Instant now,
                                                                  std::uint64_t budget_bytes,
                                                                  const fs::path& meetings_folder) {
  MeetingAudioSweep sweep;
  auto transcribed = storage::db::purge_transcribed_meeting_audio(db, now - storage::db::kTranscribedAudioRetention);
  if (!transcribed) return std::unexpected(transcribed.error());
  sweep.transcribed = std::move(*transcribed);
  unlink_purged_meeting_audio(sweep.transcribed, sweep.removed, meetings_folder);

  auto untranscribed =
      storage::db::purge_untranscribed_meeting_audio(db, now - storage::db::kUntranscribedAudioRetention, budget_bytes);
  if (untranscribed) {
    sweep.untranscribed = std::move(*untranscribed);
  } else {
    base::diagnostics::emit(base::logging::Level::Warn, kTarget, kModule,
                            "retention: untranscribed meeting audio purge skipped: {err}",
                            {{"err", untranscribed.error()}});
  }
  unlink_purged_meeting_audio(sweep.untranscribed, sweep.removed, meetings_folder);
  return sweep;
}

std::expected<MeetingAudioSweep, std::string> sweep_meeting_audio(storage::db::Database& db, storage::db::Instant now,
                                                                  std::uint64_t budget_bytes) {
  return sweep_meeting_audio(db, now, budget_bytes, base::app_paths::paths().meetings);
}

}  // namespace support::retention
