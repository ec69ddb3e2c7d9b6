#include "app/commands/commands_models.h"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include "app/settings_file.h"
#include "base/app_paths.h"
#include "base/logging.h"
#include "base/text.h"
#include "models/catalog.h"
#include "models/download.h"
#include "models/model_files.h"
#include "transcription/transcription.h"

namespace app::commands {

namespace {

constexpr std::string_view kTarget = "murmel::models";

class NullEmitter final : public base::events::Emitter {
 public:
  bool emit(std::string_view, const nlohmann::json&) override { return false; }
};

std::optional<std::uint64_t> statvfs_free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool offered_for_install(const models::PolishCatalogModel& m) { return m.recommended_rank == 1u; }

// Byte sequences that are not UTF-8 become U+FFFD, so the path can travel as JSON.
std::string path_text(const std::filesystem::path& p) {
  const std::string quoted =
      nlohmann::json(p.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

// Sets one settings key, writes the record, and only keeps the change when it was
// written: what runs must match what the next launch reads. Answers the written copy.
template <class Field>
std::expected<base::AppSettings, std::string> change_setting(const ModelsContext& ctx, Field field, std::string value) {
  std::string before;
  const base::AppSettings copy = ctx.state->settings.with([&](base::AppSettings& s) {
    before = s.*field;
    s.*field = value;
    return s;
  });
  const auto& persist = ctx.persist ? ctx.persist : app::persist_settings;
  if (auto r = persist(copy); !r) {
    ctx.state->settings.with([&](base::AppSettings& s) {
      if (s.*field == value) s.*field = before;  // unless another writer changed it since
    });
    return std::unexpected(r.error());
  }
  if (ctx.emitter) (void)ctx.emitter->emit("settings", base::encode_settings_value(copy));
  return copy;
}

std::optional<std::string> resident_model(const ModelsContext& ctx) {
  if (!ctx.state->transcription) return std::nullopt;
  return ctx.state->transcription->status().model_id;
}

void unload(const ModelsContext& ctx) {
  if (ctx.state->transcription) ctx.state->transcription->unload();
}

// A download's failure as the model pages show it: its sentence (naming the model, the
// host and the cause) under "download_failed", or "download_cancelled" when the person
// stopped it.
dispatcher::Outcome download_failed(const std::string& why) {
  const std::string code = why == models::kDownloadCancelled ? "download_cancelled" : "download_failed";
  return std::unexpected(dispatcher::CommandError{code, why}.to_json());
}

}  // namespace

nlohmann::ordered_json model_entries(const std::string& native_model) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& m : models::catalog().models) {
    const models::ModelFile* f = m.selected_file();
    if (!f) continue;
    nlohmann::ordered_json row;
    row["id"] = m.id;
    row["name"] = m.name;
    row["description"] = m.description;
    row["architecture"] = m.architecture;
    row["filename"] = f->filename;
    row["quant"] = f->quant;
    row["sizeBytes"] = f->size_bytes;
    const bool downloaded = models::is_downloaded(m);
    row["downloaded"] = downloaded;
    // False for a model this build can neither offer for download nor find installed;
    // `problem` then says why, for a model that came with the program too.
    const auto refusal = downloaded ? std::nullopt : models::download_refusal(models::catalog(), m);
    row["available"] = !refusal.has_value();
    row["problem"] = refusal ? nlohmann::ordered_json(*refusal) : nlohmann::ordered_json(nullptr);
    row["bundled"] = m.bundled;
    row["selected"] = m.id == native_model;
    row["recommended"] = m.recommended;
    row["recommendedRank"] = m.recommended_rank ? nlohmann::ordered_json(*m.recommended_rank) : nullptr;
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json polish_model_entries(const std::string& polish_model) {
  const std::string selected(base::text::trim(polish_model));
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& m : models::catalog().polish_models) {
    if (!offered_for_install(m)) continue;
    nlohmann::ordered_json row;
    row["id"] = m.id;
    row["name"] = m.name;
    row["description"] = m.description;
    row["parameters"] = m.parameters;
    row["license"] = m.license;
    row["sizeBytes"] = m.file.size_bytes;
    const bool downloaded = models::is_polish_downloaded(m);
    row["downloaded"] = downloaded;
    row["available"] = downloaded || !models::download_refusal(models::catalog(), m);
    row["selected"] = m.id == selected;
    rows.push_back(std::move(row));
  }
  return rows;
}

void add_model_handlers(dispatcher::Handlers& h, ModelsContext context) {
  using dispatcher::Args;
  using dispatcher::Outcome;
  auto ctx = std::make_shared<ModelsContext>(std::move(context));

  h["list_models"] = [ctx](const Args&) -> Outcome {
    return nlohmann::json::parse(model_entries(ctx->state->settings.get().native_model).dump());
  };

  h["list_polish_models"] = [ctx](const Args&) -> Outcome {
    return nlohmann::json::parse(polish_model_entries(ctx->state->settings.get().polish_model).dump());
  };

  h["select_model"] = [ctx](const Args& a) -> Outcome {
    const std::string& id = a.str(0);
    if (!models::find_model(id)) return dispatcher::fail(fmt::format("unknown catalog model '{}'", id));
    if (auto r = change_setting(*ctx, &base::AppSettings::native_model, id); !r) return dispatcher::fail(r.error());
    if (resident_model(*ctx) != id) unload(*ctx);
    base::logging::info(kTarget, "embedded ASR model selected: {}", id);
    return nullptr;
  };

  h["delete_model"] = [ctx](const Args& a) -> Outcome {
    const std::string& id = a.str(0);
    const models::CatalogModel* model = models::find_model(id);
    if (!model) return dispatcher::fail(fmt::format("unknown catalog model '{}'", id));
    if (resident_model(*ctx) == id) unload(*ctx);
    if (auto r = models::delete_downloaded(*model); !r) return dispatcher::fail(r.error());
    base::logging::info(kTarget, "model '{}' deleted from disk", id);
    return nullptr;
  };

  h["download_model"] = [ctx](const Args& a) -> Outcome {
    const std::string& id = a.str(0);
    NullEmitter none;
    auto path = models::download_model(ctx->emitter ? *ctx->emitter : none, id);
    if (!path) return download_failed(path.error());
    base::logging::info(kTarget, "model '{}' downloaded to {}", id, path->string());
    if (ctx->requeue_waiting_for_model) ctx->requeue_waiting_for_model();
    return path_text(*path);
  };

  h["download_polish_model"] = [ctx](const Args& a) -> Outcome {
    const std::string& id = a.str(0);
    const models::PolishCatalogModel* model = models::find_polish_model(id);
    if (!model) return dispatcher::fail(fmt::format("unknown polish model '{}'", id));
    if (!offered_for_install(*model))
      return dispatcher::fail(fmt::format("polish model '{}' is in the catalog but is not offered for install", id));
    const auto folder = models::models_dir();
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      if (ec) return dispatcher::fail(fmt::format("create {}: {}", folder.string(), ec.message()));
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    }
    const auto free = ctx->free_disk_bytes ? ctx->free_disk_bytes(folder) : statvfs_free_bytes(folder);
    if (auto r = models::check_polish_free_space(*model, free); !r) return dispatcher::fail(r.error());
    NullEmitter none;
    auto path = models::download_polish_model(ctx->emitter ? *ctx->emitter : none, id);
    if (!path) return download_failed(path.error());
    auto selected = models::verified_polish_selection(id, *path);
    if (!selected) return dispatcher::fail(selected.error());
    if (auto r = change_setting(*ctx, &base::AppSettings::polish_model, *selected); !r)
      return dispatcher::fail(r.error());
    base::logging::info(kTarget, "polish model '{}' installed to {} and selected", id, path->string());
    return path_text(*path);
  };

  h["cancel_download"] = [](const Args& a) -> Outcome { return models::cancel_model_download(a.str(0)); };

  h["clear_polish_model"] = [ctx](const Args&) -> Outcome {
    if (auto r = change_setting(*ctx, &base::AppSettings::polish_model, std::string()); !r)
      return dispatcher::fail(r.error());
    base::logging::info(kTarget, "polish model cleared — the LLM polish stage is off");
    return nullptr;
  };
}

}  // namespace app::commands
