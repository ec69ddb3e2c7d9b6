#pragma once
// The "tv-hygiene" thread: a resource snapshot at start, a disk sweep 30 s later and
// then once a day, and every ten minutes a snapshot, the idle-sidecar check and the
// energy line. The disk sweep runs the retention of failed takes and of meeting audio,
// then the module's own removals, and reports what went.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "storage/db.h"
#include "support/hygiene.h"

namespace app::hygiene {

inline constexpr std::chrono::seconds kFirstSweepAfter{30};
// Test runs of the program shorten the wait before the first disk sweep (whole seconds).
inline constexpr const char* kFirstSweepVariable = "MURMEL_TEST_HYGIENE_FIRST_SWEEP_S";
inline constexpr std::chrono::seconds kTickPeriod{600};
// One disk sweep a day: every 144th tick.
inline constexpr int kTicksPerSweep = 144;
// The ceiling handed to the meeting-audio retention, and the windows its line names.
inline constexpr std::uint64_t kMeetingAudioCeilingBytes = 5ull * 1024 * 1024 * 1024;

// How many meetings the meeting-audio retention purged.
struct MeetingAudioPurged {
  std::size_t transcribed = 0;
  std::size_t untranscribed = 0;
};

struct Loop {
  std::shared_ptr<storage::db::Database> db;
  std::filesystem::path root;  // the data root
  // The retention of failed takes (their rows and clips). Empty: skipped.
  std::function<void(storage::db::Database&, support::hygiene::Clock::time_point now)> purge_failed_takes;
  // The retention of meeting audio under the 5 GiB ceiling. Empty: skipped.
  std::function<std::expected<MeetingAudioPurged, std::string>(storage::db::Database&,
                                                               support::hygiene::Clock::time_point now)>
      sweep_meeting_audio;
  // Unloads an idle polish sidecar. Empty: nothing.
  std::function<void()> sweep_idle_sidecar;
  // "energy polls={} pill_shown={} polish_sidecar={}". Empty: not logged.
  std::function<std::string()> energy_line;
  std::function<support::hygiene::Clock::time_point()> now = [] { return support::hygiene::Clock::now(); };
  std::chrono::seconds first_sweep_after = kFirstSweepAfter;
  // Sleeps for the given time; false ends the loop, which the application never asks.
  std::function<bool(std::chrono::seconds)> sleep = [](std::chrono::seconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
};

// "energy polls={} pill_shown={} polish_sidecar={}" from the pollers now running, the
// pill's visibility and the polish sidecar's state.
std::string energy_line();
// The loop over this application's data root, retentions and sidecar; the first sweep
// waits kFirstSweepAfter unless kFirstSweepVariable names a whole number of seconds.
Loop app_loop(std::shared_ptr<storage::db::Database> db, std::filesystem::path root);

// One full disk sweep; every failure is logged and the rest still runs.
void run_disk_sweep(const Loop& loop);
// The thread's body, on the calling thread, until `sleep` answers false.
void run_loop(const Loop& loop);
// Starts "tv-hygiene"; it runs for the life of the process. A thread that cannot be
// started is logged and the application goes on without it.
void start_thread(Loop loop);

}  // namespace app::hygiene
