#include "meeting_notes/summarize_session.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>

#include "base/logging.h"
#include "base/text.h"
#include "models/catalog.h"
#include "models/model_files.h"
#include "polish/polish_pool.h"
#include "polish/sidecar_process.h"

namespace meeting_notes::summarize {

namespace {

// The notes sidecars running now; every change and every signal happens under the lock,
// so a pid is never signalled after its owner has reaped it (the number may belong to
// another process by then).
struct LiveList {
  std::mutex mu;
  std::vector<pid_t> pids;
};

LiveList& live() {
  static LiveList& l = *std::make_unique<LiveList>().release();
  return l;
}

void register_pid(pid_t pid) {
  std::lock_guard lock(live().mu);
  live().pids.push_back(pid);
}

void unregister_pid(pid_t pid) {
  std::lock_guard lock(live().mu);
  std::erase(live().pids, pid);
}

// The first ready value a sidecar reports, or the end of its output.
struct ReadyWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> loaded;
  bool ended = false;
};

}  // namespace

ModelPlan plan_summary_model(std::string_view selected, const std::function<bool(std::string_view)>& installed) {
  const auto id = base::text::trim(selected);
  if (!id.empty() && installed(id)) return {false, std::string(id)};
  return {!installed(kDefaultNotesModel), std::string(kDefaultNotesModel)};
}

bool notes_model_installed(std::string_view id) {
  const auto* model = models::find_polish_model(id);
  return model && models::is_polish_downloaded(*model);
}

std::expected<SidecarSession, SummaryError> SidecarSession::for_installed_model(std::string_view model_id) {
  const auto* model = models::find_polish_model(base::text::trim(model_id));
  if (!model || !models::is_polish_downloaded(*model)) return std::unexpected(SummaryError::unavailable);
  const auto path = models::polish_model_path(*model);
  if (!path) return std::unexpected(SummaryError::unavailable);
  const auto program = polish::expected_sidecar_path();
  std::error_code ec;
  if (!program || !std::filesystem::is_regular_file(*program, ec)) {
    base::logging::warn(kTarget, "summary: the notes sidecar program is missing");
    return std::unexpected(SummaryError::unavailable);
  }
  return spawn(*program, *path, model->id);
}

std::expected<SidecarSession, SummaryError> SidecarSession::spawn(const std::filesystem::path& program,
                                                                 const std::filesystem::path& model,
                                                                 std::string model_id,
                                                                 std::chrono::milliseconds ready_wait) {
  const auto started = std::chrono::steady_clock::now();
  auto ready = std::make_shared<ReadyWait>();
  polish::sidecar_process::Hooks hooks;
  hooks.on_ready = [ready](const polish::polish_protocol::PolishReady& r) {
    {
      std::lock_guard lock(ready->mu);
      if (!ready->loaded) ready->loaded = r.model_loaded;
    }
    ready->cv.notify_all();
  };
  hooks.on_output_end = [ready] {
    {
      std::lock_guard lock(ready->mu);
      ready->ended = true;
    }
    ready->cv.notify_all();
  };
  hooks.stderr_prefix = "murmel-polish(summary)";
  auto process = polish::sidecar_process::start({program, {"--model", model.string()}}, std::move(hooks));
  if (!process) {
    base::logging::warn(kTarget, "summary: the notes sidecar did not start: {}", process.error());
    return std::unexpected(SummaryError::unavailable);
  }

  SidecarSession session;
  session.process_ = std::move(*process);
  session.model_id_ = std::move(model_id);
  register_pid(session.process_->pid);

  std::unique_lock lock(ready->mu);
  ready->cv.wait_for(lock, ready_wait, [&] { return ready->loaded.has_value() || ready->ended; });
  const bool loaded = ready->loaded.value_or(false);
  lock.unlock();
  if (!loaded) {
    base::logging::warn(kTarget, "summary: the notes sidecar did not load its model");
    return std::unexpected(SummaryError::unavailable);  // `session` ends the process
  }
  session.load_ms_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return session;
}

SidecarSession::SidecarSession(SidecarSession&&) noexcept = default;

SidecarSession& SidecarSession::operator=(SidecarSession&& o) noexcept {
  if (this != &o) {
    end();
    process_ = std::move(o.process_);
    model_id_ = std::move(o.model_id_);
    load_ms_ = o.load_ms_;
  }
  return *this;
}

SidecarSession::~SidecarSession() { end(); }

pid_t SidecarSession::pid() const { return process_ ? process_->pid : -1; }

void SidecarSession::end() {
  if (!process_) return;
  // Out of the list before the reap, so stop_all_sidecars never signals a reused pid.
  if (process_->pid > 0) unregister_pid(process_->pid);
  process_->kill();
  process_.reset();
}

bool SidecarSession::send(std::string_view line) { return process_ && process_->write_line(line); }

SidecarSession::Got SidecarSession::receive(std::string& line, std::chrono::steady_clock::time_point deadline) {
  if (!process_) return Got::Closed;
  switch (process_->channel->receive(line, deadline)) {
    case polish::sidecar_process::LineChannel::Got::Line:
      return Got::Line;
    case polish::sidecar_process::LineChannel::Got::Timeout:
      return Got::Timeout;
    case polish::sidecar_process::LineChannel::Got::Closed:
      return Got::Closed;
  }
  return Got::Closed;
}

std::vector<pid_t> live_sidecars() {
  std::lock_guard lock(live().mu);
  return live().pids;
}

std::size_t stop_all_sidecars() {
  std::lock_guard lock(live().mu);
  const auto pids = std::exchange(live().pids, {});
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  return pids.size();
}

std::unique_ptr<SidecarSummaryClient> SidecarSummaryClient::with_cancel(SidecarSession session,
                                                                        meeting_notes::CancelToken token) {
  return std::make_unique<SidecarSummaryClient>(std::move(session), std::move(token));
}

SidecarSummaryClient::SidecarSummaryClient(SidecarSession session, meeting_notes::CancelToken token)
    : model_id_(session.model_id()), token_(std::move(token)), session_(std::move(session)),
      load_ms_(session_.load_ms()) {}

std::expected<polish::polish_protocol::PolishResponse, SummaryError> SidecarSummaryClient::call(
    const polish::polish_protocol::PolishRequest& request) {
  using namespace std::chrono;
  std::lock_guard lock(mu_);
  const auto line = request.to_json();
  if (!line) return std::unexpected(SummaryError::protocol);
  if (!session_.send(*line + "\n")) return std::unexpected(SummaryError::unavailable);
  const auto deadline = steady_clock::now() + milliseconds(std::max<std::uint64_t>(request.deadline_ms, 1));
  for (;;) {
    const auto now = steady_clock::now();
    if (now >= deadline) return std::unexpected(SummaryError::protocol);
    if (token_.is_cancelled()) {
      session_.end();
      return std::unexpected(SummaryError::cancelled);
    }
    const bool cut = deadline - now > milliseconds(100);
    std::string got;
    switch (session_.receive(got, cut ? now + milliseconds(100) : deadline)) {
      case SidecarSession::Got::Line:
        if (auto response = polish::polish_protocol::parse_response_for(got, request.id)) return std::move(*response);
        break;  // another request's late answer, or noise
      case SidecarSession::Got::Closed: return std::unexpected(SummaryError::unavailable);
      case SidecarSession::Got::Timeout:
        if (!cut) return std::unexpected(SummaryError::protocol);
        break;
    }
  }
}

std::expected<std::uint64_t, std::string> SidecarSummaryClient::count_tokens(std::string_view text) {
  const auto fail = [](SummaryError e) { return std::unexpected(std::string(error_name(e))); };
  if (token_.is_cancelled()) return fail(SummaryError::cancelled);
  const auto answer = call(polish::polish_protocol::PolishRequest::count_tokens(
      next_id(), polish::polish_protocol::kCountTokensDeadlineMs, std::string(text)));
  if (!answer) return fail(answer.error());
  if (const auto n = answer->token_count()) return *n;
  return fail(SummaryError::protocol);
}

std::expected<PassOutput, SummaryError> SidecarSummaryClient::generate(
    const polish::polish_protocol::PolishRequest& request) {
  if (token_.is_cancelled()) return std::unexpected(SummaryError::cancelled);
  const auto answer = call(request);
  if (!answer) return std::unexpected(answer.error());
  const bool truncated = answer->truncated.value_or(false);
  if (truncated) base::logging::warn(kTarget, "summary: the sidecar truncated a pass to fit its context");
  if (answer->out_capped.value_or(false))
    base::logging::warn(kTarget, "summary: a pass reached its output budget; keeping the closed items");
  auto text = answer->into_text();
  if (!text) return std::unexpected(SummaryError::protocol);
  return PassOutput{std::move(*text), truncated};
}

}  // namespace meeting_notes::summarize
