#include "support/meeting_delete.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/logging.h"
#include "storage/meetings_store.h"

namespace support::erase {

namespace fs = std::filesystem;

UnlinkOutcome unlink_meeting_file(const Confinement& guard, const fs::path& named) {
  std::error_code ec;
  // Gone already (or its folder is): nothing to do and nothing to tell.
  if (!fs::exists(fs::symlink_status(named, ec))) return {};
  const auto path = guard.confine(named);
  if (!path) return {Unlinked::refused, {}};
  if (::unlink(path->c_str()) == 0) return {Unlinked::removed, {}};
  const int err = errno;
  if (err == ENOENT) return {};
  return {Unlinked::failed, std::error_code(err, std::system_category()).message()};
}

std::expected<std::vector<fs::path>, std::string> delete_meeting_with_audio(storage::db::Database& db,
                                                                            std::string_view id,
                                                                            const fs::path& meetings_folder) {
  auto audio = storage::db::delete_meeting(db, id);
  if (!audio) return std::unexpected(audio.error());
  const Confinement guard(Paths{.recordings = {}, .recovery = {}, .meetings = meetings_folder});
  std::vector<fs::path> kept;
  for (const auto& named : storage::db::meeting_files(id, *audio)) {
    const auto outcome = unlink_meeting_file(guard, named);
    switch (outcome.what) {
      case Unlinked::gone:
        break;
      case Unlinked::removed:
        base::logging::info(kLogTarget, "meeting delete: removed {}", named.string());
        break;
      case Unlinked::failed:
        base::logging::warn(kLogTarget, "meeting delete: {} not removed: {}", named.string(), outcome.error);
        kept.push_back(named);
        break;
      case Unlinked::refused:
        kept.push_back(named);
        break;
    }
  }
  return kept;
}

}  // namespace support::erase
