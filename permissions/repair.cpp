#include "permissions/repair.h"

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json_fields.h"
#include "base/logging.h"
#include "base/run_program.h"
#include "base/text.h"
#include "permissions/report.h"
#include "permissions/watcher.h"
#include "platform/settings_panel.h"

extern char** environ;

namespace permissions::perm_probe {
namespace {

constexpr std::string_view kTarget = "murmel::permissions::perm_probe";

}  // namespace

nlohmann::ordered_json to_json(const RepairOutcome& o) {
  nlohmann::ordered_json j;
  j["service"] = info(o.service).json;
  MURMEL_JSON_FIELDS(j, o, commands, ok);
  j["stderr"] = o.stderr_text;
  MURMEL_JSON_FIELDS(j, o, manual_steps, pane_url, needs_relaunch, reset, product, summary);
  return j;
}

std::string_view json_word(RepairPhase p) {
  constexpr std::string_view w[] = {"waiting", "fixed", "relaunch", "timed_out"};
  return w[static_cast<int>(p)];
}
std::string_view debug_word(RepairPhase p) {
  constexpr std::string_view w[] = {"Waiting", "Fixed", "Relaunch", "TimedOut"};
  return w[static_cast<int>(p)];
}

nlohmann::ordered_json to_json(const RepairEvent& e) {
  nlohmann::ordered_json j;
  j["service"] = info(e.service).json;
  j["phase"] = json_word(e.phase);
  j["message"] = e.message;
  return j;
}

std::vector<std::string> repair_argv(Service s, std::string_view bundle_id) {
  return {"/usr/bin/tccutil", "reset", std::string(info(s).tcc), std::string(bundle_id)};
}

std::vector<std::vector<std::string>> repair_plan(Service s, std::string_view bundle_id) {
  // Both grants live in the Accessibility pane, so resetting one resets the other.
  if (s == Service::Accessibility) return {repair_argv(s, bundle_id), repair_argv(Service::PostEvent, bundle_id)};
  return {repair_argv(s, bundle_id)};
}

std::vector<std::string> reset_services(Service s) {
  std::vector<std::string> out;
  for (const auto& argv : repair_plan(s, "_")) out.push_back("kTCCService" + argv[2]);
  return out;
}

std::string repair_summary(Service s, std::string_view product) {
  return fmt::format("Reset {} for {}.", fmt::join(reset_services(s), " and "), product);
}

std::string phase_message_for(Service s, RepairPhase phase, std::string_view p) {
  switch (phase) {
    case RepairPhase::Waiting: return fmt::format("Waiting for you to switch {} on…", p);
    case RepairPhase::Fixed: return "Fixed";
    case RepairPhase::Relaunch: return fmt::format("Granted — quit and reopen {} to finish", p);
    case RepairPhase::TimedOut:
      return fmt::format("{0} is still not allowed in {1}. Switch {0} on there, then click Repair again.", p,
                         info(s).pane_label);
  }
  return {};
}

std::expected<ProgramRun, std::string> run_program(const std::vector<std::string>& argv) {
  auto run = base::run_program::captured(argv, base::run_program::Stream::Errors);
  if (!run) return std::unexpected(std::move(run.error()));
  return ProgramRun{run->code, std::move(run->text)};
}

RepairOutcome repair(Service s, const RepairDeps& deps) {
  RepairOutcome o;
  o.service = s;
  o.product = perm_truth::product_name_from_bundle_path(deps.bundle_path);
  o.manual_steps = platform::settings_panel::manual_steps(platform::settings_panel::pane_from_word(info(s).pane),
                                                         o.product);
  o.pane_url = permissions::settings_panel_text(info(s).pane);
  o.needs_relaunch = s == Service::ListenEvent;
  o.reset = reset_services(s);
  o.summary = repair_summary(s, o.product);

  if (!deps.runs_as_bundle) {
    o.stderr_text = fmt::format("{} — Repair would reset the wrong identity.", "dev build: permissions are the host terminal's");
    return o;
  }
  const auto bundle_id = deps.bundle_id ? deps.bundle_id() : std::nullopt;
  if (!bundle_id) {
    o.stderr_text = fmt::format("{} is not running from an app bundle, so it has no bundle id to reset.", o.product);
    return o;
  }
  for (const auto& argv : repair_plan(s, *bundle_id)) {
    const std::string line = fmt::format("{}", fmt::join(argv, " "));
    o.commands.push_back(line);
    auto ran = deps.run(argv);
    if (!ran) {
      o.stderr_text = fmt::format("{}: {}", line, ran.error());
      base::logging::warn(kTarget, "perm-repair: {}", o.stderr_text);
      return o;
    }
    if (ran->code != 0) {
      o.stderr_text =
          fmt::format("{} exited {}: {}", line, ran->code, base::text::trim_ascii(perm_truth::lossy_text(ran->err)));
      base::logging::warn(kTarget, "perm-repair: {}", o.stderr_text);
      return o;
    }
  }
  std::vector<std::string> quoted;
  for (const auto& c : o.commands) quoted.push_back(fmt::format("\"{}\"", c));
  base::logging::info(kTarget, "perm-repair: {} row ({}) reset {}: [{}]", info(s).label, info(s).debug,
                      fmt::join(o.reset, " + "), fmt::join(quoted, ", "));
  if (deps.prompt) deps.prompt(s);
  auto opened = deps.open_pane ? deps.open_pane(info(s).pane) : permissions::open_privacy_pane(info(s).pane);
  if (!opened)
    base::logging::warn(kTarget, "perm-repair: could not open the {} settings: {}", info(s).pane_label, opened.error());
  o.ok = true;
  return o;
}

RepairPhase reprobe(Service s, const ReprobeDeps& deps) {
  auto report = [&](RepairPhase phase) {
    base::logging::info(kTarget, "perm-repair: {} -> {}", info(s).debug, debug_word(phase));
    if (deps.emitter)
      (void)deps.emitter->emit("permission_repair", to_json(RepairEvent{s, phase, phase_message_for(s, phase, deps.product)}));
    if (phase != RepairPhase::Waiting) permissions::poke_watch(permissions::WatchReason::Repair);
  };
  report(RepairPhase::Waiting);
  RepairPhase end = RepairPhase::TimedOut;
  for (int i = 0; i < deps.max_probes; ++i) {
    std::this_thread::sleep_for(deps.interval);
    if (deps.probe().row(s).state == ProbeState::Granted) {
      end = s == Service::ListenEvent ? RepairPhase::Relaunch : RepairPhase::Fixed;
      break;
    }
  }
  report(end);
  return end;
}

}  // namespace permissions::perm_probe
