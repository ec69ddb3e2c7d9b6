#include "meetings/meeting_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/logging.h"
#include "base/threads.h"
#include "base/timefmt.h"
#include "meetings/meeting_finalize.h"

namespace meetings {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "murmel::meetings::journal";
constexpr std::size_t kSpillBuffer = 8192;
constexpr auto kFlushEvery = std::chrono::milliseconds(250);

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Recordings hold the user's voice: every journal file is private to the user.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

std::optional<std::string> make_dirs(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return std::nullopt;
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  fs::permissions(folder, static_cast<fs::perms>(kDirMode), ec);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_journal_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return errno_text(errno);
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errno_text(err);
    }
    at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return errno_text(errno);
  return std::nullopt;
}

namespace {

bool write_fd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A spill file behind an 8 KiB buffer: written through when the buffer fills, pushed
// to the operating system on request.
class SpillFile {
 public:
  explicit SpillFile(int fd) : fd_(fd) { buf_.reserve(kSpillBuffer); }
  SpillFile(SpillFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  SpillFile& operator=(SpillFile&&) = delete;
  ~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<std::string> append(std::span<const std::int16_t> samples) {
    for (std::int16_t s : samples) {
      auto u = static_cast<std::uint16_t>(s);
      buf_.push_back(static_cast<char>(u & 0xff));
      buf_.push_back(static_cast<char>(u >> 8));
      if (buf_.size() >= kSpillBuffer) {
        if (auto e = push()) return e;
      }
    }
    return std::nullopt;
  }
  std::optional<std::string> push() {
    if (buf_.empty()) return std::nullopt;
    bool ok = write_fd(fd_, buf_.data(), buf_.size());
    int err = errno;
    buf_.clear();
    if (!ok) return errno_text(err);
    return std::nullopt;
  }

 private:
  int fd_;
  std::vector<char> buf_;
};

std::string index_line(const IndexRecord& r) {
  json j = {{"captured_samples", r.captured_samples}, {"host_ns", r.host_ns}, {"spilled_samples", r.spilled_samples}};
  return j.dump() + "\n";
}

std::string path_text(const fs::path& p) {
  // Invalid UTF-8 is replaced when the marker is dumped.
  return p.string();
}

}  // namespace

// ---- queue ----------------------------------------------------------------------

JournalQueue::JournalQueue(std::size_t depth) : depth_(std::max<std::size_t>(depth, 1)) {}

JournalQueue::Send JournalQueue::try_send(JournalMsg msg) {
  std::lock_guard lk(mu_);
  if (sender_closed_) return Send::closed;
  if (receiver_closed_ || items_.size() >= depth_) return Send::refused;
  items_.push_back(std::move(msg));
  readable_.notify_one();
  return Send::sent;
}

bool JournalQueue::send(JournalMsg msg) {
  std::unique_lock lk(mu_);
  writable_.wait(lk, [&] { return sender_closed_ || receiver_closed_ || items_.size() < depth_; });
  if (sender_closed_ || receiver_closed_) return false;
  items_.push_back(std::move(msg));
  readable_.notify_one();
  return true;
}

JournalQueue::Recv JournalQueue::recv_for(JournalMsg& out, std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  if (!readable_.wait_for(lk, wait, [&] { return !items_.empty() || sender_closed_; })) return Recv::timeout;
  if (items_.empty()) return Recv::closed;
  out = std::move(items_.front());
  items_.pop_front();
  writable_.notify_one();
  return Recv::message;
}

void JournalQueue::close_sender() {
  std::lock_guard lk(mu_);
  sender_closed_ = true;
  readable_.notify_all();
  writable_.notify_all();
}

void JournalQueue::close_receiver() {
  std::lock_guard lk(mu_);
  receiver_closed_ = true;
  items_.clear();
  writable_.notify_all();
}

bool JournalQueue::sender_open() const {
  std::lock_guard lk(mu_);
  return !sender_closed_;
}

// ---- files ------------------------------------------------------------------------

JournalPaths journal_paths(const fs::path& folder, const std::string& jid, std::size_t tracks) {
  JournalPaths p;
  p.folder = folder;
  p.marker = folder / (jid + ".meeting.in_progress.json");
  tracks = std::max<std::size_t>(tracks, 1);
  for (std::size_t n = 0; n < tracks; ++n) {
    p.spills.push_back(folder / fmt::format("{}.t{}.spill.pcm", jid, n));
    p.indexes.push_back(n == 0 ? folder / (jid + ".index.jsonl") : folder / fmt::format("{}.t{}.index.jsonl", jid, n));
  }
  return p;
}

std::string marker_text(const JournalPaths& paths, std::chrono::system_clock::time_point started_at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(started_at.time_since_epoch()).count() % 1'000'000'000;
  if (ns < 0) ns += 1'000'000'000;
  int digits = ns == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
  json tracks = json::array();
  for (std::size_t n = 0; n < paths.spills.size(); ++n) {
    json t = {{"spill", path_text(paths.spills[n])}, {"track", n}};
    t["index"] = n < paths.indexes.size() ? json(path_text(paths.indexes[n])) : json(nullptr);
    tracks.push_back(std::move(t));
  }
  json marker = {
      {"index", paths.indexes.empty() ? std::string() : path_text(paths.indexes[0])},
      {"kind", "meeting"},
      {"sample_rate", kMeetingRate},
      {"started_at", base::timefmt::rfc3339_utc(started_at, digits)},
      {"state", "recording"},
      {"tracks", std::move(tracks)},
      {"version", 1},
  };
  return marker.dump(-1, ' ', false, json::error_handler_t::replace);
}

void write_all_index_records(std::span<const int> index_fds, const std::vector<std::shared_ptr<PendingIndex>>& pending) {
  for (std::size_t n = 0; n < index_fds.size() && n < pending.size(); ++n) {
    if (index_fds[n] < 0) continue;
    std::vector<IndexRecord> taken;
    {
      std::lock_guard lk(pending[n]->mu);
      taken.swap(pending[n]->records);
    }
    if (taken.empty()) continue;
    std::string text;
    for (const auto& r : taken) text += index_line(r);
    (void)write_fd(index_fds[n], text.data(), text.size());
  }
}

void meeting_writer_loop(JournalQueue& queue, const JournalPaths& paths,
                         const std::vector<std::shared_ptr<PendingIndex>>& pending) {
  // However the writer ends, producers and finalize must stop waiting on it.
  struct Closer {
    JournalQueue& q;
    ~Closer() { q.close_receiver(); }
  } closer{queue};

  if (auto e = make_dirs(paths.folder)) {
    base::logging::warn(kTarget, "MV91 meeting journal off (recovery dir): {}", *e);
    return;
  }
  std::vector<SpillFile> spills;
  for (const auto& p : paths.spills) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) {
      base::logging::warn(kTarget, "MV91 meeting journal off (spill): {}: {}", p.string(), errno_text(errno));
      return;
    }
    spills.emplace_back(fd);
  }
  if (auto e = write_journal_file(paths.marker, marker_text(paths, std::chrono::system_clock::now()))) {
    base::logging::warn(kTarget, "MV91 meeting journal off (marker): {}", *e);
    spills.clear();
    std::error_code ec;
    for (const auto& p : paths.spills) fs::remove(p, ec);
    return;
  }
  std::vector<int> index_fds;
  for (const auto& p : paths.indexes) index_fds.push_back(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  struct FdCloser {
    std::vector<int>& fds;
    ~FdCloser() {
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
  } fd_closer{index_fds};

  JournalState state = JournalState::partial;
  auto last_flush = std::chrono::steady_clock::now();
  for (;;) {
    JournalMsg msg;
    auto got = queue.recv_for(msg, kFlushEvery);
    if (got == JournalQueue::Recv::closed) break;
    if (got == JournalQueue::Recv::message) {
      if (auto* b = std::get_if<JournalBlock>(&msg)) {
        if (b->track >= spills.size()) continue;
        if (auto e = spills[b->track].append(b->samples)) {
          base::logging::warn(kTarget, "MV91 meeting spill write stopped: {}", *e);
          return;
        }
      } else {
        state = std::get<JournalStateMsg>(msg).state;
      }
    }
    write_all_index_records(index_fds, pending);
    auto now = std::chrono::steady_clock::now();
    if (now - last_flush >= kFlushEvery) {
      for (auto& s : spills) (void)s.push();
      last_flush = now;
    }
  }
  write_all_index_records(index_fds, pending);
  for (auto& s : spills) (void)s.push();
  auto text = base::fsutil::read_file(paths.marker);
  if (text) {
    auto marker = json::parse(*text, nullptr, false);
    if (marker.is_object()) {
      marker["state"] = std::string(journal_state_text(state));
      (void)write_journal_file(paths.marker, marker.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
}

// ---- splices ------------------------------------------------------------------------

std::vector<SilenceSplice> plan_silence_splices_indexed(std::span<const IndexRecord> records) {
  auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  std::vector<SilenceSplice> out;
  if (records.empty()) return out;
  if (std::uint64_t gap = sub(records[0].captured_samples, records[0].spilled_samples); gap >= 16)
    out.push_back({0, 0, gap});
  for (std::size_t k = 1; k < records.size(); ++k) {
    const auto& p = records[k - 1];
    const auto& c = records[k];
    std::uint64_t spilled = sub(c.spilled_samples, p.spilled_samples);
    std::uint64_t by_count = sub(sub(c.captured_samples, p.captured_samples), spilled);
    std::uint64_t by_clock = 0;
    if (c.host_ns > p.host_ns) {
      std::uint64_t wall = (c.host_ns - p.host_ns) / 62'500;
      by_clock = sub(wall, spilled);
      if (by_clock < 4'000) by_clock = 0;
      by_clock = std::min<std::uint64_t>(by_clock, 57'600'000);
    }
    std::uint64_t samples = (by_count >= 16 && by_count >= by_clock) ? by_count : by_clock;
    if (samples > 0) out.push_back({k, p.spilled_samples, samples});
  }
  return out;
}

// ---- journal ------------------------------------------------------------------------

std::unique_ptr<MeetingJournal> MeetingJournal::start_with_depth(const fs::path& folder, std::size_t tracks,
                                                                 std::size_t depth) {
  tracks = std::max<std::size_t>(tracks, 1);
  depth = std::max<std::size_t>(depth, 1);
  std::unique_ptr<MeetingJournal> j(new MeetingJournal());
  j->jid_ = base::timefmt::uuid_v4();
  j->paths_ = journal_paths(folder, j->jid_, tracks);

  fs::path lock_path = folder / (j->jid_ + ".meeting.lock");
  if (auto e = make_dirs(folder)) {
    base::logging::warn(kTarget, "MV91 meeting journal lock off (dir): {}", *e);
  } else if (int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode); fd < 0) {
    base::logging::warn(kTarget, "MV91 meeting journal lock off (open): {}", errno_text(errno));
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    base::logging::warn(kTarget, "MV91 meeting journal lock off (flock): {}", errno_text(errno));
    ::close(fd);
  } else {
    j->lock_fd_ = fd;
  }

  j->queue_ = std::make_shared<JournalQueue>(depth);
  for (std::size_t n = 0; n < tracks; ++n) j->pending_.push_back(std::make_shared<PendingIndex>());
  try {
    j->writer_ = base::spawn_named("tv-meeting-journal", [q = j->queue_, paths = j->paths_, pending = j->pending_] {
      meeting_writer_loop(*q, paths, pending);
    });
  } catch (const std::system_error&) {
    base::logging::warn(kTarget, "MV91 meeting journal off (writer thread)");
    if (j->lock_fd_ >= 0) ::close(std::exchange(j->lock_fd_, -1));
    j->finalized_ = true;  // nothing was written, so nothing to discard
    return nullptr;
  }
  return j;
}

MeetingJournal::~MeetingJournal() {
  if (!finalized_) discard();
  hang_up();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

MeetingJournal::Queued MeetingJournal::send_block(std::size_t track, std::vector<std::int16_t> samples) {
  std::uint64_t n = samples.size();
  switch (queue_->try_send(JournalBlock{std::move(samples), track})) {
    case JournalQueue::Send::sent: return Queued::sent;
    case JournalQueue::Send::refused: dropped_ += n; return Queued::dropped;
    case JournalQueue::Send::closed: return Queued::closed;
  }
  return Queued::closed;
}

void MeetingJournal::index_track(std::size_t track, IndexRecord record) {
  if (track >= pending_.size()) return;
  std::lock_guard lk(pending_[track]->mu);
  pending_[track]->records.push_back(record);
}

void MeetingJournal::hang_up() {
  if (hung_up_) return;
  hung_up_ = true;
  queue_->close_sender();
  if (writer_.joinable()) writer_.join();
  if (auto d = dropped_.load(); d != 0)
    base::logging::warn(kTarget,
                        "MV91 meeting journal fell behind: {} sample(s) dropped (spliced as silence on finalize)", d);
}

std::optional<FinalizedMeeting> MeetingJournal::finalize(JournalState state) {
  if (queue_->sender_open()) (void)queue_->send(JournalStateMsg{state});
  hang_up();
  finalized_ = true;
  auto done = finalize_meeting_marker(paths_.marker);
  if (!done) {
    base::logging::warn(kTarget, "MV91 meeting finalize failed ({}) — left for the next launch", done.error());
    return std::nullopt;
  }
  std::error_code ec;
  fs::remove(paths_.folder / (jid_ + ".meeting.lock"), ec);
  return std::move(*done);
}

void MeetingJournal::discard() {
  hang_up();
  std::error_code ec;
  fs::remove(paths_.marker, ec);
  if (lock_fd_ >= 0) fs::remove(paths_.folder / (jid_ + ".meeting.lock"), ec);
  for (const auto& p : paths_.indexes) fs::remove(p, ec);
  for (const auto& p : paths_.spills) fs::remove(p, ec);
}

}  // namespace meetings
