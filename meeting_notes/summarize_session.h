#pragma once
// The notes model and its process: which polish-catalog model writes a meeting's notes,
// one `murmel-polish` process per notes job (apart from the polish pool's, so a long run
// never holds up dictation and a cancel can kill it outright), the request/answer
// exchange with cancel polling, and the process-wide list of live notes sidecars that
// the application kills at exit.
#include <sys/types.h>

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

#include "meeting_notes/cancel_token.h"
#include "meeting_notes/summarize_records.h"
#include "polish/polish_protocol.h"

namespace polish::sidecar_process {
struct Process;
}

namespace meeting_notes::summarize {

// The polish-catalog model that writes notes when the user picked none that is installed.
inline constexpr std::string_view kDefaultNotesModel = "qwen2.5-1.5b-instruct-q4_k_m";
inline constexpr std::chrono::milliseconds kSidecarReadyWait{30'000};

struct ModelPlan {
  bool needs_fetch = false;
  std::string model_id;
  bool operator==(const ModelPlan&) const = default;
};

// The trimmed selection when `installed` says so; otherwise the default notes model,
// to be fetched exactly when it is not installed either.
ModelPlan plan_summary_model(std::string_view selected, const std::function<bool(std::string_view)>& installed);
// A polish-catalog model whose file is present with the catalog's size.
bool notes_model_installed(std::string_view id);

// One running notes sidecar, owned by one holder. Dropping it unregisters its pid,
// kills the process and reaps it.
class SidecarSession {
 public:
  // The catalog model's file beside "murmel-polish" next to the running executable.
  // "unavailable" for an unknown or missing model or a missing executable.
  static std::expected<SidecarSession, SummaryError> for_installed_model(std::string_view model_id);
  // Starts `program --model <model>` and waits up to `ready_wait` for a ready line that
  // says the model loaded; anything else ends the process and gives "unavailable".
  static std::expected<SidecarSession, SummaryError> spawn(const std::filesystem::path& program,
                                                          const std::filesystem::path& model, std::string model_id,
                                                          std::chrono::milliseconds ready_wait = kSidecarReadyWait);

  SidecarSession(SidecarSession&&) noexcept;
  SidecarSession& operator=(SidecarSession&&) noexcept;
  ~SidecarSession();

  const std::string& model_id() const { return model_id_; }
  std::uint64_t load_ms() const { return load_ms_; }
  // -1 once ended.
  pid_t pid() const;
  // Unregisters, kills and reaps; later requests find the sidecar gone. Idempotent.
  void end();

  // Writes one request line; false when the sidecar no longer reads.
  bool send(std::string_view line);
  enum class Got { Line, Timeout, Closed };
  Got receive(std::string& line, std::chrono::steady_clock::time_point deadline);

 private:
  SidecarSession() = default;
  std::unique_ptr<polish::sidecar_process::Process> process_;
  std::string model_id_;
  std::uint64_t load_ms_ = 0;
};

// Pids of the notes sidecars running now.
std::vector<pid_t> live_sidecars();
// Kills every live notes sidecar (SIGKILL) and gives how many it signalled; the list is
// empty afterwards.
std::size_t stop_all_sidecars();

// The notes run's model client over one session; requests are serialised and honour
// the job's token before and while they wait.
class SidecarSummaryClient final : public SummaryClient {
 public:
  static std::unique_ptr<SidecarSummaryClient> with_cancel(SidecarSession session, meeting_notes::CancelToken token);
  SidecarSummaryClient(SidecarSession session, meeting_notes::CancelToken token);

  // The answer carrying the request's id, or "unavailable" (write failed, sidecar gone),
  // "protocol" (no answer by the deadline) or "cancelled" (the sidecar is killed).
  std::expected<polish::polish_protocol::PolishResponse, SummaryError> call(
      const polish::polish_protocol::PolishRequest& request);

  std::expected<std::uint64_t, std::string> count_tokens(std::string_view text) override;
  std::expected<PassOutput, SummaryError> generate(const polish::polish_protocol::PolishRequest& request) override;
  std::string model_id() const override { return model_id_; }
  bool cancelled() const override { return token_.is_cancelled(); }
  std::optional<std::uint64_t> model_load_ms() const override { return load_ms_; }

 private:
  std::string model_id_;
  meeting_notes::CancelToken token_;
  std::mutex mu_;
  SidecarSession session_;  // guarded by mu_
  std::uint64_t load_ms_ = 0;
};

}  // namespace meeting_notes::summarize
