#pragma once
// Meetings in and out of the database as files: the Markdown export written into the
// data root, and transcript files imported as complete meetings.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db.h"

namespace storage::db {

// Writes "{stem}.md" into `data_root` (created if missing) through a hidden ".{stem}.md.part"
// and answers the final path. An unknown meeting fails with "no meeting {id}".
std::expected<std::string, std::string> write_meeting_markdown(Database& db, const std::filesystem::path& data_root,
                                                               std::string_view meeting_id);

struct ImportFileIn {
  std::string name;
  std::string content;
  std::optional<std::int64_t> modified_ms;
};

struct ImportOutcome {
  std::string name;
  std::optional<std::string> meeting_id;
  std::int64_t segments = 0;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const ImportOutcome& outcome);
// Reads the page's list of files; why not when it is not one.
std::expected<std::vector<ImportFileIn>, std::string> import_files_from_json(const nlohmann::json& files);

// Each file on its own: parsed and stored as one complete meeting, or refused with its
// reason. After at least one import the notetaker checklist records it.
std::vector<ImportOutcome> import_meetings_blocking(Database& db, const std::vector<ImportFileIn>& files);

}  // namespace storage::db
