#pragma once
// The one process-wide `murmel-polish` sidecar: started on the first request for a
// model, kept warm between requests, restarted once after it dies, stopped by the idle
// sweep, and given up on (with a named reason) when it cannot start, never loads its
// model or keeps dying. Every request is serialised; every failure comes back as a
// `PolishError`, never as a crash.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "polish/polish_protocol.h"
#include "polish/polish_seam.h"
#include "polish/sidecar_process.h"

namespace polish {

enum class PolishError { ClientDeadline, NoSidecar, Protocol, MaxOut };
// "client_deadline", "no_sidecar", "protocol", "max_out".
std::string_view to_text(PolishError e);

enum class SidecarState { NotInstalled, Starting, Ready, Failed };
// "not-installed", "starting", "ready", "failed".
std::string_view to_text(SidecarState s);

struct SidecarStatus {
  SidecarState state = SidecarState::NotInstalled;
  // "spawn_failed", "ready_timeout", "not_loaded" or "died" when Failed; none otherwise.
  std::optional<std::string> reason;
  // {"state": ..., "reason": text or null}
  nlohmann::json to_json() const;
  bool operator==(const SidecarStatus&) const = default;
};

// A program and its arguments; run directly, never through a shell.
using SidecarCommand = sidecar_process::Command;

using Spawner = std::function<std::optional<SidecarCommand>(const std::filesystem::path& model)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Where the sidecar executable should be: "murmel-polish" beside the running executable.
std::optional<std::filesystem::path> expected_sidecar_path();
// That path with "--model" and the model path, when it is a regular file. Otherwise
// none, and the first time in the process an error names the expected path.
std::optional<SidecarCommand> staged_command(const std::filesystem::path& model);

struct Sidecar;

class Pool {
 public:
  Pool();
  // Stops a running sidecar. The process-wide pool is never destroyed, so the sidecar
  // of a quitting application ends when its input closes.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One request to the sidecar for `model`; reads the request's id and deadline_ms.
  std::expected<std::string, PolishError> rewrite(const std::filesystem::path& model,
                                                  const polish_protocol::PolishRequest& request);
  // Stops the sidecar when it has been unused for the idle timeout; true when it did.
  bool sweep_idle();
  SidecarStatus status() const;
  // Whether the running sidecar has printed its ready line (whatever it said).
  bool ready_line_seen();

  // Replaceable parts, for tests: set before the first request.
  void set_spawner(Spawner spawner) { spawner_ = std::move(spawner); }
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  void set_ready_timeout(std::chrono::milliseconds t) { ready_timeout_ = t; }
  void set_idle_timeout(std::chrono::milliseconds t) { idle_timeout_ = t; }

 private:
  void set_status(SidecarState state, std::optional<std::string> reason = std::nullopt);
  void fail(std::string_view reason);
  std::expected<std::string, PolishError> exchange(Sidecar& sidecar, const polish_protocol::PolishRequest& request);

  mutable std::mutex model_mu_;
  std::optional<std::filesystem::path> model_;
  mutable std::mutex status_mu_;
  SidecarStatus status_;
  std::mutex request_mu_;
  std::unique_ptr<Sidecar> sidecar_;  // guarded by request_mu_
  Spawner spawner_;
  Clock clock_;
  std::atomic<std::uint32_t> deaths_{0};
  std::mutex last_used_mu_;
  std::chrono::steady_clock::time_point last_used_;
  std::chrono::milliseconds ready_timeout_{10'000};
  std::chrono::milliseconds idle_timeout_{600'000};
};

// The process-wide pool, created on first use and never destroyed.
Pool& pool();
// The idle sweep of the process-wide pool (the hygiene thread calls it every 600 s).
bool sweep_idle_sidecar();
// The process-wide pool's status, as the engine status reports it under "polishSidecar".
SidecarStatus sidecar_status();

// The client of one polish model file, through a pool.
class SidecarClient final : public PolishClient {
 public:
  explicit SidecarClient(std::filesystem::path model, Pool& p = pool()) : model_(std::move(model)), pool_(p) {}
  std::expected<std::string, std::string> rewrite(const polish_protocol::PolishRequest& request) override;
  const std::filesystem::path& model_path() const { return model_; }

 private:
  std::filesystem::path model_;
  Pool& pool_;
};

}  // namespace polish
