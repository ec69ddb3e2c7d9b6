#pragma once
// The crash journal and the spill file of a take.
//
// While a take is captured its 16 kHz samples go to two places on disk: a raw 16-bit
// journal in the recovery folder, written by its own thread, with a marker file saying
// a take is in progress (what the next launch looks for after a crash); and a float WAV
// spill file in the recordings folder, so a long take costs constant memory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/wav.h"

namespace audio::record {

// A 16 kHz float sample as a journal sample: the same conversion as the clip's
// (`clip_sample`), so a rebuilt take matches the clip it stands in for.
std::int16_t journal_sample(float x);

struct JournalSamples {
  std::vector<std::int16_t> samples;
};
struct JournalMarker {
  std::string line;  // one serialised device-change marker, without its line feed
};
using JournalWrite = std::variant<JournalSamples, JournalMarker>;

// `<dir>/<id>.spill.pcm` → `<dir>/<id>.spill.markers.jsonl`.
std::filesystem::path markers_path_for(const std::filesystem::path& spill_path);

// The marker object: {"sample_rate":16000,"spill":"<raw path>","started_at":"<utc>","version":1}.
std::string journal_marker_json(const std::filesystem::path& spill_path,
                                std::chrono::system_clock::time_point started_at);

// The handle of one take's journal. Dropping it closes the queue, waits for the writer
// and deletes the journal's files (unless they are to be kept).
class CaptureJournal {
 public:
  static constexpr std::size_t kQueueCapacity = 64;

  // Starts the writer thread "tv-capture-journal"; the error is the system's text when
  // the thread cannot be started.
  static std::expected<CaptureJournal, std::string> open(const std::filesystem::path& recovery_dir,
                                                         const std::filesystem::path& spill_path,
                                                         const std::filesystem::path& marker_path);
  CaptureJournal(CaptureJournal&&) noexcept;
  CaptureJournal& operator=(CaptureJournal&&) noexcept;
  ~CaptureJournal();

  // Never waits: when the queue is full or the writer has ended the message is
  // discarded and counted.
  void send(JournalWrite message);
  std::uint64_t dropped() const;

  const std::filesystem::path& marker_path() const;
  const std::filesystem::path& spill_path() const;
  std::filesystem::path markers_path() const { return markers_path_for(spill_path()); }

  // Leave the files in place when the handle is dropped, for the next launch to
  // rebuild the take from them (for a take whose other copies were lost).
  void keep_files();

  struct State;

 private:
  explicit CaptureJournal(std::unique_ptr<State> s);
  void close();
  std::unique_ptr<State> s_;
};

// The take's completed spill file, handed over at the stop. Dropping it deletes the file.
class CaptureSpill {
 public:
  explicit CaptureSpill(std::filesystem::path path) : path_(std::move(path)) {}
  CaptureSpill(CaptureSpill&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  CaptureSpill& operator=(CaptureSpill&& o) noexcept;
  ~CaptureSpill();
  const std::filesystem::path& path() const { return path_; }
  // Gives up ownership: the file stays on disk.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// The writer of `<recordings>/<take id>.capture.wav`, a 16 kHz mono float WAV.
class SpillWriter {
 public:
  // Nothing (after logging why) when the folder or the file cannot be created.
  static std::optional<SpillWriter> open(const std::filesystem::path& clip_path,
                                         const std::filesystem::path& recovery_dir);
  SpillWriter(SpillWriter&&) noexcept;
  SpillWriter& operator=(SpillWriter&&) noexcept;
  // A writer dropped before it was finished belongs to an abandoned take: what it
  // holds is completed and moved into the recovery folder, or deleted when empty.
  ~SpillWriter();

  // Appends samples. An error sets `failed`; the samples that did reach the file
  // before it still count in `written`, so the file and the caller agree on where
  // the spilled part ends.
  std::expected<void, std::string> write(std::span<const float> samples);

  // Completes the file and hands it over; the writer is finished either way, and the
  // file is deleted when it cannot be completed.
  std::expected<CaptureSpill, std::string> finish();
  // Closes and deletes the file; the writer is finished.
  void discard();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t written() const { return written_; }
  bool failed() const { return failed_; }
  bool finished() const { return finished_; }
  bool has_wav() const { return wav_.has_value(); }

 private:
  SpillWriter(std::filesystem::path path, std::filesystem::path recovery_dir, WavWriter wav);
  void abandon();

  std::filesystem::path path_;
  std::filesystem::path recovery_dir_;
  std::optional<WavWriter> wav_;
  std::uint64_t written_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace audio::record
