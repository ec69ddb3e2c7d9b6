#include "audio/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/logging.h"
#include "base/threads.h"
#include "base/timefmt.h"

namespace audio::record {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "murmel::audio::journal";
constexpr std::size_t kWriteBuffer = 8192;

std::string errno_text(int e) { return std::strerror(e); }

// The bounded queue between the take's producers and its journal writer.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<JournalWrite> items;
  bool sender_closed = false;
  bool receiver_gone = false;

  bool try_send(JournalWrite&& m) {
    {
      std::lock_guard lock(mu);
      if (receiver_gone || sender_closed || items.size() >= CaptureJournal::kQueueCapacity) return false;
      items.push_back(std::move(m));
    }
    cv.notify_one();
    return true;
  }
  std::optional<JournalWrite> recv() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !items.empty() || sender_closed; });
    if (items.empty()) return std::nullopt;
    JournalWrite m = std::move(items.front());
    items.pop_front();
    return m;
  }
  void close_sender() {
    {
      std::lock_guard lock(mu);
      sender_closed = true;
    }
    cv.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu);
    receiver_gone = true;
    items.clear();
  }
};

// 0, or the errno of the failed write.
int write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

void append_marker_line(const fs::path& markers, const std::string& line) {
  int fd = ::open(markers.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::logging::warn(kTarget, "MV92 device-change marker not written to {}: {}", markers.string(),
                        errno_text(errno));
    return;
  }
  std::string text = line + "\n";
  if (int e = write_all(fd, text.data(), text.size()); e != 0)
    base::logging::warn(kTarget, "MV92 device-change marker not written to {}: {}", markers.string(), errno_text(e));
  ::close(fd);
}

void run_writer(const fs::path& recovery_dir, const fs::path& spill_path, const fs::path& marker_path,
                Queue& queue) {
  if (auto r = base::fsutil::create_dirs(recovery_dir); !r) {
    base::logging::warn(kTarget, "MV63 journal off for this take (recovery dir): {}", r.error());
    return;
  }
  int fd = ::open(spill_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::logging::warn(kTarget, "MV63 journal off for this take (spill): {}", errno_text(errno));
    return;
  }
  // The marker is what the next launch looks for, so it appears whole or not at all:
  // a marker cut short by a crash would leave a journal nobody can read.
  auto marker = journal_marker_json(spill_path, std::chrono::system_clock::now());
  if (auto r = base::fsutil::write_file_atomic(marker_path, marker); !r) {
    base::logging::warn(kTarget, "MV63 journal off for this take (marker): {}", r.error());
    ::close(fd);
    ::unlink(spill_path.c_str());
    return;
  }
  const fs::path markers = markers_path_for(spill_path);
  char buf[kWriteBuffer];
  std::uint64_t total = 0;
  while (auto message = queue.recv()) {
    if (auto* m = std::get_if<JournalMarker>(&*message)) {
      append_marker_line(markers, m->line);
      continue;
    }
    const auto& samples = std::get<JournalSamples>(*message).samples;
    std::size_t used = 0;
    int error = 0;
    auto flush = [&] {
      error = write_all(fd, buf, used);
      if (error == 0) total += used;
      used = 0;
      return error == 0;
    };
    // Each block goes to the file at once (no sync to the disk): a killed process
    // loses nothing it handed to the kernel.
    for (std::int16_t sample : samples) {
      if (used == kWriteBuffer && !flush()) break;
      auto u = static_cast<std::uint16_t>(sample);
      buf[used++] = static_cast<char>(u & 0xff);
      buf[used++] = static_cast<char>(u >> 8);
    }
    if (error == 0 && used > 0) flush();
    if (error != 0) {
      base::logging::warn(kTarget, "MV63 journal write stopped after {} bytes: {}", total, errno_text(error));
      ::close(fd);
      return;
    }
  }
  ::close(fd);
}

}  // namespace

std::int16_t journal_sample(float x) { return clip_sample(x); }

fs::path markers_path_for(const fs::path& spill_path) {
  fs::path p = spill_path;
  p.replace_extension("markers.jsonl");
  return p;
}

std::string journal_marker_json(const fs::path& spill_path, std::chrono::system_clock::time_point started_at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(started_at.time_since_epoch()).count() %
            1'000'000'000;
  if (ns < 0) ns += 1'000'000'000;
  int digits = ns == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
  nlohmann::json j;  // keys in byte order: sample_rate, spill, started_at, version
  j["sample_rate"] = 16000;
  j["spill"] = spill_path.string();
  j["started_at"] = base::timefmt::rfc3339_utc(started_at, digits, false);
  j["version"] = 1;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct CaptureJournal::State {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::atomic<std::uint64_t> dropped{0};
  fs::path marker_path;
  fs::path spill_path;
  std::thread writer;
  bool keep_files = false;
};

CaptureJournal::CaptureJournal(std::unique_ptr<State> s) : s_(std::move(s)) {}
CaptureJournal::CaptureJournal(CaptureJournal&&) noexcept = default;
CaptureJournal& CaptureJournal::operator=(CaptureJournal&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}
CaptureJournal::~CaptureJournal() { close(); }

std::expected<CaptureJournal, std::string> CaptureJournal::open(const fs::path& recovery_dir, const fs::path& spill_path,
                                                                const fs::path& marker_path) {
  auto s = std::make_unique<State>();
  s->marker_path = marker_path;
  s->spill_path = spill_path;
  try {
    s->writer = base::spawn_named("tv-capture-journal", [recovery_dir, spill_path, marker_path, q = s->queue] {
      try {
        run_writer(recovery_dir, spill_path, marker_path, *q);
      } catch (const std::exception& e) {
        base::logging::error(kTarget, "capture journal writer failed: {}", e.what());
      }
      q->close_receiver();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return CaptureJournal(std::move(s));
}

void CaptureJournal::send(JournalWrite message) {
  if (!s_->queue->try_send(std::move(message))) s_->dropped.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t CaptureJournal::dropped() const { return s_->dropped.load(std::memory_order_relaxed); }
const fs::path& CaptureJournal::marker_path() const { return s_->marker_path; }
const fs::path& CaptureJournal::spill_path() const { return s_->spill_path; }
void CaptureJournal::keep_files() { s_->keep_files = true; }

void CaptureJournal::close() {
  if (!s_) return;
  s_->queue->close_sender();
  if (s_->writer.joinable()) s_->writer.join();
  if (auto n = dropped(); n > 0)
    base::logging::warn(kTarget, "MV63 journal fell behind: {} spill write(s) dropped (audio intact)", n);
  if (!s_->keep_files) {
    std::error_code ec;
    fs::remove(s_->marker_path, ec);
    fs::remove(s_->spill_path, ec);
    fs::remove(markers_path_for(s_->spill_path), ec);
  }
  s_.reset();
}

CaptureSpill& CaptureSpill::operator=(CaptureSpill&& o) noexcept {
  if (this != &o) {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

CaptureSpill::~CaptureSpill() {
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
}

SpillWriter::SpillWriter(fs::path path, fs::path recovery_dir, WavWriter wav)
    : path_(std::move(path)), recovery_dir_(std::move(recovery_dir)), wav_(std::move(wav)) {}

SpillWriter::SpillWriter(SpillWriter&& o) noexcept
    : path_(std::move(o.path_)),
      recovery_dir_(std::move(o.recovery_dir_)),
      wav_(std::move(o.wav_)),
      written_(o.written_),
      failed_(o.failed_),
      finished_(o.finished_) {
  o.wav_.reset();
  o.finished_ = true;
}

SpillWriter& SpillWriter::operator=(SpillWriter&& o) noexcept {
  if (this != &o) {
    abandon();
    path_ = std::move(o.path_);
    recovery_dir_ = std::move(o.recovery_dir_);
    wav_ = std::move(o.wav_);
    written_ = o.written_;
    failed_ = o.failed_;
    finished_ = o.finished_;
    o.wav_.reset();
    o.finished_ = true;
  }
  return *this;
}

SpillWriter::~SpillWriter() { abandon(); }

std::optional<SpillWriter> SpillWriter::open(const fs::path& clip_path, const fs::path& recovery_dir) {
  fs::path path = clip_path;
  path.replace_extension("capture.wav");
  if (auto r = base::fsutil::create_dirs(path.parent_path()); !r) {
    base::logging::warn(kTarget, "M3 capture spill off for this take (dir): {}", r.error());
    return std::nullopt;
  }
  auto wav = WavWriter::create(path, 16000, WavWriter::Format::Float32);
  if (!wav) {
    base::logging::warn(kTarget, "M3 capture spill off for this take: {}", wav.error());
    return std::nullopt;
  }
  return SpillWriter(std::move(path), recovery_dir, std::move(*wav));
}

std::expected<void, std::string> SpillWriter::write(std::span<const float> samples) {
  if (failed_ || !wav_) return std::unexpected(std::string("the spill file is closed"));
  auto r = wav_->write(samples);
  if (!r) {
    written_ += wav_->written_on_error();
    failed_ = true;
    return r;
  }
  written_ += samples.size();
  return {};
}

std::expected<CaptureSpill, std::string> SpillWriter::finish() {
  finished_ = true;
  if (!wav_) return std::unexpected(std::string("the spill file is closed"));
  auto r = wav_->finish();
  wav_.reset();
  if (!r) {
    std::error_code ec;
    fs::remove(path_, ec);
    return std::unexpected(r.error());
  }
  return CaptureSpill(path_);
}

void SpillWriter::discard() {
  finished_ = true;
  wav_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

void SpillWriter::abandon() {
  if (finished_ || !wav_) return;
  finished_ = true;
  // A writer that failed part-way still holds the take's beginning: keep it too.
  if (written_ == 0) {
    discard();
    return;
  }
  auto r = wav_->finish();
  wav_.reset();
  std::error_code ec;
  if (!r) {
    fs::remove(path_, ec);
    return;
  }
  if (!base::fsutil::create_dirs(recovery_dir_)) return;
  fs::path dest = recovery_dir_ / path_.filename();
  fs::rename(path_, dest, ec);
  if (!ec) {
    base::logging::warn(kTarget, "M3 take aborted mid-spill — {} samples kept at {}", written_, dest.string());
    return;
  }
  std::error_code copy_ec;
  fs::copy_file(path_, dest, fs::copy_options::overwrite_existing, copy_ec);
  if (!copy_ec) fs::remove(path_, ec);
}

}  // namespace audio::record
