#include "support/meeting_delete.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/logging.h"
#include "storage/meetings_store.h"
#include "support/erase.h"

namespace erase {

namespace fs = std::filesystem;

std::expected<std::vector<fs::path>, std::string> delete_meeting_with_audio(db::Database& db, std::string_view id,
                                                                            const fs::path& meetings_folder) {
  auto audio = db::delete_meeting(db, id);
  if (!audio) return std::unexpected(audio.error());
  const Confinement guard(Paths{.recordings = {}, .recovery = {}, .meetings = meetings_folder});
  std::vector<fs::path> kept;
  for (const auto& named : db::meeting_files(id, *audio)) {
    std::error_code ec;
    // Gone already (or its folder is): nothing to do and nothing to tell.
    if (!fs::exists(fs::symlink_status(named, ec))) continue;
    const auto path = guard.confine(named);
    if (!path) {
      kept.push_back(named);
      continue;
    }
    if (::unlink(path->c_str()) == 0) {
      logging::info(kLogTarget, "meeting delete: removed {}", named.string());
      continue;
    }
    const int err = errno;
    if (err == ENOENT) continue;
    logging::warn(kLogTarget, "meeting delete: {} not removed: {}", named.string(),
                  std::error_code(err, std::system_category()).message());
    kept.push_back(named);
  }
  return kept;
}

}  // namespace erase
