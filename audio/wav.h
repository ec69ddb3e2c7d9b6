#pragma once
// WAV files of the take path: 16-bit clips, 32-bit float spill files, and one reader
// for both.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace audio::record {

// A float sample as a 16-bit clip sample: clamped to [-1, 1], scaled by 32767 and
// truncated toward zero (so -32767 ... 32767). Not-a-number becomes 0.
std::int16_t clip_sample(float x);

// An open mono WAV file being written.
class WavWriter {
 public:
  enum class Format { Pcm16, Float32 };
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                      Format format);
  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) noexcept;
  ~WavWriter();  // closes without reporting errors

  // Float32 files take the samples as they are; Pcm16 files take them through
  // `clip_sample`. On an error the first `written_on_error()` of them reached the file.
  std::expected<void, std::string> write(std::span<const float> samples);
  std::uint64_t written_on_error() const { return partial_; }
  // Pcm16 files only: 16-bit samples written as they are.
  std::expected<void, std::string> write_i16(std::span<const std::int16_t> samples);

  // Completes the header's length fields, flushes to the disk and closes.
  std::expected<void, std::string> finish();

 private:
  struct Handle;
  explicit WavWriter(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
  std::uint64_t partial_ = 0;
};

// A 16-bit integer mono WAV at `sample_rate`. A partly written file is left as it is.
std::expected<void, std::string> write_wav_i16(const std::filesystem::path& path, std::uint32_t sample_rate,
                                               std::span<const float> samples);

// A WAV whose data chunk declares more audio than the file holds (a copy cut off, a
// download ended early), in seconds; nothing for a whole file, one whose writer left no
// length, or no WAV at all. The reader itself takes what is there.
struct WavShortfall {
  double declared_seconds;
  double held_seconds;
};
std::optional<WavShortfall> wav_shortfall(const std::filesystem::path& path);

// The rates a microphone or a recorder produces; a header outside them is damaged or
// made to hurt (1 Hz asked the resampler for 16,000 samples for every one in the file).
inline constexpr int kMinWavRate = 8000;
inline constexpr int kMaxWavRate = 192000;
inline constexpr int kMaxWavChannels = 32;
// The longest audio read whole: beyond it a file is read a block at a time (WavReader).
inline constexpr double kMaxWholeWavSeconds = 4.0 * 3600.0;

// A WAV file read as 16 kHz mono a block at a time, so a file of any length is held
// only as far as the caller keeps it: channels are averaged and other rates resampled
// as the blocks go by. A damaged tail ends the file; everything before it is read.
class WavReader {
 public:
  // Refuses what is no WAV, a sample rate outside [kMinWavRate, kMaxWavRate] and more
  // than kMaxWavChannels channels, each with its sentence.
  static std::expected<WavReader, std::string> open(const std::filesystem::path& path);
  WavReader(WavReader&&) noexcept;
  WavReader& operator=(WavReader&&) noexcept;
  ~WavReader();

  // Appends the next samples, about `at_most` of them (at least one block's worth);
  // 0 once the file has ended.
  std::size_t read(std::vector<float>& out, std::size_t at_most);
  // What the header says the file holds, in seconds.
  double declared_seconds() const;

 private:
  struct State;
  explicit WavReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Any WAV the system writes (or a user supplies) as 16 kHz mono floats: channels are
// averaged and other rates are resampled. Refuses what WavReader refuses and a file of
// more than kMaxWholeWavSeconds.
std::expected<std::vector<float>, std::string> read_wav_16k_mono(const std::filesystem::path& path);

}  // namespace audio::record
