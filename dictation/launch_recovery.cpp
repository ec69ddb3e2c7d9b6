#include "dictation/launch_recovery.h"

#include "base/logging.h"
#include "base/text.h"
#include "dictation/kept_takes.h"
#include "storage/failed_takes.h"

namespace dictation::take {
namespace {

constexpr std::string_view kTarget = "murmel::dictation::recovery";

}  // namespace

std::size_t adopt_recovered_takes(storage::db::Database& db, const std::vector<audio::record::RecoveredTake>& takes,
                                  std::string_view reason, std::string_view tag) {
  std::size_t adopted = 0;
  for (const auto& t : takes) {
    auto row = storage::db::record_failed_dictation_for_take(db, t.wav, reason, std::nullopt, t.take_id, t.seconds);
    if (!row) {
      base::logging::warn(kTarget, "{}: row not written ({}) — removing rebuilt clip", tag, row.error());
      std::error_code ec;
      std::filesystem::remove(t.wav, ec);
      (void)storage::db::clear_take_chunks(db, t.take_id);
      continue;
    }
    const std::size_t partial = row->partial_text ? base::text::char_count(*row->partial_text) : 0;
    base::logging::info(kTarget, "{}: take {} ({:.2f}s) rebuilt from disk, partial text {} chars", tag, row->id,
                        row->speech_seconds, partial);
    ++adopted;
  }
  return adopted;
}

std::size_t recover_dictation(storage::db::Database& db, const std::filesystem::path& recovery,
                              storage::db::Instant now) {
  if (!db.is_persistent()) {
    base::logging::warn(kTarget,
                        "interrupted dictations left for the next launch — the history store is in memory this run");
    return 0;
  }
  purge_expired_failed_takes(db, recovery, now);
  if (auto purged = storage::db::purge_take_chunks(db, now - kKeptTakeRetention); !purged) {
    base::logging::warn(kTarget, "take-chunk purge skipped: {}", purged.error());
  } else if (*purged > 0) {
    base::logging::info(kTarget, "DB-B retention: purged partial text for {} take(s) older than {} days", *purged, 7);
  }
  const std::size_t journals = adopt_recovered_takes(db, audio::record::recover_orphaned_journals(recovery),
                                                     kRecoveredAfterCrash, "MV63 crash recovery");
  const std::size_t spills = adopt_recovered_takes(db, audio::record::recover_orphaned_spills(recovery),
                                                   kRecoveredMidTranscription, "DB-B long-take recovery");
  const std::size_t total = journals + spills;
  if (total > 0)
    base::logging::info(kTarget,
                        "startup: {} dictation(s) offered for recovery ({} from a capture journal, {} unfinished "
                        "mid-transcription) — none decoded, none pasted",
                        total, journals, spills);
  return total;
}

}  // namespace dictation::take
