#include "meeting_notes/notes_ledger.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/logging.h"
#include "storage/dt.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "base/text.h"

namespace meeting_notes {

namespace {

// Every load-modify-save of the ledger in this process goes through this lock, so two
// commands changing it at once cannot lose one another's change.
std::mutex& ledger_mutex() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}

std::optional<BacklogChoice> parse_backlog(std::string_view s) {
  for (auto c : {BacklogChoice::pending, BacklogChoice::accepted, BacklogChoice::dismissed})
    if (backlog_text(c) == s) return c;
  return std::nullopt;
}

constexpr std::string_view kTarget = "murmel::notes::ledger";
// A ledger names the meetings whose notes were cancelled: a few kilobytes.
constexpr base::fsutil::ReadLimits kLedgerReadLimits{4u << 20, false};

NotesLedger load_or_create_locked(const std::filesystem::path& path, storage::db::Instant now) {
  auto text = base::fsutil::read_regular(path, kLedgerReadLimits);
  if (text) {
    if (auto ledger = NotesLedger::parse(*text)) return std::move(*ledger);
  }
  // What cannot be used (damaged, a link, a pipe, far too large) is kept aside, never
  // read again and never overwritten; a fresh ledger starts in its place.
  if (text || text.error().kind != base::fsutil::ReadFailure::Missing) {
    const std::string why = text ? std::string("it is not a notes ledger") : text.error().message;
    if (auto kept = base::fsutil::set_aside(path, ".bak"))
      base::logging::warn(kTarget, "notes ledger {} unusable ({}); kept it as {} and started a new one",
                          path.string(), why, kept->string());
    else
      base::logging::warn(kTarget, "notes ledger {} unusable ({}); could not keep it ({}); starting a new one",
                          path.string(), why, kept.error());
  }
  NotesLedger fresh{now, BacklogChoice::pending, {}};
  (void)fresh.save(path);
  return fresh;
}

}  // namespace

std::string_view backlog_text(BacklogChoice choice) {
  switch (choice) {
    case BacklogChoice::pending: return "pending";
    case BacklogChoice::accepted: return "accepted";
    case BacklogChoice::dismissed: return "dismissed";
  }
  return "pending";
}

std::string NotesLedger::to_text() const {
  nlohmann::ordered_json j;
  j["since"] = storage::db::format_dt(since, true);
  j["backlog"] = backlog_text(backlog);
  j["cancelled"] = cancelled;
  return j.dump(2);
}

std::optional<NotesLedger> NotesLedger::parse(std::string_view text) {
  bool repeated = false;
  std::set<std::string> keys;
  const auto json = nlohmann::json::parse(
      text,
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key && !keys.insert(parsed.get<std::string>()).second)
          repeated = true;
        return true;
      },
      false);
  if (repeated || json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto since = json.find("since");
  const auto backlog = json.find("backlog");
  const auto cancelled = json.find("cancelled");
  if (since == json.end() || backlog == json.end() || cancelled == json.end()) return std::nullopt;
  if (!since->is_string() || !backlog->is_string() || !cancelled->is_array()) return std::nullopt;
  NotesLedger out;
  const auto when = storage::db::parse_rfc3339(since->get<std::string>());
  const auto choice = parse_backlog(backlog->get<std::string>());
  if (!when || !choice) return std::nullopt;
  out.since = *when;
  out.backlog = *choice;
  for (const auto& id : *cancelled) {
    if (!id.is_string()) return std::nullopt;
    auto s = id.get<std::string>();
    if (std::find(out.cancelled.begin(), out.cancelled.end(), s) == out.cancelled.end()) out.cancelled.push_back(std::move(s));
  }
  return out;
}

NotesLedger NotesLedger::load_or_create(const std::filesystem::path& path, storage::db::Instant now) {
  std::lock_guard lock(ledger_mutex());
  return load_or_create_locked(path, now);
}

std::expected<void, std::string> NotesLedger::save(const std::filesystem::path& path) const {
  return base::fsutil::write_file_atomic(path, to_text());
}

NotesLedger NotesLedger::update(const std::filesystem::path& path, storage::db::Instant now,
                                const std::function<void(NotesLedger&)>& change) {
  std::lock_guard lock(ledger_mutex());
  auto ledger = load_or_create_locked(path, now);
  const auto before = ledger;
  change(ledger);
  (void)ledger.save(path);  // a ledger that cannot be written never stops the caller
  return before;
}

void NotesLedger::set_cancelled(const std::filesystem::path& path, const std::string& meeting_id, bool cancelled,
                                storage::db::Instant now) {
  update(path, now, [&](NotesLedger& l) {
    std::erase(l.cancelled, meeting_id);
    if (cancelled) l.cancelled.push_back(meeting_id);
  });
}

bool NotesLedger::is_cancelled(std::string_view meeting_id) const {
  return std::find(cancelled.begin(), cancelled.end(), meeting_id) != cancelled.end();
}

bool NotesLedger::writes_automatically(std::string_view meeting_id, storage::db::Instant started_at) const {
  return !is_cancelled(meeting_id) && (started_at >= since || backlog == BacklogChoice::accepted);
}

std::vector<NeedsNotes> meetings_needing_notes(storage::db::Database& db) {
  const auto meetings = storage::db::list_meetings(db, 500, std::nullopt);
  if (!meetings) return {};
  std::vector<NeedsNotes> out;
  for (const auto& m : *meetings) {
    if (m.state != "complete" && m.state != "partial" && m.state != "summarizing") continue;
    if (m.summary && !base::text::trim(*m.summary).empty()) continue;
    const auto segments = storage::db::segments_with_echo_flag(db, m.id, false);
    if (!segments || segments->empty()) continue;
    out.push_back({m.id, m.started_at});
  }
  return out;
}

ResumePlan plan_resume(const std::vector<NeedsNotes>& meetings, const NotesLedger& ledger) {
  ResumePlan plan;
  for (const auto& m : meetings) {
    if (ledger.is_cancelled(m.id)) continue;
    (ledger.writes_automatically(m.id, m.started_at) ? plan.resume : plan.backlog).push_back(m.id);
  }
  return plan;
}

}  // namespace meeting_notes
