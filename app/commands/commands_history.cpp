#include "app/commands/commands_history.h"

#include <chrono>
#include <optional>
#include <string>

#include "meetings/meeting_control.h"
#include "storage/failed_takes.h"
#include "storage/insights.h"

namespace app::commands {

namespace {

// The history commands answer the store's sentence as a plain rejection.
app::dispatcher::Outcome outcome(std::expected<nlohmann::json, std::string> r) {
  if (!r) return dispatcher::fail(std::move(r.error()));
  return std::move(*r);
}

}  // namespace

bool AppLiveState::dictation_recording() const { return state_->is_recording.get(); }
bool AppLiveState::dictation_busy() const { return state_->busy.get(); }
bool AppLiveState::meeting_recording() const {
  const auto* controller = state_->meeting_controller.get();
  return controller && *controller && (*controller)->holds_live_files();
}

void add_history_handlers(dispatcher::Handlers& handlers, HistoryContext context) {
  auto db = context.db;
  auto live = std::make_shared<AppLiveState>(context.state);

  handlers["get_history"] = [db](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    std::optional<storage::db::HistoryCursor> before;
    if (auto raw = a.opt_json(2)) {
      auto cursor = storage::db::cursor_from_json(*raw);
      if (!cursor) return dispatcher::fail(cursor.error());
      before = std::move(*cursor);
    }
    return outcome(storage::history::get_history(*db, a.opt_str(0), a.opt_integer(1), before));
  };
  handlers["delete_entry"] = [db](const dispatcher::Args& a) {
    return outcome(storage::history::delete_entry(*db, a.str(0)));
  };
  handlers["export_history"] = [db, root = context.data_root](const dispatcher::Args&) {
    return outcome(storage::history::export_history(*db, root, std::chrono::system_clock::now()));
  };
  handlers["daily_series"] = [db](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    auto days = db->daily_series(a.integer(0));
    if (!days) return dispatcher::fail(std::move(days.error()));
    auto out = nlohmann::json::array();
    for (const auto& d : *days) out.push_back({{"date", d.date}, {"words", d.words}, {"sessions", d.sessions}});
    return out;
  };
  handlers["monthly_series"] = [db](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    auto months = storage::db::monthly_series(*db, a.integer(0));
    if (!months) return dispatcher::fail(std::move(months.error()));
    auto out = nlohmann::ordered_json::array();
    for (const auto& m : *months) out.push_back(storage::db::to_json(m));
    return nlohmann::json::parse(out.dump());
  };
  handlers["get_insights"] = [db](const dispatcher::Args&) -> app::dispatcher::Outcome {
    auto in = storage::db::insights(*db);
    if (!in) return dispatcher::fail(std::move(in.error()));
    return nlohmann::json::parse(storage::db::to_json(*in).dump());
  };
  handlers["set_take_feedback"] = [db](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    auto r = storage::db::set_take_feedback(*db, a.str(0), a.opt_integer(1));
    if (!r) return dispatcher::fail(std::move(r.error()));
    return nullptr;
  };
  if (auto erase = context.erase) {
    handlers["clear_history"] = [live, erase](const dispatcher::Args&) {
      return outcome(storage::history::clear_history(*live, *erase));
    };
    handlers["delete_all_recordings"] = [live, erase](const dispatcher::Args&) {
      return outcome(storage::history::delete_all_recordings(*live, *erase));
    };
  }
}

}  // namespace app::commands
