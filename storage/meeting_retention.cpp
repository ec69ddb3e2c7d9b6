#include "storage/meeting_retention.h"

#include <system_error>

#include "storage/typed_row.h"

namespace storage::db {

namespace fs = std::filesystem;

namespace {

struct Candidate {
  PurgedMeetingAudio audio;
  bool expired = false;
};

std::expected<Candidate, std::string> read_candidate(const Statement& row, bool with_expired) {
  using typed::take;
  Candidate c;
  std::string err;
  std::optional<std::string> mic, sys;
  take(typed::text(row, 0), c.audio.id, err);
  take(typed::opt_text(row, 1), mic, err);
  take(typed::opt_text(row, 2), sys, err);
  if (with_expired) {
    std::int64_t expired = 0;
    take(typed::int64(row, 3), expired, err);
    c.expired = expired != 0;
  }
  if (!err.empty()) return std::unexpected(err);
  for (auto* p : {&mic, &sys})
    if (*p) c.audio.paths.emplace_back(std::move(**p));
  return c;
}

std::expected<std::vector<Candidate>, std::string> read_candidates(Connection& c, std::string_view sql,
                                                                   const std::string& cutoff, bool with_expired) {
  return typed::read_all(c, sql, [&](const Statement& row) { return read_candidate(row, with_expired); }, cutoff);
}

// Bytes the tracks take on disk, links followed; what cannot be examined counts 0.
std::uint64_t size_on_disk(const std::vector<fs::path>& paths) {
  std::uint64_t total = 0;
  for (const auto& p : paths) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    if (!ec) total += n;
  }
  return total;
}

}  // namespace

std::expected<void, std::string> clear_meeting_audio(Connection& c, std::string_view id) {
  auto r = c.execute("UPDATE meetings SET mic_wav_path = NULL, sys_wav_path = NULL, audio_kept = 0 WHERE id = ?1", id);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<PurgedMeetingAudio>, std::string> purge_transcribed_meeting_audio(Database& db,
                                                                                            Instant cutoff) {
  const std::string before = format_dt(cutoff);
  return db.with_transaction([&](Connection& c) -> std::expected<std::vector<PurgedMeetingAudio>, std::string> {
    auto found = read_candidates(c,
                                 "SELECT id, mic_wav_path, sys_wav_path FROM meetings m "
                                 "WHERE (mic_wav_path IS NOT NULL OR sys_wav_path IS NOT NULL) "
                                 "AND started_at < ?1 AND state = 'complete' "
                                 "AND EXISTS (SELECT 1 FROM meeting_segments s WHERE s.meeting_id = m.id)",
                                 before, false);
    if (!found) return std::unexpected(found.error());
    std::vector<PurgedMeetingAudio> out;
    for (auto& cand : *found) {
      if (auto r = clear_meeting_audio(c, cand.audio.id); !r) return std::unexpected(r.error());
      out.push_back(std::move(cand.audio));
    }
    return out;
  });
}

std::expected<std::vector<PurgedMeetingAudio>, std::string> purge_untranscribed_meeting_audio(
    Database& db, Instant cutoff, std::uint64_t budget_bytes) {
  const std::string before = format_dt(cutoff);
  return db.with_transaction([&](Connection& c) -> std::expected<std::vector<PurgedMeetingAudio>, std::string> {
    auto found = read_candidates(c,
                                 "SELECT id, mic_wav_path, sys_wav_path, started_at < ?1 FROM meetings m "
                                 "WHERE (mic_wav_path IS NOT NULL OR sys_wav_path IS NOT NULL) "
                                 "AND state <> 'recording' AND NOT (state = 'complete' AND EXISTS "
                                 "(SELECT 1 FROM meeting_segments s WHERE s.meeting_id = m.id)) "
                                 "ORDER BY started_at ASC, id ASC",
                                 before, true);
    if (!found) return std::unexpected(found.error());
    std::uint64_t total = 0;
    for (const auto& cand : *found) total += size_on_disk(cand.audio.paths);
    std::vector<PurgedMeetingAudio> out;
    for (auto& cand : *found) {
      if (!cand.expired && total <= budget_bytes) break;
      total -= std::min(total, size_on_disk(cand.audio.paths));
      if (auto r = clear_meeting_audio(c, cand.audio.id); !r) return std::unexpected(r.error());
      out.push_back(std::move(cand.audio));
    }
    return out;
  });
}

}  // namespace storage::db
