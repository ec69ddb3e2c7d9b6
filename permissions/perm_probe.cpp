#include "permissions/perm_probe.h"

#include <array>
#include <system_error>

#include "base/app_paths.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/text.h"
#include "base/threads.h"

namespace permissions::perm_probe {
namespace {

constexpr std::string_view kTarget = "murmel::permissions::perm_probe";
constexpr std::string_view kWhite = " \t\r\n\f\v";

constexpr std::array<ServiceInfo, 4> kServices{{
    {"accessibility", "Accessibility", "Accessibility", "Accessibility", "The accessibility bus (AT-SPI)",
     "Accessibility", "Accessibility"},
    {"listen_event", "ListenEvent", "ListenEvent", "Hold key",
     "The key listener (the X server's raw key events, the desktop portal's shortcuts or the compositor's bindings)",
     "Keyboard", "ListenEvent"},
    {"post_event", "PostEvent", "PostEvent", "Typing (Ctrl+V)",
     "Synthesized keys (XTest, the desktop portal's keyboard or the compositor's virtual keyboard)", "Accessibility",
     "Accessibility"},
    {"microphone", "Microphone", "Microphone", "Microphone", "The sound server's default source", "Microphone",
     "Microphone"},
}};

}  // namespace

const ServiceInfo& info(Service s) { return kServices[static_cast<std::size_t>(s)]; }

std::optional<Service> parse_service(std::string_view text) {
  const std::string t = base::text::ascii_lower(base::text::trim_ascii(text));
  if (t == "accessibility") return Service::Accessibility;
  if (t == "listen_event" || t == "listenevent" || t == "input_monitoring" || t == "inputmonitoring")
    return Service::ListenEvent;
  if (t == "post_event" || t == "postevent") return Service::PostEvent;
  if (t == "microphone") return Service::Microphone;
  return std::nullopt;
}

std::string_view json_word(RawAnswer a) {
  constexpr std::array<std::string_view, 4> w{"granted", "denied", "not_determined", "unknown"};
  return w[static_cast<std::size_t>(a)];
}
std::string_view json_word(ProbeState s) {
  constexpr std::array<std::string_view, 6> w{"granted",        "denied",  "not_determined",
                                              "stale_identity", "unknown", "dev_host_attributed"};
  return w[static_cast<std::size_t>(s)];
}
std::string_view debug_word(ProbeState s) {
  constexpr std::array<std::string_view, 6> w{"Granted",       "Denied",  "NotDetermined",
                                              "StaleIdentity", "Unknown", "DevHostAttributed"};
  return w[static_cast<std::size_t>(s)];
}
std::string_view json_word(GrantState g) {
  constexpr std::array<std::string_view, 3> w{"authorized", "denied", "unknown"};
  return w[static_cast<std::size_t>(g)];
}

const ServiceProbe& ProbeReport::row(Service s) const {
  switch (s) {
    case Service::Accessibility: return accessibility;
    case Service::ListenEvent: return listen_event;
    case Service::PostEvent: return post_event;
    case Service::Microphone: return microphone;
  }
  return accessibility;
}

nlohmann::ordered_json to_json(const ServiceProbe& p) {
  nlohmann::ordered_json j;
  j["service"] = info(p.service).json;
  j["state"] = json_word(p.state);
  j["raw"] = json_word(p.raw);
  j["label"] = info(p.service).label;
  j["api"] = info(p.service).api;
  j["note"] = p.note ? nlohmann::ordered_json(*p.note) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const ProbeReport& r) {
  nlohmann::ordered_json j;
  j["accessibility"] = to_json(r.accessibility);
  j["listenEvent"] = to_json(r.listen_event);
  j["postEvent"] = to_json(r.post_event);
  j["microphone"] = to_json(r.microphone);
  j["listenEventCg"] = r.listen_event_cg;
  j["listenEventHid"] = json_word(r.listen_event_hid);
  j["listenEventDisagree"] = r.listen_event_disagree;
  j["signatureChanged"] = r.signature_changed;
  j["devHostAttributed"] = r.dev_host_attributed;
  return j;
}

std::optional<std::string> team_identifier(std::string_view authority) {
  const auto end = authority.find_last_not_of(kWhite);
  if (end == std::string_view::npos) return std::nullopt;
  authority = authority.substr(0, end + 1);
  if (!authority.ends_with(')')) return std::nullopt;
  const auto open = authority.rfind('(', authority.size() - 1);
  if (open == std::string_view::npos) return std::nullopt;
  auto inner = authority.substr(open + 1, authority.size() - open - 2);
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

bool identity_changed(const SigningSignature& a, const SigningSignature& b) { return a.authority != b.authority; }

bool grant_identity_changed(const SigningSignature& remembered, const SigningSignature& running) {
  if (identity_changed(remembered, running)) return true;
  if (team_identifier(running.authority)) return false;
  return remembered.cdhash != running.cdhash;
}

bool exe_inside_app_bundle(std::string_view path) {
  std::array<std::string_view, 4> last{};
  std::size_t n = 0;
  while (n < 4) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
      last[n++] = path;
      break;
    }
    last[n++] = path.substr(slash + 1);
    path = path.substr(0, slash);
  }
  if (n < 4) return false;
  return !last[0].empty() && last[1] == "MacOS" && last[2] == "Contents" && last[3].size() > 4 &&
         last[3].ends_with(".app");
}

bool running_as_bundle(std::string_view exe_path, const std::optional<std::string>& bundle_id,
                       const SigningSignature& running) {
  return exe_inside_app_bundle(exe_path) && bundle_id && !base::text::trim_ascii(*bundle_id).empty() &&
         team_identifier(running.authority).has_value();
}

ProbeReport build_probe_report(const RawProbes& raw, const TrustLedger& ledger,
                               const std::optional<SigningSignature>& previous, const SigningSignature& running) {
  const bool changed = previous && identity_changed(*previous, running);
  ProbeReport r;
  std::optional<std::string> note;
  const bool hid_ok = raw.listen_hid == GrantState::Authorized;
  if (raw.listen_cg != hid_ok)
    note = fmt::format("CGPreflightListenEventAccess = {}, IOHIDCheckAccess = {} — the two disagree", raw.listen_cg,
                       json_word(raw.listen_hid));

  auto stale_or_denied = [&](const std::optional<SigningSignature>& remembered) {
    return (remembered && grant_identity_changed(*remembered, running)) || changed ? ProbeState::StaleIdentity
                                                                                  : ProbeState::Denied;
  };

  r.accessibility.raw = raw.accessibility ? RawAnswer::Granted : RawAnswer::Denied;
  r.accessibility.state = raw.accessibility ? ProbeState::Granted : stale_or_denied(ledger.accessibility);

  if (raw.listen_cg || hid_ok) {
    r.listen_event.raw = RawAnswer::Granted;
    r.listen_event.state = ProbeState::Granted;
  } else if (raw.listen_hid == GrantState::Denied) {
    r.listen_event.raw = RawAnswer::Denied;
    r.listen_event.state = stale_or_denied(ledger.input_monitoring);
  } else {
    r.listen_event.raw = RawAnswer::NotDetermined;
    r.listen_event.state = ProbeState::NotDetermined;
  }
  r.listen_event.note = note;

  r.post_event.raw = raw.post ? RawAnswer::Granted : RawAnswer::Denied;
  r.post_event.state = raw.post ? ProbeState::Granted : changed ? ProbeState::StaleIdentity : ProbeState::Denied;

  switch (raw.microphone) {
    case mic_auth::MicAuth::Authorized:
    case mic_auth::MicAuth::Silent:
      r.microphone.raw = RawAnswer::Granted;
      r.microphone.state = ProbeState::Granted;
      break;
    case mic_auth::MicAuth::NotDetermined:
      r.microphone.raw = RawAnswer::NotDetermined;
      r.microphone.state = ProbeState::NotDetermined;
      break;
    case mic_auth::MicAuth::NoServer:
    case mic_auth::MicAuth::NoSource:
    case mic_auth::MicAuth::Busy:
      // Nothing was refused, so there is no grant to repair; the row says what to do.
      r.microphone.raw = RawAnswer::Unknown;
      r.microphone.state = ProbeState::Unknown;
      break;
    default:
      r.microphone.raw = RawAnswer::Denied;
      r.microphone.state = changed ? ProbeState::StaleIdentity : ProbeState::Denied;
      break;
  }

  r.listen_event_cg = raw.listen_cg;
  r.listen_event_hid = raw.listen_hid;
  r.listen_event_disagree = note.has_value();
  r.signature_changed = changed;
  r.dev_host_attributed = false;
  r.mic = raw.microphone;
  return r;
}

RawProbes read_raw(platform::PrivacyProbes& probes) {
  RawProbes raw;
  raw.accessibility = probes.accessibility();
  const bool listen = probes.listen_events();
  raw.listen_cg = listen;
  raw.listen_hid = listen ? GrantState::Authorized : GrantState::Denied;
  raw.post = probes.post_events();
  raw.microphone = mic_auth::authorization_status(probes);
  return raw;
}

bool this_process_runs_as_bundle() { return true; }

std::optional<SigningSignature> swap_run_signature(const std::filesystem::path& file, const SigningSignature& running) {
  std::optional<SigningSignature> previous;
  if (auto text = base::fsutil::read_file(file)) {
    // nlohmann's parser rejects anything but white space after the value.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_discarded()) previous = perm_truth::signature_from_json(j);
  }
  if (auto w = base::fsutil::write_file_atomic(file, perm_truth::to_json(running).dump(2)); !w)
    base::logging::warn(kTarget, "perm-probe: could not persist {}: {}", file.string(), w.error());
  if (previous && identity_changed(*previous, running))
    base::logging::warn(kTarget, "perm-probe: signing identity changed since last launch: \"{}\" -> \"{}\"",
                        previous->authority, running.authority);
  return previous;
}

std::optional<SigningSignature> previous_run_signature() {
  static const std::optional<SigningSignature> previous = swap_run_signature(
      base::app_paths::data_dir() / "last-run-signature.json", perm_truth::running_identity().signature);
  return previous;
}

ProbeReport probe_all(platform::PrivacyProbes& probes, perm_truth::LedgerStore& ledger) {
  const auto& identity = perm_truth::running_identity();
  const RawProbes raw = read_raw(probes);
  const TrustLedger snapshot = ledger.snapshot();
  ProbeReport r = build_probe_report(raw, snapshot, previous_run_signature(), identity.signature);
  if (!this_process_runs_as_bundle()) {
    for (auto* row : {&r.accessibility, &r.listen_event, &r.post_event, &r.microphone})
      row->state = ProbeState::DevHostAttributed;
    r.dev_host_attributed = true;
  }
  return r;
}

ProbeReport probe_all(platform::PrivacyProbes& probes) {
  return probe_all(probes, perm_truth::ledger());
}

bool ax_trusted_prompt(platform::PrivacyProbes& probes) { return probes.accessibility(); }

void prime() {
  try {
    base::spawn_named("perm-probe-prime", [] { (void)previous_run_signature(); }).detach();
  } catch (const std::system_error&) {
    // The first probe settles it instead.
  }
}

}  // namespace permissions::perm_probe
