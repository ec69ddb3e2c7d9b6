#pragma once
// Permission repair: reset one grant with the desktop's reset command, let the desktop
// ask again, open the matching settings, then re-probe once a second until the grant is
// back or two minutes have passed, telling the pages each phase ("permission_repair").
// A repair is refused when a reset would hit the wrong identity.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"
#include "permissions/perm_probe.h"

namespace permissions::perm_probe {

struct RepairOutcome {
  Service service = Service::Accessibility;
  std::vector<std::string> commands;
  bool ok = false;
  std::string stderr_text;
  std::string manual_steps;
  std::string pane_url;
  bool needs_relaunch = false;
  std::vector<std::string> reset;
  std::string product;
  std::string summary;
};
nlohmann::ordered_json to_json(const RepairOutcome& o);

enum class RepairPhase { Waiting, Fixed, Relaunch, TimedOut };
std::string_view json_word(RepairPhase p);
std::string_view debug_word(RepairPhase p);

struct RepairEvent {
  Service service;
  RepairPhase phase;
  std::string message;
};
nlohmann::ordered_json to_json(const RepairEvent& e);

std::vector<std::string> repair_argv(Service s, std::string_view bundle_id);
std::vector<std::vector<std::string>> repair_plan(Service s, std::string_view bundle_id);
std::vector<std::string> reset_services(Service s);
std::string repair_summary(Service s, std::string_view product);
std::string phase_message_for(Service s, RepairPhase phase, std::string_view product);

// How a program ran: its exit code (-1 when a signal ended it) and standard error; an
// error text when it could not be started at all.
struct ProgramRun {
  int code = 0;
  std::string err;
};
using ProgramRunner = std::function<std::expected<ProgramRun, std::string>(const std::vector<std::string>&)>;
// Runs argv[0] with the other elements as its arguments (no shell) and waits for it.
std::expected<ProgramRun, std::string> run_program(const std::vector<std::string>& argv);

struct RepairDeps {
  bool runs_as_bundle = true;
  // The identifier the desktop keeps the grants under; this desktop keeps none.
  std::function<std::optional<std::string>()> bundle_id = [] { return std::optional<std::string>(); };
  ProgramRunner run = run_program;
  std::function<void(Service)> prompt = [](Service) {};
  std::function<std::expected<void, std::string>(std::string_view)> open_pane;  // unset: the Settings opener
  std::string bundle_path = perm_truth::running_identity().bundle_path;
};

RepairOutcome repair(Service s, const RepairDeps& deps = {});

struct ReprobeDeps {
  std::function<ProbeReport()> probe;
  base::events::Emitter* emitter = nullptr;
  std::chrono::milliseconds interval{1000};
  int max_probes = 120;
  std::string product = perm_truth::product_name();
};
// Blocks until the grant is seen or the probes run out; reports waiting and the end.
RepairPhase reprobe(Service s, const ReprobeDeps& deps);

}  // namespace permissions::perm_probe
