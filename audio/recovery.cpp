#include "audio/recovery.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/journal.h"
#include "audio/wav.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/text.h"

namespace audio::record {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "murmel::audio::recovery";
constexpr std::size_t kMinSamples = 480;
constexpr std::string_view kMarkerSuffix = ".in_progress.json";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Regular files of a folder; an unreadable folder or entry gives nothing for it.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A marker is a line of JSON; a spill holds one take's 16-bit samples, far below 1 GiB
// (nine hours at 16 kHz). A pipe, a device or a link under either name is not read.
constexpr base::fsutil::ReadLimits kMarkerLimits{1u << 20, false};
constexpr base::fsutil::ReadLimits kSpillLimits{1u << 30, false};

std::optional<std::string> read_bytes(const fs::path& p, base::fsutil::ReadLimits limits) {
  auto text = base::fsutil::read_file(p, limits);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// What one marker asks for, or why it cannot be recovered now.
struct MarkerJob {
  fs::path raw;
  std::uint32_t sample_rate = 16000;
  std::string id;
};

std::expected<MarkerJob, std::string> read_marker(const fs::path& marker, const fs::path& recovery) {
  auto text = read_bytes(marker, kMarkerLimits);
  if (!text) return std::unexpected(fmt::format("read {}: unreadable", marker.string()));
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("marker is not valid JSON"));
  if (!doc.is_object() || !doc.contains("spill") || !doc["spill"].is_string())
    return std::unexpected(std::string("marker has no spill path"));
  MarkerJob job;
  if (doc.contains("sample_rate") && doc["sample_rate"].is_number_unsigned()) {
    auto rate = doc["sample_rate"].get<std::uint64_t>();
    if (rate != 0 && rate <= 0xFFFFFFFFu) job.sample_rate = static_cast<std::uint32_t>(rate);
  }
  const std::string name = marker.filename().string();
  job.id = ends_with(name, kMarkerSuffix) ? name.substr(0, name.size() - kMarkerSuffix.size()) : name;
  // The marker's own path member is never followed: a marker is a file anyone could
  // plant, and the raw file of a journal always sits beside it under the journal's id.
  job.raw = recovery / fmt::format("{}.spill.pcm", job.id);
  return job;
}

std::vector<float> raw_samples(const fs::path& raw) {
  std::vector<float> samples;
  auto bytes = read_bytes(raw, kSpillLimits);
  if (!bytes) return samples;
  samples.reserve(bytes->size() / 2);
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    auto lo = static_cast<std::uint8_t>((*bytes)[i]);
    auto hi = static_cast<std::uint8_t>((*bytes)[i + 1]);
    auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    samples.push_back(static_cast<float>(v) / 32767.0f);
  }
  return samples;
}

}  // namespace

std::size_t sweep_stale_wavs(const fs::path& folder) {
  std::size_t deleted = 0;
  for (const auto& p : files_in(folder)) {
    const std::string name = base::text::ascii_lower(p.filename().string());
    if (name.size() <= 4 || !ends_with(name, ".wav")) continue;
    std::error_code ec;
    if (fs::remove(p, ec) && !ec) ++deleted;
  }
  return deleted;
}

std::vector<RecoveredTake> recover_orphaned_journals(const fs::path& recovery) {
  std::vector<RecoveredTake> out;
  for (const auto& marker : files_in(recovery)) {
    const std::string name = base::text::ascii_lower(marker.filename().string());
    if (name.size() <= 17 || !ends_with(name, "in_progress.json")) continue;

    auto job = read_marker(marker, recovery);
    if (!job) {
      base::logging::warn(kTarget, "MV63 orphaned take {} not recovered ({}) — left for the next launch",
                          marker.string(), job.error());
      continue;
    }
    auto samples = raw_samples(job->raw);
    if (samples.size() < kMinSamples) {
      remove_quietly(job->raw);
      remove_quietly(markers_path_for(job->raw));
      remove_quietly(marker);
      continue;
    }
    const fs::path wav = recovery / fmt::format("{}.wav", job->id);
    if (auto written = write_wav_i16(wav, job->sample_rate, samples); !written) {
      remove_quietly(wav);
      base::logging::warn(kTarget, "MV63 orphaned take {} not recovered ({}) — left for the next launch",
                          marker.string(), written.error());
      continue;
    }
    remove_quietly(job->raw);
    remove_quietly(markers_path_for(job->raw));
    remove_quietly(marker);
    out.push_back({wav, job->id, static_cast<double>(samples.size()) / job->sample_rate});
  }
  return out;
}

std::vector<RecoveredTake> recover_orphaned_spills(const fs::path& recovery) {
  std::vector<RecoveredTake> out;
  for (const auto& entry : files_in(recovery)) {
    const std::string name = entry.filename().string();
    std::string id;
    for (std::string_view suffix : {std::string_view(".capture.wav"), std::string_view(".decoding.wav")})
      if (ends_with(name, suffix) && name.size() > suffix.size()) id = name.substr(0, name.size() - suffix.size());
    if (id.empty()) continue;

    auto fail = [&](const std::string& why) {
      base::logging::warn(kTarget, "DB-B orphaned spill {} not recovered ({}) — left for the next launch",
                          entry.string(), why);
    };
    // The WAV reader opens what it is given: a pipe under a spill's name would hold
    // start-up until a writer came.
    if (auto odd = base::fsutil::odd_kind(entry)) {
      fail(fmt::format("it is {}", *odd));
      continue;
    }
    auto samples = read_wav_16k_mono(entry);
    if (!samples) {
      fail(samples.error());
      continue;
    }
    if (samples->size() < kMinSamples) {
      remove_quietly(entry);
      continue;
    }
    const fs::path partial = recovery / fmt::format("{}.wav.partial", id);
    const fs::path wav = recovery / fmt::format("{}.wav", id);
    if (auto written = write_wav_i16(partial, 16000, *samples); !written) {
      remove_quietly(partial);
      fail(written.error());
      continue;
    }
    std::error_code ec;
    fs::rename(partial, wav, ec);
    if (ec) {
      remove_quietly(partial);
      fail(ec.message());
      continue;
    }
    remove_quietly(entry);
    out.push_back({wav, id, static_cast<double>(samples->size()) / 16000.0});
  }
  return out;
}

}  // namespace audio::record
