#pragma once
// The release smoke run: once the hotkeys are armed, a thread logs what the permission
// probes and the keyboard paths report, makes its one insertion into the test target
// (only when that target is in front), and quits the application with status 0. The
// outcome is only in the log lines, which all begin "release-smoke".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "delivery/live_insert.h"
#include "delivery/paste.h"
#include "hotkeys/hotkeys.h"
#include "permissions/perm_truth.h"
#include "platform/privacy_probes.h"

namespace app::smoke {

inline constexpr std::string_view kLogTarget = "murmel::smoke";
// The one application the run may type into (GNOME's text editor, by its window class), and
// what it types.
inline constexpr std::string_view kTargetBundle = "org.gnome.TextEditor";
inline constexpr std::string_view kInsertText = "murmel release smoke ok";

// What the insertion step needs of the running application.
class InsertHost {
 public:
  virtual ~InsertHost() = default;
  // Makes the target the frontmost application, waiting a short while for it.
  virtual void bring_target_forward() = 0;
  // The frontmost application's identifier; none when it cannot be read.
  virtual std::optional<std::string> frontmost_bundle_id() = 0;
  // The path an insertion would take now.
  virtual delivery::paste::InsertPath insert_path() = 0;
  // Whether `text` arrived.
  virtual bool insert(std::string_view text) = 0;
};

// The host over this desktop's text delivery. The target application does not exist
// here and nothing launches it, so the frontmost check refuses unless a window of that
// identifier happens to be in front.
class LiveInsertHost final : public InsertHost {
 public:
  explicit LiveInsertHost(std::shared_ptr<delivery::paste::Desktop> desktop) : desktop_(std::move(desktop)) {}
  void bring_target_forward() override;
  std::optional<std::string> frontmost_bundle_id() override;
  delivery::paste::InsertPath insert_path() override;
  bool insert(std::string_view text) override;

 private:
  std::shared_ptr<delivery::paste::Desktop> desktop_;
};

// Inserts the smoke text once per process, and only into the target; answers the
// line "release-smoke step=insert path={} ok={}".
std::string run_insert_step(InsertHost& host);

struct ReleaseSmoke {
  std::shared_ptr<platform::PrivacyProbes> privacy;  // none: every probe reads Unknown
  std::shared_ptr<InsertHost> host;
  // Asks the application to exit with status 0.
  std::function<void()> quit;
  // Replaceable for tests: the hotkey status, the trust ledger, and the pause between
  // hotkey status reads.
  std::function<hotkeys::HotkeysStatus()> hotkey_status = hotkeys::status;
  std::function<permissions::perm_truth::TrustLedger()> ledger = permissions::perm_truth::ledger_snapshot;
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The run itself, on the calling thread: waits up to 5 s for the dictate chord to have
// been tried, logs the probes, the hotkeys and the insertion, then quits.
void run_release_smoke(const ReleaseSmoke& run);
// Starts the run on a detached thread "release-smoke"; a thread that cannot be
// started means no run, and the application goes on.
void spawn_release_smoke(ReleaseSmoke run);

}  // namespace app::smoke
