/* The speech engine's flat C interface. Opaque handles, caller-owned records that
 * begin with their own size, and status codes; no exception ever crosses it.
 *
 * Every record starts with struct_size (set by its _init function). A record shorter
 * than its minimum is refused with TRANSCRIBE_ERR_STRUCT_SIZE, and a field past the
 * minimum is read only when struct_size covers it, so older callers keep working. */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t transcribe_status;
enum {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_GGUF = 4,
  TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
  TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_SAMPLE_RATE = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_STRUCT_SIZE = 14,
  TRANSCRIBE_ERR_PNC_UNSUPPORTED = 15,
  TRANSCRIBE_ERR_ITN_UNSUPPORTED = 16,
  TRANSCRIBE_ERR_AUDIO_TOO_LONG = 17,
  TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18
};

/* Fixed text of a status; "unknown status" outside 0..18. */
const char* transcribe_status_string(transcribe_status status);

/* "0.1.3" */
const char* transcribe_version(void);

typedef int32_t transcribe_log_level;
enum {
  TRANSCRIBE_LOG_NONE = 0,
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5
};

/* Process-wide. Called from whatever thread logs (ggml's workers included), so it
 * must be thread-safe. A null callback turns every message off; before the first
 * call the engine writes to standard error. ggml's own log is bridged into it. */
typedef void (*transcribe_log_callback)(transcribe_log_level level, const char* text, void* user_data);
void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* Backend request (the backend field of the load parameters). */
typedef int32_t transcribe_backend_request;
enum {
  TRANSCRIBE_BACKEND_AUTO = 0,
  TRANSCRIBE_BACKEND_CPU = 1,
  TRANSCRIBE_BACKEND_METAL = 2,
  TRANSCRIBE_BACKEND_VULKAN = 3,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
  TRANSCRIBE_BACKEND_CUDA = 5
};

/* Where an extension record is passed: the ext of the run parameters, or the
 * extension of the stream parameters. */
typedef int32_t transcribe_ext_slot;
enum { TRANSCRIBE_EXT_SLOT_RUN = 0, TRANSCRIBE_EXT_SLOT_STREAM = 1 };

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

typedef struct transcribe_model_load_params {
  uint64_t struct_size; /* 16 */
  int32_t backend;      /* transcribe_backend_request, 0..5 */
  int32_t gpu_device;   /* 0 picks by probe order; otherwise an index into ggml's device list */
} transcribe_model_load_params;

typedef struct transcribe_session_params {
  uint64_t struct_size; /* 24; minimum 16 */
  int32_t n_threads;    /* 0 = engine default */
  int32_t kv_type;      /* 0 family default, 1 f32, 2 f16 */
  int32_t n_ctx;        /* 0 = family default; read when struct_size >= 20 */
  uint8_t reserved[4];
} transcribe_session_params;

typedef struct transcribe_run_params {
  uint64_t struct_size;          /* 64; minimum 56 */
  int32_t task;                  /* 0 transcribe, 1 translate */
  int32_t timestamp_granularity; /* 0 none, 1 model's own, 2 segment, 3 word, 4 token */
  int32_t pnc;                   /* 0 model default, 1 off, 2 on */
  int32_t itn;                   /* 0 model default, 1 off, 2 on */
  const char* language;          /* or null */
  const char* target_language;   /* read only when task is 1 */
  uint8_t keep_special_tokens;
  uint8_t reserved0[7];
  const void* ext;               /* family extension record, or null */
  int32_t spec_tokens;           /* -1 = family default; read when struct_size >= 60 */
  uint8_t reserved1[4];
} transcribe_run_params;

/* Header shared by every extension record; the family's fields start at 16. */
typedef struct transcribe_ext_header {
  uint64_t struct_size; /* at least 16 */
  uint32_t kind;        /* four ASCII bytes in order, e.g. "WHRN" */
  uint8_t reserved[4];
} transcribe_ext_header;

typedef struct transcribe_capabilities {
  uint64_t struct_size; /* 56; minimum 31 */
  int32_t native_sample_rate;
  int32_t n_languages;
  const char* const* languages;
  int32_t max_timestamp_kind;
  uint8_t supports_language_detect;
  uint8_t supports_translate;
  uint8_t supports_streaming;
  uint8_t family_flag;
  int64_t max_audio_ms; /* 0 = no known limit */
  int32_t n_translate_targets;
  uint8_t reserved[4];
  const char* const* translate_targets;
} transcribe_capabilities;

typedef struct transcribe_timings {
  uint64_t struct_size; /* 24 */
  float load_ms;
  float features_ms;
  float encode_ms;
  float decode_ms;
} transcribe_timings;

typedef struct transcribe_segment {
  uint64_t struct_size; /* 48 */
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t first_word;
  int32_t n_words;
  int32_t first_token;
  int32_t n_tokens;
  const char* text;
} transcribe_segment;

typedef struct transcribe_word {
  uint64_t struct_size; /* 48 */
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t segment;
  int32_t first_token;
  int32_t n_tokens;
  int32_t reserved; /* written 0 */
  const char* text;
} transcribe_word;

typedef struct transcribe_token {
  uint64_t struct_size; /* 48 */
  int32_t id;
  float confidence;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t segment;
  int32_t word;
  const char* text;
} transcribe_token;

void transcribe_model_load_params_init(transcribe_model_load_params* p);
void transcribe_session_params_init(transcribe_session_params* p);
void transcribe_run_params_init(transcribe_run_params* p);
void transcribe_capabilities_init(transcribe_capabilities* p);
void transcribe_timings_init(transcribe_timings* p);
void transcribe_segment_init(transcribe_segment* p);
void transcribe_word_init(transcribe_word* p);
void transcribe_token_init(transcribe_token* p);

/* 0 for a null ext; 14 when its struct_size is below 16; 1 for another kind; 14 when
 * its struct_size is below min_size. */
transcribe_status transcribe_ext_check(const void* ext, uint32_t kind, uint64_t min_size);

/* Once-only process initialisation (also run by the first model load). */
transcribe_status transcribe_init_backends_default(void);

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                             transcribe_model** out_model);
void transcribe_model_free(transcribe_model* model);
transcribe_status transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* caps);
const char* transcribe_model_arch_string(const transcribe_model* model);
const char* transcribe_model_backend(const transcribe_model* model);

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out_session);
void transcribe_session_free(transcribe_session* session);

/* Called between steps of a run on the running thread; true ends the run with 13. */
typedef bool (*transcribe_abort_callback)(void* user_data);
void transcribe_set_abort_callback(transcribe_session* session, transcribe_abort_callback callback, void* user_data);

/* Mono float samples at the model's native_sample_rate; params may be null. */
transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                 const transcribe_run_params* params);

transcribe_status transcribe_get_timings(const transcribe_session* session, transcribe_timings* out);
const char* transcribe_full_text(const transcribe_session* session);
const char* transcribe_detected_language(const transcribe_session* session);
int32_t transcribe_returned_timestamp_kind(const transcribe_session* session);
int32_t transcribe_n_segments(const transcribe_session* session);
int32_t transcribe_n_words(const transcribe_session* session);
int32_t transcribe_n_tokens(const transcribe_session* session);
transcribe_status transcribe_get_segment(const transcribe_session* session, int32_t i, transcribe_segment* out);
transcribe_status transcribe_get_word(const transcribe_session* session, int32_t i, transcribe_word* out);
transcribe_status transcribe_get_token(const transcribe_session* session, int32_t i, transcribe_token* out);

/* Whisper models: the run extension (kind "WHRN", passed as the run parameters' ext)
 * and the per-window decoding trace a session keeps. */
#define TRANSCRIBE_WHISPER_RUN_EXT_KIND 0x4E524857u /* the bytes "WHRN" */
enum { TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0, TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1 };

typedef struct transcribe_whisper_run_ext {
  uint64_t struct_size;             /* 80 */
  uint32_t kind;                    /* TRANSCRIBE_WHISPER_RUN_EXT_KIND */
  uint32_t reserved;
  const char* initial_prompt;       /* NUL-terminated UTF-8, or null */
  const int32_t* prompt_tokens;     /* caller-tokenised prompt, used instead of initial_prompt */
  int64_t n_prompt_tokens;
  int32_t prompt_condition;         /* TRANSCRIBE_WHISPER_PROMPT_* */
  uint8_t condition_on_prev_tokens; /* each window sees the text of earlier windows */
  uint8_t reserved1[3];
  int32_t max_prompt_tokens;        /* 223; below 1: half the text context less one */
  float temperature;                /* first rung of the fallback ladder */
  float temperature_increment;      /* 0 or less: a single rung */
  float compression_ratio_threshold;
  float logprob_threshold;
  float no_speech_threshold;
  uint32_t seed;                    /* 0: drawn from the system's random device */
  float max_initial_timestamp;      /* seconds; negative or NaN: no limit */
} transcribe_whisper_run_ext;

typedef struct transcribe_whisper_chunk_trace {
  uint64_t struct_size; /* 48 */
  int64_t start_ms;
  int64_t end_ms;
  float temperature;    /* of the accepted (or last) attempt */
  float compression_ratio;
  float avg_logprob;
  float no_speech_prob;
  uint8_t skipped;      /* the window was judged silent */
  uint8_t reserved[3];
  int32_t attempt;      /* index on the temperature ladder */
} transcribe_whisper_chunk_trace;

/* Streaming, reached through a family's record (the flat interface runs no stream).
 * The stream parameters carry only a family extension record; the update tells the
 * caller what one feed or the final step changed. */
typedef struct transcribe_stream_params {
  uint64_t struct_size; /* 16 */
  const void* ext;      /* family stream extension record, or null for its defaults */
} transcribe_stream_params;

typedef struct transcribe_stream_update {
  uint64_t struct_size;
  uint8_t changed;      /* the published text changed in this call */
  uint8_t reserved[3];
  uint32_t revision;    /* the session's text revision counter */
  int64_t audio_ms;     /* audio received since the stream began */
  int64_t committed_ms; /* audio whose text is final */
  int64_t pending_ms;   /* audio_ms - committed_ms */
} transcribe_stream_update;

/* Parakeet stream extensions. Cache-aware models take "PKST": the right context, -1
 * for the model's default or an entry of its training menu. Buffered models take
 * "PKBS": left context, chunk and look-ahead in ms, each -1 for the default or a
 * multiple of the encoder frame. */
#define TRANSCRIBE_PARAKEET_STREAM_EXT_KIND 0x54534B50u          /* the bytes "PKST" */
#define TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND 0x53424B50u /* the bytes "PKBS" */

typedef struct transcribe_parakeet_stream_ext {
  uint64_t struct_size; /* 24 */
  uint32_t kind;        /* TRANSCRIBE_PARAKEET_STREAM_EXT_KIND */
  uint32_t reserved0;
  int32_t att_context_right;
  int32_t reserved1;
} transcribe_parakeet_stream_ext;

typedef struct transcribe_parakeet_buffered_stream_ext {
  uint64_t struct_size; /* 32 */
  uint32_t kind;        /* TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND */
  uint32_t reserved0;
  int32_t left_ms;
  int32_t chunk_ms;
  int32_t right_ms;
  int32_t reserved1;
} transcribe_parakeet_buffered_stream_ext;

/* Voxtral Realtime stream extension "VRST": the delay in audio tokens (-1 for the
 * model's default, else 1 ... 15 or 30) and the audio between two passes in ms (-1 for
 * 1000, 0 for a pass on every feed). */
#define TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND 0x54535256u /* the bytes "VRST" */

typedef struct transcribe_voxtral_realtime_stream_ext {
  uint64_t struct_size; /* 24 */
  uint32_t kind;        /* TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND */
  uint32_t reserved0;
  int32_t num_delay_tokens;
  int32_t interval_ms;
} transcribe_voxtral_realtime_stream_ext;

/* Moonshine streaming stream extension "MSST": milliseconds of newly stable audio
 * between two partial decodes; -1 for the default 240, 0 for a decode at every newly
 * stable frame; -2 or less is refused. */
#define TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND 0x5453534Du /* the bytes "MSST" */

typedef struct transcribe_moonshine_streaming_stream_ext {
  uint64_t struct_size; /* 24 */
  uint32_t kind;        /* TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND */
  uint32_t reserved0;
  int32_t partial_interval_ms;
  int32_t reserved1;
} transcribe_moonshine_streaming_stream_ext;

/* Fill the defaults and return the record; null in, null out. */
transcribe_whisper_run_ext* transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);
transcribe_whisper_chunk_trace* transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace);

#ifdef __cplusplus
}
#endif

/* The byte layouts are part of the interface: callers in other languages depend on them. */
#ifdef __cplusplus
#define TRANSCRIBE_STATIC_ASSERT static_assert
#else
#define TRANSCRIBE_STATIC_ASSERT _Static_assert
#endif
TRANSCRIBE_STATIC_ASSERT(sizeof(void*) == 8, "64-bit pointers are assumed by the record layouts");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_model_load_params) == 16, "load params layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_session_params) == 24, "session params layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_session_params, n_ctx) == 16, "session params layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_run_params) == 64, "run params layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, language) == 24, "run params layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, keep_special_tokens) == 40, "run params layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, ext) == 48, "run params layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_run_params, spec_tokens) == 56, "run params layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_ext_header) == 16, "extension header layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_capabilities) == 56, "capabilities layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_capabilities, supports_streaming) == 30, "capabilities layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_capabilities, family_flag) == 31, "capabilities layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_capabilities, max_audio_ms) == 32, "capabilities layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_capabilities, translate_targets) == 48, "capabilities layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_timings) == 24, "timings layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_segment) == 48, "segment layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_segment, text) == 40, "segment layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_word) == 48, "word layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_word, text) == 40, "word layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_token) == 48, "token layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_token, confidence) == 12, "token layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_token, text) == 40, "token layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_whisper_run_ext) == 80, "whisper run extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_whisper_run_ext, initial_prompt) == 16, "whisper run extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_whisper_run_ext, prompt_condition) == 40, "whisper run extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_whisper_run_ext, condition_on_prev_tokens) == 44,
                         "whisper run extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_whisper_run_ext, max_prompt_tokens) == 48, "whisper run extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_whisper_run_ext, seed) == 72, "whisper run extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_whisper_run_ext, max_initial_timestamp) == 76,
                         "whisper run extension layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_whisper_chunk_trace) == 48, "whisper chunk trace layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_whisper_chunk_trace, skipped) == 40, "whisper chunk trace layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_whisper_chunk_trace, attempt) == 44, "whisper chunk trace layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_stream_params) == 16, "stream params layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_stream_params, ext) == 8, "stream params layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_stream_update) == 40, "stream update layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_stream_update, changed) == 8, "stream update layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_stream_update, revision) == 12, "stream update layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_stream_update, audio_ms) == 16, "stream update layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_stream_update, committed_ms) == 24, "stream update layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_stream_update, pending_ms) == 32, "stream update layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_parakeet_stream_ext) == 24, "parakeet stream extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_parakeet_stream_ext, att_context_right) == 16,
                         "parakeet stream extension layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_parakeet_buffered_stream_ext) == 32,
                         "parakeet buffered stream extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_parakeet_buffered_stream_ext, left_ms) == 16,
                         "parakeet buffered stream extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_parakeet_buffered_stream_ext, chunk_ms) == 20,
                         "parakeet buffered stream extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_parakeet_buffered_stream_ext, right_ms) == 24,
                         "parakeet buffered stream extension layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_voxtral_realtime_stream_ext) == 24,
                         "voxtral realtime stream extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_voxtral_realtime_stream_ext, num_delay_tokens) == 16,
                         "voxtral realtime stream extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_voxtral_realtime_stream_ext, interval_ms) == 20,
                         "voxtral realtime stream extension layout");
TRANSCRIBE_STATIC_ASSERT(sizeof(transcribe_moonshine_streaming_stream_ext) == 24,
                         "moonshine streaming stream extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_moonshine_streaming_stream_ext, kind) == 8,
                         "moonshine streaming stream extension layout");
TRANSCRIBE_STATIC_ASSERT(offsetof(transcribe_moonshine_streaming_stream_ext, partial_interval_ms) == 16,
                         "moonshine streaming stream extension layout");
#undef TRANSCRIBE_STATIC_ASSERT

#endif /* TRANSCRIBE_H */
