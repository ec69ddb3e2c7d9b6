#pragma once
// The notes commands (list, search, save as draft or with a version, pin, delete,
// versions), the Scratchpad's own view of the same notes, and the three commands that
// drive the Scratchpad window. Each is one call: the reply is its value, the rejection
// its error sentence.
#include <memory>

#include "app/dispatcher.h"
#include "platform/panel.h"
#include "storage/db.h"

namespace app::commands {

struct NotesContext {
  std::shared_ptr<storage::db::Database> db;
  // The Scratchpad window; none when the process has no windows.
  std::shared_ptr<platform::PanelWindows> panels;
};

void add_notes_handlers(dispatcher::Handlers& handlers, NotesContext context);

}  // namespace app::commands
