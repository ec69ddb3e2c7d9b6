#include "app/commands/commands_support.h"

#include <fmt/format.h>

#include "app/background.h"
#include "app/main_thread.h"
#include "base/build_identity.h"
#include "base/logging.h"
#include "hotkeys/ptt_tap.h"
#include "models/catalog.h"
#include "permissions/report.h"
#include "storage/db.h"
#include "support/crash.h"
#include "support/diag_export.h"
#include "support/support.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> newest_crash_signature(storage::db::Database& db) {
  auto rows = db.list_crash_events(support::kCrashRows);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front().signature;
}

}  // namespace

nlohmann::json preview_support_bundle(const SupportContext& c) {
  const fs::path home = c.home();
  const std::string os = support::os_version(c.os_release);

  support::BundleInputs in;
  if (auto rows = c.state->db->list_crash_events(support::kCrashRows))
    in.crash_summary = support::crash::summary_text(*rows);
  else
    in.crash_summary = fmt::format("crash summary unavailable: {}\n", rows.error());

  const std::string selected = c.state->settings.with([](const base::AppSettings& s) { return s.native_model; });
  const bool ready = app::native_model_ready(selected).has_value();
  in.permissions = support::permissions_block(permissions::report(*c.probes, ready), hotkeys::ptt::tap_health());
  in.logs = support::read_logs(base::logging::logs_dir(c.data_root));
  in.environment = support::environment_block(os, support::machine_arch());
  in.models = support::models_block(selected, models::catalog());
  in.account = support::diagnostics::account_name(home);
  in.generated = support::Clock::now();

  auto bundle =
      std::make_shared<support::PreparedBundle>(support::prepare(base::build_identity::kVersion, std::move(in)));
  // The mail check starts a desktop tool and waits for its answer, so it runs here on
  // the command's worker rather than holding up the main thread.
  const bool mail = support::compose_email(
      *c.handoff, std::nullopt, support::mail_subject(base::build_identity::kVersion, std::nullopt), "", true);
  auto preview = support::to_json(bundle->preview(mail));
  c.state->prepared_bundle.set(std::move(bundle));
  return nlohmann::json::parse(preview.dump());
}

dispatcher::Outcome send_support_bundle(const SupportContext& c) {
  // The stored bundle is never changed once prepared, so holding it is the copy.
  const auto bundle = c.state->prepared_bundle.get();
  if (!bundle) return dispatcher::fail(std::string(support::kNothingToSend));

  const fs::path target = support::desktop_dir(c.home()) / bundle->file_name;
  auto written = support::write_zip(target, bundle->entries, bundle->generated);
  if (!written) return dispatcher::fail(fmt::format("Could not write the diagnostics file: {}", written.error()));
  base::logging::info(support::kTarget, "support bundle written ({} entries)", bundle->entries.size());

  const auto headline = newest_crash_signature(*c.state->db);
  const auto subject = support::mail_subject(base::build_identity::kVersion, headline);
  const auto body = support::body_text(base::build_identity::kVersion, support::os_version(c.os_release), headline);
  if (support::compose_email(*c.handoff, target, subject, body, false))
    return nlohmann::json::parse(support::to_json(support::compose_outcome(target)).dump());

  std::optional<support::SendOutcome> shown;
  if (c.shell)
    shown = main_thread::on_main_thread<support::SendOutcome>(
        *c.shell, [handoff = c.handoff, target] { return support::fallback_outcome(*handoff, target); });
  const auto outcome = shown ? *shown : support::unanswered_outcome(target);
  return nlohmann::json::parse(support::to_json(outcome).dump());
}

void add_support_handlers(dispatcher::Handlers& handlers, SupportContext context) {
  auto ctx = std::make_shared<SupportContext>(std::move(context));
  handlers["preview_support_bundle"] = [ctx](const dispatcher::Args&) -> app::dispatcher::Outcome {
    return preview_support_bundle(*ctx);
  };
  handlers["send_support_bundle"] = [ctx](const dispatcher::Args&) -> app::dispatcher::Outcome {
    return send_support_bundle(*ctx);
  };
}

}  // namespace app::commands
