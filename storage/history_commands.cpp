#include "storage/history_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"
#include "storage/history.h"

namespace storage::history {

namespace {

using nlohmann::json;

std::string os_error(int err) { return std::system_category().message(err); }

std::expected<nlohmann::json, std::string> erase_with(const LiveState& live,
                                                      std::expected<EraseReport, std::string> (EraseService::*run)(),
                                                      EraseService& erase) {
  if (auto refusal = refuse_erase_while_live(live)) return std::unexpected(std::move(*refusal));
  auto report = (erase.*run)();
  if (!report) return std::unexpected(report.error());
  if (report->failed > 0)
    return std::unexpected(fmt::format(
        "{} file(s) could not be removed from Murmel's data folder — open it from Settings and delete them by hand.",
        report->failed));
  return to_json(*report);
}

std::string local_stamp(std::chrono::system_clock::time_point now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// A file written through an 8 KiB buffer. Errors are the operating system's text.
class BufferedFile {
 public:
  static constexpr std::size_t kBufferBytes = 8 * 1024;

  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kBufferBytes); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, std::string> write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferBytes) {
      if (auto r = flush(); !r) return r;
      if (bytes.size() >= kBufferBytes) return write_all(bytes);
    }
    buffer_.append(bytes);
    return {};
  }

  std::expected<void, std::string> flush() {
    auto r = write_all(buffer_);
    buffer_.clear();
    return r;
  }

  // Flushes, syncs to disk and closes, so the data is on disk before the file is renamed.
  std::expected<void, std::string> finish() {
    if (auto r = flush(); !r) return r;
    if (::fsync(fd_) != 0) return std::unexpected(os_error(errno));
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
  }

 private:
  std::expected<void, std::string> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_;
  std::string buffer_;
};

void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::optional<db::TranscriptEntry> newest_entry(db::Database& db, std::string_view label) {
  auto page = db::list_transcripts_page(db, 1, std::nullopt, std::nullopt);
  if (!page) {
    base::logging::warn(kLogTarget, "{}: db read failed: {}", label, page.error());
    return std::nullopt;
  }
  if (page->empty()) {
    base::logging::info(kLogTarget, "{}: history is empty", label);
    return std::nullopt;
  }
  return std::move(page->front());
}

// Starts a paste in the background; a failed outcome is logged as "<what> failed: ...".
void paste_in_background(std::shared_ptr<TextDelivery> delivery, std::string text, std::string_view what,
                         const Spawn& spawn) {
  spawn([delivery = std::move(delivery), text = std::move(text), what = std::string(what)] {
    auto outcome = delivery->insert_take(text);
    if (!outcome.success) base::logging::warn(kLogTarget, "{} failed: {}", what, outcome.message);
  });
}

}  // namespace

nlohmann::json to_json(const EraseReport& r) {
  nlohmann::json j;
  MURMEL_JSON_FIELDS(j, r, files_removed, bytes_removed, failed);
  return j;
}

std::expected<nlohmann::json, std::string> get_history(db::Database& db, std::optional<std::string> query,
                                                       std::optional<std::int64_t> limit,
                                                       const std::optional<db::HistoryCursor>& before) {
  auto page = db::list_transcripts_page(db, limit.value_or(kDefaultPageSize), query, before);
  if (!page) return std::unexpected(page.error());
  json out = json::array();
  for (const auto& e : *page) out.push_back(json(db::to_json(e)));
  return out;
}

std::expected<nlohmann::json, std::string> delete_entry(db::Database& db, std::string_view id) {
  if (auto r = db::delete_transcript(db, id); !r) return std::unexpected(r.error());
  return nullptr;
}

std::optional<std::string> refuse_erase_while_live(const LiveState& live) {
  if (live.dictation_recording() || live.dictation_busy()) return std::string(kRefuseWhileDictating);
  if (live.meeting_recording()) return std::string(kRefuseWhileMeeting);
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> clear_history(const LiveState& live, EraseService& erase) {
  return erase_with(live, &EraseService::clear_history_everywhere, erase);
}

std::expected<nlohmann::json, std::string> delete_all_recordings(const LiveState& live, EraseService& erase) {
  return erase_with(live, &EraseService::delete_all_recordings, erase);
}

std::expected<nlohmann::json, std::string> export_history(db::Database& db, const std::filesystem::path& data_root,
                                                          std::chrono::system_clock::time_point now) {
  const std::string stamp = local_stamp(now);
  const auto final_path = data_root / fmt::format("export-transcripts-{}.jsonl", stamp);
  const auto part_path = data_root / fmt::format(".export-transcripts-{}.jsonl.part", stamp);

  // The export holds every transcript: private from the first byte. A link where the
  // .part goes is refused, so the truncation and the mode change below can only ever
  // reach a file of our own.
  int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (::fchmod(fd, 0600) != 0) {  // a leftover .part may carry another mode
    int err = errno;
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(part_path, ec);
    return std::unexpected(os_error(err));
  }

  auto written = [&]() -> std::expected<std::size_t, std::string> {
    BufferedFile file(fd);
    auto count = db::for_each_transcript(db, [&](const db::TranscriptEntry& e) -> std::expected<void, std::string> {
      std::string line;
      try {
        line = db::to_json(e).dump();
      } catch (const nlohmann::json::exception& err) {
        return std::unexpected(std::string(err.what()));
      }
      line += '\n';
      return file.write(line);
    });
    if (!count) return count;
    if (auto r = file.finish(); !r) return std::unexpected(r.error());
    return count;
  }();
  if (!written) {
    std::error_code ec;
    std::filesystem::remove(part_path, ec);
    return std::unexpected(written.error());
  }

  std::error_code ec;
  std::filesystem::rename(part_path, final_path, ec);
  if (ec) return std::unexpected(ec.message());  // the complete .part stays for the user
  sync_folder(data_root);
  return json{{"path", final_path.string()}, {"count", *written}};
}

std::expected<nlohmann::json, std::string> copy_entry(TextDelivery& delivery, std::string_view text) {
  if (auto r = delivery.copy_text(text); !r) return std::unexpected(r.error());
  return nullptr;
}

std::expected<nlohmann::json, std::string> paste_entry(TextDelivery& delivery, std::string_view text) {
  PasteOutcome outcome;
  try {
    outcome = delivery.insert_take(text);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("paste task join failed: {}", e.what()));
  }
  if (!outcome.success) return std::unexpected(std::move(outcome.message));
  return outcome.message;
}

std::optional<std::string> last_transcript_text(db::Database& db, std::string_view label) {
  auto entry = newest_entry(db, label);
  if (!entry) return std::nullopt;
  return std::move(entry->text);
}

void copy_last_transcript(db::Database& db, std::shared_ptr<TextDelivery> delivery, const Spawn& spawn) {
  auto text = last_transcript_text(db, "copy last transcript");
  if (!text) return;
  spawn([delivery = std::move(delivery), text = std::move(*text)] {
    if (auto r = delivery->copy_text_sequenced(text); !r)
      base::logging::warn(kLogTarget, "copy last transcript failed: {}", r.error());
    else
      base::logging::info(kLogTarget, "copy last transcript: on the clipboard");
  });
}

void paste_last_transcript(db::Database& db, std::shared_ptr<TextDelivery> delivery, const Spawn& spawn) {
  auto text = last_transcript_text(db, "paste last transcript");
  if (!text) return;
  paste_in_background(std::move(delivery), std::move(*text), "paste last transcript", spawn);
}

void paste_raw_last_transcript(db::Database& db, std::shared_ptr<TextDelivery> delivery, const Spawn& spawn) {
  auto entry = newest_entry(db, "undo ai edit");
  if (!entry) return;
  const std::string_view raw = entry->raw_text ? base::text::trim(*entry->raw_text) : std::string_view{};
  if (raw.empty() || raw == base::text::trim(entry->text)) {
    base::logging::info(kLogTarget, "undo ai edit: raw matches the pasted text — nothing to undo");
    return;
  }
  // The raw text goes out exactly as stored, surrounding spaces included.
  paste_in_background(std::move(delivery), std::move(*entry->raw_text), "undo ai edit", spawn);
}

}  // namespace storage::history
