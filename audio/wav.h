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

// Any WAV the system writes (or a user supplies) as 16 kHz mono floats: channels are
// averaged and other rates are resampled.
std::expected<std::vector<float>, std::string> read_wav_16k_mono(const std::filesystem::path& path);

}  // namespace audio::record
