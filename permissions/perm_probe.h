#pragma once
// The four grants the application needs, asked of the desktop without prompting, and
// the one report that interprets the raw answers: a stale grant (listed, but given to
// another identity) and a development run (grants belong to the host) read differently
// from a plain denial.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "permissions/mic_auth.h"
#include "permissions/perm_truth.h"
#include "platform/privacy_probes.h"

namespace permissions::perm_probe {

using perm_truth::SigningSignature;
using perm_truth::TrustLedger;

enum class Service { Accessibility, ListenEvent, PostEvent, Microphone };

struct ServiceInfo {
  std::string_view json;        // "accessibility"
  std::string_view debug;       // "Accessibility"
  std::string_view tcc;         // grant name the reset command takes
  std::string_view label;       // shown in the probe row
  std::string_view api;         // the call(s) behind the answer
  std::string_view pane_label;  // advice pane label
  std::string_view pane;        // Settings pane name
};
const ServiceInfo& info(Service s);
// Trimmed, ASCII lower-cased; nothing for any other spelling.
std::optional<Service> parse_service(std::string_view text);

enum class RawAnswer { Granted, Denied, NotDetermined, Unknown };
enum class ProbeState { Granted, Denied, NotDetermined, StaleIdentity, Unknown, DevHostAttributed };
enum class GrantState { Authorized, Denied, Unknown };

std::string_view json_word(RawAnswer a);
std::string_view json_word(ProbeState s);
std::string_view debug_word(ProbeState s);
std::string_view json_word(GrantState g);

struct ServiceProbe {
  Service service;
  ProbeState state;
  RawAnswer raw;
  std::optional<std::string> note;
  bool operator==(const ServiceProbe&) const = default;
};
nlohmann::ordered_json to_json(const ServiceProbe& p);

struct ProbeReport {
  ServiceProbe accessibility{Service::Accessibility, ProbeState::Unknown, RawAnswer::Unknown, {}};
  ServiceProbe listen_event{Service::ListenEvent, ProbeState::Unknown, RawAnswer::Unknown, {}};
  ServiceProbe post_event{Service::PostEvent, ProbeState::Unknown, RawAnswer::Unknown, {}};
  ServiceProbe microphone{Service::Microphone, ProbeState::Unknown, RawAnswer::Unknown, {}};
  bool listen_event_cg = false;
  GrantState listen_event_hid = GrantState::Unknown;
  bool listen_event_disagree = false;
  bool signature_changed = false;
  bool dev_host_attributed = false;
  mic_auth::MicAuth mic = mic_auth::MicAuth::NotDetermined;  // not part of the JSON form

  const ServiceProbe& row(Service s) const;
};
nlohmann::ordered_json to_json(const ProbeReport& r);

struct RawProbes {
  mic_auth::MicAuth microphone = mic_auth::MicAuth::NotDetermined;
  bool accessibility = false;
  bool listen_cg = false;
  bool post = false;
  GrantState listen_hid = GrantState::Unknown;
};

// The text inside the last "(...)" that ends the trimmed authority, when not empty.
std::optional<std::string> team_identifier(std::string_view authority);
bool identity_changed(const SigningSignature& a, const SigningSignature& b);
bool grant_identity_changed(const SigningSignature& remembered, const SigningSignature& running);
bool exe_inside_app_bundle(std::string_view path);
bool running_as_bundle(std::string_view exe_path, const std::optional<std::string>& bundle_id,
                       const SigningSignature& running);

ProbeReport build_probe_report(const RawProbes& raw, const TrustLedger& ledger,
                               const std::optional<SigningSignature>& previous, const SigningSignature& running);

// The raw answers of this desktop. Raw key events are one answer for both listen checks.
RawProbes read_raw(platform::PrivacyProbes& probes);

// Grants here belong to the user's session, not to a host that started us, so the
// process always counts as running as itself.
bool this_process_runs_as_bundle();

// The signature the previous launch stored, read once per process; the running
// signature is stored in its place (through a temporary file and a rename).
std::optional<SigningSignature> previous_run_signature();
// The same over a given file, for callers that keep their own.
std::optional<SigningSignature> swap_run_signature(const std::filesystem::path& file, const SigningSignature& running);

// Reads the desktop and builds the report against the process-wide ledger. Never fails.
ProbeReport probe_all(platform::PrivacyProbes& probes);
ProbeReport probe_all(platform::PrivacyProbes& probes, perm_truth::LedgerStore& ledger);

// Nothing prompts on this desktop: the current accessibility answer.
bool ax_trusted_prompt(platform::PrivacyProbes& probes);

// Starts "perm-probe-prime", which settles the previous run's signature.
void prime();

}  // namespace permissions::perm_probe
