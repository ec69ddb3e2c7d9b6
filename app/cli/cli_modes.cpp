// The file, soak, capabilities and echo-prepass modes.
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cli/cli.h"
#include "audio/vad.h"
#include "audio/wav.h"
#include "base/app_paths.h"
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

// The warm speech detector when its model is in the data folder; none otherwise.
std::shared_ptr<audio::vad::WarmVad> warm_detector() {
  const auto model = base::app_paths::paths().models / "silero_vad_v4.onnx";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model, ec)) return nullptr;
  auto loaded = audio::vad::WarmVad::load(model);
  return loaded ? std::move(*loaded) : nullptr;
}

// The single run's result text: a plain transcript, or the timed one as JSON.
std::expected<std::string, std::string> decode_once(const FileRequest& request, std::FILE* err) {
  auto prepared = prepare(request.path, err);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto manager = TranscriptionManager::make_default();
  const auto& [id, path] = prepared->model;
  if (auto loaded = manager.load(id, path); !loaded) return std::unexpected(std::move(loaded.error()));
  std::expected<std::string, std::string> result;
  if (request.timed) {
    auto timed = manager.transcribe_timed_inner(id, std::move(prepared->samples), std::nullopt, std::nullopt);
    if (!timed)
      result = std::unexpected(std::move(timed.error()));
    else if (base::text::is_blank(timed->text))
      result = std::unexpected(std::string("empty transcript"));
    else
      try {
        result = nlohmann::ordered_json(*timed).dump();
      } catch (const nlohmann::json::exception& e) {
        result = std::unexpected(fmt::format("encode transcript: {}", e.what()));
      }
  } else {
    // As a dictation take: a file longer than the model decodes whole goes through
    // windows cut in its pauses.
    auto config = transcription::languages::dictation_decode_config();
    const auto warm = warm_detector();
    transcription::LoudnessActivity loudness(config.sample_rate);
    config.speech = warm ? static_cast<audio::vad::ZuzezActivity*>(warm.get()) : &loudness;
    transcription::transcribe_progress::NoObserver quiet;
    auto take = manager.transcribe_take_inner(transcription::ModelRef{id, path}, std::move(prepared->samples),
                                              std::nullopt, std::nullopt, config, quiet);
    if (!take) {
      result = std::unexpected(std::move(take.error()));
    } else if (auto t = std::string(base::text::trim(take->text)); t.empty()) {
      result = std::unexpected(take->note.value_or("empty transcript"));
    } else {
      if (take->note) put(err, fmt::format("transcribe: part of the file did not decode ({})\n", *take->note));
      result = std::move(t);
    }
  }
  manager.unload();
  return result;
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
  put(io.out, (request.cleanup ? cleanup_report(*result) : *result) + "\n");
  return kExitOk;
}

int run_soak(const FileRequest& request, const Io& io) {
  install_logger();
  const auto fail = [&](std::string_view why) {
    put(io.err, fmt::format("soak failed: {}\n", why));
    return kExitFailed;
  };
  auto prepared = prepare(request.path, io.err);
  if (!prepared) return fail(prepared.error());
  auto manager = TranscriptionManager::make_default();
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
