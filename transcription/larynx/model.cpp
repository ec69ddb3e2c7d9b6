#include "transcription/larynx/model.h"

#include <fmt/format.h>

#include "transcription/larynx/session.h"
#include "transcription/larynx/version.h"

namespace transcription::larynx {
namespace {

std::vector<std::string> owned_list(const char* const* list, std::int32_t count) {
  std::vector<std::string> out;
  if (!list || count <= 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) out.push_back(owned_str(list[i]));
  return out;
}

}  // namespace

std::expected<Model, Error> Model::load_with(const std::filesystem::path& path, const LoadOptions& options) {
  if (auto ok = version::ensure_compatible(); !ok) return std::unexpected(std::move(ok.error()));
  const std::string& path_bytes = path.native();
  auto c_path = c_string(path_bytes);
  if (!c_path) return std::unexpected(std::move(c_path.error()));

  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = backend::request_code(options.backend);
  params.gpu_device = options.gpu_device;

  transcribe_model* handle = nullptr;
  if (const auto status = transcribe_model_load_file(c_path->get(), &params, &handle); status != TRANSCRIBE_OK) {
    // Whatever the engine may have left in `handle` on failure is not ours to keep.
    return std::unexpected(error_for_status(status, fmt::format("load {}", path_bytes)));
  }
  return Model(std::make_shared<ModelInner>(handle));
}

Capabilities Model::capabilities() const {
  transcribe_capabilities raw;
  transcribe_capabilities_init(&raw);
  // A failed call leaves the zeroed record, which reads as "nothing known".
  (void)transcribe_model_get_capabilities(inner_->handle, &raw);
  Capabilities c;
  c.languages = owned_list(raw.languages, raw.n_languages);
  c.translate_targets = owned_list(raw.translate_targets, raw.n_translate_targets);
  c.max_audio_ms = raw.max_audio_ms;
  c.native_sample_rate = raw.native_sample_rate;
  c.supports_language_detect = raw.supports_language_detect != 0;
  c.supports_translate = raw.supports_translate != 0;
  c.supports_streaming = raw.supports_streaming != 0;
  c.family_flag = raw.family_flag != 0;
  c.max_timestamp_kind = timestamp_kind_code(raw.max_timestamp_kind);
  return c;
}

std::string Model::arch() const { return owned_str(transcribe_model_arch_string(inner_->handle)); }

std::string Model::backend() const { return owned_str(transcribe_model_backend(inner_->handle)); }

std::expected<Session, Error> Model::session(std::int32_t n_threads) const {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = n_threads;
  params.kv_type = 0;
  params.n_ctx = 0;
  transcribe_session* handle = nullptr;
  if (const auto status = transcribe_session_init(inner_->handle, &params, &handle); status != TRANSCRIBE_OK)
    return std::unexpected(error_for_status(status, "session init"));
  return Session(*this, handle);
}

}  // namespace transcription::larynx
