#pragma once
// The permission report the pages show: one row per permission with its state and a
// sentence of advice, a summary, whether everything critical is in order, the running
// copy and its identity, failing conditions, stale grants, duplicate installs and the
// raw probe report with its listen row reconciled against what the tap has seen.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "permissions/mic_auth.h"
#include "permissions/perm_probe.h"
#include "permissions/perm_truth.h"
#include "platform/privacy_probes.h"

namespace permissions {

using perm_probe::GrantState;

// What meetings observed of system audio: 1 received, 2 looks denied, else unknown.
inline std::atomic<std::uint8_t> AUDIO_CAPTURE_OBSERVED{0};
GrantState system_audio_state(std::uint8_t observed);

struct GrantRow {
  std::string key, label;
  GrantState status = GrantState::Unknown;
  std::string pane, detail;
};

struct PermissionReport {
  bool accessibility = false;
  bool microphone = false;
  std::string microphone_status;
  GrantState input_monitoring = GrantState::Unknown;
  GrantState audio_capture = GrantState::Unknown;
  std::vector<GrantRow> grants;
  bool asr_ok = false;
  std::string asr_detail;
  std::string summary;
  bool all_critical_ok = false;
  std::string checked_bundle_path;
  std::string signing_authority;
  std::vector<perm_truth::FailingCondition> failing_conditions;
  std::vector<perm_truth::StaleGrant> stale_grants;
  std::vector<std::string> duplicate_bundles;
  perm_probe::ProbeReport probe;
  std::string product_name;
};
nlohmann::ordered_json to_json(const PermissionReport& r);

inline constexpr std::string_view kModelReady = "Speech model on this computer — Murmel transcribes here, offline";
inline constexpr std::string_view kModelMissing = "No speech model on disk yet — click Get a speech model.";

// The inputs the sentences depend on beside the grants themselves.
struct Context {
  bool model_ready = false;
  std::string product;            // P, the display name of the running copy
  bool input_device = true;       // a default input device exists
};

std::string microphone_detail(mic_auth::MicAuth status, bool input_device, std::string_view product);
std::string input_monitoring_row_detail(GrantState state, std::string_view product);
std::string audio_capture_detail(GrantState state, std::string_view product);
void reconcile_listen_event(perm_probe::ServiceProbe& row, GrantState input_monitoring, std::string_view product);

PermissionReport build_report_with_grants(bool accessibility, mic_auth::MicAuth mic, GrantState input_monitoring,
                                          GrantState system_audio, const Context& ctx);
PermissionReport report_from_probe(perm_probe::ProbeReport probe, bool tap_delivering, GrantState system_audio,
                                   const Context& ctx);

// A fresh probe and report; updates the trust ledger. Never fails, never prompts.
PermissionReport report(platform::PrivacyProbes& probes, bool model_ready);
PermissionReport report(platform::PrivacyProbes& probes, bool model_ready, perm_truth::LedgerStore& ledger);

// The sentence shown when a paste went unconfirmed for lack of accessibility.
std::string paste_failure_detail(bool trusted, std::string_view text);

// The command line that opens a pane's panel in the desktop's settings program
// ("gnome-control-center sound"); empty when none is installed or the pane has none.
std::string settings_panel_text(std::string_view pane);
// Opens the pane's panel in the desktop's settings program; the error says what to do
// by hand instead.
std::expected<void, std::string> open_privacy_pane(std::string_view pane);

}  // namespace permissions
