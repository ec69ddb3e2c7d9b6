#pragma once
// The history page's commands, bound into the dispatcher at start-up: listing and
// searching, deleting one entry, the two erases, the export, the usage figures and the
// rating of an entry.
#include <filesystem>
#include <memory>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "storage/db.h"
#include "storage/history_commands.h"

namespace app::commands {

struct HistoryContext {
  std::shared_ptr<storage::db::Database> db;
  std::filesystem::path data_root;
  // Whether something is recording, so an erase can be refused meanwhile.
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<storage::history::EraseService> erase;
};

// What the application state tells of live recording.
class AppLiveState final : public storage::history::LiveState {
 public:
  explicit AppLiveState(std::shared_ptr<app::AppState> state) : state_(std::move(state)) {}
  bool dictation_recording() const override;
  bool dictation_busy() const override;
  // The meeting controller exists once the desktop set-up has run; before that no
  // meeting can record. A meeting still being stopped counts: its tracks are being
  // written and its row does not name them yet.
  bool meeting_recording() const override;

 private:
  std::shared_ptr<app::AppState> state_;
};

// Adds get_history, delete_entry, clear_history, delete_all_recordings,
// export_history, daily_series, monthly_series, get_insights and set_take_feedback to
// `handlers`; the two erases only when an erase service is given. The erases may take
// seconds on a large data folder, so the dispatcher runs them on the blocking pool.
void add_history_handlers(dispatcher::Handlers& handlers, HistoryContext context);

}  // namespace app::commands
