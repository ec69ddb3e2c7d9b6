#include "meetings/meeting_asr.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/logging.h"
#include "base/text.h"
#include "models/catalog.h"

namespace meetings::meeting_asr {

namespace {

constexpr std::string_view kTarget = "murmel::meetings::asr";
constexpr int kMaxPreempts = 4;
constexpr int kMaxModelMisses = 3;

std::uint64_t saturating_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string version_text(OsVersion v) {
  return v.patch != 0 ? fmt::format("{}.{}.{}", v.major, v.minor, v.patch) : fmt::format("{}.{}", v.major, v.minor);
}

}  // namespace

bool MeetingAsr::yield_to_interactive() {
  if (!demand.dictation_pending()) return false;
  auto since = std::chrono::steady_clock::now();
  bool timed_out = false;
  while (demand.dictation_pending()) {
    const auto now = std::chrono::steady_clock::now();
    if (demand.live_recording()) {
      since = now;
    } else if (now - since >= config.yield_max_wait) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(config.yield_poll);
  }
  if (timed_out)
    base::logging::warn(kTarget, "meeting ASR waited {}s for the dictation path and is taking the engine",
                        std::chrono::duration_cast<std::chrono::seconds>(config.yield_max_wait).count());
  return true;
}

std::expected<transcription::long_audio::MeetingTranscript, std::string> MeetingAsr::run(std::string_view key) {
  if (auto ok = config.chunk.validate(); !ok) return std::unexpected(ok.error());
  auto loaded = progress.load(key);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<transcription::long_audio::ChunkOutcome> kept = std::move(loaded->chunks);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  const double resume = std::max(loaded->processed_through_seconds, 0.0);  // NaN gives 0
  transcription::long_audio::BoundaryKind start_kind = transcription::long_audio::BoundaryKind::Edge;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    if (std::abs(it->content_end - resume) <= 1e-9) {
      start_kind = it->end_boundary;
      break;
    }
  const std::uint64_t first_index = kept.empty() ? 0 : kept.back().index + 1;
  const std::uint64_t resumed = kept.size();
  if (resumed > 0)
    base::logging::info(kTarget, "meeting {}: resuming ASR at {:.1f}s at a {} boundary ({} chunks already done)", key,
                        resume,
                        start_kind == transcription::long_audio::BoundaryKind::Silence      ? "Silence"
                        : start_kind == transcription::long_audio::BoundaryKind::FixedClock ? "FixedClock"
                                                                                             : "Edge",
                        resumed);

  const transcription::long_audio::ChunkConfig chunk = asr.fitted(config.chunk);
  if (chunk.max_seconds < config.chunk.max_seconds)
    base::logging::info(kTarget, "meeting {}: windows of at most {:.1f}s + {:.1f}s lead-in, within the model's limit",
                        key, chunk.max_seconds, chunk.overlap_seconds);
  auto plan = transcription::long_audio::plan_windows(audio, detector, start_kind, chunk, first_index, resume);
  if (!plan) return std::unexpected(plan.error());

  auto stop_asked = [&] { return should_stop && should_stop(); };
  std::uint64_t yields = 0, preempted = 0, decoded = 0;
  bool incomplete = false;
  for (const auto& w : *plan) {
    if (stop_asked()) {
      incomplete = true;
      break;
    }
    if (yield_to_interactive()) ++yields;
    if (stop_asked()) {
      incomplete = true;
      break;
    }
    auto samples = audio.window(w.audio_start, w.audio_end);
    if (!samples) return std::unexpected(samples.error());

    std::chrono::steady_clock::duration spent{};
    int preempts = 0, misses = 0;
    std::optional<transcription::long_audio::ChunkOutcome> outcome;
    while (!outcome && !incomplete) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = asr.transcribe_timed(*samples);
      spent += std::chrono::steady_clock::now() - t0;
      if (r) {
        outcome = transcription::long_audio::ChunkOutcome::from_transcript(w, *r);
      } else if (r.error() == kChunkAbandoned) {
        base::logging::info(kTarget, "meeting {}: chunk {} abandoned to the exit drain — it resumes at {:.1f}s", key,
                            w.index, w.content_start);
        incomplete = true;
      } else if (r.error() == kChunkPreempted) {
        ++preempts;
        ++preempted;
        if (preempts >= kMaxPreempts) {
          base::logging::info(kTarget, "meeting {}: chunk {} preempted {} times — standing down, it resumes at {:.1f}s",
                              key, w.index, preempts, w.content_start);
          incomplete = true;
        } else if (yield_to_interactive()) {
          ++yields;
        }
      } else if (r.error() == kNoModelLoaded && misses < kMaxModelMisses) {
        ++misses;
        if (yield_to_interactive()) ++yields;
        std::this_thread::sleep_for(config.yield_poll);
      } else {
        base::logging::warn(kTarget, "meeting {}: chunk {} ({:.1f}s–{:.1f}s) failed ASR: {}", key, w.index,
                            w.content_start, w.content_end, r.error());
        outcome = transcription::long_audio::ChunkOutcome::failed(w, r.error());
      }
    }
    if (incomplete) break;
    if (auto rec = progress.record_chunk(key, *outcome); !rec) return std::unexpected(rec.error());
    ++decoded;
    progress.record_timing(key, ChunkTiming{.index = w.index,
                                            .audio_seconds = std::max(w.audio_end - w.audio_start, 0.0),
                                            .decode_ms = saturating_ms(spent),
                                            .end_boundary = w.end_boundary,
                                            .status = outcome->status});
    kept.push_back(std::move(*outcome));
  }
  auto transcript = transcription::long_audio::assemble(std::move(kept), resumed, decoded, yields, incomplete);
  transcript.preempted = preempted;
  return transcript;
}

std::string MeetingUnavailable::message() const {
  switch (kind) {
    case Case::NoModel:
      return "Meeting notes need a speech model. Download one in Settings › Model to record a meeting.";
    case Case::UnknownModel:
      return fmt::format(
          "Meeting notes need an English speech model, and Murmel can't tell what '{}' transcribes. Pick a catalog "
          "model in Settings › Model.",
          model_id);
    case Case::ModelNotEnglish:
      return fmt::format(
          "Meeting notes are English-only for now. {} transcribes {} — switch to an English model in Settings › "
          "Model to record a meeting.",
          display_name, fmt::join(languages, ", "));
    case Case::LanguageNotEnglish:
      return fmt::format(
          "Meeting notes are English-only for now. Your 'Language I speak' is set to {} — set it to English to "
          "record a meeting.",
          language);
    case Case::SystemAudioUnsupported: {
      constexpr std::string_view first =
          "System audio capture requires a sound server whose output monitor Murmel can read (PulseAudio, or "
          "PipeWire's PulseAudio server)";
      if (version.major == 0 && version.minor == 0 && version.patch == 0)
        return fmt::format("{}. Meeting notes still record your microphone.", first);
      return fmt::format("{}, and this computer reports system version {}. Meeting notes still record your microphone.", first,
                         version_text(version));
    }
  }
  return {};
}

bool is_english(std::string_view code) {
  const std::string c = base::text::ascii_lower(base::text::trim_ascii(code));
  return c == "en" || (c.size() > 2 && (c.starts_with("en-") || c.starts_with("en_")));
}

std::expected<void, MeetingUnavailable> meeting_availability_for(bool check_system_audio,
                                                                 const std::optional<std::string>& model_id,
                                                                 const std::optional<std::string>& language,
                                                                 OsVersion version, const CatalogLookup& lookup) {
  using Case = MeetingUnavailable::Case;
  if (check_system_audio && (version.major < 14 || (version.major == 14 && version.minor <= 3)))
    return std::unexpected(MeetingUnavailable{.kind = Case::SystemAudioUnsupported, .version = version});
  const auto id = model_id ? base::text::trim_ascii(*model_id) : std::string_view{};
  if (id.empty()) return std::unexpected(MeetingUnavailable{.kind = Case::NoModel});
  const auto entry = lookup ? lookup(id) : std::nullopt;
  if (!entry) return std::unexpected(MeetingUnavailable{.kind = Case::UnknownModel, .model_id = std::string(id)});
  if (!entry->languages.empty() && std::none_of(entry->languages.begin(), entry->languages.end(), is_english))
    return std::unexpected(MeetingUnavailable{.kind = Case::ModelNotEnglish,
                                              .model_id = *model_id,
                                              .display_name = entry->display_name,
                                              .languages = entry->languages});
  if (language && !base::text::trim_ascii(*language).empty() && !is_english(*language))
    return std::unexpected(MeetingUnavailable{.kind = Case::LanguageNotEnglish,
                                              .language = std::string(base::text::trim_ascii(*language))});
  return {};
}

std::optional<CatalogEntry> catalog_entry(std::string_view id) {
  const auto* m = models::find_model(id);
  if (m == nullptr) return std::nullopt;
  return CatalogEntry{.display_name = m->name, .languages = m->languages};
}

std::expected<void, MeetingUnavailable> meeting_availability(const std::optional<std::string>& model_id,
                                                             const std::optional<std::string>& language) {
  return meeting_availability_for(false, model_id, language, OsVersion{}, catalog_entry);
}

}  // namespace meetings::meeting_asr
