// Feeds arbitrary bytes to the WAV reader as a file: takes, recovered clips and files
// the person hands to "--transcribe-file" may be cut off, damaged or not WAV at all.
// Reading answers samples or a sentence, never crashes; the shortfall check agrees.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "audio/wav.h"
#include "base/fsutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Memory-backed where there is one: every input is written and flushed to disk.
  static const std::filesystem::path path = [] {
    std::error_code ec;
    const auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                     : std::filesystem::temp_directory_path();
    return base / ("wav-fuzz-" + std::to_string(::getpid()) + ".wav");
  }();
  if (!base::fsutil::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const auto samples = audio::record::read_wav_16k_mono(path);
  if (samples && samples->empty()) std::abort();  // an empty read is reported, never answered
  if (!samples && samples.error().empty()) std::abort();
  if (const auto short_by = audio::record::wav_shortfall(path)) {
    if (!(short_by->held_seconds >= 0) || !(short_by->declared_seconds > short_by->held_seconds)) std::abort();
  }
  return 0;
}
