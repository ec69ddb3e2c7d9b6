#include "permissions/report.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/run_program.h"
#include "permissions/naming.h"
#include "permissions/tap_seam.h"
#include "platform/key_names.h"
#include "platform/mic_state.h"
#include "platform/session.h"
#include "platform/settings_panel.h"

namespace permissions {
namespace {

using mic_auth::MicAuth;

namespace panel = platform::settings_panel;

// "the Right Ctrl hold": the push-to-talk key as the sentences name it.
std::string key_hold() { return fmt::format("the {} hold", platform::keys::ptt_key_label()); }

std::string input_monitoring_off(std::string_view p) {
  return fmt::format("No key events reach {}, so holding {} does nothing. {}", p, platform::keys::ptt_key_label(),
                     panel::manual_steps(panel::Pane::InputMonitoring, p));
}

std::string accessibility_detail(bool granted, std::string_view p) {
  // Reading the focused field is not enough where nothing can type.
  if (auto missing = platform::typing_missing(platform::session_words(), p)) return *missing;
  return granted ? fmt::format("The accessibility bus answers — {} can see which field has the focus.", p)
                 : fmt::format("Accessibility is off for {0}, so the transcript is copied but never pasted. {1}", p,
                               panel::manual_steps(panel::Pane::Accessibility, p));
}

GrantState mic_grant(MicAuth m) {
  switch (m) {
    case MicAuth::Authorized:
    case MicAuth::Silent: return GrantState::Authorized;
    case MicAuth::NotDetermined: return GrantState::Unknown;
    // Not a refusal, but nothing can be recorded until the person acts.
    default: return GrantState::Denied;
  }
}

nlohmann::ordered_json to_json(const GrantRow& g) {
  nlohmann::ordered_json j;
  j["key"] = g.key;
  j["label"] = g.label;
  j["status"] = perm_probe::json_word(g.status);
  j["pane"] = g.pane;
  j["detail"] = g.detail;
  return j;
}

void add_note(perm_probe::ServiceProbe& row, const std::string& sentence) {
  row.note = row.note ? fmt::format("{}; {}", *row.note, sentence) : sentence;
}

}  // namespace

GrantState system_audio_state(std::uint8_t observed) {
  return observed == 1 ? GrantState::Authorized : observed == 2 ? GrantState::Denied : GrantState::Unknown;
}

nlohmann::ordered_json to_json(const PermissionReport& r) {
  nlohmann::ordered_json j;
  j["accessibility"] = r.accessibility;
  j["microphone"] = r.microphone;
  j["microphoneStatus"] = r.microphone_status;
  j["inputMonitoring"] = perm_probe::json_word(r.input_monitoring);
  j["audioCapture"] = perm_probe::json_word(r.audio_capture);
  j["grants"] = nlohmann::ordered_json::array();
  for (const auto& g : r.grants) j["grants"].push_back(to_json(g));
  j["asrOk"] = r.asr_ok;
  j["asrDetail"] = r.asr_detail;
  j["summary"] = r.summary;
  j["allCriticalOk"] = r.all_critical_ok;
  j["checkedBundlePath"] = r.checked_bundle_path;
  j["signingAuthority"] = r.signing_authority;
  j["failingConditions"] = nlohmann::ordered_json::array();
  for (const auto& c : r.failing_conditions) j["failingConditions"].push_back(perm_truth::to_json(c));
  j["staleGrants"] = nlohmann::ordered_json::array();
  for (const auto& g : r.stale_grants) j["staleGrants"].push_back(perm_truth::to_json(g));
  j["duplicateBundles"] = r.duplicate_bundles;
  j["probe"] = perm_probe::to_json(r.probe);
  j["productName"] = r.product_name;
  return j;
}

std::string microphone_detail(MicAuth status, bool input_device, std::string_view p) {
  switch (status) {
    case MicAuth::NotDetermined:
      return "The sound server has not been asked for the microphone yet — click Check microphone to ask it.";
    case MicAuth::Restricted:
      return fmt::format(
          "Microphone is restricted by a system policy. {} cannot request it; an administrator "
          "has to allow it.",
          p);
    case MicAuth::Authorized:
      if (!input_device) return platform::mic_state_hint(platform::MicState::NoSource, p);
      break;
    default: break;
  }
  if (auto state = mic_auth::state_of(status)) return platform::mic_state_hint(*state, p);
  return {};
}

std::string input_monitoring_row_detail(GrantState s, std::string_view p) {
  std::string sentence;
  if (p != perm_truth::kProductWord) {
    if (s == GrantState::Authorized)
      sentence = fmt::format("{}'s key listener is accepted — hold {} to dictate.", p, platform::keys::ptt_key_label());
    else
      sentence = fmt::format("No key events reach {0}, so {1} may not reach it. {2} Until then the dictate chord works.",
                             p, key_hold(), panel::manual_steps(panel::Pane::InputMonitoring, p));
  } else if (s == GrantState::Authorized) {
    sentence = fmt::format("{}'s key listener is accepted — hold {} to dictate.", p, platform::keys::ptt_key_label());
  } else if (s == GrantState::Denied) {
    sentence = input_monitoring_off(p);
  } else {
    const auto session = platform::session_words();
    // Off the X server, where the key comes from is the news: the desktop's own binding.
    sentence = session.keys == platform::KeyMechanism::X11Grabs
                   ? fmt::format("No key has reached {} yet — press {} once to check.", p,
                                 platform::keys::ptt_key_label())
                   : fmt::format("No key has reached {} yet: {}. Press {} once to check.", p,
                                 platform::keys_not_delivering(session, p), platform::keys::ptt_key_label());
  }
  return sentence;
}

namespace {
std::string no_system_audio(std::string_view p) {
  return fmt::format(
      "No system audio reached {0} in the last 2 meetings while other apps were playing sound. The sound server "
      "will not ask — check the monitor of your default output in your desktop's Sound settings (or in pavucontrol), "
      "then start a new meeting.",
      p);
}
}  // namespace

std::string audio_capture_detail(GrantState s, std::string_view p) {
  switch (s) {
    case GrantState::Authorized:
      return fmt::format("{} is receiving system audio — your sound settings list its recording while it records.", p);
    case GrantState::Denied: return no_system_audio(p);
    default:
      return "System audio recording has not been tried yet. Run the meeting setup step when you want it; the sound "
             "server is checked once, and only then.";
  }
}

void reconcile_listen_event(perm_probe::ServiceProbe& row, GrantState s, std::string_view p) {
  using perm_probe::ProbeState;
  const std::string tap_sentence =
      fmt::format("the {} listener is delivering, so key events reach {}", platform::keys::ptt_key_label(), p);
  if (row.state == ProbeState::Denied || row.state == ProbeState::StaleIdentity) {
    if (s == GrantState::Authorized) {
      row.state = ProbeState::Granted;
      add_note(row, tap_sentence);
    } else if (s == GrantState::Unknown) {
      row.state = ProbeState::Unknown;
      add_note(row, fmt::format("no {} key event has arrived yet to show the listener works",
                                 platform::keys::ptt_key_label()));
    }
  } else if ((row.state == ProbeState::NotDetermined || row.state == ProbeState::Unknown) &&
             s == GrantState::Authorized) {
    row.state = ProbeState::Granted;
    add_note(row, tap_sentence);
  }
}

PermissionReport build_report_with_grants(bool accessibility, MicAuth mic, GrantState input_monitoring,
                                          GrantState system_audio, const Context& ctx) {
  const std::string& p = ctx.product;
  PermissionReport r;
  r.accessibility = accessibility;
  // A server whose default source the capture cannot use offers no microphone, whatever
  // its connection answered.
  if (mic == MicAuth::Authorized && !ctx.input_device) mic = MicAuth::NoSource;
  r.microphone = mic == MicAuth::Authorized || mic == MicAuth::Silent;
  r.microphone_status = std::string(mic_auth::text(mic));
  r.input_monitoring = input_monitoring;
  r.audio_capture = system_audio;
  const std::string mic_detail = microphone_detail(mic, ctx.input_device, p);
  r.grants = {
      {"microphone", "Microphone", mic_grant(mic), "Microphone", mic_detail},
      {"accessibility", "Accessibility", accessibility ? GrantState::Authorized : GrantState::Denied, "Accessibility",
       accessibility_detail(accessibility, p)},
      {"input_monitoring", "Hold key", input_monitoring, "InputMonitoring",
       input_monitoring_row_detail(input_monitoring, p)},
      {"audio_capture", "System audio (meetings)", system_audio, "SystemAudio", audio_capture_detail(system_audio, p)},
  };

  std::vector<std::string> issues;
  if (!accessibility)
    issues.push_back(fmt::format(
        "Accessibility is off — {0} cannot see which field has the focus (turn on assistive technologies in your "
        "desktop's Accessibility settings, then restart {0})",
        p));
  if (!r.microphone || mic == MicAuth::Silent) issues.push_back(mic_detail);
  if (input_monitoring == GrantState::Denied)
    issues.push_back(input_monitoring_off(p));
  if (system_audio == GrantState::Denied) issues.push_back(no_system_audio(p));
  if (!ctx.model_ready) issues.push_back("Speech model needed");
  const std::string joined = fmt::format("{}", fmt::join(issues, " · "));

  if (ctx.model_ready && r.microphone) {
    r.all_critical_ok = true;
    r.summary = issues.empty() ? fmt::format("All critical permissions look good for {}.", p) : joined;
  } else {
    r.all_critical_ok = false;
    r.summary = issues.empty() ? mic_detail : joined;
  }
  r.asr_ok = ctx.model_ready;
  r.asr_detail = std::string(ctx.model_ready ? kModelReady : kModelMissing);
  r.product_name = p;
  perm_probe::RawProbes raw;
  raw.accessibility = accessibility;
  raw.microphone = mic;
  raw.listen_cg = input_monitoring == GrantState::Authorized;
  raw.listen_hid = input_monitoring;
  r.probe = perm_probe::build_probe_report(raw, {}, std::nullopt, perm_truth::SigningSignature{});
  return r;
}

PermissionReport report_from_probe(perm_probe::ProbeReport probe, bool tap_delivering, GrantState system_audio,
                                   const Context& ctx) {
  using perm_probe::ProbeState;
  using perm_probe::RawAnswer;
  const auto& ax = probe.accessibility;
  const bool accessibility = ax.state == ProbeState::Granted ||
                             (ax.state == ProbeState::DevHostAttributed && ax.raw == RawAnswer::Granted);
  GrantState im;
  if (tap_delivering || probe.listen_event.raw == RawAnswer::Granted)
    im = GrantState::Authorized;
  else if (probe.listen_event_hid == GrantState::Denied && accessibility)
    im = GrantState::Unknown;  // the listen-only tap works with accessibility alone
  else
    im = probe.listen_event_hid;
  reconcile_listen_event(probe.listen_event, im, ctx.product);
  PermissionReport r = build_report_with_grants(accessibility, probe.mic, im, system_audio, ctx);
  r.probe = std::move(probe);
  return r;
}

PermissionReport report(platform::PrivacyProbes& probes, bool model_ready, perm_truth::LedgerStore& ledger) {
  auto probe = perm_probe::probe_all(probes, ledger);
  const auto& id = perm_truth::running_identity();
  Context ctx;
  ctx.model_ready = model_ready;
  ctx.product = perm_truth::product_name_from_bundle_path(id.bundle_path);
  log_product_name_once(ctx.product);
  ctx.input_device = probes.input_device_present();
  const bool delivering = tap_seam::tap_delivering();
  const auto audio = system_audio_state(AUDIO_CAPTURE_OBSERVED.load(std::memory_order_relaxed));
  PermissionReport r = report_from_probe(std::move(probe), delivering, audio, ctx);
  r.checked_bundle_path = id.bundle_path;
  r.signing_authority = id.signature.authority;
  r.failing_conditions = perm_truth::failing_conditions(r.accessibility, perm_probe::json_word(r.input_monitoring));
  r.stale_grants = ledger.observe(r.accessibility, r.probe.listen_event_hid == GrantState::Authorized,
                                  r.input_monitoring == GrantState::Denied, id);
  r.duplicate_bundles = perm_truth::duplicate_bundles();
  return r;
}

PermissionReport report(platform::PrivacyProbes& probes, bool model_ready) {
  return report(probes, model_ready, perm_truth::ledger());
}

std::string paste_failure_detail(bool trusted, std::string_view text) {
  if (trusted) return std::string(text);
  return accessibility_detail(false, perm_truth::product_name());
}

std::string settings_panel_text(std::string_view pane) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  auto cmd = panel::command_for(panel::pane_from_word(pane), desktop ? desktop : "", base::run_program::find_on_path);
  return cmd ? fmt::format("{}", fmt::join(*cmd, " ")) : std::string();
}

std::expected<void, std::string> open_privacy_pane(std::string_view pane) {
  return panel::open(panel::pane_from_word(pane), perm_truth::product_name());
}

}  // namespace permissions
