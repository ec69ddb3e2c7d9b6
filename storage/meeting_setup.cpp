#include "storage/meeting_setup.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/json_fields.h"
#include "base/text.h"

namespace storage::db {

using meetings::MeetingStats;
using meetings::NotetakerSetup;

namespace {

nlohmann::ordered_json opt_instant(const std::optional<Instant>& t) {
  return t ? nlohmann::ordered_json(format_dt(*t, true)) : nlohmann::ordered_json(nullptr);
}

std::chrono::sys_days day_number(const LocalDate& d) {
  return std::chrono::sys_days{std::chrono::year{d.year} / std::chrono::month{d.month} / std::chrono::day{d.day}};
}

// A single-row query giving an optional text.
std::expected<std::optional<std::string>, std::string> opt_text_row(Connection& c, std::string_view sql) {
  return c.query_row(sql, [](const Statement& r) { return r.opt_text(0); });
}

}  // namespace

nlohmann::ordered_json to_json(const MeetingConsent& c) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, c, should_show, acknowledged_at, blocks_recording);
  return j;
}

nlohmann::ordered_json to_json(const MeetingStats& s) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, s, total_meetings, meetings_last7);
  j["totalSeconds"] = std::isfinite(s.total_seconds) ? nlohmann::ordered_json(s.total_seconds) : nullptr;
  MURMEL_JSON_FIELDS(j, s, complete_meetings, partial_meetings, failed_meetings, segments_indexed);
  j["firstMeetingAt"] = opt_instant(s.first_meeting_at);
  j["daysToFirstMeeting"] =
      s.days_to_first_meeting ? nlohmann::ordered_json(*s.days_to_first_meeting) : nlohmann::ordered_json(nullptr);
  j["lastMeetingAt"] = opt_instant(s.last_meeting_at);
  MURMEL_JSON_FIELDS(j, s, meetings_with_audio, audio_retention_days);
  return j;
}

NotetakerSetup notetaker_setup(Database& db) { return NotetakerSetup::from_row(db.setting_get(kNotetakerSetupKey)); }

std::expected<NotetakerSetup, std::string> set_notetaker_setup(Database& db, const NotetakerSetup& setup) {
  if (auto r = db.setting_set(kNotetakerSetupKey, setup.to_text()); !r) return std::unexpected(r.error());
  return notetaker_setup(db);
}

MeetingConsent meeting_consent(Database& db) {
  auto at = db.setting_get(kConsentAckKey);
  return MeetingConsent{.should_show = !at, .acknowledged_at = at, .blocks_recording = false};
}

std::expected<MeetingConsent, std::string> acknowledge_meeting_consent(Database& db) {
  auto r = db.with_conn([&](Connection& c) {
    // The first acknowledgement is the one that counts; later ones never move it.
    return c.execute("INSERT INTO settings_kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING",
                     kConsentAckKey, now_text());
  });
  if (!r) return std::unexpected(r.error());
  return meeting_consent(db);
}

std::expected<meetings::SystemAudioSetup, std::string> record_system_audio_setup(Database& db,
                                                                                 meetings::SetupVerdict verdict) {
  const std::string value = std::string(meetings::verdict_text(verdict)) + " " + now_text();
  if (auto r = db.setting_set(kSystemAudioSetupKey, value); !r) return std::unexpected(r.error());
  return meetings::SystemAudioSetup::from_row(db.setting_get(kSystemAudioSetupKey));
}

std::uint32_t system_audio_denial_streak(Database& db) {
  const auto stored = db.setting_get(kDenialStreakKey);
  if (!stored) return 0;
  std::string_view v = base::text::trim(*stored);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

std::expected<void, std::string> set_system_audio_denial_streak(Database& db, std::uint32_t count) {
  return db.setting_set(kDenialStreakKey, std::to_string(count));
}

std::expected<MeetingStats, std::string> meeting_stats(Database& db) {
  return db.with_conn([](Connection& c) -> std::expected<MeetingStats, std::string> {
    MeetingStats s;
    auto totals = c.query_row(
        "SELECT COUNT(*), COALESCE(SUM(duration_seconds),0), "
        "COALESCE(SUM(CASE WHEN mic_wav_path IS NOT NULL THEN 1 ELSE 0 END),0) FROM meetings",
        [&](const Statement& r) {
          s.total_meetings = r.int64(0);
          s.total_seconds = r.real(1);
          s.meetings_with_audio = r.int64(2);
          return true;
        });
    if (!totals) return std::unexpected(totals.error());
    auto count = [&](std::string_view sql, auto&&... args) -> std::int64_t {
      return c.query_row(sql, [](const Statement& r) { return r.int64(0); }, args...).value_or(0);
    };
    s.complete_meetings = count("SELECT COUNT(*) FROM meetings WHERE state = ?1", "complete");
    s.partial_meetings = count("SELECT COUNT(*) FROM meetings WHERE state = ?1", "partial");
    s.failed_meetings = count("SELECT COUNT(*) FROM meetings WHERE state = ?1", "failed");
    s.segments_indexed = count("SELECT COUNT(*) FROM meeting_segments");
    const std::string week_ago = format_dt(std::chrono::system_clock::now() - std::chrono::seconds(604800));
    s.meetings_last7 = count("SELECT COUNT(*) FROM meetings WHERE started_at >= ?1", week_ago);

    auto first = opt_text_row(c, "SELECT MIN(started_at) FROM meetings");
    if (!first) return std::unexpected(first.error());
    auto last = opt_text_row(c, "SELECT MAX(started_at) FROM meetings");
    if (!last) return std::unexpected(last.error());
    if (*first) s.first_meeting_at = parse_dt(**first);
    if (*last) s.last_meeting_at = parse_dt(**last);
    if (s.first_meeting_at) {
      auto first_dictation = opt_text_row(c, "SELECT MIN(created_at) FROM transcripts");
      if (!first_dictation) return std::unexpected(first_dictation.error());
      if (*first_dictation) {
        const auto days = day_number(local_date(*s.first_meeting_at)) -
                          day_number(local_date(parse_dt(**first_dictation)));
        s.days_to_first_meeting = std::max<std::int64_t>(0, days.count());
      }
    }
    s.audio_retention_days = 7;
    return s;
  });
}

}  // namespace storage::db
