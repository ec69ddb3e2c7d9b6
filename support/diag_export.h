#pragma once
// The diagnostics export: a snapshot written as a JSON file for tools and a text file
// for people, after paths and the account name have been taken out of every value that
// can carry them (through the same log redaction the support bundle uses).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/diag_snapshot.h"

namespace support::diagnostics {

struct ExportPaths {
  std::filesystem::path json, txt;
};

// The user's home folder ($HOME), or "." when there is none.
std::filesystem::path home_folder();
// The account name: the home folder's last component, or empty text.
std::string account_name(const std::filesystem::path& home);

// "murmel-diagnostics-YYYYmmddTHHMMSSZ" for `when` in UTC.
std::string export_stem(std::chrono::system_clock::time_point when);

// Writes "<stem>.json" and "<stem>.txt" into `folder` (created when missing) from the
// cleaned snapshot. A failure leaves nothing half-written; a JSON file written before
// the text file failed stays.
std::expected<ExportPaths, std::string> write_export(const std::filesystem::path& folder, const DiagSnapshot& snapshot,
                                                     std::string_view account,
                                                     std::chrono::system_clock::time_point when);

// The snapshot as it leaves the machine: events without sensitive fields and with
// module, message and field values through `redact_value`; the model ids, chord label
// and insertion path scrubbed of the account name. Counters and permissions unchanged.
DiagSnapshot cleaned(const DiagSnapshot& snapshot, std::string_view account);
// The text file's content for an already cleaned snapshot.
std::string export_text(const DiagSnapshot& cleaned);

// A value that is, trimmed, a path ("/…" or "~/…") becomes its file name; anything else
// is returned unchanged.
std::string path_to_basename(std::string_view value);
// Paths inside the value become file names, then the log redaction runs over it.
std::string redact_value(std::string_view value, std::string_view account);
// The log redaction of `text` when it holds the account name (in any case); else `text`.
std::string scrub_username(std::string_view text, std::string_view account);
// "2025-03-14T09:15:02.048Z" (UTC); the bare number when the date is out of range.
std::string ts_label(std::int64_t ms);

}  // namespace support::diagnostics
