/* The speech engine's flat C interface. Opaque handles, caller-owned records that
 * begin with their own size, and status codes; no exception ever crosses it. */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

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

typedef int32_t transcribe_log_level;
enum {
  TRANSCRIBE_LOG_NONE = 0,
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5
};

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
