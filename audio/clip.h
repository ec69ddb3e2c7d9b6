#pragma once
// A finished take's clip: a 16-bit WAV of exactly the samples that are decoded,
// written in the background while the take decodes, with a second name (the in-flight
// link) in the recovery folder for as long as the decode runs.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/journal.h"

namespace audio::record {

// Makes `link` a second name of `clip` (a hard link, or where that fails a full copy
// made through `<link>.partial` and a rename, so the link is never half-written).
std::expected<void, std::string> link_in_flight(const std::filesystem::path& clip, const std::filesystem::path& link);

class ClipWav {
 public:
  // Starts the writer thread "tv-clip-wav" and returns at once. The link is
  // `<recovery>/<take id>.decoding.wav` when a recovery folder is given.
  //
  // The take's capture journal, when handed over, is kept until the clip and its link
  // exist, so a crash at any moment leaves the journal or a complete linked clip: it is
  // dropped (deleting its files) once the link is made, and otherwise when the clip is
  // kept or dropped.
  static ClipWav spawn(std::filesystem::path clip_path, std::vector<float> samples,
                       std::optional<std::filesystem::path> recovery_dir,
                       std::optional<CaptureJournal> journal = std::nullopt);
  ClipWav(ClipWav&&) noexcept;
  ClipWav& operator=(ClipWav&&) noexcept;
  // Waits for the writer, deletes the link and, unless kept, the clip.
  ~ClipWav();

  // The clip's file stem (the take id), or nothing when the path has none.
  std::optional<std::string> take_id() const;
  // Waits for the writer and moves the clip to `<recovery>/<take id>.wav` (replacing a
  // file of that name); the link is deleted. Returns the new path.
  std::expected<std::filesystem::path, std::string> keep_for_recovery(const std::filesystem::path& recovery_dir);

  const std::filesystem::path& path() const;
  std::optional<std::filesystem::path> in_flight() const;
  bool kept() const;

  struct State;

 private:
  explicit ClipWav(std::unique_ptr<State> s);
  void join();
  void release();
  std::unique_ptr<State> s_;
};

}  // namespace audio::record
