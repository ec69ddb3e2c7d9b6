#include "audio/wav.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "audio/resample.h"

namespace audio::record {

namespace {

constexpr std::size_t kChunk = 4096;  // 8 KiB of 16-bit samples per write

std::string sf_text(SNDFILE* f) { return sf_strerror(f); }

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The reader refuses a header whose sample rate is 0 as malformed; such a file holds no
// playable audio, which is what callers are told.
bool declares_zero_rate(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char buf[4096];
  in.read(reinterpret_cast<char*>(buf), sizeof buf);
  auto n = static_cast<std::size_t>(in.gcount());
  if (n < 12 || std::memcmp(buf, "RIFF", 4) != 0 || std::memcmp(buf + 8, "WAVE", 4) != 0) return false;
  for (std::size_t at = 12; at + 8 <= n;) {
    std::uint32_t size = le32(buf + at + 4);
    if (std::memcmp(buf + at, "fmt ", 4) == 0) return at + 12 <= n && le32(buf + at + 12) == 0;
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  return false;
}

}  // namespace

std::optional<WavShortfall> wav_shortfall(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::error_code ec;
  const auto file_size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::uint32_t byte_rate = 0;
  std::uint64_t at = 12;
  for (int chunks = 0; chunks < 64 && at + 8 <= file_size; ++chunks) {
    unsigned char chunk[20];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(chunk), 8)) return std::nullopt;
    const std::uint32_t size = le32(chunk + 4);
    // fmt: format (2 bytes), channels (2), sample rate (4), then the bytes per second.
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && in.read(reinterpret_cast<char*>(chunk + 8), 12))
      byte_rate = le32(chunk + 16);
    if (std::memcmp(chunk, "data", 4) == 0) {
      // A writer that never finished leaves no length (0) or the streaming placeholder.
      if (size == 0 || size == 0xFFFFFFFFu || byte_rate == 0) return std::nullopt;
      const std::uint64_t held = file_size - (at + 8);
      if (held >= size) return std::nullopt;
      return WavShortfall{static_cast<double>(size) / byte_rate, static_cast<double>(held) / byte_rate};
    }
    at += 8 + static_cast<std::uint64_t>(size) + (size & 1);
  }
  return std::nullopt;
}

std::int16_t clip_sample(float x) {
  if (std::isnan(x)) return 0;
  float c = std::clamp(x, -1.0f, 1.0f);
  return static_cast<std::int16_t>(c * 32767.0f);
}

struct WavWriter::Handle {
  SNDFILE* file = nullptr;
  int fd = -1;  // ours: the library writes through it but never closes it
  Format format = Format::Float32;
  ~Handle() {
    if (file) sf_close(file);
    if (fd >= 0) ::close(fd);
  }
};

WavWriter::WavWriter(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
WavWriter::WavWriter(WavWriter&&) noexcept = default;
WavWriter& WavWriter::operator=(WavWriter&&) noexcept = default;
WavWriter::~WavWriter() = default;

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                        Format format) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | (format == Format::Pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
  // Takes hold the user's voice: the file is private from its first byte, also when a
  // file of that name is left from before, and a link put in its place is refused
  // rather than followed.
  auto h = std::make_unique<Handle>();
  h->format = format;
  h->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (h->fd < 0 || ::fchmod(h->fd, 0600) != 0) {
    const int err = errno;
    return std::unexpected(fmt::format("create {}: {}", path.string(), std::strerror(err)));
  }
  h->file = sf_open_fd(h->fd, SFM_WRITE, &info, SF_FALSE);
  if (!h->file) return std::unexpected(fmt::format("create {}: {}", path.string(), sf_text(nullptr)));
  // A plain header: readers of every kind accept it, and nothing depends on the peak.
  sf_command(h->file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return WavWriter(std::move(h));
}

std::expected<void, std::string> WavWriter::write(std::span<const float> samples) {
  partial_ = 0;
  if (!h_ || !h_->file) return std::unexpected(std::string("the WAV file is closed"));
  if (h_->format == Format::Float32) {
    auto n = static_cast<sf_count_t>(samples.size());
    sf_count_t done = sf_write_float(h_->file, samples.data(), n);
    if (done != n) {
      partial_ = done > 0 ? static_cast<std::uint64_t>(done) : 0;
      return std::unexpected(sf_text(h_->file));
    }
    return {};
  }
  short buf[kChunk];
  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    std::size_t n = std::min(kChunk, samples.size() - at);
    for (std::size_t i = 0; i < n; ++i) buf[i] = clip_sample(samples[at + i]);
    sf_count_t done = sf_write_short(h_->file, buf, static_cast<sf_count_t>(n));
    if (done != static_cast<sf_count_t>(n)) {
      partial_ = at + static_cast<std::uint64_t>(std::max<sf_count_t>(done, 0));
      return std::unexpected(sf_text(h_->file));
    }
  }
  return {};
}

std::expected<void, std::string> WavWriter::write_i16(std::span<const std::int16_t> samples) {
  partial_ = 0;
  if (!h_ || !h_->file) return std::unexpected(std::string("the WAV file is closed"));
  if (h_->format != Format::Pcm16) return std::unexpected(std::string("the WAV file does not hold 16-bit samples"));
  auto n = static_cast<sf_count_t>(samples.size());
  sf_count_t done = sf_write_short(h_->file, samples.data(), n);
  if (done != n) {
    partial_ = done > 0 ? static_cast<std::uint64_t>(done) : 0;
    return std::unexpected(sf_text(h_->file));
  }
  return {};
}

std::expected<void, std::string> WavWriter::finish() {
  if (!h_ || !h_->file) return std::unexpected(std::string("the WAV file is closed"));
  SNDFILE* f = h_->file;
  h_->file = nullptr;
  sf_command(f, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  std::string err;
  if (sf_error(f) != SF_ERR_NO_ERROR) err = sf_text(f);
  sf_write_sync(f);
  int rc = sf_close(f);
  if (err.empty() && rc != 0) err = sf_error_number(rc);
  const int fd = std::exchange(h_->fd, -1);
  if (::close(fd) != 0 && err.empty()) err = std::strerror(errno);
  if (!err.empty()) return std::unexpected(err);
  return {};
}

std::expected<void, std::string> write_wav_i16(const std::filesystem::path& path, std::uint32_t sample_rate,
                                               std::span<const float> samples) {
  auto w = WavWriter::create(path, sample_rate, WavWriter::Format::Pcm16);
  if (!w) return std::unexpected(w.error());
  if (auto r = w->write(samples); !r) return r;
  return w->finish();
}

struct WavReader::State {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  int channels = 1;
  std::optional<resample::StreamResampler> resampler;
  std::vector<float> frames;
  std::vector<float> mono;
  bool ended = false;
  ~State() {
    if (file) sf_close(file);
  }
};

WavReader::WavReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
WavReader::WavReader(WavReader&&) noexcept = default;
WavReader& WavReader::operator=(WavReader&&) noexcept = default;
WavReader::~WavReader() = default;

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->file = sf_open(path.c_str(), SFM_READ, &state->info);
  if (!state->file) {
    std::string why = sf_text(nullptr);
    if (declares_zero_rate(path)) return std::unexpected(fmt::format("no audio samples in {}", path.string()));
    return std::unexpected(fmt::format("open {}: {}", path.string(), why));
  }
  const auto& info = state->info;
  if (info.samplerate < kMinWavRate || info.samplerate > kMaxWavRate)
    return std::unexpected(fmt::format(
        "{} says its audio has {} samples a second; Murmel reads audio recorded at {} to {} samples a second",
        path.string(), info.samplerate, kMinWavRate, kMaxWavRate));
  if (info.channels < 1 || info.channels > kMaxWavChannels)
    return std::unexpected(fmt::format("{} says it has {} channels; Murmel reads 1 to {}", path.string(),
                                       info.channels, kMaxWavChannels));
  state->channels = info.channels;
  if (info.samplerate != 16000)
    state->resampler.emplace(static_cast<std::uint32_t>(info.samplerate), 16000u);
  return WavReader(std::move(state));
}

double WavReader::declared_seconds() const {
  return static_cast<double>(state_->info.frames) / static_cast<double>(state_->info.samplerate);
}

std::size_t WavReader::read(std::vector<float>& out, std::size_t at_most) {
  State& s = *state_;
  const std::size_t before = out.size();
  if (s.ended) return 0;
  const sf_count_t frames_per_read = std::max<sf_count_t>(static_cast<sf_count_t>(kChunk) / s.channels, 1);
  s.frames.resize(static_cast<std::size_t>(frames_per_read * s.channels));
  while (out.size() - before < std::max<std::size_t>(at_most, 1)) {
    // A truncated or damaged tail ends the read; everything before it is kept.
    const sf_count_t got = sf_readf_float(s.file, s.frames.data(), frames_per_read);
    if (got <= 0) {
      s.ended = true;
      if (s.resampler) s.resampler->flush(out);
      break;
    }
    const std::span<const float> block(s.frames.data(), static_cast<std::size_t>(got * s.channels));
    std::span<const float> mono = block;
    if (s.channels > 1) {
      s.mono.clear();
      resample::downmix(block, static_cast<std::size_t>(s.channels), s.mono);
      mono = s.mono;
    }
    if (s.resampler)
      s.resampler->push(mono, out);
    else
      out.insert(out.end(), mono.begin(), mono.end());
  }
  return out.size() - before;
}

std::expected<std::vector<float>, std::string> read_wav_16k_mono(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (reader->declared_seconds() > kMaxWholeWavSeconds)
    return std::unexpected(fmt::format("{} holds {:.1f} hours of audio; Murmel reads at most {:.0f} hours at once",
                                       path.string(), reader->declared_seconds() / 3600.0,
                                       kMaxWholeWavSeconds / 3600.0));
  std::vector<float> samples;
  while (reader->read(samples, 1 << 20) > 0) {
  }
  if (samples.empty()) return std::unexpected(fmt::format("no audio samples in {}", path.string()));
  return samples;
}

}  // namespace audio::record
