#pragma once
// The model commands of the web pages: list, select, download, delete and clear
// speech and polish models. The catalog, readiness and downloads do the work; these
// add the settings change, the "settings" event, the effect on the resident engine and
// the hand-over of meetings that were waiting for a model.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "base/events.h"

namespace app::commands {

struct ModelsContext {
  std::shared_ptr<app::AppState> state;
  // Where progress and "settings" events go; none drops them.
  base::events::Emitter* emitter = nullptr;
  std::function<std::expected<void, std::string>(const base::AppSettings&)> persist;  // unset: persist_settings
  // Free bytes of the volume holding a path; unset: measured with statvfs.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk_bytes;
  // Hands meetings parked for want of a speech model back to the pipeline; unset: none.
  std::function<void()> requeue_waiting_for_model;
};

// The rows of `list_models` and `list_polish_models`.
nlohmann::ordered_json model_entries(const std::string& native_model);
nlohmann::ordered_json polish_model_entries(const std::string& polish_model);

// Adds list_models, list_polish_models, select_model, delete_model, download_model,
// download_polish_model and clear_polish_model to `handlers`.
void add_model_handlers(dispatcher::Handlers& handlers, ModelsContext context);

}  // namespace app::commands
