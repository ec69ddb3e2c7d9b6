#include "app/commands/commands_meeting_library.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "app/meeting_notes.h"
#include "base/logging.h"
#include "meetings/meeting_finalize.h"
#include "meetings/meeting_job.h"
#include "meetings/meeting_pipeline.h"
#include "meeting_notes/summary_jobs.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "support/meeting_delete.h"

namespace app::commands {

namespace {

constexpr std::string_view kTarget = "murmel::meetings";

using dispatcher::Args;
using dispatcher::fail;
using dispatcher::Outcome;

std::int64_t clamp_limit(std::optional<std::int64_t> limit) { return std::clamp<std::int64_t>(limit.value_or(100), 1, 500); }

Outcome get_meeting(storage::db::Database& db, const std::string& id) {
  auto meeting = storage::db::get_meeting(db, id);
  if (!meeting) return fail(std::move(meeting.error()));
  if (!*meeting) return fail(std::string(meetings::meeting_pipeline::kNoLongerHereMessage));
  auto spoken = storage::db::segments_with_echo_flag(db, id, false);
  if (!spoken) return fail(std::move(spoken.error()));
  auto echo = storage::db::segments_with_echo_flag(db, id, true);
  if (!echo) return fail(std::move(echo.error()));
  auto list = [](const std::vector<storage::meetings::MeetingSegment>& segments) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : segments) out.push_back(storage::meetings::to_json(s));
    return out;
  };
  std::error_code ec;
  const auto& mic = (*meeting)->mic_wav_path;
  const bool on_disk = mic && std::filesystem::is_regular_file(*mic, ec);
  nlohmann::ordered_json detail;
  detail["meeting"] = storage::meetings::to_json(**meeting);
  detail["segments"] = list(*spoken);
  detail["echoSegments"] = list(*echo);
  detail["audioOnDisk"] = on_disk;
  return nlohmann::json::parse(detail.dump());  // keeps the key order of the text
}

Outcome retry_meeting(const MeetingLibraryContext& c, const std::string& id) {
  const auto started = std::chrono::steady_clock::now();
  base::logging::info(kTarget, "meetings retry_start id={}", id);
  if (c.notes_busy && c.notes_busy(id)) {
    base::logging::warn(kTarget, "meetings retry_failed id={} reason=notes_busy", id);
    return fail(std::string(kNotesStillBeingWritten));
  }
  // The reset deletes the segments and ledgers a running job is writing.
  if (c.transcribing && c.transcribing(id)) {
    base::logging::warn(kTarget, "meetings retry_failed id={} reason=transcribing", id);
    return fail(std::string(kStillBeingTranscribed));
  }
  if (auto reset = meetings::meeting_pipeline::reset_for_retry(*c.db, c.meetings_folder, id); !reset) {
    base::logging::warn(kTarget, "meetings retry_failed id={} reason=reset", id);
    return fail(std::move(reset.error()));
  }
  if (!c.enqueue || !c.enqueue(id)) {
    base::logging::error(kTarget, "meetings retry_failed id={} reason=worker_not_running", id);
    return fail(std::string(kWorkerNotRunning));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  base::logging::info(kTarget, "meetings retry_enqueued id={} reset_ms={}", id, ms);
  return nullptr;
}

}  // namespace

MeetingLibraryContext app_meeting_library(std::shared_ptr<storage::db::Database> db,
                                          std::filesystem::path meetings_folder) {
  MeetingLibraryContext c{std::move(db), std::move(meetings_folder), {}, {}, {}, {}};
  c.transcribing = meetings::meeting_pipeline::installed_is_queued_or_running;
  c.enqueue = [](std::string_view id) { return meetings::meeting_pipeline::enqueue(id); };
  c.notes_busy = [](const std::string& id) {
    const auto* jobs = app::summary_jobs();
    return jobs && jobs->is_busy(id);
  };
  c.tray = []() -> app::pill_wiring::TrayHandle {
    const auto* tray = pill_wiring::TRAY.get();
    return tray ? *tray : nullptr;
  };
  return c;
}

void add_meeting_library_handlers(dispatcher::Handlers& h, MeetingLibraryContext context) {
  auto c = std::make_shared<const MeetingLibraryContext>(std::move(context));
  h["list_meetings"] = [c](const Args& a) -> Outcome {
    const auto query = a.opt_str(1);
    auto found = storage::db::list_meetings(*c->db, clamp_limit(a.opt_integer(0)),
                                            query ? std::optional<std::string_view>(*query) : std::nullopt);
    if (!found) return fail(std::move(found.error()));
    auto out = nlohmann::ordered_json::array();
    for (const auto& m : *found) out.push_back(storage::meetings::to_json(m));
    return nlohmann::json::parse(out.dump());  // keeps the key order of the text
  };
  h["get_meeting"] = [c](const Args& a) { return get_meeting(*c->db, a.str(0)); };
  h["rename_meeting"] = [c](const Args& a) -> Outcome {
    if (auto r = storage::db::rename_meeting(*c->db, a.str(0), a.str(1)); !r) return fail(std::move(r.error()));
    return nullptr;
  };
  h["delete_meeting"] = [c](const Args& a) -> Outcome {
    const auto& id = a.str(0);
    // Files that could not be removed are logged by the delete itself.
    if (auto r = support::erase::delete_meeting_with_audio(*c->db, id, c->meetings_folder); !r)
      return fail(std::move(r.error()));
    (void)meetings::remove_journals_bound_to(c->meetings_folder, id);
    return nullptr;
  };
  h["retry_meeting"] = [c](const Args& a) { return retry_meeting(*c, a.str(0)); };
  h["open_meeting_notes"] = [c](const Args& a) -> Outcome {
    if (auto tray = c->tray ? c->tray() : nullptr) pill_wiring::open_meeting_notes_now(tray, a.str(0));
    return nullptr;
  };
}

}  // namespace app::commands
