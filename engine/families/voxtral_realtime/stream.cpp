// Streaming sessions of the voxtral_realtime family.
#include "engine/families/voxtral_realtime/stream.h"

#include "engine/core/log.h"
#include "engine/families/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

transcribe_status stream_options(int32_t default_delay, const transcribe_stream_params* sp, StreamOptions& out) {
  out = StreamOptions{default_delay, kDefaultIntervalMs};
  const void* ext = sp != nullptr ? sp->ext : nullptr;
  if (const transcribe_status st =
          transcribe_ext_check(ext, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, sizeof(transcribe_voxtral_realtime_stream_ext))) {
    return st;
  }
  if (ext == nullptr) return TRANSCRIBE_OK;
  const auto& e = *static_cast<const transcribe_voxtral_realtime_stream_ext*>(ext);
  const int32_t d = e.num_delay_tokens;
  if (!(d == -1 || d == kMaxDelay || (d >= 1 && d <= 15))) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime stream: num_delay_tokens %d is not -1, 1 … 15 or 30", d);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (e.interval_ms < -1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime stream: interval_ms %d is below -1", e.interval_ms);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (d != -1) out.delay = d;
  if (e.interval_ms != -1) out.interval_ms = e.interval_ms;
  return TRANSCRIBE_OK;
}

transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params*,
                                  const transcribe_stream_params* sp) {
  const Model* m = model_of(session);
  if (m == nullptr || m->backend_plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  StreamOptions o;
  return stream_options(m->hparams.default_num_delay_tokens, sp, o);
}

}  // namespace transcribe::voxtral_realtime
