#include "polish/polish_pool.h"

#include "base/json_fields.h"
#include "base/logging.h"

namespace polish {

namespace {

constexpr std::string_view kLog = "polish";

enum Readiness : int { kLoading = 0, kReady = 1, kNotLoaded = 2 };

}  // namespace

// One running sidecar process and what its ready line said.
struct Sidecar {
  std::unique_ptr<sidecar_process::Process> process;
  std::shared_ptr<std::atomic<int>> readiness = std::make_shared<std::atomic<int>>(kLoading);
  std::chrono::steady_clock::time_point started;
};

namespace {

std::expected<std::unique_ptr<Sidecar>, std::string> start(const SidecarCommand& cmd) {
  auto sc = std::make_unique<Sidecar>();
  sidecar_process::Hooks hooks;
  hooks.on_ready = [ready = sc->readiness](const polish_protocol::PolishReady& r) {
    base::logging::info(kLog, "polish sidecar ready: version={} model_loaded={}", r.version, r.model_loaded);
    ready->store(r.model_loaded ? kReady : kNotLoaded, std::memory_order_release);
  };
  auto process = sidecar_process::start(cmd, std::move(hooks));
  if (!process) return std::unexpected(std::move(process.error()));
  sc->process = std::move(*process);
  return sc;
}

std::atomic<bool> MISSING_SIDECAR_REPORTED{false};

}  // namespace

std::string_view to_text(PolishError e) {
  switch (e) {
    case PolishError::ClientDeadline: return "client_deadline";
    case PolishError::NoSidecar: return "no_sidecar";
    case PolishError::Protocol: return "protocol";
    case PolishError::MaxOut: return "max_out";
  }
  return "protocol";
}

std::string_view to_text(SidecarState s) {
  switch (s) {
    case SidecarState::NotInstalled: return "not-installed";
    case SidecarState::Starting: return "starting";
    case SidecarState::Ready: return "ready";
    case SidecarState::Failed: return "failed";
  }
  return "not-installed";
}

nlohmann::json SidecarStatus::to_json() const {
  nlohmann::json j;
  j["state"] = to_text(state);
  MURMEL_JSON_FIELDS(j, *this, reason);
  return j;
}

std::optional<std::filesystem::path> expected_sidecar_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty() || !self.has_parent_path()) return std::nullopt;
  return self.parent_path() / "murmel-polish";
}

std::optional<SidecarCommand> staged_command(const std::filesystem::path& model) {
  const auto path = expected_sidecar_path();
  std::error_code ec;
  if (path && std::filesystem::is_regular_file(*path, ec)) return SidecarCommand{*path, {"--model", model.string()}};
  if (!MISSING_SIDECAR_REPORTED.exchange(true))
    base::logging::error(kLog, "polish sidecar binary is missing — expected it at {}",
                         path ? path->string() : std::string("(unknown: the running executable cannot be found)"));
  return std::nullopt;
}

Pool::Pool() : spawner_(staged_command), clock_([] { return std::chrono::steady_clock::now(); }) {
  last_used_ = clock_();
}

Pool::~Pool() {
  std::lock_guard lock(request_mu_);
  sidecar_.reset();
}

SidecarStatus Pool::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Pool::set_status(SidecarState state, std::optional<std::string> reason) {
  std::lock_guard lock(status_mu_);
  status_ = {state, std::move(reason)};
}

void Pool::fail(std::string_view reason) {
  set_status(SidecarState::Failed, std::string(reason));
  base::logging::warn(kLog, "polish sidecar failed: {}", reason);
}

std::expected<std::string, PolishError> Pool::rewrite(const std::filesystem::path& model,
                                                      const polish_protocol::PolishRequest& request) {
  std::lock_guard request_lock(request_mu_);
  const auto now = clock_();
  {
    std::lock_guard lock(last_used_mu_);
    last_used_ = now;
  }
  {
    std::lock_guard lock(model_mu_);
    if (!model_ || *model_ != model) {
      sidecar_.reset();
      model_ = model;
      deaths_ = 0;
      set_status(SidecarState::NotInstalled);
    }
  }

  if (!sidecar_) {
    if (status().state == SidecarState::Failed) return std::unexpected(PolishError::NoSidecar);
    const auto cmd = spawner_ ? spawner_(model) : std::nullopt;
    auto started = cmd ? start(*cmd) : std::unexpected(std::string("no sidecar command"));
    if (!started) {
      if (cmd) base::logging::debug(kLog, "{}", started.error());
      fail("spawn_failed");
      return std::unexpected(PolishError::NoSidecar);
    }
    sidecar_ = std::move(*started);
    sidecar_->started = clock_();
    base::logging::info(kLog, "polish sidecar starting");
    set_status(SidecarState::Starting);
  }

  switch (sidecar_->readiness->load(std::memory_order_acquire)) {
    case kLoading:
      if (clock_() - sidecar_->started <= ready_timeout_) {
        base::logging::info(kLog, "polish skipped: sidecar is still loading its model");
        set_status(SidecarState::Starting);
        return std::unexpected(PolishError::NoSidecar);
      }
      sidecar_.reset();
      fail("ready_timeout");
      return std::unexpected(PolishError::NoSidecar);
    case kNotLoaded:
      sidecar_.reset();
      fail("not_loaded");
      return std::unexpected(PolishError::NoSidecar);
    default:
      set_status(SidecarState::Ready);
  }

  auto answer = exchange(*sidecar_, request);
  if (answer) return answer;
  sidecar_.reset();
  if (answer.error() == PolishError::NoSidecar) {
    if (deaths_.fetch_add(1) == 0) {
      base::logging::warn(kLog, "polish sidecar died — one restart left this session");
      set_status(SidecarState::NotInstalled);
    } else {
      fail("died");
    }
  } else {
    set_status(SidecarState::NotInstalled);
  }
  return answer;
}

std::expected<std::string, PolishError> Pool::exchange(Sidecar& sc, const polish_protocol::PolishRequest& request) {
  const auto line = request.to_json();
  if (!line) return std::unexpected(PolishError::Protocol);
  if (!sc.process->write_line(*line + "\n")) return std::unexpected(PolishError::NoSidecar);

  const auto budget = std::chrono::milliseconds(std::max<std::uint64_t>(request.deadline_ms, 1));
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    std::string got;
    switch (sc.process->channel->receive(got, deadline)) {
      case sidecar_process::LineChannel::Got::Timeout:
        return std::unexpected(PolishError::ClientDeadline);
      case sidecar_process::LineChannel::Got::Closed:
        return std::unexpected(PolishError::NoSidecar);
      case sidecar_process::LineChannel::Got::Line:
        break;
    }
    const auto response = polish_protocol::parse_response_for(got, request.id);
    if (!response) continue;  // another request's answer, or noise
    if (response->err) {
      if (*response->err == "deadline") return std::unexpected(PolishError::ClientDeadline);
      if (*response->err == "max_out") return std::unexpected(PolishError::MaxOut);
      return std::unexpected(PolishError::Protocol);
    }
    if (auto text = response->into_text()) return std::move(*text);
    return std::unexpected(PolishError::Protocol);
  }
}

bool Pool::ready_line_seen() {
  std::lock_guard request_lock(request_mu_);
  return sidecar_ && sidecar_->readiness->load(std::memory_order_acquire) != kLoading;
}

bool Pool::sweep_idle() {
  std::lock_guard request_lock(request_mu_);
  if (!sidecar_) return false;
  std::chrono::steady_clock::duration idle;
  {
    std::lock_guard lock(last_used_mu_);
    idle = clock_() - last_used_;
  }
  if (idle < idle_timeout_) return false;
  sidecar_.reset();
  set_status(SidecarState::NotInstalled);
  base::logging::info(kLog, "polish sidecar unloaded after {}s unused — it reloads on the next take",
                      std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  return true;
}

Pool& pool() {
  // Never destroyed: the sidecar is not stopped at exit (it ends when its input closes),
  // and no exit-time destructor can race a request still in flight.
  static Pool& p = *std::make_unique<Pool>().release();
  return p;
}

bool sweep_idle_sidecar() { return pool().sweep_idle(); }

SidecarStatus sidecar_status() { return pool().status(); }

std::expected<std::string, std::string> SidecarClient::rewrite(const polish_protocol::PolishRequest& request) {
  auto r = pool_.rewrite(model_, request);
  if (!r) return std::unexpected(std::string(to_text(r.error())));
  return std::move(*r);
}

}  // namespace polish
