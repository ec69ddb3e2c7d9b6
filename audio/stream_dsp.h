#pragma once
// The take's signal path: native-rate, possibly multi-channel blocks become the take's
// 16 kHz mono signal as they arrive (down-mix, 80 Hz high-pass, level statistics,
// resampling, a journal copy, and spilling all but the newest second to disk).
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/journal.h"
#include "audio/resample.h"
#include "audio/rt_capture.h"
#include "audio/take_prep.h"

namespace audio::record {

// What a stopped take captured.
struct CapturedAudio {
  std::optional<CaptureJournal> journal;
  // 16 kHz mono samples held in memory. With a spill file that was completed normally
  // this is empty; for a damaged take it is the part after the spill file's end.
  std::vector<float> samples;
  std::optional<CaptureSpill> spill;
  std::uint32_t sample_rate = 16000;
  // Normalisation gain for finalisation to apply (1.0 when none applies).
  float gain = 1.0f;
  bool device_errored = false;
  // The spill file failed part-way: the take is `spill` (its beginning, when the file
  // could still be completed) followed by `samples`, and the journal still holds all
  // of it. Such a take must be reported as damaged, not decoded from its tail alone.
  bool damaged = false;
  // What was prepared while the take recorded (noise suppression, voice decisions),
  // when the take was armed with a preparation.
  std::optional<PreparedTake> prepared;
};

class StreamDsp {
 public:
  static constexpr std::size_t kKeepInMemory = 16000;  // one second at 16 kHz

  StreamDsp(std::uint32_t sample_rate, std::uint16_t channels);

  // Installs the take's journal, spill writer and preparation (at arm).
  void install(std::optional<CaptureJournal> journal, std::optional<SpillWriter> spill,
               std::shared_ptr<TakePrep> prep = nullptr);

  // One block of interleaved native-rate samples.
  void push(std::span<const float> interleaved);
  // Moves all but the newest second (all of it when `final`) to the spill file.
  void drain_to_spill(bool final);
  // Flushes everything, hands the take over and leaves the DSP as new.
  CapturedAudio take();
  // The input format changed: flushes the resampler to the end of what it received
  // (journalling the new output), then continues with a high-pass and resampler for
  // the new rate. The 16 kHz output, statistics, journal and spill carry on.
  void retune(std::uint32_t sample_rate, std::uint16_t channels);

  const std::vector<float>& output() const { return output_; }
  std::uint64_t spilled() const { return spilled_; }
  // 16 kHz samples the take has produced so far (spilled plus held in memory).
  std::uint64_t produced() const { return spilled_ + output_.size(); }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  const std::optional<CaptureJournal>& journal() const { return journal_; }
  std::optional<CaptureJournal>& journal() { return journal_; }

 private:
  void send_to_journal(std::size_t from);
  // Hands the output from `from` on to the journal and the preparation.
  void hand_on(std::size_t from);
  // The level the take would get if it ended now.
  float gain() const;

  std::optional<CaptureJournal> journal_;
  resample::StreamResampler resampler_;
  std::vector<float> output_;
  std::vector<float> mono_;
  std::optional<SpillWriter> spill_;
  std::shared_ptr<TakePrep> prep_;
  std::optional<resample::Biquad> high_pass_;
  double sum_squares_ = 0;
  std::uint64_t sample_count_ = 0;
  std::uint64_t spilled_ = 0;
  std::uint32_t sample_rate_;
  float peak_ = 0;
  std::uint16_t channels_;
  bool all_finite_ = true;
};

// The DSP as shared between the consumer and the capture worker.
struct SharedDsp {
  SharedDsp(std::uint32_t sample_rate, std::uint16_t channels) : dsp(sample_rate, channels) {}
  std::mutex mu;
  StreamDsp dsp;
};

// The sink the consumer hands to `fan_out_block`; the consumer holds the DSP's lock
// for the block.
class DictationDsp final : public DictationSink {
 public:
  explicit DictationDsp(StreamDsp& dsp) : dsp_(dsp) {}
  void push_native(std::span<const float> interleaved) override { dsp_.push(interleaved); }

 private:
  StreamDsp& dsp_;
};

}  // namespace audio::record
