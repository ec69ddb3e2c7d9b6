#include "app/hygiene_loop.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "base/logging.h"
#include "base/threads.h"
#include "dictation/kept_takes.h"
#include "polish/polish_pool.h"
#include "storage/failed_takes.h"
#include "support/audio_retention.h"
#include "ui/float_pill.h"

namespace app::hygiene {

namespace {

bool info_on() {
  return base::logging::enabled(base::logging::Level::Info, support::hygiene::kLogTarget);
}

void log_snapshot(const Loop& loop) {
  if (info_on()) base::logging::info(support::hygiene::kLogTarget, "{}", support::hygiene::collect(loop.root).line());
}

void tick_chores(const Loop& loop) {
  log_snapshot(loop);
  if (loop.sweep_idle_sidecar) loop.sweep_idle_sidecar();
  if (loop.energy_line && info_on()) base::logging::info(support::hygiene::kLogTarget, "{}", loop.energy_line());
}

}  // namespace

std::string energy_line() {
  const bool shown = ui::float_pill::PILL_SHOWN.load();
  int polls = 1;
  // The pill's pollers cost nothing while it is hidden.
  if (shown) polls += (ui::float_pill::KEEPER_ON.load() ? 1 : 0) + (ui::float_pill::HOVER_ON.load() ? 1 : 0);
  const auto sidecar = polish::sidecar_status().state;
  const std::string_view label =
      sidecar == polish::SidecarState::NotInstalled ? std::string_view("unloaded") : polish::to_text(sidecar);
  return fmt::format("energy polls={} pill_shown={} polish_sidecar={}", polls, shown, label);
}

Loop app_loop(std::shared_ptr<storage::db::Database> db, std::filesystem::path root) {
  Loop loop;
  loop.db = std::move(db);
  loop.purge_failed_takes = [recovery = root / "recovery"](storage::db::Database& d,
                                                           support::hygiene::Clock::time_point now) {
    dictation::take::purge_expired_failed_takes(d, recovery, now);
  };
  loop.sweep_meeting_audio =
      [](storage::db::Database& d,
         support::hygiene::Clock::time_point now) -> std::expected<MeetingAudioPurged, std::string> {
    auto swept = support::retention::sweep_meeting_audio(d, now, kMeetingAudioCeilingBytes);
    if (!swept) return std::unexpected(swept.error());
    return MeetingAudioPurged{swept->transcribed.size(), swept->untranscribed.size()};
  };
  loop.sweep_idle_sidecar = [] { (void)polish::sweep_idle_sidecar(); };
  loop.energy_line = energy_line;
  loop.root = std::move(root);
  if (const char* v = std::getenv(kFirstSweepVariable)) {
    std::uint32_t seconds = 0;
    const std::string_view text(v);
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        ec == std::errc() && end == text.data() + text.size())
      loop.first_sweep_after = std::chrono::seconds(seconds);
  }
  return loop;
}

void run_disk_sweep(const Loop& loop) {
  const auto now = loop.now();
  storage::db::Database& db = *loop.db;
  if (loop.purge_failed_takes) loop.purge_failed_takes(db, now);
  if (loop.sweep_meeting_audio) {
    if (auto purged = loop.sweep_meeting_audio(db, now); !purged) {
      base::logging::warn(support::hygiene::kLogTarget, "meeting audio purge skipped: {}", purged.error());
    } else if (purged->transcribed != 0 || purged->untranscribed != 0) {
      base::logging::info(support::hygiene::kLogTarget,
                          "MV94 retention: purged audio for {} transcribed meeting(s) older than {} days and {} "
                          "untranscribed meeting(s) (older than {} days or over the {} MB ceiling)",
                          purged->transcribed, 7, purged->untranscribed, 30, kMeetingAudioCeilingBytes / (1024 * 1024));
    }
  }
  std::optional<std::vector<std::filesystem::path>> referenced;
  if (auto rows = storage::db::list_failed_dictations(db); !rows) {
    base::logging::warn(support::hygiene::kLogTarget, "hygiene: recovery sweep skipped, row list unreadable ({})",
                        rows.error());
  } else {
    referenced.emplace();
    for (const auto& row : *rows) referenced->emplace_back(row.wav_path);
  }
  const support::hygiene::SweepReport report = support::hygiene::sweep(loop.root, referenced, now);
  if (report.total() > 0) base::logging::info(support::hygiene::kLogTarget, "{}", report.line());
}

void run_loop(const Loop& loop) {
  log_snapshot(loop);
  if (!loop.sleep(loop.first_sweep_after)) return;
  run_disk_sweep(loop);
  for (int ticks = 0;;) {
    tick_chores(loop);
    if (!loop.sleep(kTickPeriod)) return;
    if (++ticks == kTicksPerSweep) {
      run_disk_sweep(loop);
      ticks = 0;
    }
  }
}

void start_thread(Loop loop) {
  try {
    base::spawn_named("tv-hygiene", [loop = std::move(loop)] { run_loop(loop); }).detach();
  } catch (const std::system_error& e) {
    base::logging::warn(support::hygiene::kLogTarget, "hygiene thread not started: {}", e.what());
  }
}

}  // namespace app::hygiene
