#include "app/commands/commands_diagnostics.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/background.h"
#include "base/diagnostics.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "hotkeys/hotkeys.h"
#include "meetings/meeting_control.h"
#include "storage/db.h"
#include "support/crash.h"
#include "support/diag_export.h"
#include "transcription/transcription.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;
using dispatcher::Args;
using dispatcher::Outcome;

// The application's root log target, under which the export reports itself.
constexpr std::string_view kRootTarget = "murmel";
constexpr std::string_view kTarget = "murmel::diagnostics";

// The word an enumeration shows in its JSON form: the string itself, or the "state"
// member of an object; its debugging text otherwise.
std::string state_word(const nlohmann::ordered_json& form, std::string_view debug_text) {
  if (form.is_string()) return form.get<std::string>();
  if (form.is_object())
    if (const auto it = form.find("state"); it != form.end() && it->is_string()) return it->get<std::string>();
  return std::string(debug_text);
}

std::string path_text(const fs::path& p) {
  return base::diagnostics::utf8_lossy(p.native());
}

// File managers are handed absolute paths; a relative one would be read from their own
// working folder.
fs::path absolute_or_same(const fs::path& p) {
  std::error_code ec;
  auto a = fs::absolute(p, ec);
  return ec ? p : a;
}

// The dispatcher answers in its own JSON type.
nlohmann::json answer(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

}  // namespace

std::map<std::string, std::string> permission_states(const permissions::PermissionReport& report) {
  std::map<std::string, std::string> out;
  for (const auto& row : report.grants) out[row.key] = std::string(permissions::perm_probe::json_word(row.status));
  using permissions::perm_probe::ProbeState;
  using permissions::perm_probe::RawAnswer;
  const auto& post = report.probe.post_event;
  const bool granted = post.state == ProbeState::Granted ||
                       (post.state == ProbeState::DevHostAttributed && post.raw == RawAnswer::Granted);
  out["post_event"] = granted ? "authorized" : "denied";
  return out;
}

support::diagnostics::Health diagnostics_health(const DiagnosticsContext& context) {
  const auto& state = *context.state;
  support::diagnostics::Health h;
  h.model.selected = state.settings.get().native_model;
  const bool ready = app::native_model_ready(h.model.selected).has_value();
  if (context.permissions) h.permissions = permission_states(context.permissions(ready));

  const auto keys = hotkeys::status();
  h.meeting = support::diagnostics::meeting_health();
  if (const auto* controller = state.meeting_controller.get(); controller && *controller && (*controller)->is_recording())
    h.meeting.state = "recording";

  // Two reads: a decode may start or end between them, and both are reported as read.
  if (state.transcription) {
    h.model.loaded = state.transcription->is_loaded();
    h.model.loaded_model = state.transcription->resident_model_id();
  }

  h.hotkey.chord = hotkeys::active_dictate().label;
  h.hotkey.fn_tap = state_word(hotkeys::to_json(keys.fn_tap), keys.fn_tap.debug_text());
  h.hotkey.registered = keys.carbon.state == hotkeys::CarbonStatus::State::Registered;
  h.insert = support::diagnostics::insert_health();
  return h;
}

void add_diagnostics_handlers(dispatcher::Handlers& handlers, DiagnosticsContext context) {
  auto ctx = std::make_shared<const DiagnosticsContext>(std::move(context));
  const auto db = ctx->state->db;

  handlers["diagnostics_snapshot"] = [ctx](const Args&) -> Outcome {
    return answer(support::diagnostics::to_json(support::diagnostics::snapshot(diagnostics_health(*ctx))));
  };

  handlers["export_diagnostics"] = [ctx](const Args&) -> Outcome {
    const auto started = std::chrono::steady_clock::now();
    const fs::path home = support::diagnostics::home_folder();
    const std::string account = support::diagnostics::account_name(home);
    const auto snap = support::diagnostics::snapshot(diagnostics_health(*ctx));
    auto written =
        support::diagnostics::write_export(home / "Downloads", snap, account, std::chrono::system_clock::now());
    if (!written) {
      base::diagnostics::emit(base::logging::Level::Error, kRootTarget, "diagnostics",
                              "diagnostics: export failed: {err}", {{"err", written.error()}});
      return dispatcher::fail(written.error());
    }
    const std::string json_name = base::diagnostics::basename(written->json);
    const std::string txt_name = base::diagnostics::basename(written->txt);
    const std::string events = std::to_string(snap.events.size());
    base::diagnostics::emit(base::logging::Level::Info, kRootTarget, "diagnostics",
                            "diagnostics: export written {json} + {txt} ({events} events)",
                            {{"json", json_name}, {"txt", txt_name}, {"events", events}});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    base::diagnostics::record_duration("diagnostics", "export", static_cast<std::uint64_t>(took.count()));
    if (ctx->handoff)
      if (auto shown = ctx->handoff->reveal(written->txt); !shown)
        base::logging::warn(kTarget, "diagnostics export: could not show the file ({})", shown.error());
    return nlohmann::json{{"json", path_text(written->json)}, {"txt", path_text(written->txt)}};
  };

  handlers["list_crash_events"] = [db](const Args&) -> Outcome {
    auto rows = db->list_crash_events(50);
    if (!rows) return dispatcher::fail(std::move(rows.error()));
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : *rows) out.push_back(storage::db::to_json(e));
    return answer(out);
  };
  handlers["acknowledge_crash_events"] = [db](const Args&) -> Outcome {
    auto n = db->acknowledge_crash_events();
    if (!n) return dispatcher::fail(std::move(n.error()));
    return *n;
  };
  handlers["clear_crash_events"] = [db](const Args&) -> Outcome {
    auto n = db->clear_crash_events();
    if (!n) return dispatcher::fail(std::move(n.error()));
    return *n;
  };

  handlers["open_logs_dir"] = [ctx, db](const Args&) -> Outcome {
    const fs::path logs = base::logging::logs_dir(ctx->data_root);
    // The summary is a courtesy: failing to refresh it never keeps the folder closed.
    if (auto rows = db->list_crash_events(50); !rows) {
      base::logging::warn(kTarget, "crash summary skipped: {}", rows.error());
    } else if (auto w = base::fsutil::write_file_atomic(logs / kCrashSummaryFile, support::crash::summary_text(*rows));
               !w) {
      base::logging::warn(kTarget, "crash summary not written: {}", w.error());
    }
    if (!ctx->handoff) return dispatcher::fail("no file manager is available");
    if (auto opened = ctx->handoff->open_folder(absolute_or_same(logs)); !opened)
      return dispatcher::fail(opened.error());
    return nullptr;
  };
  handlers["open_data_dir"] = [ctx](const Args&) -> Outcome {
    (void)base::fsutil::create_dirs(ctx->data_root);
    if (!ctx->handoff) return dispatcher::fail("no file manager is available");
    if (auto opened = ctx->handoff->open_folder(absolute_or_same(ctx->data_root)); !opened)
      return dispatcher::fail(opened.error());
    return nullptr;
  };
}

}  // namespace app::commands
