#pragma once
// What a windowed long-take decode reports while it runs: the window plan, each decoded
// window's text and, on request, the text merged so far; and how those calls become
// "transcribe_progress" events for the pages.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/events.h"

namespace transcription::transcribe_progress {

class TakeObserver {
 public:
  virtual ~TakeObserver() = default;
  // Called once, before the first window.
  virtual void planned(std::uint64_t windows) = 0;
  // Called for each successfully decoded window, in order (failed windows are skipped).
  virtual void chunk_done(std::string_view text) = 0;
  // Asked after each decoded window while no window of the take has failed.
  virtual bool wants_prefix() { return false; }
  // The text merged from every window so far; `end_sample` is where the window's
  // content ends, at the decode's sample rate.
  virtual void prefix_done(std::uint64_t /*window_index*/, std::uint64_t /*end_sample*/,
                           std::string_view /*merged_text*/) {}
};

class NoObserver final : public TakeObserver {
 public:
  void planned(std::uint64_t) override {}
  void chunk_done(std::string_view) override {}
};

struct TranscribeProgress {
  std::uint32_t chunk = 0;         // 1-based number of the window just finished
  std::uint32_t of = 0;            // windows planned
  std::uint32_t words_so_far = 0;

  bool operator==(const TranscribeProgress&) const = default;
};
nlohmann::json to_json(const TranscribeProgress& p);

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void progress(const TranscribeProgress& p) = 0;
};

// Turns observer calls into progress records. Built by the caller for one take; the
// sink is borrowed and must outlive it.
class TakeProgress final : public TakeObserver {
 public:
  explicit TakeProgress(ProgressSink& sink) : sink_(sink) {}
  void planned(std::uint64_t windows) override;
  void chunk_done(std::string_view text) override;

 private:
  ProgressSink& sink_;
  bool planned_ = false;
  std::uint32_t of_ = 0;
  std::uint32_t chunk_ = 0;
  std::uint32_t words_so_far_ = 0;
};

inline constexpr std::string_view kEventName = "transcribe_progress";

// Pushes each record to the pages; a record that cannot be delivered is dropped.
class AppProgress final : public ProgressSink {
 public:
  explicit AppProgress(base::events::Emitter& emitter) : emitter_(emitter) {}
  void progress(const TranscribeProgress& p) override;

 private:
  base::events::Emitter& emitter_;
};

}  // namespace transcription::transcribe_progress
