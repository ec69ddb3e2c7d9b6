#include "meetings/meeting_pipeline.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/diagnostics.h"
#include "base/fsutil.h"
#include "base/json_fields.h"
#include "base/logging.h"
#include "base/threads.h"
#include "meetings/asr_progress.h"
#include "meetings/meeting_job.h"
#include "meetings/meeting_journal.h"
#include "meetings/pipeline_files.h"
#include "storage/meetings_store.h"

namespace meetings::meeting_pipeline {
namespace {

namespace fs = std::filesystem;
using storage::meetings::MeetingState;

constexpr std::uint32_t kMaxUnprogressedCrashes = 2;

// The ids on their way to the worker, and whether a worker is there to take them.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> ids;
  bool closed = false;          // every handle is gone: the worker ends when it next looks
  bool stopping = false;        // quit: the worker takes no further job
  bool receiver_alive = false;  // a worker runs and will take what is sent
  bool worker_done = false;     // the worker has returned
  std::condition_variable done_cv;
};

std::string track_name(int track) { return std::to_string(track); }

fs::path attempt_marker_path(const fs::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".attempts.json");
}

struct AttemptMarker {
  std::uint32_t unprogressed_crashes = 0;
  double progress_at_start = 0.0;
};

std::optional<AttemptMarker> read_marker(const fs::path& path) {
  auto text = base::fsutil::read_file(path);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto crashes = j.find("unprogressed_crashes");
  auto progress = j.find("progress_at_start");
  if (crashes == j.end() || progress == j.end() || !crashes->is_number_unsigned() || !progress->is_number())
    return std::nullopt;
  auto n = crashes->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return AttemptMarker{static_cast<std::uint32_t>(n), progress->get<double>()};
}

// Written in place rather than through a temporary name: it only has to survive the
// process dying mid-job, and a torn file reads as no marker.
void write_marker(const fs::path& dir, std::string_view id, const AttemptMarker& marker) {
  const auto path = attempt_marker_path(dir, id);
  std::string text;
  try {
    nlohmann::ordered_json j;
    j["unprogressed_crashes"] = marker.unprogressed_crashes;
    j["progress_at_start"] = marker.progress_at_start;
    text = j.dump();
  } catch (const std::exception& e) {
    base::diagnostics::emit(base::logging::Level::Warn, kLogTarget, kDiagModule,
                            "meeting pipeline: cannot encode attempt marker: {err}", {{"err", e.what()}});
    return;
  }
  auto failed = [&](const std::string& err) {
    base::diagnostics::emit(base::logging::Level::Warn, kLogTarget, kDiagModule,
                            "meeting pipeline: cannot write {file}: {err}",
                            {{"file", base::diagnostics::basename(path)}, {"err", err}});
  };
  if (auto made = base::fsutil::create_dirs(dir); !made) return failed(made.error());
  if (auto err = meetings::write_journal_file(path, text)) failed(*err);
}

double ledger_progress(const fs::path& dir, std::string_view id) {
  meeting_asr::JsonProgressStore store(dir);
  double sum = 0.0;
  for (Track track : kTracks) {
    std::error_code ec;
    const auto key = ledger_key(id, track_number(track));
    if (!fs::exists(store.path_for(key), ec)) continue;
    if (auto p = store.load(key); p && std::isfinite(p->processed_through_seconds))
      sum += p->processed_through_seconds;
  }
  return sum;
}

void send(const PipelineDeps& deps, const MeetingProgressEvent& event) {
  if (deps.on_progress) deps.on_progress(event);
}

void mark_failed(const PipelineDeps& deps, std::string_view id, std::string_view message) {
  (void)storage::db::set_meeting_state(*deps.db, id, MeetingState::failed, std::string(message));
  emit_final(deps, id, MeetingState::failed, std::string(message));
}

void finish(MeetingPipeline::Shared& shared, std::string_view id);

}  // namespace

struct MeetingPipeline::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string, std::less<>> ids;
  std::uint64_t count = 0;
};

// The sending side: one per pipeline, shared by every copy of the handle. When the
// last copy goes the queue closes and the worker is joined.
struct MeetingPipeline::Channel {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::thread thread;

  ~Channel() {
    {
      std::lock_guard lock(queue->mu);
      queue->closed = true;
    }
    queue->cv.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      return;
    }
    bool done;
    {
      std::lock_guard lock(queue->mu);
      done = queue->worker_done || !queue->stopping;
    }
    // After a quit whose job outran its budget the worker is left to the process's end
    // rather than holding the exit up.
    if (done) thread.join();
    else thread.detach();
  }
};

namespace {

void finish(MeetingPipeline::Shared& shared, std::string_view id) {
  {
    std::lock_guard lock(shared.mu);
    if (auto it = shared.ids.find(id); it != shared.ids.end()) shared.ids.erase(it);
    if (shared.count > 0) --shared.count;
  }
  shared.cv.notify_all();
}

void run_worker(const std::shared_ptr<Queue>& queue, const std::shared_ptr<MeetingPipeline::Shared>& shared,
                PipelineDeps deps) {
  const auto delay_end = std::chrono::steady_clock::now() + deps.start_delay;
  for (;;) {
    if (QUIT.load() || (deps.should_stop && deps.should_stop())) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= delay_end) break;
    // Waiting on the queue's signal lets a quit end the delay at once; QUIT itself is
    // looked at every 250 ms.
    std::unique_lock lock(queue->mu);
    queue->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250),
                                                                           delay_end - now));
    if (queue->stopping || queue->closed) break;
  }
  for (;;) {
    std::string id;
    {
      std::unique_lock lock(queue->mu);
      queue->cv.wait(lock, [&] { return queue->closed || queue->stopping || !queue->ids.empty(); });
      if (queue->stopping || queue->ids.empty()) break;
      id = std::move(queue->ids.front());
      queue->ids.pop_front();
    }
    base::diagnostics::set_state("meeting.state", "processing");
    base::diagnostics::set_state("meeting.stage", "start");
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::expected<MeetingState, std::string>> outcome;
    try {
      outcome = run_guarded_job(deps, id);
    } catch (...) {
      outcome.reset();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    base::diagnostics::record_duration("meeting", "job",
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count())));
    const bool failed = !outcome || !*outcome || **outcome == MeetingState::failed;
    base::diagnostics::set_state("meeting.state", failed ? "failed" : "idle");
    remove_if_there(attempt_marker_path(deps.meetings_dir, id));
    if (outcome && *outcome) {
      base::logging::info(kLogTarget, "meeting pipeline: {} \u2192 {}", id, storage::meetings::state_text(**outcome));
    } else if (outcome) {
      base::diagnostics::emit(base::logging::Level::Warn, kLogTarget, kDiagModule,
                              "meeting pipeline: {id} failed: {err}", {{"id", id}, {"err", outcome->error()}});
      try {
        mark_failed(deps, id, fmt::format("Murmel could not transcribe this meeting: {}", outcome->error()));
      } catch (...) {
      }
    } else {
      base::diagnostics::emit(base::logging::Level::Error, kLogTarget, kDiagModule,
                              "meeting pipeline: job for {id} panicked \u2014 marked failed", {{"id", id}});
      try {
        mark_failed(deps, id, kInternalErrorMessage);
      } catch (...) {
      }
    }
    finish(*shared, id);
  }
  std::lock_guard lock(queue->mu);
  queue->receiver_alive = false;
}

}  // namespace

nlohmann::ordered_json to_json(const MeetingProgressEvent& e) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, e, id, state, percent);
  j["processedThroughSeconds"] = std::isfinite(e.processed_through_seconds) ? e.processed_through_seconds : 0.0;
  j["durationSeconds"] = std::isfinite(e.duration_seconds) ? e.duration_seconds : 0.0;
  MURMEL_JSON_FIELDS(j, e, error);
  return j;
}

meeting_asr::MeetingAsrConfig default_asr_config() {
  meeting_asr::MeetingAsrConfig c;
  c.language = "en";
  c.prompt.reset();
  c.yield_poll = std::chrono::milliseconds(20);
  c.yield_max_wait = std::chrono::milliseconds(120'000);
  c.chunk = transcription::long_audio::ChunkConfig{30.0, 25.0, 35.0, 2.0, 0.2};
  return c;
}

MeetingPipeline::MeetingPipeline(std::shared_ptr<Channel> channel, std::shared_ptr<Shared> shared,
                                 std::function<void(const MeetingProgressEvent&)> on_progress)
    : channel_(std::move(channel)), shared_(std::move(shared)), on_progress_(std::move(on_progress)) {}

void MeetingPipeline::enqueue(std::string_view meeting_id) const {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->ids.contains(meeting_id)) return;
    shared_->ids.emplace(meeting_id);
    ++shared_->count;
  }
  const auto& queue = channel_->queue;
  {
    std::lock_guard lock(queue->mu);
    if (!queue->receiver_alive) {
      base::diagnostics::emit(base::logging::Level::Warn, kLogTarget, kDiagModule,
                              "meeting pipeline: worker is gone, {id} stays queued for next launch",
                              {{"id", meeting_id}});
      return;
    }
    queue->ids.emplace_back(meeting_id);
  }
  queue->cv.notify_all();
  base::logging::info(kLogTarget, "meeting pipeline: queued {}", meeting_id);
  if (on_progress_) on_progress_(MeetingProgressEvent{std::string(meeting_id), "transcribing", 0, 0.0, 0.0, {}});
}

bool MeetingPipeline::busy() const {
  std::lock_guard lock(shared_->mu);
  return shared_->count != 0;
}

bool MeetingPipeline::is_queued_or_running(std::string_view meeting_id) const {
  std::lock_guard lock(shared_->mu);
  return shared_->ids.contains(meeting_id);
}

bool MeetingPipeline::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->count == 0; });
}

bool MeetingPipeline::shutdown(std::chrono::milliseconds budget) const {
  const auto& queue = channel_->queue;
  std::unique_lock lock(queue->mu);
  queue->stopping = true;
  queue->cv.notify_all();
  if (!channel_->thread.joinable()) return true;
  return queue->done_cv.wait_for(lock, budget, [&] { return queue->worker_done; });
}

MeetingPipeline spawn_without_worker(PipelineDeps deps) {
  return MeetingPipeline(std::make_shared<MeetingPipeline::Channel>(), std::make_shared<MeetingPipeline::Shared>(),
                         std::move(deps.on_progress));
}

MeetingPipeline spawn(PipelineDeps deps) {
  auto channel = std::make_shared<MeetingPipeline::Channel>();
  auto shared = std::make_shared<MeetingPipeline::Shared>();
  auto on_progress = deps.on_progress;
  auto queue = channel->queue;
  {
    std::lock_guard lock(queue->mu);
    queue->receiver_alive = true;
  }
  try {
    channel->thread = base::spawn_named("tv-meeting-pipeline", [queue, shared, deps = std::move(deps)]() mutable {
      run_worker(queue, shared, std::move(deps));
      {
        std::lock_guard lock(queue->mu);
        queue->worker_done = true;
        queue->receiver_alive = false;
      }
      queue->done_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(queue->mu);
      queue->receiver_alive = false;
    }
    base::diagnostics::emit(base::logging::Level::Error, kLogTarget, kDiagModule,
                            "meeting pipeline: worker thread failed to spawn: {err}", {{"err", e.what()}});
  }
  return MeetingPipeline(std::move(channel), std::move(shared), std::move(on_progress));
}

bool enqueue(std::string_view meeting_id) {
  const auto* pipeline = INSTALLED.get();
  if (!pipeline) {
    base::diagnostics::emit(base::logging::Level::Warn, kLogTarget, kDiagModule,
                            "meeting pipeline: not installed, {id} waits for the next launch", {{"id", meeting_id}});
    return false;
  }
  pipeline->enqueue(meeting_id);
  return true;
}

bool installed_busy() {
  const auto* pipeline = INSTALLED.get();
  return pipeline && pipeline->busy();
}

bool installed_is_queued_or_running(std::string_view meeting_id) {
  const auto* pipeline = INSTALLED.get();
  return pipeline && pipeline->is_queued_or_running(meeting_id);
}

void emit_final(const PipelineDeps& deps, std::string_view meeting_id, MeetingState state,
                const std::optional<std::string>& message) {
  double duration = 0.0, processed = 0.0;
  if (deps.db) {
    if (auto row = storage::db::get_meeting(*deps.db, meeting_id); row && *row) {
      duration = (*row)->duration_seconds;
      processed = (*row)->processed_through_seconds;
    }
  }
  int percent = 0;
  if (state == MeetingState::complete || state == MeetingState::partial) {
    percent = 100;
  } else if (duration > 0.0 && std::isfinite(duration) && std::isfinite(processed)) {
    percent = static_cast<int>(std::clamp(processed / duration, 0.0, 1.0) * 100.0);
  }
  send(deps, MeetingProgressEvent{std::string(meeting_id), std::string(storage::meetings::state_text(state)), percent,
                                  processed, duration, message});
}

std::string ledger_key(std::string_view meeting_id, int track) {
  return fmt::format("{}.t{}", meeting_id, track_name(track));
}

void stage_done(std::string_view stage, std::chrono::steady_clock::time_point& since) {
  const auto now = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  base::diagnostics::record_duration("meeting", fmt::format("stage_{}", stage),
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms)));
  base::diagnostics::set_state("meeting.stage", std::string(stage));
  since = now;
}

std::expected<MeetingState, std::string> run_guarded_job(const PipelineDeps& deps, std::string_view meeting_id) {
  const double progress = ledger_progress(deps.meetings_dir, meeting_id);
  const auto marker = read_marker(attempt_marker_path(deps.meetings_dir, meeting_id));
  std::uint32_t crashes = 0;
  if (marker && !(progress > marker->progress_at_start + 0.000001)) {
    const auto previous = marker->unprogressed_crashes;
    crashes = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
    if (previous >= 1) {
      base::diagnostics::emit(
          base::logging::Level::Error, kLogTarget, kDiagModule,
          "meeting pipeline: {id} took Murmel down {crashes} time(s) without progress \u2014 marked "
          "failed, not retried",
          {{"id", meeting_id}, {"crashes", std::to_string(crashes)}});
      remove_if_there(attempt_marker_path(deps.meetings_dir, meeting_id));
      if (auto set = storage::db::set_meeting_state(*deps.db, meeting_id, MeetingState::failed,
                                                    std::string(kCrashLoopMessage));
          !set)
        return std::unexpected(set.error());
      emit_final(deps, meeting_id, MeetingState::failed, std::string(kCrashLoopMessage));
      return MeetingState::failed;
    }
    base::diagnostics::emit(
        base::logging::Level::Warn, kLogTarget, kDiagModule,
        "meeting pipeline: {id} \u2014 the last launch died mid-job ({crashes}/{max})",
        {{"id", meeting_id}, {"crashes", std::to_string(crashes)}, {"max", std::to_string(kMaxUnprogressedCrashes)}});
  }
  write_marker(deps.meetings_dir, meeting_id, AttemptMarker{crashes, progress});
  // The marker goes however the job ends inside the process; the worker deletes it
  // again after a throw.
  auto result = run_meeting_job(deps, meeting_id);
  remove_if_there(attempt_marker_path(deps.meetings_dir, meeting_id));
  return result;
}

}  // namespace meetings::meeting_pipeline
