#pragma once
// The settings file `settings.json` in the data root: loaded once at start-up without
// ever failing, repaired where it can be, migrated to the current layout, and written
// back atomically while keeping members this version does not know.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/settings.h"

namespace app {

// A fresh record for the user: the record's defaults with the model catalog's
// recommended speech model selected. What a missing or unusable file gives, and what
// members absent from a stored or sent object take.
base::AppSettings default_settings();

// Reads the settings file at `path`. A missing file gives the defaults silently. A file
// that cannot be read (a link, a pipe, a device, one over a megabyte), is not UTF-8, is
// not JSON or is not an object is set aside as `settings.json.bak` (`.bak.2`, … when
// that name is taken) and the defaults are used; an object with bad members keeps its
// good ones. Files of older layouts are migrated and rewritten. Never fails.
base::AppSettings load_settings(const std::filesystem::path& path);

// Moves a broken settings file aside to `settings.json.bak`, or the first free name of
// `settings.json.bak.2`, `.3`, … (an earlier copy is never replaced), and logs `why`.
void quarantine_settings(const std::filesystem::path& path, std::string_view why);

// Brings `settings`, decoded from the stored object `raw`, up to the current schema
// version. True when the result must be written back.
bool apply_settings_migrations(base::AppSettings& settings, const nlohmann::json& raw);

// Writes `settings` to `path` through `<stem>.json.tmp` (flushed, then renamed over the
// target), keeping the members of the existing file that the record lacks. Writers are
// serialised, so concurrent callers never rename a torn file into place. On failure
// the target is untouched and the temporary file removed.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                     const base::AppSettings& settings);

// As above with the final rename step supplied (it returns 0 or an errno value), so a
// failing rename can be exercised.
using RenameStep = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                     const base::AppSettings& settings, const RenameStep& rename);

// `write_settings_file` for `settings.json` in the data root.
std::expected<void, std::string> persist_settings(const base::AppSettings& settings);

}  // namespace app
