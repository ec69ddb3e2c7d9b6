#pragma once
// The crash-safe journal of a meeting recording.
//
// While a meeting records, one writer thread ("tv-meeting-journal") streams every
// track's 16 kHz 16-bit samples into a raw spill file per track, beside a JSON marker
// saying a meeting is being recorded and a per-track index tying spilled samples to
// the host clock. The capture side never waits for the disk: it hands blocks to a
// bounded queue and only counts what the queue refuses. Finalization turns the files
// into WAV tracks, filling every gap the index reveals with planned silence; after a
// crash the next launch finds the marker and finalizes the same files.
//
// Files in the meetings folder, named by the journal id {jid} (a UUID v4):
//   {jid}.meeting.in_progress.json  marker          {jid}.meeting.lock   ownership lock
//   {jid}.t{n}.spill.pcm            raw track audio {jid}.index.jsonl    track 0 index
//   {jid}.t{n}.index.jsonl          index, n >= 1   {jid}.meeting.row    bound meeting id
//   {jid}.meeting.deleted           tombstone       {jid}.t{n}.wav       finished track
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "meetings/journal_types.h"

namespace meetings {

struct JournalBlock {
  std::vector<std::int16_t> samples;
  std::size_t track = 0;
};
struct JournalStateMsg {
  JournalState state = JournalState::partial;
};
using JournalMsg = std::variant<JournalBlock, JournalStateMsg>;

// The bounded channel between the producers and the writer. Once the writer has ended
// every send fails at once, so nothing ever waits on a writer that is gone.
class JournalQueue {
 public:
  explicit JournalQueue(std::size_t depth);
  enum class Send { sent, refused, closed };
  // Never waits: refused when full or when the writer is gone, closed once hung up.
  Send try_send(JournalMsg msg);
  // Waits for room; false once hung up or the writer is gone.
  bool send(JournalMsg msg);
  enum class Recv { message, timeout, closed };
  // Closed once the senders have hung up and everything queued was taken.
  Recv recv_for(JournalMsg& out, std::chrono::milliseconds wait);
  void close_sender();
  void close_receiver();
  bool sender_open() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable readable_, writable_;
  std::deque<JournalMsg> items_;
  std::size_t depth_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// One track's index records waiting for the writer.
struct PendingIndex {
  std::mutex mu;
  std::vector<IndexRecord> records;
};

// Where the writer puts everything.
struct JournalPaths {
  std::filesystem::path folder;
  std::filesystem::path marker;
  std::vector<std::filesystem::path> spills;
  std::vector<std::filesystem::path> indexes;
};

// The names of a journal's files for `tracks` tracks (at least one).
JournalPaths journal_paths(const std::filesystem::path& folder, const std::string& jid, std::size_t tracks);

// A plain whole-file write of one of a journal's small files (marker, row, tombstone):
// written in place, private to the user; the error text on failure.
std::optional<std::string> write_journal_file(const std::filesystem::path& path, std::string_view text);

// The marker's JSON text for a journal that records `paths` (state "recording").
std::string marker_text(const JournalPaths& paths, std::chrono::system_clock::time_point started_at);

// The body of the writer thread.
void meeting_writer_loop(JournalQueue& queue, const JournalPaths& paths,
                         const std::vector<std::shared_ptr<PendingIndex>>& pending);

// Moves every track's pending records into its open index file (-1: none); write
// errors are ignored.
void write_all_index_records(std::span<const int> index_fds, const std::vector<std::shared_ptr<PendingIndex>>& pending);

// The silence one track needs, in record order (so `at` never decreases).
std::vector<SilenceSplice> plan_silence_splices_indexed(std::span<const IndexRecord> records);

class MeetingJournal {
 public:
  // None when the writer thread cannot be started. Tracks and depth below 1 count as 1.
  static std::unique_ptr<MeetingJournal> start_with_depth(const std::filesystem::path& folder, std::size_t tracks,
                                                          std::size_t depth);
  // An unfinalized journal is discarded: its files are deleted.
  ~MeetingJournal();
  MeetingJournal(const MeetingJournal&) = delete;
  MeetingJournal& operator=(const MeetingJournal&) = delete;

  enum class Queued { sent, dropped, closed };
  // Non-blocking: a refused block is counted in `dropped`; nothing is sent once hung up.
  Queued send_block(std::size_t track, std::vector<std::int16_t> samples);
  // Queues a record for the track's index file; an unknown track is ignored.
  void index_track(std::size_t track, IndexRecord record);
  // Closes the queue, waits for the writer and reports drops. Idempotent.
  void hang_up();
  // Writes the final state and turns the files into WAV tracks; none when no track
  // produced audio or finalization failed (then every file stays for the next launch).
  std::optional<FinalizedMeeting> finalize(JournalState state);

  const std::string& jid() const { return jid_; }
  const JournalPaths& paths() const { return paths_; }
  std::size_t tracks() const { return paths_.spills.size(); }
  std::uint64_t dropped() const { return dropped_.load(); }
  bool locked() const { return lock_fd_ >= 0; }
  bool queue_open() const { return queue_->sender_open(); }

 private:
  MeetingJournal() = default;
  void discard();

  std::shared_ptr<JournalQueue> queue_;
  std::string jid_;
  JournalPaths paths_;
  std::vector<std::shared_ptr<PendingIndex>> pending_;
  std::thread writer_;
  std::atomic<std::uint64_t> dropped_{0};
  int lock_fd_ = -1;
  bool finalized_ = false;
  bool hung_up_ = false;
};

}  // namespace meetings
