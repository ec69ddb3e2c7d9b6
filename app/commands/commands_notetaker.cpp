#include "app/commands/commands_notetaker.h"

#include <fmt/format.h>

#include "base/logging.h"
#include "meetings/calendar_access.h"
#include "meetings/meeting_asr.h"
#include "storage/meeting_setup.h"

namespace app::commands {
namespace {

constexpr std::string_view kTarget = "murmel::notetaker";

nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

nlohmann::ordered_json message_or_null(const std::expected<void, meetings::meeting_asr::MeetingUnavailable>& r) {
  return r ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.error().message());
}

}  // namespace

nlohmann::ordered_json notetaker_status(const std::optional<std::string>& model_id,
                                        const std::optional<std::string>& language,
                                        const permissions::os_version_gate::SystemAudioGate& gate) {
  const auto mic = meetings::meeting_asr::meeting_availability_for(false, model_id, language, {},
                                                                   meetings::meeting_asr::catalog_entry);
  // The system-audio gate stands where a version check would: open means this desktop
  // can record what the speakers play.
  const auto system = gate.open ? mic
                                : meetings::meeting_asr::meeting_availability_for(true, model_id, language,
                                                                                  {gate.major, gate.minor, gate.patch},
                                                                                  meetings::meeting_asr::catalog_entry);
  nlohmann::ordered_json j;
  j["available"] = mic.has_value();
  j["message"] = message_or_null(mic);
  j["systemAudioAvailable"] = system.has_value();
  j["systemAudioMessage"] = message_or_null(system);
  return j;
}

void add_notetaker_handlers(dispatcher::Handlers& h, NotetakerContext c) {
  auto ctx = std::make_shared<const NotetakerContext>(std::move(c));
  auto db = [ctx]() -> storage::db::Database& { return *ctx->meeting.state->db; };
  auto store = [ctx]() -> meetings::meeting_detect::OfferStore& {
    return ctx->store ? *ctx->store : meetings::meeting_detect::detector();
  };
  auto wake = [ctx] {
    if (ctx->wake_detector) ctx->wake_detector();
  };

  h["notetaker_status"] = [ctx](const dispatcher::Args&) -> app::dispatcher::Outcome {
    std::optional<std::string> model, language;
    ctx->meeting.state->settings.with([&](const base::AppSettings& s) {
      model = s.native_model;
      language = s.language;
    });
    const auto gate =
        ctx->system_audio_gate ? ctx->system_audio_gate() : permissions::os_version_gate::SystemAudioGate{};
    return plain(notetaker_status(model, language, gate));
  };
  h["notetaker_setup_state"] = [db](const dispatcher::Args&) -> app::dispatcher::Outcome {
    return plain(storage::meetings::to_json(storage::db::notetaker_setup(db())));
  };
  h["save_notetaker_setup"] = [db](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    auto setup = storage::meetings::NotetakerSetup::parse(a.json(0).dump());
    if (!setup) return dispatcher::fail("the setup checklist must be an object of true/false steps");
    auto saved = storage::db::set_notetaker_setup(db(), *setup);
    if (!saved) return dispatcher::fail(saved.error());
    return plain(storage::meetings::to_json(*saved));
  };
  h["system_audio_setup"] = [db](const dispatcher::Args&) -> app::dispatcher::Outcome {
    return plain(storage::meetings::to_json(
        storage::meetings::SystemAudioSetup::from_row(db().setting_get(storage::db::kSystemAudioSetupKey))));
  };
  h["run_system_audio_setup"] = [ctx, db](const dispatcher::Args&) -> app::dispatcher::Outcome {
    const auto verdict =
        ctx->system_audio_probe ? ctx->system_audio_probe() : storage::meetings::SetupVerdict::unavailable;
    auto stored = storage::db::record_system_audio_setup(db(), verdict);
    if (!stored) return dispatcher::fail(stored.error());
    return plain(storage::meetings::to_json(*stored));
  };
  h["meeting_consent"] = [db](const dispatcher::Args&) -> app::dispatcher::Outcome {
    return plain(storage::db::to_json(storage::db::meeting_consent(db())));
  };
  h["acknowledge_meeting_consent"] = [db](const dispatcher::Args&) -> app::dispatcher::Outcome {
    auto r = storage::db::acknowledge_meeting_consent(db());
    if (!r) return dispatcher::fail(r.error());
    return plain(storage::db::to_json(*r));
  };
  h["meeting_detect_settings"] = [ctx, db](const dispatcher::Args&) -> app::dispatcher::Outcome {
    return plain(meetings::meeting_detect::settings_view(db(), *ctx->calendar).to_json());
  };
  h["set_meeting_detect_settings"] = [ctx, db, wake](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    if (auto offer = a.opt_bool(0)) {
      if (auto r = db().setting_set(meetings::meeting_detect::kOfferKey, *offer ? "1" : "0"); !r)
        return dispatcher::fail(r.error());
      wake();
    }
    if (auto use = a.opt_bool(1)) {
      // Access is asked for in one place only, the set-up card; the switch never asks.
      if (*use && ctx->calendar->authorization_status() != platform::kCalFullAccess)
        return dispatcher::fail(std::string(kCalendarFirst));
      if (auto r = db().setting_set(meetings::meeting_detect::kUseCalendarKey, *use ? "1" : "0"); !r)
        return dispatcher::fail(r.error());
    }
    wake();
    return plain(meetings::meeting_detect::settings_view(db(), *ctx->calendar).to_json());
  };
  h["pending_meeting_offer"] = [store](const dispatcher::Args&) -> app::dispatcher::Outcome {
    auto offer = store().pending();
    return offer ? plain(offer->to_json()) : nlohmann::json(nullptr);
  };
  h["meeting_offer_respond"] = [ctx, store](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    const std::string& key = a.str(0);
    const std::string& choice = a.str(1);
    if (choice == "record") {
      auto pending = store().pending();
      const auto title = pending && pending->key == key ? pending->title : std::nullopt;
      auto started = begin_meeting(ctx->meeting, title, storage::meetings::MeetingKind::virtual_);
      // A failed start leaves the offer up so the user can try again.
      if (!started) return dispatcher::fail(started.error());
      store().respond(key);
      meetings::meeting_detect::emit_clear(ctx->offers);
      if (ctx->offers.release_pill) ctx->offers.release_pill();
      return plain(started->to_json());
    }
    if (choice == "snooze") {
      store().respond(key);
      meetings::meeting_detect::emit_clear(ctx->offers);
      if (ctx->offers.release_pill) ctx->offers.release_pill();
      return nlohmann::json(nullptr);
    }
    return dispatcher::fail(fmt::format("unknown offer choice: {}", choice));
  };
  h["connect_calendar"] = [ctx, db](const dispatcher::Args&) -> app::dispatcher::Outcome {
    auto r = meetings::calendar::connect_calendar(*ctx->calendar, db(), ctx->named);
    if (!r) return dispatcher::fail(r.error());
    return plain(r->to_json());
  };
}

void reopen_notetaker_setup(storage::db::Database& db, const ReopenDesktop& desktop) {
  auto setup = storage::db::notetaker_setup(db);
  setup.dismissed = false;
  if (auto r = storage::db::set_notetaker_setup(db, setup); !r)
    base::logging::warn(kTarget, "notetaker setup: could not reopen the card: {}", r.error());
  if (desktop.present_main) desktop.present_main();
  if (desktop.emit) {
    desktop.emit("navigate", "meetings");
    desktop.emit("notetaker-setup", nlohmann::json::parse(storage::meetings::to_json(setup).dump()));
  }
}

}  // namespace app::commands
