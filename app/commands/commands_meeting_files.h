#pragma once
// The meeting file commands: "export_meeting_markdown" writes a meeting into the data
// root as Markdown and answers the path; "import_meetings" stores transcript files as
// complete meetings and answers one outcome per file.
#include <filesystem>
#include <memory>

#include "app/dispatcher.h"
#include "storage/db.h"

namespace app::commands {

struct MeetingFilesContext {
  std::shared_ptr<storage::db::Database> db;
  std::filesystem::path data_root;  // where exports are written
};

void add_meeting_file_handlers(dispatcher::Handlers& handlers, MeetingFilesContext context);

}  // namespace app::commands
