#include "tests/real_speech/long_takes.h"

#include <algorithm>
#include <cstdint>
#include <fstream>

#include <fmt/format.h>

#include "audio/wav.h"
#include "tests/real_speech/word_error_rate.h"

namespace testkit::speech_test {

std::expected<std::vector<SpeechClip>, std::string> speech_clips(const std::filesystem::path& speech_dir) {
  std::vector<SpeechClip> clips{{speech_dir / "jfk.wav", std::string(kJfkSentence)}};
  const auto listing = speech_dir / "librivox" / "transcription";
  std::ifstream in(listing);
  if (!in) return std::unexpected(fmt::format("{} is missing: run scripts/deps.sh", listing.string()));
  for (std::string line; std::getline(in, line);) {
    // "<s> words </s> (file id)"
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
      return std::unexpected(fmt::format("{}: unreadable line '{}'", listing.string(), line));
    std::string ref = line.substr(0, open);
    for (const std::string mark : {"<s>", "</s>"})
      if (const auto at = ref.find(mark); at != std::string::npos) ref.erase(at, mark.size());
    // The reference has a stray word: the reader says "a more amiable woman".
    if (const auto at = ref.find("a more a amiable"); at != std::string::npos) ref.replace(at, 16, "a more amiable");
    clips.push_back({speech_dir / "librivox" / (line.substr(open + 1, close - open - 1) + ".wav"), ref});
  }
  return clips;
}

namespace {

std::expected<std::vector<std::vector<float>>, std::string> read_clips(const std::vector<SpeechClip>& clips) {
  if (clips.empty()) return std::unexpected(std::string("no clips"));
  std::vector<std::vector<float>> pcm;
  for (const auto& c : clips) {
    auto read = audio::record::read_wav_16k_mono(c.wav);
    if (!read) return std::unexpected(fmt::format("{}: {}", c.wav.string(), read.error()));
    pcm.push_back(std::move(*read));
  }
  return pcm;
}

// Room noise about 60 dB below full scale, the same every run.
void add_room(std::vector<float>& samples, double seconds, std::uint32_t& seed) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    samples.push_back((static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.002f);
  }
}

}  // namespace

std::expected<LongTake, std::string> paused_take(const std::vector<SpeechClip>& clips, double seconds,
                                                 const Pauses& pauses) {
  auto pcm = read_clips(clips);
  if (!pcm) return std::unexpected(pcm.error());
  if (pauses.after_clip.empty()) return std::unexpected(std::string("no pauses"));
  LongTake take;
  std::uint32_t seed = 12345;
  add_room(take.samples, pauses.lead, seed);
  std::size_t said = 0;
  while (static_cast<double>(take.samples.size()) < seconds * 16000) {
    const std::size_t i = take.clips++ % clips.size();
    for (std::size_t r = 0; r < std::max<std::size_t>(pauses.repeat, 1); ++r) {
      take.samples.insert(take.samples.end(), (*pcm)[i].begin(), (*pcm)[i].end());
      add_room(take.samples, pauses.after_clip[said++ % pauses.after_clip.size()], seed);
      take.reference += (take.reference.empty() ? "" : " ") + clips[i].reference;
    }
  }
  return take;
}

std::expected<LongTake, std::string> long_take(const std::vector<SpeechClip>& clips, double seconds) {
  auto read = read_clips(clips);
  if (!read) return std::unexpected(read.error());
  const auto& pcm = *read;
  LongTake take;
  const auto pause = static_cast<std::size_t>(kClipPauseSeconds * 16000);
  while (static_cast<double>(take.samples.size()) < seconds * 16000) {
    const std::size_t i = take.clips++ % clips.size();
    take.samples.insert(take.samples.end(), pcm[i].begin(), pcm[i].end());
    take.samples.resize(take.samples.size() + pause, 0.0f);
    take.reference += (take.reference.empty() ? "" : " ") + clips[i].reference;
  }
  return take;
}

}  // namespace testkit::speech_test
