#pragma once
// Which parts of a recording are speech.
//
// The warm detector runs the Silero model on 30 ms frames: it is loaded once at launch
// and trims a dictation take to its spoken part, and finds speech spans for meeting
// chunk planning. The energy classifier needs no model: it judges 20 ms frames by
// loudness against a threshold that adapts to the recording, for a take's speech time,
// its pauses and where an over-long take is cut.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/voice_activity.h"

namespace audio::vad {

inline constexpr std::size_t kFrame = 480;  // 30 ms at 16 kHz
inline constexpr std::uint32_t kRate = 16000;
inline constexpr std::size_t kTrimPadding = 1440;       // 90 ms kept around a take's voiced region
inline constexpr std::size_t kMinSpeechSamples = 2400;  // 150 ms of speech make a take spoken

// A per-frame speech classifier with recurrent state.
class FrameVad {
 public:
  virtual ~FrameVad() = default;
  // Forgets what earlier frames left behind (the start of a pass).
  virtual void reset() = 0;
  virtual std::expected<bool, std::string> is_zuzez(std::span<const float> frame) = 0;
};

class SileroModel;

// The Silero model as a frame classifier: voiced when the probability is above 0.3.
class SileroVad final : public FrameVad {
 public:
  static constexpr float kThreshold = 0.3f;
  explicit SileroVad(std::unique_ptr<SileroModel> model);
  ~SileroVad() override;
  void reset() override;
  std::expected<bool, std::string> is_zuzez(std::span<const float> frame) override;

 private:
  std::unique_ptr<SileroModel> model_;
  float threshold_ = kThreshold;
};

// A take cut to its voiced region, when there was something to cut.
struct Isolated {
  std::optional<std::vector<float>> trimmed;
  std::size_t trimmed_from = 0;  // where `trimmed` begins in the take
  double voiced_seconds = 0;
  bool has_speech = false;
};

// Spans of sample indices, end exclusive.
using SampleSpans = std::vector<std::pair<std::size_t, std::size_t>>;

class WarmVad;

// A take's frame pass run as the take records: one frame at a time, on a classifier
// of its own, so meeting passes on the shared one go on meanwhile. One take holds it at
// a time; it is released when the pass is dropped.
class StreamPass {
 public:
  StreamPass(std::shared_ptr<WarmVad> owner, std::unique_lock<std::mutex> lock, FrameVad& classifier);
  StreamPass(StreamPass&&) noexcept = default;
  StreamPass& operator=(StreamPass&&) noexcept = default;
  // Classifies the next frame (kFrame samples at 16 kHz); after an error the pass
  // classifies nothing more and keeps the error.
  void push_frame(std::span<const float> frame);
  const std::vector<bool>& voiced() const { return voiced_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::shared_ptr<WarmVad> owner_;
  std::unique_lock<std::mutex> lock_;
  FrameVad* classifier_;
  std::vector<bool> voiced_;
  std::optional<std::string> error_;
};

class WarmVad final : public audio::vad::ZuzezActivity, public std::enable_shared_from_this<WarmVad> {
 public:
  static constexpr unsigned kPreRoll = 15;
  static constexpr unsigned kHangover = 15;
  static constexpr unsigned kMinOnset = 2;

  // "load silero vad: {}" on failure.
  static std::expected<std::shared_ptr<WarmVad>, std::string> load(const std::filesystem::path& model);
  // `take_classifier` (a second session of the same model) serves the passes of takes
  // while they record; without it takes are judged after they end.
  explicit WarmVad(std::unique_ptr<FrameVad> classifier, std::unique_ptr<FrameVad> take_classifier = nullptr);

  // A pass for the take being recorded; none without a take classifier or while
  // another take holds it.
  std::optional<StreamPass> begin_stream();

  // The take cut to its speech (with 90 ms of padding), judged by a speech state
  // machine: two voiced frames start speech, which keeps 15 frames before and after.
  std::expected<Isolated, std::string> isolate(std::span<const float> samples, std::uint32_t rate);
  // Speech spans in seconds from the raw frame decisions (blips dropped, runs widened).
  std::expected<std::vector<std::pair<double, double>>, std::string> speech_spans(std::span<const float> samples,
                                                                                  std::uint32_t rate);
  std::expected<std::vector<std::pair<double, double>>, std::string> voiced_spans(
      std::span<const float> samples) override {
    return speech_spans(samples, kRate);
  }

 private:
  // One frame decision per whole frame, with the classifier's state reset first.
  std::expected<std::vector<bool>, std::string> frame_pass(std::span<const float> samples, std::uint32_t rate);

  std::mutex mu_;  // one pass at a time: the classifier's state belongs to it
  std::unique_ptr<FrameVad> classifier_;
  std::mutex take_mu_;  // held by the one stream pass
  std::unique_ptr<FrameVad> take_classifier_;
};

// `isolate` over frame decisions already taken (one per whole kFrame of `samples`).
Isolated isolate_decided(const std::vector<bool>& voiced, std::span<const float> samples, std::uint32_t rate);

// Speech spans in seconds from frame decisions already taken over `count` samples: a
// lone voiced frame is a click and dropped, every voiced frame widens its run by one
// frame on each side.
std::vector<std::pair<double, double>> spans_of_decisions(const std::vector<bool>& decided, std::size_t count,
                                                          std::uint32_t rate);

// Frames marked by the take state machine over raw decisions.
std::vector<bool> mark_speech(const std::vector<bool>& voiced, unsigned pre_roll = WarmVad::kPreRoll,
                              unsigned hangover = WarmVad::kHangover, unsigned min_onset = WarmVad::kMinOnset);

// The samples from 90 ms before the first span to 90 ms after the last (all of them
// without spans).
std::vector<float> trim_to_voiced(std::span<const float> samples, const SampleSpans& spans);

}  // namespace audio::vad

namespace audio::record {

// The energy classifier's verdict: one flag per 20 ms frame.
struct VoicedFrames {
  std::vector<std::uint8_t> flags;
  double frame_seconds = 0;
};

// Nothing for no samples, a zero rate or less than one frame.
std::optional<VoicedFrames> voiced_frames(std::span<const float> samples, std::uint32_t rate);

}  // namespace audio::record
