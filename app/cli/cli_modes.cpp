// The file, soak, capabilities and echo-prepass modes.
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cli/cli.h"
#include "audio/vad.h"
#include "audio/wav.h"
#include "base/app_paths.h"
#include "base/logging.h"
#include "base/settings.h"
#include "base/text.h"
#include "dictation/cleanup.h"
#include "dictation/modes.h"
#include "dictation/polish_settings.h"
#include "meetings/meeting_aec.h"
#include "transcription/asr_engine.h"
#include "transcription/languages.h"
#include "transcription/transcription.h"

namespace app::cli {
namespace {

using transcription::TranscriptionManager;

// What every decoding mode starts from: the samples of the file and the model to use.
struct Prepared {
  std::vector<float> samples;
  ModelChoice model;
};

std::expected<Prepared, std::string> prepare(const std::string& path, std::FILE* err) {
  if (auto why = wav_refusal(path, path)) return std::unexpected(std::move(*why));
  auto samples = audio::record::read_wav_16k_mono(path);
  if (!samples) return std::unexpected(std::move(samples.error()));
  auto model = ensure_model(err);
  if (!model) return std::unexpected(std::move(model.error()));
  return Prepared{std::move(*samples), std::move(*model)};
}

// A file is decoded a part at a time, each part ending in the longest pause of its last
// minute, so a file of any length is held in memory only a part at a time. A part is
// decoded as a dictation take: in windows cut in its pauses.
constexpr std::size_t kRate = 16000;
constexpr std::size_t kPartSamples = 10 * 60 * kRate;
constexpr std::size_t kPartSearchSamples = 60 * kRate;

// Where a part ends in `buffer`: the middle of the longest pause in its last minute; in
// the quietest 20 ms there when the minute holds no pause.
std::size_t part_end(std::span<const float> buffer, audio::vad::ZuzezActivity& detector) {
  const std::size_t from = buffer.size() > kPartSearchSamples ? buffer.size() - kPartSearchSamples : 0;
  const auto region = buffer.subspan(from);
  const auto spans = transcription::speech_spans_of(region, kRate, detector);
  const double seconds = static_cast<double>(region.size()) / kRate;
  std::optional<std::pair<double, double>> longest;
  double heard_to = 0.0;
  for (const auto& [a, b] : spans) {
    if (a > heard_to && (!longest || a - heard_to > longest->second - longest->first)) longest.emplace(heard_to, a);
    heard_to = std::max(heard_to, b);
  }
  if (spans.empty()) return buffer.size();
  if (seconds > heard_to && (!longest || seconds - heard_to > longest->second - longest->first))
    longest.emplace(heard_to, seconds);
  if (longest)
    return from + transcription::sample_at((longest->first + longest->second) / 2.0, kRate, region.size());
  constexpr std::size_t kFrame = kRate / 50;
  std::size_t quietest = region.size();
  double least = std::numeric_limits<double>::infinity();
  for (std::size_t at = 0; at + kFrame <= region.size(); at += kFrame) {
    double energy = 0.0;
    for (std::size_t k = at; k < at + kFrame; ++k) energy += static_cast<double>(region[k]) * region[k];
    if (energy < least) least = energy, quietest = at + kFrame / 2;
  }
  return from + quietest;
}

// What a file's parts gave: the text, its timed form when asked, and what did not decode.
struct FileDecode {
  std::string text;
  transcription::asr_engine::TimedTranscript timed;
  std::vector<std::string> failures;  // one sentence per part that lost something
};

void add_part(FileDecode& file, const transcription::DictationTake& part, double offset) {
  const auto text = base::text::trim(part.text);
  if (!text.empty()) file.text += (file.text.empty() ? "" : " ") + std::string(text);
  auto& timed = file.timed;
  timed.text = file.text;
  if (timed.kind == transcription::asr_engine::TimedKind::None) timed.kind = part.timed.kind;
  for (auto [from, to] : {std::pair{&part.timed.segments, &timed.segments}, std::pair{&part.timed.words, &timed.words}})
    for (auto span : *from) {
      span.start_seconds += offset;
      span.end_seconds += offset;
      to->push_back(std::move(span));
    }
}

std::expected<FileDecode, std::string> decode_parts(TranscriptionManager& manager, const ModelChoice& model,
                                                    audio::record::WavReader& reader,
                                                    audio::vad::ZuzezActivity& detector, bool timed) {
  auto config = transcription::languages::dictation_decode_config();
  config.speech = &detector;
  config.timed = timed;
  transcription::transcribe_progress::NoObserver quiet;
  FileDecode file;
  std::vector<float> buffer;
  std::size_t offset = 0;  // samples of the file before the buffer
  bool ended = false;
  while (!ended || !buffer.empty()) {
    while (!ended && buffer.size() < kPartSamples + kPartSearchSamples)
      ended = reader.read(buffer, kPartSamples + kPartSearchSamples - buffer.size()) == 0;
    const std::size_t end = ended ? buffer.size() : part_end(buffer, detector);
    std::vector<float> part(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end));
    const double start = static_cast<double>(offset) / kRate;
    offset += end;
    if (part.empty()) continue;
    auto take = manager.transcribe_take_inner(transcription::ModelRef{model.id, model.path}, std::move(part),
                                              std::nullopt, std::nullopt, config, quiet);
    const double stop = static_cast<double>(offset) / kRate;
    if (!take) {
      if (take.error() == transcription::kUserCancelled) return std::unexpected(take.error());
      file.failures.push_back(fmt::format("{:.1f} s to {:.1f} s did not decode: {}", start, stop, take.error()));
      continue;
    }
    if (take->failed_windows > 0 || take->note)
      file.failures.push_back(fmt::format("part of {:.1f} s to {:.1f} s did not decode: {}", start, stop,
                                          take->note.value_or("transcription failed")));
    add_part(file, *take, start);
  }
  return file;
}

// The single run's result: a plain transcript, or the timed one as JSON, and what did not
// decode.
std::expected<FileDecode, std::string> decode_once(const FileRequest& request, std::FILE* err) {
  if (auto why = wav_refusal(request.path, request.path)) return std::unexpected(std::move(*why));
  auto reader = audio::record::WavReader::open(request.path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto model = ensure_model(err);
  if (!model) return std::unexpected(std::move(model.error()));
  const std::shared_ptr<audio::vad::ZuzezActivity> warm = carried_speech_detector();
  transcription::LoudnessActivity loudness(kRate);
  audio::vad::ZuzezActivity& detector = warm ? *warm : loudness;
  auto manager = TranscriptionManager::make_default([warm] { return warm; });
  if (auto loaded = manager.load(model->id, model->path); !loaded) return std::unexpected(std::move(loaded.error()));
  auto file = decode_parts(manager, *model, *reader, detector, request.timed);
  manager.unload();
  if (!file) return file;
  if (base::text::is_blank(file->text)) {
    if (!file->failures.empty()) return std::unexpected(file->failures.front());
    return std::unexpected(std::string("empty transcript"));
  }
  return file;
}

void read_line(std::FILE* in) {
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
  }
}

}  // namespace

std::string cleanup_report(const std::string& raw) {
  // The defaults, never the user's settings: the same text always cleans the same way.
  const base::AppSettings settings;
  const auto level = dictation::cleanup_level_from_setting(settings.cleanup_level);
  const auto mode = dictation::resolve_mode_with_context(settings.dictation_mode, "", std::nullopt, std::nullopt);
  const bool structured = dictation::structure_enabled_for(settings.structure_enabled, settings.dictation_mode);
  const auto format = dictation::structure_format_for_take(structured, settings.structure_app_overrides, "", mode);
  const auto style = dictation::polish_config::from_settings(settings, mode).style;
  const auto outcome = dictation::run_cleanup_structured_traced(raw, level, mode, format, style, {});
  std::string stages;
  for (const auto& s : outcome.stages) stages += (stages.empty() ? "" : ",") + s;
  // Keys in byte order, as the plain object sorts them.
  const nlohmann::json report{{"cleaned", outcome.text},
                              {"level", settings.cleanup_level},
                              {"mode", base::text::ascii_lower(dictation::debug_name(mode))},
                              {"raw", raw},
                              {"stages", stages}};
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int run_transcribe(const FileRequest& request, const Io& io) {
  install_logger();
  auto result = decode_once(request, io.err);
  if (!result) {
    put(io.err, fmt::format("transcribe failed: {}\n", result.error()));
    return kExitFailed;
  }
  std::string out;
  if (request.timed) {
    try {
      out = nlohmann::ordered_json(result->timed).dump();
    } catch (const nlohmann::json::exception& e) {
      put(io.err, fmt::format("transcribe failed: encode transcript: {}\n", e.what()));
      return kExitFailed;
    }
  } else {
    out = request.cleanup ? cleanup_report(result->text) : result->text;
  }
  put(io.out, out + "\n");
  // What decoded is printed; what did not is said, and the exit code tells a script.
  for (const auto& failure : result->failures) put(io.err, fmt::format("transcribe: {}\n", failure));
  return result->failures.empty() ? kExitOk : kExitPartial;
}

int run_soak(const FileRequest& request, const Io& io) {
  install_logger();
  const auto fail = [&](std::string_view why) {
    put(io.err, fmt::format("soak failed: {}\n", why));
    return kExitFailed;
  };
  auto prepared = prepare(request.path, io.err);
  if (!prepared) return fail(prepared.error());
  const std::shared_ptr<audio::vad::ZuzezActivity> warm = carried_speech_detector();
  auto manager = TranscriptionManager::make_default([warm] { return warm; });
  const auto& [id, path] = prepared->model;
  const std::uint32_t runs = request.soak.value_or(1);
  for (std::uint32_t i = 1; i <= runs; ++i) {
    if (auto loaded = manager.load(id, path); !loaded) return fail(loaded.error());
    auto text = manager.transcribe_interactive_on(transcription::ModelRef{id, path}, prepared->samples, std::nullopt,
                                                  std::nullopt);
    if (!text) {
      manager.unload();
      return fail(text.error());
    }
    const auto t = std::string(base::text::trim(*text));
    if (t.empty()) {
      manager.unload();
      return fail(fmt::format("iteration {}: empty transcript", i));
    }
    manager.unload();
    put(io.out, fmt::format("soak iter={} chars={}\n", i, t.size()));
    // Paced by whoever drives the soak; a closed input runs the iterations back to back.
    read_line(io.in);
  }
  put(io.out, fmt::format("soak done runs={}\n", runs));
  return kExitOk;
}

int run_capabilities(const Io& io) {
  install_logger();
  const auto fail = [&](std::string_view why) {
    put(io.err, fmt::format("capabilities probe failed: {}\n", why));
    return kExitFailed;
  };
  auto model = ensure_model(io.err);
  if (!model) return fail(model.error());
  auto engine = transcription::asr_engine::load(model->path);
  if (!engine) return fail(engine.error());
  put(io.out, fmt::format("model: {}\n{}\n", model->id, transcription::asr_engine::capabilities(**engine).report()));
  return kExitOk;
}

int run_aec_prepass(const std::vector<std::string>& args, const Io& io) {
  if (args.size() != 4) {
    put(io.err, "usage: --aec-prepass <mic.wav> <sys.wav> <out.wav>\n");
    return kExitUsage;
  }
  const auto lag = meetings::meeting_aec::aec_coupling(args[1], args[2]);
  auto report = meetings::meeting_aec::aec_prepass(args[1], args[2], args[3]);
  if (!report) {
    put(io.err, fmt::format("aec pre-pass failed: {}\n", report.error()));
    return kExitFailed;
  }
  // Both objects with their keys in byte order, as the plain object sorts them.
  nlohmann::json line;
  line["coupling_lag_ms"] = lag && std::isfinite(*lag) ? nlohmann::json(*lag) : nlohmann::json(nullptr);
  line["report"] = meetings::meeting_aec::to_json(*report);
  put(io.out, line.dump() + "\n");
  return kExitOk;
}

}  // namespace app::cli
