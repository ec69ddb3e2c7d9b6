#pragma once
// The support bundle: the state of this installation (versions, crash summary,
// permission states, model catalog state, the tail of the logs with every log line
// redacted) assembled for the user to read in full, kept as prepared, then written
// byte for byte into a ZIP on the Desktop and handed to the user's mail client, or
// shown in the file manager with the support address on the clipboard. Nothing here
// sends anything over a network.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "permissions/report.h"
#include "permissions/tap_seam.h"
#include "platform/handoff.h"
#include "support/zip.h"

namespace models { struct Catalog; }

namespace support {

using Clock = std::chrono::system_clock;

inline constexpr std::string_view kTarget = "murmel::support";
// Each log entry keeps at most this many bytes of the end of its file.
inline constexpr std::size_t kLogEntryCap = 512 * 1024;
// Characters of each entry shown in the preview.
inline constexpr std::size_t kExcerptChars = 2400;
// Crash records summarised in the bundle and searched for the mail's headline.
inline constexpr std::int64_t kCrashRows = 50;

// The address every bundle goes to; a setting of the build.
std::string_view support_email();

struct BundleInputs {
  std::string crash_summary;
  std::vector<std::pair<std::string, std::string>> logs;  // file name, text
  std::string environment, permissions, models;
  std::string account;  // the home folder's name; empty turns the account pass off
  Clock::time_point generated;
};

struct PreviewEntry {
  std::string name;
  std::size_t bytes = 0;
  std::size_t lines = 0;
  std::string excerpt;
  bool truncated = false;
};

struct BundlePreview {
  std::string file_name;
  std::string recipient;
  bool mail_available = false;
  std::size_t total_bytes = 0;
  std::vector<PreviewEntry> entries;
};
// "fileName", "recipient", "mailAvailable", "totalBytes", "entries" in this order.
nlohmann::ordered_json to_json(const BundlePreview& p);
nlohmann::ordered_json to_json(const PreviewEntry& e);

class PreparedBundle {
 public:
  std::string file_name;
  std::vector<BundleEntry> entries;
  Clock::time_point generated;

  BundlePreview preview(bool mail_available) const;
};

// "Murmel-Diagnostics-{version}-YYYYMMDD-HHMMSS.zip" in UTC.
std::string bundle_file_name(std::string_view version, Clock::time_point generated);
std::string readme_text(Clock::time_point generated);
// README, environment, crash summary, permissions, models, then "logs/{name}" for each
// log, cut to its last `kLogEntryCap` bytes from a whole line and redacted.
std::vector<BundleEntry> build_entries(BundleInputs inputs);
PreparedBundle prepare(std::string_view version, BundleInputs inputs);

// The last `cap` bytes of `text`, starting after the first line feed of the kept part
// (at the first whole character when it has none); `text` itself when it fits.
std::string_view keep_tail(std::string_view text, std::size_t cap = kLogEntryCap);
// Line feeds, plus one when text follows the last; 0 for empty text.
std::size_t count_lines(std::string_view text);
PreviewEntry preview_entry(const BundleEntry& e);

// "{distribution} ({kernel release})", whichever is known, or "unknown". The
// distribution is PRETTY_NAME of os-release (NAME and VERSION when it has none).
std::string os_version_text(std::optional<std::string> distribution, std::optional<std::string> kernel);
std::optional<std::string> distribution_name(std::string_view os_release);
std::string os_version(const std::filesystem::path& os_release = "/etc/os-release");
// The machine this build runs on, as the kernel names it ("x86_64", "aarch64").
std::string machine_arch();

std::string environment_block(std::string_view os_version, std::string_view arch);
std::string permissions_block(const permissions::PermissionReport& report, const permissions::tap_seam::TapHealth& tap);
// The selected speech model, then every speech and polish model of `catalog` with
// whether its file is on disk.
std::string models_block(std::string_view selected, const models::Catalog& catalog);

std::span<const std::string_view> log_file_names();
// The logs that exist in `logs_dir`, in `log_file_names` order, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> read_logs(const std::filesystem::path& logs_dir);

// ---- sending ----

struct SendOutcome {
  std::string method;  // "compose" or "reveal"
  std::string path;
  std::string recipient;
  std::string message;
};
// "method", "path", "recipient", "message" in this order.
nlohmann::ordered_json to_json(const SendOutcome& o);

inline constexpr std::string_view kNothingToSend = "Nothing to send \u2014 preview the report first.";

// The home folder's "Desktop" when that is a folder, else the home folder.
std::filesystem::path desktop_dir(const std::filesystem::path& home);
std::string mail_subject(std::string_view version, const std::optional<std::string>& headline);
std::string body_text(std::string_view version, std::string_view os, const std::optional<std::string>& headline);

SendOutcome compose_outcome(const std::filesystem::path& zip);
// Shows the file in the file manager and puts the address on the clipboard. Main thread.
SendOutcome fallback_outcome(platform::Handoff& handoff, const std::filesystem::path& zip);
// When the main thread did not answer: nothing was shown or copied.
SendOutcome unanswered_outcome(const std::filesystem::path& zip);

// A message to the support address; see platform::Handoff::compose_email.
bool compose_email(platform::Handoff& handoff, const std::optional<std::filesystem::path>& attachment,
                   std::string_view subject, std::string_view body, bool probe);
// Failures are logged, never raised.
void reveal_in_file_manager(platform::Handoff& handoff, const std::filesystem::path& path);
void copy_address_to_clipboard(platform::Handoff& handoff);

}  // namespace support
