#include "meetings/meeting_finalize.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/text.h"
#include "meetings/meeting_capture.h"
#include "meetings/meeting_journal.h"

namespace meetings {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "murmel::meetings::recovery";
constexpr std::string_view kMarkerSuffix = ".meeting.in_progress.json";
constexpr std::size_t kChunk = 4096;  // samples: 8 KiB

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A marker is plain text anyone could have edited: a path it names is reduced to its
// file name and used beside the marker only when it is one of this journal's files.
std::optional<fs::path> confined(const fs::path& dir, const std::string& jid, const std::string& named) {
  std::string name = fs::path(named).filename().string();
  if (name.size() <= jid.size() + 1 || name.compare(0, jid.size() + 1, jid + ".") != 0) return std::nullopt;
  return dir / name;
}

std::vector<IndexRecord> read_index(const std::optional<fs::path>& path) {
  std::vector<IndexRecord> out;
  if (!path) return out;
  // A line per spilled block: a day-long meeting stays far below the bound. A pipe or a
  // link under the index's name is not read.
  auto text = base::fsutil::read_file(*path);
  if (!text) return out;
  for (size_t start = 0; start < text->size();) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + start, end - start);
    start = end + 1;
    auto j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    auto field = [&](const char* k) -> std::optional<std::uint64_t> {
      auto it = j.find(k);
      if (it == j.end() || !it->is_number_integer()) return std::nullopt;
      if (it->is_number_unsigned()) return it->get<std::uint64_t>();
      auto v = it->get<std::int64_t>();
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    };
    auto h = field("host_ns"), c = field("captured_samples"), s = field("spilled_samples");
    if (h && c && s) out.push_back({*h, *c, *s});
  }
  return out;
}

// Streams the spill into the WAV, inserting each splice's zeros before the sample at
// its position and the rest after the last sample.
std::expected<std::uint64_t, std::string> spill_to_wav(int spill_fd, const fs::path& spill, const fs::path& wav,
                                                       std::uint32_t rate, const std::vector<SilenceSplice>& splices) {
  auto w = audio::record::WavWriter::create(wav, rate, audio::record::WavWriter::Format::Pcm16);
  if (!w) return std::unexpected(fmt::format("wav {}: {}", wav.string(), w.error()));
  std::vector<std::int16_t> out;
  out.reserve(kChunk);
  std::uint64_t written = 0;
  auto flush = [&]() -> std::expected<void, std::string> {
    if (out.empty()) return {};
    auto r = w->write_i16(out);
    written += out.size();
    out.clear();
    return r;
  };
  auto zeros = [&](std::uint64_t n) -> std::expected<void, std::string> {
    while (n > 0) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk - out.size()));
      out.insert(out.end(), take, 0);
      n -= take;
      if (out.size() == kChunk)
        if (auto r = flush(); !r) return r;
    }
    return {};
  };
  std::size_t next = 0;
  std::uint64_t pos = 0;
  unsigned char buf[kChunk * 2];
  std::size_t carry = 0;  // a byte left from the previous read
  for (;;) {
    ssize_t n = ::read(spill_fd, buf + carry, sizeof buf - carry);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("read {}: {}", spill.string(), errno_text(errno)));
    }
    if (n == 0) break;
    std::size_t have = carry + static_cast<std::size_t>(n);
    std::size_t whole = have / 2 * 2;
    for (std::size_t i = 0; i < whole; i += 2) {
      while (next < splices.size() && splices[next].at == pos) {
        if (auto r = zeros(splices[next].samples); !r) return std::unexpected(r.error());
        ++next;
      }
      // Splices planned before a position already passed still go in, in order.
      while (next < splices.size() && splices[next].at < pos) {
        if (auto r = zeros(splices[next].samples); !r) return std::unexpected(r.error());
        ++next;
      }
      out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(buf[i] | (buf[i + 1] << 8))));
      ++pos;
      if (out.size() == kChunk)
        if (auto r = flush(); !r) return std::unexpected(r.error());
    }
    carry = have - whole;
    if (carry) buf[0] = buf[whole];
  }
  for (; next < splices.size(); ++next)
    if (auto r = zeros(splices[next].samples); !r) return std::unexpected(r.error());
  if (auto r = flush(); !r) return std::unexpected(r.error());
  if (auto r = w->finish(); !r) return std::unexpected(r.error());
  return written;
}

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::optional<FinalizedMeeting>, std::string> finalize_meeting_marker(const fs::path& marker) {
  auto text = base::fsutil::read_file(marker);
  if (!text) return std::unexpected(text.error());
  json m;
  try {
    m = json::parse(*text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const fs::path dir = marker.parent_path();
  const std::string file = marker.filename().string();
  FinalizedMeeting out;
  out.jid = file.size() > kMarkerSuffix.size() && file.ends_with(kMarkerSuffix)
                ? file.substr(0, file.size() - kMarkerSuffix.size())
                : file;
  std::uint32_t rate = kMeetingRate;
  if (m.is_object()) {
    if (auto it = m.find("sample_rate"); it != m.end() && it->is_number_integer() && it->get<std::int64_t>() > 0 &&
                                         it->get<std::int64_t>() <= 0xffffffffLL)
      rate = static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  bool complete = m.is_object() && m.contains("state") && m["state"].is_string() && m["state"] == "complete";

  std::optional<fs::path> index0;
  if (m.is_object() && m.contains("index") && m["index"].is_string())
    index0 = confined(dir, out.jid, m["index"].get<std::string>());
  else
    index0 = fs::path(marker).replace_extension("index.jsonl");

  std::vector<fs::path> spills_named;
  if (m.is_object() && m.contains("tracks") && m["tracks"].is_array()) {
    const auto& tracks = m["tracks"];
    for (std::size_t k = 0; k < tracks.size(); ++k) {
      const auto& t = tracks[k];
      if (!t.is_object() || !t.contains("spill") || !t["spill"].is_string()) continue;
      auto spill = confined(dir, out.jid, t["spill"].get<std::string>());
      if (spill) spills_named.push_back(*spill);
      std::optional<fs::path> index;
      if (t.contains("index") && t["index"].is_string())
        index = confined(dir, out.jid, t["index"].get<std::string>());
      else if (k == 0)
        index = index0;
      else
        index = dir / fmt::format("{}.t{}.index.jsonl", out.jid, k);
      auto records = read_index(index);
      if (auto r = measure_true_rate(static_cast<std::uint32_t>(k), records)) out.rates.push_back(*r);
      auto splices = plan_silence_splices_indexed(records);
      for (const auto& s : splices) out.spliced_samples += s.samples;

      if (!spill) continue;
      int fd = ::open(spill->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      FdGuard spill_guard{fd};  // closes on every path
      (void)spill_guard;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_size < 2) continue;
      fs::path wav = dir / fmt::format("{}.t{}.wav", out.jid, k);
      auto written = spill_to_wav(fd, *spill, wav, rate, splices);
      if (!written) {
        std::error_code ec;
        fs::remove(wav, ec);
        return std::unexpected(written.error());
      }
      if (*written > 0) {
        out.tracks.push_back(wav);
        out.track_indices.push_back(k);
        out.seconds = std::max(out.seconds, static_cast<double>(*written) / rate);
      }
    }
  }
  out.state = complete && out.spliced_samples == 0 ? JournalState::complete : JournalState::partial;
  std::error_code ec;
  for (const auto& s : spills_named) fs::remove(s, ec);
  fs::path row_path = dir / (out.jid + ".meeting.row");
  if (auto row = base::fsutil::read_file(row_path)) {
    if (auto t = base::text::trim_ascii(*row); !t.empty()) out.row = std::string(t);
  }
  fs::remove(row_path, ec);
  fs::path tomb_path = dir / (out.jid + ".meeting.deleted");
  if (auto tomb = base::fsutil::read_file(tomb_path))
    out.deleted = out.row && base::text::trim_ascii(*tomb) == *out.row;
  fs::remove(tomb_path, ec);
  fs::remove(marker, ec);
  if (out.tracks.empty()) return std::optional<FinalizedMeeting>{};
  return std::optional<FinalizedMeeting>(std::move(out));
}

std::vector<FinalizedMeeting> recover_orphaned_meetings(const fs::path& folder) {
  std::vector<FinalizedMeeting> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  std::vector<fs::path> markers;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() > kMarkerSuffix.size() && base::text::ascii_iends_with(name, kMarkerSuffix))
      markers.push_back(it->path());
  }
  for (const auto& marker : markers) {
    std::string name = marker.filename().string();
    std::string jid = name.substr(0, name.size() - kMarkerSuffix.size());
    fs::path lock_path = folder / (jid + ".meeting.lock");
    FdGuard lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (lock.fd < 0) {
      base::logging::warn(kTarget, "MV91 orphaned meeting {} not checked ({}) — left for the next launch",
                          marker.string(), errno_text(errno));
      continue;
    }
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        base::logging::info(kTarget, "MV91 meeting journal {} is live in another process — left alone",
                            marker.string());
      else
        base::logging::warn(kTarget, "MV91 orphaned meeting {} not locked ({}) — left for the next launch",
                            marker.string(), errno_text(errno));
      continue;
    }
    auto done = finalize_meeting_marker(marker);
    if (!done) {
      base::logging::warn(kTarget, "MV91 orphaned meeting {} not recovered ({}) — left for the next launch",
                          marker.string(), done.error());
      continue;
    }
    fs::remove(lock_path, ec);
    if (*done) out.push_back(std::move(**done));
  }
  return out;
}

std::vector<std::string> remove_journals_bound_to(const fs::path& folder, std::string_view meeting_id) {
  std::vector<std::string> removed;
  if (meeting_id.empty()) return removed;  // no meeting has an empty id; never match blank rows
  constexpr std::string_view kRow = ".meeting.row";
  std::vector<std::string> jids;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= kRow.size() || !name.ends_with(kRow)) continue;
    auto text = base::fsutil::read_file(it->path());
    if (text && base::text::trim_ascii(*text) == meeting_id) jids.push_back(name.substr(0, name.size() - kRow.size()));
  }
  if (ec && jids.empty()) return removed;
  for (const auto& jid : jids) {
    fs::path lock_path = folder / (jid + ".meeting.lock");
    FdGuard lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (lock.fd < 0) {
      base::logging::warn(kTarget, "meeting delete: journal {} not checked ({}) — left", jid, errno_text(errno));
      continue;
    }
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      std::string lock_error = errno_text(errno);
      if (auto e = write_journal_file(folder / (jid + ".meeting.deleted"), meeting_id))
        base::logging::warn(
            kTarget,
            "meeting delete: journal {} is live or unlockable ({}) — left; tombstone not written ({}), so a "
            "crash would recover it as audio",
            jid, lock_error, *e);
      else
        base::logging::info(kTarget, "meeting delete: journal {} is live or unlockable ({}) — left, tombstoned", jid,
                            lock_error);
      continue;
    }
    std::string prefix = jid + ".";
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(prefix) && name != jid + ".meeting.lock") files.push_back(it->path());
    }
    for (const auto& f : files) {
      std::error_code rm;
      if (fs::remove(f, rm)) {
        base::logging::info(kTarget, "meeting delete: removed {}", f.string());
      } else if (rm && rm != std::errc::no_such_file_or_directory) {
        base::logging::warn(kTarget, "meeting delete: {} not removed: {}", f.string(), rm.message());
      }
    }
    fs::remove(lock_path, ec);
    removed.push_back(jid);
  }
  return removed;
}

}  // namespace meetings
