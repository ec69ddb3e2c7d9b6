// The speech model of the file modes: the user's selected model when it is on disk,
// else the smallest catalog model (one installed with the program, or fetched once with
// progress on standard error).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/cli/cli.h"
#include "app/settings_file.h"
#include "audio/vad.h"
#include "base/app_paths.h"
#include "base/logging.h"
#include "base/threads.h"
#include "models/catalog.h"
#include "models/download.h"
#include "models/model_files.h"
#include "models/silero_model.h"

namespace app::cli {
namespace {

constexpr std::uint64_t kProgressStep = 8u * 1024u * 1024u;

std::expected<std::filesystem::path, std::string> path_of(const models::CatalogModel& model) {
  auto path = models::model_path(model);
  if (!path) return std::unexpected(fmt::format("catalog model '{}' lists no files", model.id));
  return *path;
}

// The selected model of the settings file, when that file exists and the model is on disk.
const models::CatalogModel* selected_downloaded() {
  const auto settings_path = base::app_paths::paths().settings;
  std::error_code ec;
  if (!std::filesystem::exists(settings_path, ec)) return nullptr;
  const auto settings = app::load_settings(settings_path);
  const auto* model = models::find_model(settings.native_model);
  return model && models::is_downloaded(*model) ? model : nullptr;
}

// Fetches the model on a worker while this thread reports progress every 100 ms.
std::expected<void, std::string> download_with_progress(const models::CatalogModel& model, std::FILE* err) {
  struct Shared {
    std::atomic<std::uint64_t> done{0}, total{0};
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::expected<std::filesystem::path, std::string> result = std::unexpected(std::string());
  } shared;
  std::thread worker = base::spawn_named("tv-cli-download", [&shared, id = model.id] {
    auto result = models::download_model_with(id, [&shared](std::uint64_t done, std::uint64_t total) {
      shared.done.store(done);
      shared.total.store(total);
    });
    std::lock_guard lock(shared.mu);
    shared.result = std::move(result);
    shared.finished = true;
    shared.cv.notify_all();
  });
  std::optional<std::uint64_t> last;  // bytes done at the last line written
  const auto report = [&](std::uint64_t done, std::uint64_t total) {
    put(err, fmt::format("  {:.0f}% ({}/{} bytes)\n", static_cast<double>(done) * 100.0 / static_cast<double>(total),
                         done, total));
    last = done;
  };
  {
    std::unique_lock lock(shared.mu);
    while (!shared.finished) {
      shared.cv.wait_for(lock, std::chrono::milliseconds(100));
      const std::uint64_t done = shared.done.load(), total = shared.total.load();
      if (total == 0 || done == last) continue;
      if (done >= total || done >= last.value_or(0) + kProgressStep) report(done, total);
    }
  }
  worker.join();
  if (!shared.result) return std::unexpected(std::move(shared.result.error()));
  // The verified file, at its full size; once, even when the watcher saw the last byte.
  std::error_code ec;
  const auto size = std::filesystem::file_size(*shared.result, ec);
  const std::uint64_t full = ec ? shared.total.load() : size;
  if (full > 0 && last != full) report(full, full);
  return {};
}

}  // namespace

std::expected<ModelChoice, std::string> ensure_model(std::FILE* err) {
  // The root exists before the models folder beneath it is looked at or written.
  (void)base::app_paths::data_dir();
  if (const auto* selected = selected_downloaded()) {
    auto path = path_of(*selected);
    if (!path) return std::unexpected(std::move(path.error()));
    put(err, fmt::format("using selected model {}\n", selected->id));
    return ModelChoice{selected->id, *path};
  }
  const auto& model = models::smallest_model();
  auto path = path_of(model);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!models::is_downloaded(model)) {
    if (auto refused = models::download_refusal(models::catalog(), model)) return std::unexpected(std::move(*refused));
    const auto* file = model.selected_file();
    const double mb = file ? static_cast<double>(file->size_bytes) / 1'000'000.0 : 0.0;
    put(err, fmt::format("downloading {} ({:.0f} MB) — one time…\n", model.name, mb));
    if (auto fetched = download_with_progress(model, err); !fetched) return std::unexpected(fetched.error());
  }
  put(err, fmt::format("using model {}\n", model.id));
  return ModelChoice{model.id, *path};
}

std::shared_ptr<audio::vad::WarmVad> carried_speech_detector() {
  const auto model = models::find_silero_vad_model(base::app_paths::paths().root, models::pinned_silero_source());
  if (!model) return nullptr;
  auto loaded = audio::vad::WarmVad::load(*model);
  if (!loaded) {
    base::logging::warn("murmel::cli", "speech detector not loaded ({}) — finding speech by loudness", loaded.error());
    return nullptr;
  }
  return std::move(*loaded);
}

}  // namespace app::cli
