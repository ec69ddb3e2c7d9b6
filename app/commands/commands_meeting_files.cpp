#include "app/commands/commands_meeting_files.h"

#include "storage/meeting_exchange.h"

namespace app::commands {

void add_meeting_file_handlers(dispatcher::Handlers& h, MeetingFilesContext context) {
  auto db = context.db;
  h["export_meeting_markdown"] = [db, root = context.data_root](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    auto path = storage::db::write_meeting_markdown(*db, root, a.str(0));
    if (!path) return dispatcher::fail(std::move(path.error()));
    return nlohmann::json(std::move(*path));
  };
  // Runs on the blocking pool (the table says so): each file is parsed and stored.
  h["import_meetings"] = [db](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    auto files = storage::db::import_files_from_json(a.json(0));
    if (!files) return dispatcher::fail(std::move(files.error()));
    auto out = nlohmann::json::array();
    for (const auto& o : storage::db::import_meetings_blocking(*db, *files))
      out.push_back(nlohmann::json::parse(storage::db::to_json(o).dump()));  // keeps the key order of the text
    return out;
  };
}

}  // namespace app::commands
