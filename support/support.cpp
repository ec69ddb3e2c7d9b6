#include "support/support.h"

#include <sys/utsname.h>

#include <system_error>

#include <fmt/format.h>

#include "base/build_identity.h"
#include "base/fsutil.h"
#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "models/catalog.h"
#include "models/model_files.h"
#include "permissions/naming.h"
#include "permissions/perm_truth.h"
#include "support/crash.h"
#include "support/redact.h"

#ifndef MURMEL_SUPPORT_EMAIL
#error "MURMEL_SUPPORT_EMAIL is set by the build"
#endif

namespace support {
namespace {

namespace fs = std::filesystem;

// One os-release value: unquoted, or in single or double quotes (backslash escapes
// inside double quotes).
std::string os_release_value(std::string_view raw) {
  raw = base::text::trim(raw);
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return std::string(raw.substr(1, raw.size() - 2));
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string out;
    raw = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out.push_back(raw[i]);
    }
    return out;
  }
  return std::string(raw);
}

// "on your Desktop", or "in your home folder" when there was no Desktop to write to.
std::string_view where(const fs::path& zip) {
  return zip.parent_path().filename() == "Desktop" ? "on your Desktop" : "in your home folder";
}

}  // namespace

std::string_view support_email() { return MURMEL_SUPPORT_EMAIL; }

nlohmann::ordered_json to_json(const PreviewEntry& e) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, e, name, bytes, lines, excerpt, truncated);
  return j;
}

nlohmann::ordered_json to_json(const BundlePreview& p) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, p, file_name, recipient, mail_available, total_bytes, entries);
  return j;
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (text.back() == '\n' ? 0 : 1);
}

PreviewEntry preview_entry(const BundleEntry& e) {
  PreviewEntry p;
  p.name = e.name;
  p.bytes = e.contents.size();
  p.lines = count_lines(e.contents);
  std::size_t i = 0, chars = 0;
  while (i < e.contents.size() && chars < kExcerptChars) {
    (void)base::text::next(e.contents, i);
    ++chars;
  }
  p.excerpt = e.contents.substr(0, i);
  p.truncated = i < e.contents.size();
  return p;
}

BundlePreview PreparedBundle::preview(bool mail_available) const {
  BundlePreview p;
  p.file_name = file_name;
  p.recipient = std::string(support_email());
  p.mail_available = mail_available;
  for (const auto& e : entries) {
    p.total_bytes += e.contents.size();
    p.entries.push_back(preview_entry(e));
  }
  return p;
}

std::string bundle_file_name(std::string_view version, Clock::time_point generated) {
  // "YYYY-MM-DDTHH:MM:SSZ" in UTC, whatever the local zone, rearranged.
  const auto t = base::timefmt::rfc3339_utc(generated, 0, true);
  return fmt::format("Murmel-Diagnostics-{}-{}{}{}-{}{}{}.zip", version, t.substr(0, 4), t.substr(5, 2), t.substr(8, 2),
                     t.substr(11, 2), t.substr(14, 2), t.substr(17, 2));
}

std::string readme_text(Clock::time_point generated) {
  const std::string email(support_email());
  const std::string lines[] = {
      "Murmel \u2014 diagnostics bundle",
      fmt::format("generated: {}", base::timefmt::rfc3339_utc(generated)),
      "",
      "What this is: the state of one Murmel install, packed so it can be emailed",
      fmt::format("to {}.", email),
      "",
      "What is in it: this file, the app/OS version block, the local crash",
      "summary, permission states, the model catalog state, and murmel.log plus",
      "its rotations.",
      "",
      "What is NOT in it: any recording, any database, any transcript. Every",
      "log line was run through a redaction pass before it was packed \u2014",
      "filesystem paths, your account name, email addresses, URL paths, long",
      "opaque tokens and long numbers are replaced with a marker, and then the",
      "line itself has to be, in full, a message Murmel ships inside itself (one",
      "of its own log messages, or a system error string from a fixed list),",
      "with only values \u2014 numbers, file names, markers \u2014 in the gaps. Anything",
      "else becomes a marker and a count. A sentence you spoke is never one of",
      "Murmel's own messages, and a number you spoke is not a value Murmel put",
      "there. You can read every byte of the zip; Murmel showed it to you before",
      "writing it.",
      "",
      "Nothing here was uploaded. Murmel has no network path for this: the file",
      "was written to your Desktop and handed to your mail client, and you are",
      "the one who presses send.",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string_view keep_tail(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  auto kept = text.substr(text.size() - cap);
  std::size_t start = 0;
  while (start < kept.size() && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) ++start;
  kept.remove_prefix(start);
  if (const auto feed = kept.find('\n'); feed != std::string_view::npos) kept.remove_prefix(feed + 1);
  return kept;
}

std::vector<BundleEntry> build_entries(BundleInputs inputs) {
  std::vector<BundleEntry> out;
  out.push_back({"README.txt", readme_text(inputs.generated)});
  out.push_back({"environment.txt", std::move(inputs.environment)});
  out.push_back({"crash-summary.txt", std::move(inputs.crash_summary)});
  out.push_back({"permissions.txt", std::move(inputs.permissions)});
  out.push_back({"models.txt", std::move(inputs.models)});
  for (const auto& [name, text] : inputs.logs)
    out.push_back({"logs/" + name, redact(keep_tail(text), inputs.account)});
  return out;
}

PreparedBundle prepare(std::string_view version, BundleInputs inputs) {
  PreparedBundle b;
  b.file_name = bundle_file_name(version, inputs.generated);
  b.generated = inputs.generated;
  b.entries = build_entries(std::move(inputs));
  return b;
}

std::optional<std::string> distribution_name(std::string_view os_release) {
  std::optional<std::string> pretty, name, version;
  while (!os_release.empty()) {
    const auto eol = os_release.find('\n');
    const auto line = base::text::trim(os_release.substr(0, eol));
    os_release = eol == std::string_view::npos ? std::string_view{} : os_release.substr(eol + 1);
    const auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    const auto key = line.substr(0, eq);
    auto value = os_release_value(line.substr(eq + 1));
    if (base::text::trim(value).empty()) continue;
    if (key == "PRETTY_NAME") pretty = std::move(value);
    else if (key == "NAME") name = std::move(value);
    else if (key == "VERSION") version = std::move(value);
  }
  if (pretty) return pretty;
  if (name && version) return *name + " " + *version;
  return name;
}

std::string os_version_text(std::optional<std::string> distribution, std::optional<std::string> kernel) {
  if (distribution && base::text::trim(*distribution).empty()) distribution.reset();
  if (kernel && base::text::trim(*kernel).empty()) kernel.reset();
  if (distribution && kernel) return fmt::format("{} ({})", base::text::trim(*distribution), base::text::trim(*kernel));
  if (distribution) return std::string(base::text::trim(*distribution));
  if (kernel) return fmt::format("Linux {}", base::text::trim(*kernel));
  return "unknown";
}

std::string os_version(const fs::path& os_release) {
  std::optional<std::string> distribution;
  if (auto text = crash::read_bounded(os_release, 64 * 1024)) distribution = distribution_name(*text);
  std::optional<std::string> kernel;
  if (struct utsname u{}; ::uname(&u) == 0) kernel = permissions::perm_truth::lossy_text(u.release);
  return os_version_text(std::move(distribution), std::move(kernel));
}

std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) != 0 || !*u.machine) return "unknown";
  return u.machine;
}

std::string environment_block(std::string_view os_version, std::string_view arch) {
#ifdef NDEBUG
  constexpr std::string_view build = "release";
#else
  constexpr std::string_view build = "debug";
#endif
  // The identity compiled into this build stands where a bundle's property list would.
  return fmt::format(
      "[Info.plist]\nCFBundleDisplayName: {}\nCFBundleIdentifier: {}\nCFBundleShortVersionString: {}\n"
      "LSMinimumSystemVersion: unknown\n\n[OS]\nos: {}\narch: {}\nbuild: {}\n",
      base::build_identity::kDisplayName, base::build_identity::kBundleId, base::build_identity::kVersion, os_version,
      arch, build);
}

std::string permissions_block(const permissions::PermissionReport& r, const permissions::tap_seam::TapHealth& tap) {
  return fmt::format(
      "accessibility: {}\nmicrophone: {}\nasr_model_ready: {}\nasr_detail: {}\nall_critical_ok: {}\n"
      "tap_re_arms: {}\ntap_re_arms_by_timeout: {}\ntap_re_arms_by_user_input: {}\n",
      r.accessibility, r.microphone, r.asr_ok, r.asr_detail, r.all_critical_ok, tap.rearms_total,
      tap.rearms_after_timeout, tap.rearms_after_input);
}

std::string models_block(std::string_view selected, const models::Catalog& catalog) {
  std::string out = fmt::format("selected_asr_model: {}\n\n[asr catalog]\n", selected);
  for (const auto& m : catalog.models) out += fmt::format("{}: downloaded={}\n", m.id, models::is_downloaded(m));
  out += "\n[polish catalog]\n";
  for (const auto& m : catalog.polish_models)
    out += fmt::format("{}: downloaded={}\n", m.id, models::is_polish_downloaded(m));
  return out;
}

std::span<const std::string_view> log_file_names() {
  return crash::kLogFiles;
}

std::vector<std::pair<std::string, std::string>> read_logs(const fs::path& logs_dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto name : log_file_names()) {
    const auto path = logs_dir / name;
    std::error_code ec;
    // Only the log files themselves: a link or a folder under that name is not read.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    auto text = base::fsutil::read_file(path);
    if (!text) continue;
    out.emplace_back(std::string(name), permissions::perm_truth::lossy_text(*text));
  }
  return out;
}

// ---- sending ----

nlohmann::ordered_json to_json(const SendOutcome& o) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, o, method, path, recipient, message);
  return j;
}

fs::path desktop_dir(const fs::path& home) {
  std::error_code ec;
  const auto desktop = home / "Desktop";
  return fs::is_directory(desktop, ec) ? desktop : home;
}

std::string mail_subject(std::string_view version, const std::optional<std::string>& headline) {
  if (headline) return fmt::format("Murmel crash report \u2014 v{} \u2014 {}", version, *headline);
  return fmt::format("Murmel crash report \u2014 v{}", version);
}

std::string body_text(std::string_view version, std::string_view os, const std::optional<std::string>& headline) {
  const std::string what = headline ? fmt::format("Most recent crash: {}", *headline)
                                    : "No crash was recorded on this computer \u2014 sending diagnostics anyway.";
  const std::string lines[] = {
      fmt::format("Murmel {} on {}", version, os),
      what,
      "",
      "The attached zip is a diagnostics bundle. It contains logs, the crash",
      "summary, permission states and the model catalog state \u2014 no recordings,",
      "no transcripts, no database. Murmel redacted the logs before packing them:",
      "paths, account names, tokens and long numbers are gone, and every word",
      "left is one the app itself ships. It showed me the contents first.",
      "",
      "What I was doing when it happened:",
  };
  std::string out;
  for (std::size_t i = 0; i < std::size(lines); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n\n";
}

SendOutcome compose_outcome(const fs::path& zip) {
  const std::string email(support_email());
  return {"compose", permissions::perm_truth::lossy_text(zip.string()), email,
          permissions::named(fmt::format("A message to {} is open with the file attached. Nothing has been sent "
                                         "\u2014 read it, add what you were doing, and press send.",
                                         email))};
}

SendOutcome fallback_outcome(platform::Handoff& handoff, const fs::path& zip) {
  reveal_in_file_manager(handoff, zip);
  copy_address_to_clipboard(handoff);
  const std::string email(support_email());
  return {"reveal", permissions::perm_truth::lossy_text(zip.string()), email,
          permissions::named(fmt::format(
              "Murmel could not open your mail app. The file is {} (selected in your file manager) and {} is on "
              "your clipboard \u2014 attach the file to an email to that address.",
              where(zip), email))};
}

SendOutcome unanswered_outcome(const fs::path& zip) {
  const std::string email(support_email());
  const auto message = fmt::format("The file is {}. Attach it to an email to {}.", where(zip), email);
  return {"reveal", permissions::perm_truth::lossy_text(zip.string()), email, permissions::named(message)};
}

bool compose_email(platform::Handoff& handoff, const std::optional<fs::path>& attachment, std::string_view subject,
                   std::string_view body, bool probe) {
  platform::MailDraft draft;
  draft.to = std::string(support_email());
  draft.subject = std::string(subject);
  draft.body = std::string(body);
  draft.attachment = attachment;
  return handoff.compose_email(draft, probe);
}

void reveal_in_file_manager(platform::Handoff& handoff, const fs::path& path) {
  if (auto shown = handoff.reveal(path); !shown)
    base::logging::warn(kTarget, "support bundle: reveal failed ({})", shown.error());
}

void copy_address_to_clipboard(platform::Handoff& handoff) {
  if (auto copied = handoff.copy_text(support_email()); !copied)
    base::logging::warn(kTarget, "support bundle: address not copied to clipboard");
}

}  // namespace support
