#pragma once
// A connection to the sound server (PulseAudio, or PipeWire speaking its protocol): a
// threaded main loop with one connected context. Queries lock the loop, start an
// operation and wait for its callback.
#include <cstdint>
#include <optional>
#include <string>

#include <pulse/pulseaudio.h>

namespace platform {

// The server's error code of the context, or -1 when it has none.
std::int32_t pulse_status(pa_context* ctx);

class PulseConnection {
 public:
  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection() { close(); }

  struct Locked {
    explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    pa_threaded_mainloop* loop;
  };

  // 0, or the server's status. The loop is not locked by the caller.
  std::int32_t connect(const char* client_name);
  void close();
  // True while the context is connected.
  bool ready() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
  // Loop locked by the caller; waits until `done`, the context died or the operation
  // was cancelled (its stream died; the stream's state callback wakes the loop).
  bool wait(pa_operation* op, const bool& done);

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// The server's default sink and source by name (empty where it has none).
struct ServerDefaults {
  std::string sink;
  std::string source;
};
// Loop locked by the caller; nothing when the server did not answer.
std::optional<ServerDefaults> server_defaults(PulseConnection& conn);

}  // namespace platform
