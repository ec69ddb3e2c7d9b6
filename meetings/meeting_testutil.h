#pragma once
// Fixtures shared by the meeting recorder's tests: hand-made journal folders, WAV
// files read back as 16-bit samples, and a fake device that plays a WAV file as a
// capture stream with consistent stamps.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture_stamp.h"
#include "meetings/journal_types.h"

namespace meetings::test {

namespace fs = std::filesystem;

inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string pcm_bytes(const std::vector<std::int16_t>& samples) {
  std::string s;
  for (auto v : samples) {
    auto u = static_cast<std::uint16_t>(v);
    s.push_back(static_cast<char>(u & 0xff));
    s.push_back(static_cast<char>(u >> 8));
  }
  return s;
}

inline std::string index_lines(const std::vector<IndexRecord>& records) {
  std::string s;
  for (const auto& r : records)
    s += nlohmann::json{{"captured_samples", r.captured_samples},
                        {"host_ns", r.host_ns},
                        {"spilled_samples", r.spilled_samples}}
             .dump() +
         "\n";
  return s;
}

// A marker for `jid` in `dir` naming one spill (and index) per track, as the writer
// would leave it.
inline fs::path write_marker(const fs::path& dir, const std::string& jid, std::size_t tracks,
                             const std::string& state = "recording") {
  nlohmann::json t = nlohmann::json::array();
  for (std::size_t n = 0; n < tracks; ++n) {
    auto index = n == 0 ? dir / (jid + ".index.jsonl") : dir / (jid + ".t" + std::to_string(n) + ".index.jsonl");
    t.push_back({{"index", index.string()},
                 {"spill", (dir / (jid + ".t" + std::to_string(n) + ".spill.pcm")).string()},
                 {"track", n}});
  }
  nlohmann::json m = {{"index", (dir / (jid + ".index.jsonl")).string()},
                      {"kind", "meeting"},
                      {"sample_rate", 16000},
                      {"started_at", "2026-01-01T00:00:00+00:00"},
                      {"state", state},
                      {"tracks", t},
                      {"version", 1}};
  auto p = dir / (jid + ".meeting.in_progress.json");
  write_bytes(p, m.dump());
  return p;
}

struct WavData {
  int rate = 0, channels = 0;
  std::vector<std::int16_t> samples;
};

inline WavData read_wav_i16(const fs::path& p) {
  SF_INFO info{};
  WavData out;
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return out;
  out.rate = info.samplerate;
  out.channels = info.channels;
  out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_short(f, out.samples.data(), static_cast<sf_count_t>(out.samples.size()));
  sf_close(f);
  return out;
}

// A float WAV of a sine tone, `channels` channels at `rate`.
inline void write_tone_wav(const fs::path& p, int rate, int channels, double seconds, double hz, double amplitude) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> v(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  sf_writef_float(f, v.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// Plays a WAV file as a capture device: blocks of `block_frames` frames, each with the
// stamp a device running exactly at the file's rate would give it.
class WavDevice {
 public:
  explicit WavDevice(const fs::path& p, std::uint32_t block_frames = 480) : frames_per_block_(block_frames) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) return;
    rate_ = static_cast<std::uint32_t>(info.samplerate);
    channels_ = static_cast<std::uint16_t>(info.channels);
    data_.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, data_.data(), info.frames);
    sf_close(f);
  }
  std::uint32_t rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }
  bool done() const { return frame_ * channels_ >= data_.size(); }
  // The next block and its stamp; `lost` frames are reported as dropped before it.
  template <typename Sink>
  void play_block(Sink&& sink, std::uint64_t lost = 0) {
    std::size_t begin = frame_ * channels_;
    std::size_t end = std::min(data_.size(), begin + std::size_t{frames_per_block_} * channels_);
    auto frames = static_cast<std::uint32_t>((end - begin) / channels_);
    dropped_ += lost;
    offered_ += lost;
    audio::record::CaptureStamp stamp{offered_ * 1'000'000'000ull / rate_, offered_, dropped_, frames, rate_};
    sink(std::span<const float>(data_.data() + begin, end - begin),
         std::span<const audio::record::CaptureStamp>(&stamp, 1));
    frame_ += frames;
    offered_ += frames;
  }

 private:
  std::uint32_t frames_per_block_;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 1;
  std::vector<float> data_;
  std::size_t frame_ = 0;
  std::uint64_t offered_ = 0, dropped_ = 0;
};

}  // namespace meetings::test
