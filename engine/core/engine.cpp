// The C interface: argument and record-size checks, the run flow, the result getters.
// Families do the work through their records; everything here only routes and guards.
#include "engine/core/engine.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "engine/core/fence.h"
#include "engine/core/legacy_whisper.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/thread_slice.h"
#include "ggml.h"

// ---- model and session base ----

namespace {

void point_caps_at(std::vector<std::string>& list, std::vector<const char*>& ptrs, int32_t& count,
                   const char* const*& first) {
  ptrs.clear();
  for (const auto& s : list) ptrs.push_back(s.c_str());
  count = static_cast<int32_t>(ptrs.size());
  first = ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

void transcribe_model::set_languages(std::vector<std::string> codes) {
  languages_ = std::move(codes);
  point_caps_at(languages_, language_ptrs_, caps.n_languages, caps.languages);
}

void transcribe_model::set_translate_target_languages(std::vector<std::string> codes) {
  translate_targets_ = std::move(codes);
  point_caps_at(translate_targets_, translate_target_ptrs_, caps.n_translate_targets, caps.translate_targets);
}

void transcribe_model::set_translation_pairs(std::vector<std::string> pairs) { translation_pairs_ = std::move(pairs); }

bool transcribe_model::allows_translation_pair(const char* src, const char* tgt) const {
  if (translation_pairs_.empty()) return true;
  if (src == nullptr || tgt == nullptr || *src == '\0' || *tgt == '\0') return false;
  std::string pair = std::string(src) + ">" + tgt;
  for (const auto& p : translation_pairs_) {
    if (p == pair) return true;
  }
  return false;
}

void transcribe_session::clear_result() {
  tokens.clear();
  words.clear();
  segments.clear();
  text.clear();
  language.clear();
  timestamp_kind = 0;
  valid = false;
  stream = StreamState{};
}

transcribe_session::ResultSet transcribe_session::capture_result(transcribe_status status) const {
  return ResultSet{{*this}, status};
}

bool transcribe_session::should_abort() {
  if (abort_callback != nullptr && abort_callback(abort_user_data)) {
    aborted = true;
    return true;
  }
  return false;
}

namespace transcribe {

void fill_stream_update(const transcribe_session& s, bool changed, transcribe_stream_update* u) {
  if (u == nullptr) return;
  u->changed = changed ? 1 : 0;
  u->revision = s.stream.revision;
  u->audio_ms = s.stream.audio_received_us / 1000;
  u->committed_ms = s.stream.audio_committed_us / 1000;
  u->pending_ms = (s.stream.audio_received_us - s.stream.audio_committed_us) / 1000;
}

}  // namespace transcribe

// ---- validation ----

namespace transcribe {
namespace {

// Rank of a granularity in "richness"; 1 (the model's own) never ranks as a model kind.
int rank_request(int32_t g) { return g == 0 ? 0 : g - 1; }
int rank_model(int32_t k) {
  switch (k) {
    case 0: return 0;
    case 1: return -1;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return -2;
  }
}

bool listed(const char* code, int32_t n, const char* const* list) {
  for (int32_t i = 0; i < n; ++i) {
    if (list[i] != nullptr && std::strcmp(list[i], code) == 0) return true;
  }
  return false;
}

const char* family_name(const transcribe_model& m) {
  return m.arch != nullptr && m.arch->name != nullptr ? m.arch->name : "(unknown)";
}

// The common checks of a run's parameters against the model (status, 0 when they pass).
transcribe_status validate_run_params_common(const transcribe_model& model, const transcribe_run_params& p) {
  if (static_cast<uint32_t>(p.task) > 1 || static_cast<uint32_t>(p.timestamp_granularity) > 4 ||
      static_cast<uint32_t>(p.pnc) > 2 || static_cast<uint32_t>(p.itn) > 2) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (p.timestamp_granularity != 1 &&
      rank_request(p.timestamp_granularity) > rank_model(model.caps.max_timestamp_kind)) {
    return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  }
  const transcribe_capabilities& c = model.caps;
  if (p.language != nullptr && c.n_languages > 0 && c.languages != nullptr &&
      !listed(p.language, c.n_languages, c.languages)) {
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (p.task == 1 && p.target_language != nullptr) {
    if (c.n_translate_targets > 0 && c.translate_targets != nullptr &&
        !listed(p.target_language, c.n_translate_targets, c.translate_targets)) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (p.language != nullptr && !model.allows_translation_pair(p.language, p.target_language)) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
  }
  return TRANSCRIBE_OK;
}

// Warnings for pnc / itn requests the model cannot honour.
void warn_unsupported_advisory(const transcribe_model& model, const transcribe_run_params& p) {
  const char* name = family_name(model);
  const char* variant = model.variant.empty() ? "(unknown)" : model.variant.c_str();
  struct Control {
    int32_t value;
    uint8_t bit;
    const char* key;
    const char* feature;
  };
  const Control controls[] = {{p.pnc, kFeaturePnc, "pnc", "TRANZODEZO_FEATURE_PNC"},
                              {p.itn, kFeatureItn, "itn", "TRANZODEZO_FEATURE_ITN"}};
  for (const Control& c : controls) {
    if (c.value == 0 || (model.features & c.bit) != 0) continue;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s control; "
                  "output will use the model's default behavior. Use transcribe_model_supports(model, %s) to "
                  "pre-check.",
                  c.key, c.value == 2 ? "ON" : "OFF", name, variant, c.key, c.feature);
    log_text(TRANSCRIBE_LOG_WARN, buf);
  }
}

std::once_flag g_init_once;

transcribe_status init_once() {
  std::call_once(g_init_once, [] { ggml_time_init(); });
  return TRANSCRIBE_OK;
}

// Deletes a model a failed load left behind.
void drop(transcribe_model** out_model) {
  delete *out_model;
  *out_model = nullptr;
}

}  // namespace

transcribe_status load_model_file(const char* path, const transcribe_model_load_params* params,
                                  transcribe_model** out_model, std::span<const Arch* const> families) {
  if (out_model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out_model = nullptr;
  const transcribe_status st = guarded("transcribe_model_load_file", [&]() -> transcribe_status {
    init_once();
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_model_load_params defaults{};
    transcribe_model_load_params_init(&defaults);
    if (params == nullptr) params = &defaults;
    if (params->struct_size < sizeof(transcribe_model_load_params)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (static_cast<uint32_t>(params->backend) > TRANSCRIBE_BACKEND_CUDA) {
      log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request %d", params->backend);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    {
      FILE* f = std::fopen(path, "rb");
      if (f == nullptr) return TRANSCRIBE_ERR_GGUF;
      unsigned char magic[4];
      const size_t got = std::fread(magic, 1, 4, f);
      std::fclose(f);
      if (got < 4) {
        return log_error(TRANSCRIBE_ERR_GGUF, "transcribe_model_load_file: short read on file magic for %s", path);
      }
      const uint32_t m = magic[0] | (magic[1] << 8) | (magic[2] << 16) | (uint32_t{magic[3]} << 24);
      if (m == bin_loader::kWhisperBinMagic) {
        if (parakeet::looks_like_parakeet_bin(path)) return parakeet::load_from_bin(path, params, out_model);
        return whisper::load_from_bin(path, params, out_model);
      }
    }
    Loader loader;
    if (transcribe_status s = loader.open(path); s != TRANSCRIBE_OK) return s;
    const Arch* arch = find_arch(loader.architecture.c_str(), families);
    if (arch == nullptr) return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    if (arch->load == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if (transcribe_status s = arch->load(loader, params, out_model); s != TRANSCRIBE_OK) return s;
    if (*out_model != nullptr) (*out_model)->string_kv = loader.string_kv;
    return TRANSCRIBE_OK;
  });
  if (st != TRANSCRIBE_OK && *out_model != nullptr) drop(out_model);
  return st;
}

}  // namespace transcribe

using transcribe::guarded;
using transcribe::log_msg;

// ---- record initialisers ----

namespace {
template <class T>
void init_record(T* p) {
  if (p == nullptr) return;
  *p = T{};
  p->struct_size = sizeof(T);
}

// Reads an extension record's header; false when its struct_size is too small to hold one.
bool read_ext_header(const void* ext, transcribe_ext_header& h) {
  std::memcpy(&h.struct_size, ext, sizeof h.struct_size);
  if (h.struct_size < sizeof(transcribe_ext_header)) return false;
  std::memcpy(&h.kind, static_cast<const char*>(ext) + 8, sizeof h.kind);
  return true;
}
}  // namespace

extern "C" {

void transcribe_model_load_params_init(transcribe_model_load_params* p) { init_record(p); }
void transcribe_session_params_init(transcribe_session_params* p) { init_record(p); }
void transcribe_run_params_init(transcribe_run_params* p) {
  init_record(p);
  if (p == nullptr) return;
  p->timestamp_granularity = 1;
  p->spec_tokens = -1;
}
void transcribe_capabilities_init(transcribe_capabilities* p) { init_record(p); }
void transcribe_timings_init(transcribe_timings* p) { init_record(p); }
void transcribe_segment_init(transcribe_segment* p) { init_record(p); }
void transcribe_word_init(transcribe_word* p) { init_record(p); }
void transcribe_token_init(transcribe_token* p) { init_record(p); }

transcribe_status transcribe_ext_check(const void* ext, uint32_t kind, uint64_t min_size) {
  if (ext == nullptr) return TRANSCRIBE_OK;
  transcribe_ext_header h;
  if (!read_ext_header(ext, h)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (h.kind != kind) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (h.struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_init_backends_default(void) {
  return guarded("transcribe_init_backends_default", [] { return transcribe::init_once(); });
}

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                             transcribe_model** out_model) {
  return transcribe::load_model_file(path, params, out_model, transcribe::all_archs());
}

void transcribe_model_free(transcribe_model* model) { delete model; }

transcribe_status transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* caps) {
  if (model == nullptr || caps == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const uint64_t size = caps->struct_size;
  if (size < offsetof(transcribe_capabilities, family_flag)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const size_t n = size < sizeof(transcribe_capabilities) ? static_cast<size_t>(size) : sizeof(transcribe_capabilities);
  // Byte-wise so a short caller record is never written past its struct_size.
  std::memcpy(reinterpret_cast<char*>(caps) + sizeof(uint64_t),
              reinterpret_cast<const char*>(&model->caps) + sizeof(uint64_t), n - sizeof(uint64_t));
  return TRANSCRIBE_OK;
}

const char* transcribe_model_arch_string(const transcribe_model* model) {
  if (model == nullptr || model->arch == nullptr || model->arch->name == nullptr) return "";
  return model->arch->name;
}

const char* transcribe_model_backend(const transcribe_model* model) {
  return model == nullptr ? "" : model->backend_name.c_str();
}

static void free_session(transcribe_session* s) {
  if (s == nullptr) return;
  transcribe_model* owned = s->owns_model ? s->model : nullptr;
  delete s;
  delete owned;
}

// The threads that compute graphs, and the workers they start, ask for a short slice
// (thread_slice.h). A refusal leaves the thread as it was and is no failure.
static void compute_on_short_slices() {
  if (transcribe::thread_slice::request() == transcribe::thread_slice::Outcome::failed) {
    log_msg(TRANSCRIBE_LOG_DEBUG, "the system keeps its default slice for this thread");
  }
}

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out_session) {
  if (out_session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out_session = nullptr;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_session_params defaults{};
  transcribe_session_params_init(&defaults);
  if (params == nullptr) params = &defaults;
  if (params->struct_size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (params->n_threads < 0 || static_cast<uint32_t>(params->kv_type) > 2 ||
      (params->struct_size >= 20 && params->n_ctx < 0)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (model->arch == nullptr || model->arch->init_context == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  compute_on_short_slices();
  const transcribe_status st =
      guarded("transcribe_session_init", [&] { return model->arch->init_context(model, params, out_session); });
  if (st != TRANSCRIBE_OK) {
    free_session(*out_session);
    *out_session = nullptr;
  }
  return st;
}

void transcribe_session_free(transcribe_session* session) { free_session(session); }

void transcribe_set_abort_callback(transcribe_session* session, transcribe_abort_callback callback, void* user_data) {
  if (session == nullptr) return;
  session->abort_callback = callback;
  session->abort_user_data = callback != nullptr ? user_data : nullptr;
}

transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                 const transcribe_run_params* params) {
  if (session != nullptr && pcm != nullptr && n_samples > 0) session->batch_results.clear();
  return guarded("transcribe_run", [&]() -> transcribe_status {
    if (session == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_run_params defaults;
    transcribe_run_params_init(&defaults);
    if (params == nullptr) params = &defaults;
    if (params->struct_size < offsetof(transcribe_run_params, spec_tokens)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (session->stream_active) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const transcribe_model* model = session->model;
    const transcribe::Arch* arch = model != nullptr ? model->arch : nullptr;
    if (params->ext != nullptr && arch != nullptr) {
      transcribe_ext_header h;
      if (!read_ext_header(params->ext, h)) return TRANSCRIBE_ERR_STRUCT_SIZE;
      if (arch->accepts_ext_kind == nullptr || !arch->accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_RUN, h.kind)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
    }
    if (model != nullptr) {
      transcribe::warn_unsupported_advisory(*model, *params);
      if (transcribe_status s = transcribe::validate_run_params_common(*model, *params); s != TRANSCRIBE_OK) return s;
      if (params->task == 1 && !model->caps.supports_translate) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
      if (arch != nullptr && arch->run_validate != nullptr) {
        if (transcribe_status s = arch->run_validate(session, params); s != TRANSCRIBE_OK) return s;
      }
    }
    session->clear_result();
    session->aborted = false;
    session->truncated = false;
    session->stream_active = false;
    session->features_us = session->encode_us = session->decode_us = 0;
    if (arch == nullptr || arch->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    compute_on_short_slices();
    std::lock_guard turn(session->model->run_mutex);
    return arch->run(session, pcm, n_samples, params);
  });
}

// ---- results ----

static bool has_result(const transcribe_session* s) { return s != nullptr && s->valid; }

transcribe_status transcribe_get_timings(const transcribe_session* session, transcribe_timings* out) {
  if (session == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < sizeof(transcribe_timings)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  out->load_ms = session->model != nullptr ? static_cast<float>(session->model->load_time_us) / 1000.0f : 0.0f;
  out->features_ms = static_cast<float>(session->features_us) / 1000.0f;
  out->encode_ms = static_cast<float>(session->encode_us) / 1000.0f;
  out->decode_ms = static_cast<float>(session->decode_us) / 1000.0f;
  return TRANSCRIBE_OK;
}

const char* transcribe_full_text(const transcribe_session* session) {
  return has_result(session) ? session->text.c_str() : "";
}

const char* transcribe_detected_language(const transcribe_session* session) {
  return has_result(session) ? session->language.c_str() : "";
}

int32_t transcribe_returned_timestamp_kind(const transcribe_session* session) {
  return has_result(session) ? session->timestamp_kind : 0;
}

int32_t transcribe_n_segments(const transcribe_session* session) {
  return has_result(session) ? static_cast<int32_t>(session->segments.size()) : 0;
}

int32_t transcribe_n_words(const transcribe_session* session) {
  return has_result(session) ? static_cast<int32_t>(session->words.size()) : 0;
}

int32_t transcribe_n_tokens(const transcribe_session* session) {
  return has_result(session) ? static_cast<int32_t>(session->tokens.size()) : 0;
}

}  // extern "C"

namespace {

// The fields only a segment, a word or a token has.
void fill(const transcribe_session::SegmentEntry& e, transcribe_segment& o) {
  o.first_word = e.first_word;
  o.n_words = e.n_words;
  o.first_token = e.first_token;
  o.n_tokens = e.n_tokens;
}

void fill(const transcribe_session::WordEntry& e, transcribe_word& o) {
  o.segment = e.segment;
  o.first_token = e.first_token;
  o.n_tokens = e.n_tokens;
}

void fill(const transcribe_session::TokenEntry& e, transcribe_token& o) {
  o.id = e.id;
  o.confidence = e.confidence;
  o.segment = e.segment;
  o.word = e.word;
}

// Shared shape of the three per-index getters: size checks, zeroing, bounds, then what
// every entry publishes alike (its time span, and its text, which points into the
// session's own copy) and the fields of its kind.
template <class Out, class Entries>
transcribe_status get_entry(const transcribe_session* session, int32_t i, Out* out, Entries entries) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < sizeof(Out)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const uint64_t size = out->struct_size;
  *out = Out{};
  out->struct_size = size;
  if (has_result(session) && i >= 0 && static_cast<size_t>(i) < (session->*entries).size()) {
    const auto& e = (session->*entries)[static_cast<size_t>(i)];
    out->t0_ms = e.t0_ms;
    out->t1_ms = e.t1_ms;
    out->text = e.text.c_str();
    fill(e, *out);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

extern "C" {

transcribe_status transcribe_get_segment(const transcribe_session* session, int32_t i, transcribe_segment* out) {
  return get_entry(session, i, out, &transcribe_session::segments);
}

transcribe_status transcribe_get_word(const transcribe_session* session, int32_t i, transcribe_word* out) {
  return get_entry(session, i, out, &transcribe_session::words);
}

transcribe_status transcribe_get_token(const transcribe_session* session, int32_t i, transcribe_token* out) {
  return get_entry(session, i, out, &transcribe_session::tokens);
}

}  // extern "C"
