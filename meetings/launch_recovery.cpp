#include "meetings/launch_recovery.h"

#include <chrono>
#include <system_error>

#include "base/logging.h"
#include "base/text.h"
#include "meetings/capture_engine.h"
#include "meetings/meeting_control.h"
#include "meetings/meeting_finalize.h"
#include "storage/db.h"
#include "storage/meetings_store.h"

namespace meetings::meeting_control {
namespace {

constexpr std::string_view kTarget = "murmel::meeting_control";

using storage::meetings::MeetingState;

bool blank(const std::optional<std::string>& s) {
  return !s || base::text::trim_ascii(*s).empty();
}

bool file_exists(const std::optional<std::string>& path) {
  if (!path) return false;
  std::error_code ec;
  (void)std::filesystem::status(*path, ec);
  return !ec && std::filesystem::exists(*path, ec);
}

}  // namespace

std::vector<AdoptedMeeting> recover_crashed_meetings_at_launch(storage::db::Database& db,
                                                               const std::filesystem::path& meetings_folder) {
  if (!db.is_persistent()) {
    base::logging::warn(kTarget, "recover skipped reason=in_memory_db — crash journals are left for the next launch");
    return {};
  }
  const auto t0 = std::chrono::steady_clock::now();
  const auto journals = meetings::recover_orphaned_meetings(meetings_folder);
  auto adopted = adopt_recovered_meetings(db, journals);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  base::logging::info(kTarget, "recover finish journals={} adopted={} ms={}", journals.size(), adopted.size(), ms);
  return adopted;
}

std::vector<AdoptedMeeting> adopt_recovered_meetings(storage::db::Database& db,
                                                     const std::vector<meetings::FinalizedMeeting>& journals) {
  std::vector<AdoptedMeeting> out;
  for (const auto& j : journals) {
    std::optional<std::filesystem::path> mic, sys;
    for (std::size_t i = 0; i < j.tracks.size() && i < j.track_indices.size(); ++i) {
      if (j.track_indices[i] == 0 && !mic) mic = j.tracks[i];
      if (j.track_indices[i] == 1 && !sys) sys = j.tracks[i];
    }
    std::optional<std::string> id;
    if (j.row) {
      auto found = storage::db::get_meeting(db, *j.row);
      if (!found) {
        base::logging::warn(kTarget,
                            "recover: journal {} → meeting {} unreadable ({}) — not adopted, its wavs stay on disk",
                            j.jid, *j.row, found.error());
        continue;
      }
      if (*found) {
        id = (*found)->id;
      } else if (j.deleted) {
        for (const auto& t : j.tracks) {
          std::error_code ec;
          if (!std::filesystem::remove(t, ec) && ec && ec != std::errc::no_such_file_or_directory)
            base::logging::warn(kTarget, "recover: deleted meeting {}: {} not removed: {}", *j.row, t.string(),
                                ec.message());
        }
        base::logging::info(
            kTarget,
            "recover: journal {} belongs to meeting {}, which the user deleted (tombstone) — its audio is "
            "deleted, not recovered",
            j.jid, *j.row);
        continue;
      } else {
        base::logging::warn(
            kTarget,
            "recover: journal {} is bound to meeting {}, which this DB does not have and no tombstone says "
            "was deleted — kept, filed as Recovered",
            j.jid, *j.row);
      }
    }
    if (!id) {
      auto made =
          storage::db::create_meeting_with_kind(db, "Recovered " + default_title(std::chrono::system_clock::now()),
                                                "recovered", storage::meetings::MeetingKind::unknown);
      if (!made) {
        base::logging::warn(kTarget,
                            "recover: journal {} has audio but no row could be made ({}) — its wavs stay on disk",
                            j.jid, made.error());
        continue;
      }
      id = made->id;
    }
    std::string message(kRecoveredError);
    if (j.spliced_samples > 0) message += "; " + spliced_message(j.spliced_samples);
    const auto state =
        j.state == meetings::JournalState::complete && mic ? MeetingState::transcribing : MeetingState::partial;
    auto written = storage::db::finish_meeting(db, *id, j.seconds, mic);
    if (written && sys) written = storage::db::set_meeting_sys_wav_path(db, *id, sys);
    if (written) written = storage::db::set_meeting_state(db, *id, state, message);
    if (!written) {
      base::logging::warn(kTarget, "recover: meeting {} not updated ({})", *id, written.error());
      continue;
    }
    base::logging::info(kTarget, "recover: journal {} → meeting {} ({}, {} track(s), {})", j.jid, *id,
                        elapsed_label(j.seconds), j.tracks.size(), storage::meetings::state_text(state));
    out.push_back({*id, std::string(storage::meetings::state_text(state))});
  }
  return out;
}

std::pair<MeetingState, std::optional<std::string>> state_after_stale_summarizing(
    const std::optional<std::string>& error, bool part_failed) {
  if (!blank(error)) return {MeetingState::partial, error};
  if (part_failed)
    return {MeetingState::partial, std::string("Part of this meeting could not be transcribed. The rest of the transcript is here.")};
  return {MeetingState::complete, error};
}

std::vector<ReconciledMeeting> reconcile_stranded_meetings(storage::db::Database& db,
                                                           const std::filesystem::path& meetings_folder,
                                                           const ReconcileHooks& hooks) {
  auto list = storage::db::list_meetings(db, 100000, std::nullopt);
  if (!list) {
    base::logging::warn(kTarget, "reconcile: meetings unreadable ({}) — nothing reconciled", list.error());
    return {};
  }
  std::vector<ReconciledMeeting> out;
  for (const auto& m : *list) {
    const auto state = storage::meetings::parse_state(m.state);
    if (!state) continue;
    const bool audio = file_exists(m.mic_wav_path) || file_exists(m.sys_wav_path);
    const bool segments = m.segment_count != 0;
    bool queue = false;
    MeetingState after = *state;
    switch (*state) {
      case MeetingState::complete:
      case MeetingState::failed: continue;
      case MeetingState::partial:
        if (segments) continue;
        break;
      case MeetingState::summarizing:
        if (m.segment_count > 0) {
          const bool failed = hooks.part_failed && hooks.part_failed(meetings_folder, m.id);
          auto [s, e] = state_after_stale_summarizing(m.error, failed);
          (void)storage::db::set_meeting_state(db, m.id, s, e);
          after = s;
          base::logging::info(kTarget, "reconcile: meeting {} {} → {}", m.id, m.state,
                              storage::meetings::state_text(after));
          out.push_back({m.id, m.state, std::string(storage::meetings::state_text(after))});
          continue;
        }
        break;
      default: break;
    }
    if (!audio) {
      (void)storage::db::set_meeting_state(db, m.id, MeetingState::failed, std::string(kAudioRemovedError));
      after = MeetingState::failed;
    } else {
      if (*state == MeetingState::recording) {
        (void)storage::db::set_meeting_state(db, m.id, MeetingState::partial, m.error);
        after = MeetingState::partial;
      }
      queue = true;
      if (hooks.queue) hooks.queue(m.id);
    }
    base::logging::info(kTarget, "reconcile: meeting {} {} → {}{}", m.id, m.state, storage::meetings::state_text(after),
                        queue ? " (queued for transcription)" : "");
    out.push_back({m.id, m.state, std::string(storage::meetings::state_text(after))});
  }
  return out;
}

}  // namespace meetings::meeting_control
