#include "storage/meeting_exchange.h"

#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/json_fields.h"
#include "base/logging.h"
#include "storage/meeting_import.h"
#include "storage/meeting_markdown.h"
#include "storage/meeting_setup.h"
#include "storage/meetings_store.h"

namespace storage::db {

namespace {

constexpr std::string_view kTarget = "murmel::meetings::files";

Instant start_time(const std::optional<std::int64_t>& ms) {
  using namespace std::chrono;
  // Beyond about ±292 years the nanosecond clock cannot hold the time.
  constexpr std::int64_t kLimitMs = 9'000'000'000'000;
  if (ms && *ms > -kLimitMs && *ms < kLimitMs) return Instant{duration_cast<Instant::duration>(milliseconds{*ms})};
  return system_clock::now();
}

}  // namespace

std::expected<std::string, std::string> write_meeting_markdown(Database& db, const std::filesystem::path& data_root,
                                                               std::string_view meeting_id) {
  auto md = meeting_markdown(db, meeting_id);
  if (!md) return std::unexpected(md.error());
  if (auto made = base::fsutil::create_dirs(data_root); !made) return std::unexpected(made.error());
  const auto stem = meetings::export_file_stem(md->first.title, md->first.started_at);
  const auto final_path = data_root / fmt::format("{}.md", stem);
  const auto tmp = data_root / fmt::format(".{}.md.part", stem);
  // Synced under a hidden name of its own, so the folder never shows a partial export.
  if (auto w = base::fsutil::write_file_synced(tmp, md->second); !w) return std::unexpected(w.error());
  std::error_code ec;
  std::filesystem::rename(tmp, final_path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);  // no hidden partial export stays behind
    return std::unexpected(ec.message());
  }
  return final_path.string();
}

nlohmann::ordered_json to_json(const ImportOutcome& o) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, o, name, meeting_id, segments, error);
  return j;
}

std::expected<std::vector<ImportFileIn>, std::string> import_files_from_json(const nlohmann::json& files) {
  if (!files.is_array()) return std::unexpected(std::string("\"files\" must be a list of files"));
  std::vector<ImportFileIn> out;
  for (const auto& f : files) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("content") ||
        !f["content"].is_string())
      return std::unexpected(std::string("each file needs a \"name\" and a \"content\""));
    ImportFileIn in{f["name"].get<std::string>(), f["content"].get<std::string>(), std::nullopt};
    if (auto m = f.find("modifiedMs"); m != f.end() && m->is_number_integer()) in.modified_ms = m->get<std::int64_t>();
    out.push_back(std::move(in));
  }
  return out;
}

std::vector<ImportOutcome> import_meetings_blocking(Database& db, const std::vector<ImportFileIn>& files) {
  std::vector<ImportOutcome> out;
  bool any = false;
  for (const auto& f : files) {
    ImportOutcome o{.name = f.name};
    auto parsed = meeting_import::parse(f.name, f.content);
    if (!parsed) {
      o.error = parsed.error().message();
    } else if (auto stored = import_meeting(db, *parsed, start_time(f.modified_ms)); !stored) {
      o.error = stored.error();
    } else {
      o.meeting_id = stored->id;
      o.segments = static_cast<std::int64_t>(parsed->segments.size());
      any = true;
    }
    out.push_back(std::move(o));
  }
  if (any) {
    // The meetings are stored by now: failing here would have a retry import them twice,
    // so a checklist that cannot be saved costs only the set-up tick.
    auto setup = notetaker_setup(db);
    if (!setup.import) {
      setup.import = true;
      if (auto saved = set_notetaker_setup(db, setup); !saved)
        base::logging::warn(kTarget, "import: the set-up checklist was not saved ({})", saved.error());
    }
  }
  return out;
}

}  // namespace storage::db
