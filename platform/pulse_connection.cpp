#include "platform/pulse_connection.h"

namespace platform {

std::int32_t pulse_status(pa_context* ctx) {
  int e = ctx ? pa_context_errno(ctx) : 0;
  return e != 0 ? static_cast<std::int32_t>(e) : -1;
}

std::int32_t PulseConnection::connect(const char* client_name) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return -1;
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return -1;
  }
  Locked l(loop_);
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
  if (!ctx_) return -1;
  pa_context_set_state_callback(
      ctx_, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); }, loop_);
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return pulse_status(ctx_);
  for (;;) {
    auto st = pa_context_get_state(ctx_);
    if (st == PA_CONTEXT_READY) return 0;
    if (!PA_CONTEXT_IS_GOOD(st)) return pulse_status(ctx_);
    pa_threaded_mainloop_wait(loop_);
  }
}

void PulseConnection::close() {
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (ctx_) {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }
  if (loop_) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

bool PulseConnection::wait(pa_operation* op, const bool& done) {
  if (!op) return false;
  while (!done) {
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      pa_operation_cancel(op);
      break;
    }
    // An operation on a stream that died is cancelled without its callback.
    if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED) break;
    pa_threaded_mainloop_wait(loop_);
  }
  pa_operation_unref(op);
  return done;
}

std::optional<ServerDefaults> server_defaults(PulseConnection& conn) {
  struct Ctx {
    pa_threaded_mainloop* loop;
    ServerDefaults names;
    bool done = false;
  } c{conn.loop(), {}, false};
  auto* op = pa_context_get_server_info(
      conn.ctx(),
      [](pa_context*, const pa_server_info* info, void* u) {
        auto* c = static_cast<Ctx*>(u);
        if (info && info->default_sink_name) c->names.sink = info->default_sink_name;
        if (info && info->default_source_name) c->names.source = info->default_source_name;
        c->done = true;
        pa_threaded_mainloop_signal(c->loop, 0);
      },
      &c);
  if (!conn.wait(op, c.done)) return std::nullopt;
  return c.names;
}

}  // namespace platform
