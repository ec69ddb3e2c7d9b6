#pragma once
// Status plumbing shared by the family's units: return early on a failing step, and
// log an error together with the status it ends with (the format stays checked).
#include "engine/core/log.h"
#include "transcribe.h"

#define PK_TRY(expr)                                                    \
  do {                                                                  \
    if (const transcribe_status pk_s_ = (expr); pk_s_ != TRANSCRIBE_OK) \
      return pk_s_;                                                     \
  } while (0)

#define PK_FAIL(status, ...) (::transcribe::log_msg(TRANSCRIBE_LOG_ERROR, __VA_ARGS__), (status))
