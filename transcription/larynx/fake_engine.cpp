#include "transcription/larynx/fake_engine.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace transcription::stub_engine {
namespace {

struct State {
  std::mutex mu;
  Script script;
  std::vector<RunRecord> runs;
  std::vector<std::string> loaded;
  std::atomic<int> models{0};
  std::atomic<int> sessions{0};
  std::atomic<bool> running{false};
  transcribe_log_callback log = nullptr;
  void* log_user = nullptr;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

Script& script() { return state().script; }

void reset() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.script = Script{};
  s.runs.clear();
  s.loaded.clear();
}

std::vector<RunRecord> runs() {
  std::lock_guard lk(state().mu);
  return state().runs;
}

std::vector<std::string> loaded_paths() {
  std::lock_guard lk(state().mu);
  return state().loaded;
}

int models_alive() { return state().models.load(); }
int sessions_alive() { return state().sessions.load(); }
bool run_in_progress() { return state().running.load(); }

void emit_log(transcribe_log_level level, const char* text) {
  if (state().log) state().log(level, text, state().log_user);
}

}  // namespace transcription::stub_engine

// ---- The engine's C interface, as scripted ------------------------------------------------

struct transcribe_model {
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> targets;
  std::vector<const char*> target_ptrs;
  std::optional<std::string> arch;
  std::string backend;
};

struct transcribe_session {
  transcribe_model* model = nullptr;
  transcribe_abort_callback abort = nullptr;
  void* abort_user = nullptr;
  bool valid = false;
  transcription::stub_engine::Result result;
};

namespace {

using transcription::stub_engine::state;

void fill_result(transcribe_session* s) {
  std::lock_guard lk(state().mu);
  s->result = state().script.result;
  s->valid = true;
}

const char* c_or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

template <class Record>
void init_record(Record* p) {
  *p = Record{};
  p->struct_size = sizeof *p;
}

// Entry i of one of the last result's lists into a caller's record, which stays zeroed
// for an invalid result or an index out of range.
template <class Record, class Fill>
transcribe_status copy_entry(
    const transcribe_session* session,
    std::vector<transcription::stub_engine::TimedText> transcription::stub_engine::Result::*list, int32_t i,
    Record* out, Fill fill) {
  if (!out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!session || !session->valid || i < 0 || i >= static_cast<int32_t>((session->result.*list).size()))
    return TRANSCRIBE_OK;
  const auto& e = (session->result.*list)[static_cast<size_t>(i)];
  out->t0_ms = e.t0_ms;
  out->t1_ms = e.t1_ms;
  out->text = c_or_null(e.text);
  fill(e, *out);
  return TRANSCRIBE_OK;
}

}  // namespace

extern "C" {

const char* transcribe_status_string(transcribe_status status) {
  static const char* const texts[] = {
      "ok", "invalid argument", "not implemented", "file not found", "gguf load error",
      "unsupported architecture", "unsupported variant", "out of memory", "backend error",
      "sample rate mismatch", "unsupported language", "unsupported task",
      "unsupported timestamp granularity", "aborted by callback",
      "caller-owned struct missing or has bad struct_size",
      "model does not support runtime PNC control (reserved; not currently returned)",
      "model does not support runtime ITN control (reserved; not currently returned)",
      "input audio too long for model context",
      "output truncated: decode hit the context/generation cap before end-of-stream"};
  if (status < 0 || status > 18) return "unknown status";
  return texts[status];
}

const char* transcribe_version(void) { return c_or_null(state().script.version); }

void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  state().log = callback;
  state().log_user = user_data;
}

void transcribe_model_load_params_init(transcribe_model_load_params* p) { init_record(p); }
void transcribe_session_params_init(transcribe_session_params* p) { init_record(p); }
void transcribe_run_params_init(transcribe_run_params* p) {
  init_record(p);
  p->timestamp_granularity = 1;
  p->spec_tokens = -1;
}
void transcribe_capabilities_init(transcribe_capabilities* p) { init_record(p); }
void transcribe_timings_init(transcribe_timings* p) { init_record(p); }
void transcribe_segment_init(transcribe_segment* p) { init_record(p); }
void transcribe_word_init(transcribe_word* p) { init_record(p); }
void transcribe_token_init(transcribe_token* p) { init_record(p); }

transcribe_whisper_run_ext* transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
  if (!ext) return nullptr;
  init_record(ext);
  ext->kind = TRANSCRIBE_WHISPER_RUN_EXT_KIND;
  ext->max_prompt_tokens = 223;
  ext->temperature_increment = 0.2f;
  ext->compression_ratio_threshold = 2.4f;
  ext->logprob_threshold = -1.0f;
  ext->no_speech_threshold = 0.6f;
  ext->max_initial_timestamp = 1.0f;
  return ext;
}

transcribe_status transcribe_ext_check(const void*, uint32_t, uint64_t) { return TRANSCRIBE_OK; }

transcribe_status transcribe_init_backends_default(void) { return state().script.init_backends_status; }

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params*,
                                             transcribe_model** out_model) {
  if (!path || !out_model) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::lock_guard lk(state().mu);
  state().loaded.emplace_back(path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  const auto& sc = state().script;
  if (sc.load_status != TRANSCRIBE_OK) return sc.load_status;
  auto* m = std::make_unique<transcribe_model>().release();
  m->languages = sc.languages;
  m->targets = sc.translate_targets;
  for (const auto& l : m->languages) m->language_ptrs.push_back(l.c_str());
  for (const auto& t : m->targets) m->target_ptrs.push_back(t.c_str());
  m->arch = sc.arch;
  m->backend = sc.backend;
  *out_model = m;
  ++state().models;
  return TRANSCRIBE_OK;
}

void transcribe_model_free(transcribe_model* model) {
  if (!model) return;
  std::unique_ptr<transcribe_model> owned(model);
  --state().models;
}

transcribe_status transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* caps) {
  if (!model || !caps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::lock_guard lk(state().mu);
  const auto& sc = state().script;
  caps->native_sample_rate = sc.native_sample_rate;
  caps->n_languages = static_cast<int32_t>(model->language_ptrs.size());
  caps->languages = model->language_ptrs.empty() ? nullptr : model->language_ptrs.data();
  caps->max_timestamp_kind = sc.max_timestamp_kind;
  caps->supports_language_detect = sc.detects;
  caps->supports_translate = !model->targets.empty();
  caps->supports_streaming = sc.streaming;
  caps->max_audio_ms = sc.max_audio_ms;
  caps->n_translate_targets = static_cast<int32_t>(model->target_ptrs.size());
  caps->translate_targets = model->target_ptrs.empty() ? nullptr : model->target_ptrs.data();
  return TRANSCRIBE_OK;
}

const char* transcribe_model_arch_string(const transcribe_model* model) {
  return model ? c_or_null(model->arch) : "";
}
const char* transcribe_model_backend(const transcribe_model* model) { return model ? model->backend.c_str() : ""; }

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out_session) {
  if (!model || !params || !out_session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = state().script.session_status; st != TRANSCRIBE_OK) return st;
  auto* s = std::make_unique<transcribe_session>().release();
  s->model = model;
  *out_session = s;
  ++state().sessions;
  return TRANSCRIBE_OK;
}

void transcribe_session_free(transcribe_session* session) {
  if (!session) return;
  std::unique_ptr<transcribe_session> owned(session);
  --state().sessions;
}

void transcribe_set_abort_callback(transcribe_session* session, transcribe_abort_callback callback, void* user_data) {
  if (!session) return;
  session->abort = callback;
  session->abort_user = user_data;
}

transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                 const transcribe_run_params* params) {
  if (!session || !pcm || n_samples < 1 || !params) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  session->valid = false;
  transcription::stub_engine::RunRecord r;
  r.n_samples = n_samples;
  r.task = params->task;
  r.timestamp_granularity = params->timestamp_granularity;
  r.pnc = params->pnc;
  r.itn = params->itn;
  r.spec_tokens = params->spec_tokens;
  r.keep_special_tokens = params->keep_special_tokens != 0;
  if (params->language) r.language = params->language;
  if (params->target_language) r.target_language = params->target_language;
  if (params->ext) {
    r.has_ext = true;
    const auto* header = static_cast<const transcribe_ext_header*>(params->ext);
    r.ext_size = header->struct_size;
    r.ext_kind = header->kind;
    if (header->struct_size >= 24) {
      const char* prompt = nullptr;
      std::memcpy(&prompt, static_cast<const unsigned char*>(params->ext) + 16, sizeof prompt);
      if (prompt) r.ext_prompt = prompt;
    }
  }
  transcribe_status status;
  bool waits;
  {
    std::lock_guard lk(state().mu);
    state().runs.push_back(r);
    status = state().script.run_status;
    waits = state().script.run_waits_for_abort;
  }
  if (waits) {
    state().running = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    status = TRANSCRIBE_OK;
    while (std::chrono::steady_clock::now() < until) {
      if (session->abort && session->abort(session->abort_user)) {
        status = TRANSCRIBE_ERR_ABORTED;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state().running = false;
  }
  if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_ABORTED || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
    fill_result(session);
  return status;
}

transcribe_status transcribe_get_timings(const transcribe_session* session, transcribe_timings* out) {
  if (!session || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const uint64_t size = out->struct_size;
  *out = session->result.timings;
  out->struct_size = size;
  return TRANSCRIBE_OK;
}

const char* transcribe_full_text(const transcribe_session* session) {
  return session && session->valid ? c_or_null(session->result.text) : "";
}
const char* transcribe_detected_language(const transcribe_session* session) {
  return session && session->valid ? c_or_null(session->result.detected_language) : "";
}
int32_t transcribe_returned_timestamp_kind(const transcribe_session* session) {
  return session && session->valid ? session->result.timestamp_kind : 0;
}
int32_t transcribe_n_segments(const transcribe_session* session) {
  return session && session->valid ? static_cast<int32_t>(session->result.segments.size()) : 0;
}
int32_t transcribe_n_words(const transcribe_session* session) {
  return session && session->valid ? static_cast<int32_t>(session->result.words.size()) : 0;
}
int32_t transcribe_n_tokens(const transcribe_session* session) {
  return session && session->valid ? static_cast<int32_t>(session->result.tokens.size()) : 0;
}

transcribe_status transcribe_get_segment(const transcribe_session* session, int32_t i, transcribe_segment* out) {
  return copy_entry(session, &transcription::stub_engine::Result::segments, i, out,
                    [](const transcription::stub_engine::TimedText&, auto& r) { r.n_words = 1; });
}

transcribe_status transcribe_get_word(const transcribe_session* session, int32_t i, transcribe_word* out) {
  return copy_entry(session, &transcription::stub_engine::Result::words, i, out,
                    [](const transcription::stub_engine::TimedText&, auto& r) { r.n_tokens = 1; });
}

transcribe_status transcribe_get_token(const transcribe_session* session, int32_t i, transcribe_token* out) {
  return copy_entry(session, &transcription::stub_engine::Result::tokens, i, out,
                    [i](const transcription::stub_engine::TimedText&, auto& r) {
                      r.id = i + 100;
                      r.confidence = 0.5f;
                    });
}

}  // extern "C"
