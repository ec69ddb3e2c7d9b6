#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include <pulse/pulseaudio.h>

#include "platform/output_control.h"
#include "platform/pulse_connection.h"

namespace platform::sysout {
namespace {

// One threaded main loop and context per control. Every query locks the loop, starts
// an operation and waits for its callback; nothing blocks when the server is absent
// because connecting fails first.
class PulseOutput final : public OutputControl {
 public:
  std::optional<std::uint32_t> default_output() override {
    std::lock_guard guard(call_mu_);
    if (!connect()) return std::nullopt;
    Locked l(conn_.loop());
    auto defaults = platform::server_defaults(conn_);
    if (!defaults || defaults->sink.empty()) return std::nullopt;
    auto sink = sink_info_by_name(defaults->sink);
    if (!sink) return std::nullopt;
    return sink->index;
  }

  std::optional<std::string> output_name(std::uint32_t device) override {
    std::lock_guard guard(call_mu_);
    if (!connect()) return std::nullopt;
    Locked l(conn_.loop());
    auto s = sink_info(device);
    if (!s || s->name.empty()) return std::nullopt;
    return s->name;
  }

  std::optional<std::uint32_t> output_named(const std::string& name) override {
    if (name.empty()) return std::nullopt;
    std::lock_guard guard(call_mu_);
    if (!connect()) return std::nullopt;
    Locked l(conn_.loop());
    auto s = sink_info_by_name(name);
    if (!s) return std::nullopt;
    return s->index;
  }

  std::optional<bool> muted(std::uint32_t device) override {
    std::lock_guard guard(call_mu_);
    if (!connect()) return std::nullopt;
    Locked l(conn_.loop());
    auto s = sink_info(device);
    if (!s) return std::nullopt;
    return s->muted;
  }

  std::optional<float> volume(std::uint32_t device) override {
    std::lock_guard guard(call_mu_);
    if (!connect()) return std::nullopt;
    Locked l(conn_.loop());
    auto s = sink_info(device);
    if (!s || s->volume.channels == 0) return std::nullopt;
    return static_cast<float>(pa_cvolume_avg(&s->volume)) / static_cast<float>(PA_VOLUME_NORM);
  }

  bool set_muted(std::uint32_t device, bool muted) override {
    std::lock_guard guard(call_mu_);
    if (!connect()) return false;
    Locked l(conn_.loop());
    bool done = false, ok = false;
    Done c{this, &done, &ok};
    auto* op = pa_context_set_sink_mute_by_index(conn_.ctx(), device, muted ? 1 : 0, &PulseOutput::on_success, &c);
    return conn_.wait(op, done) && ok;
  }

  bool set_volume(std::uint32_t device, float volume) override {
    std::lock_guard guard(call_mu_);
    if (!connect()) return false;
    Locked l(conn_.loop());
    auto s = sink_info(device);
    if (!s || s->volume.channels == 0) return false;
    pa_cvolume v;
    auto raw = static_cast<pa_volume_t>(std::lround(std::clamp(volume, 0.0f, 1.0f) * PA_VOLUME_NORM));
    pa_cvolume_set(&v, s->volume.channels, raw);
    bool done = false, ok = false;
    Done c{this, &done, &ok};
    auto* op = pa_context_set_sink_volume_by_index(conn_.ctx(), device, &v, &PulseOutput::on_success, &c);
    return conn_.wait(op, done) && ok;
  }

  bool play_wav(std::span<const std::uint8_t> wav) override {
    // A canonical 44-byte header: PCM, 16-bit.
    if (wav.size() < 44 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0)
      return false;
    auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(wav[at] | (wav[at + 1] << 8)); };
    auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.channels = static_cast<std::uint8_t>(u16(22));
    spec.rate = u32(24);
    if (u16(34) != 16 || !pa_sample_spec_valid(&spec)) return false;
    // On the kept connection: the sound starts without a connection's set-up first, so
    // a take that mutes the output right after its start chime does not cut it off.
    std::lock_guard guard(call_mu_);
    if (!connect()) return false;
    Locked l(conn_.loop());
    pa_stream* s = pa_stream_new(conn_.ctx(), "earcon", &spec, nullptr);
    if (!s) return false;
    pa_stream_set_state_callback(
        s, [](pa_stream*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
        conn_.loop());
    bool ok = pa_stream_connect_playback(s, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) == 0;
    while (ok && pa_stream_get_state(s) != PA_STREAM_READY) {
      ok = PA_STREAM_IS_GOOD(pa_stream_get_state(s));
      if (ok) pa_threaded_mainloop_wait(conn_.loop());
    }
    // The whole sound is handed over at once (the server copies it), then drained: the
    // call returns when it has played.
    ok = ok && pa_stream_write(s, wav.data() + 44, (wav.size() - 44) & ~std::size_t{1}, nullptr, 0,
                               PA_SEEK_RELATIVE) == 0;
    if (ok) {
      bool done = false, drained = false;
      Done c{this, &done, &drained};
      ok = conn_.wait(pa_stream_drain(s, &PulseOutput::on_stream_success, &c), done) && drained;
    }
    pa_stream_set_state_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
    return ok;
  }

  bool watch_input(std::function<void(InputEvent)> handler) override {
    std::lock_guard guard(call_mu_);
    if (!connect()) return false;
    Locked l(conn_.loop());
    {
      std::lock_guard h(handler_mu_);
      handler_ = std::move(handler);
    }
    pa_context_set_subscribe_callback(conn_.ctx(), &PulseOutput::on_event, this);
    bool done = false, ok = false;
    Done c{this, &done, &ok};
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE);
    auto* op = pa_context_subscribe(conn_.ctx(), mask, &PulseOutput::on_success, &c);
    return conn_.wait(op, done) && ok;
  }

  void unwatch_input() override {
    std::lock_guard h(handler_mu_);
    handler_ = nullptr;
  }

 private:
  using Locked = platform::PulseConnection::Locked;

  struct SinkState {
    std::uint32_t index = 0;
    bool muted = false;
    pa_cvolume volume{};
    std::string name;
  };

  struct Done {
    PulseOutput* self;
    bool* done;
    bool* ok;
  };
  static void on_success(pa_context*, int success, void* u) {
    auto* c = static_cast<Done*>(u);
    *c->ok = success != 0;
    *c->done = true;
    pa_threaded_mainloop_signal(c->self->conn_.loop(), 0);
  }

  static void on_stream_success(pa_stream*, int success, void* u) {
    auto* c = static_cast<Done*>(u);
    *c->ok = success != 0;
    *c->done = true;
    pa_threaded_mainloop_signal(c->self->conn_.loop(), 0);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* u) {
    auto* self = static_cast<PulseOutput*>(u);
    auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    std::optional<InputEvent> e;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) e = InputEvent::DefaultInputDevice;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) e = InputEvent::StreamFormat;
    if (!e) return;
    std::lock_guard h(self->handler_mu_);
    if (self->handler_) self->handler_(*e);
  }

  // Loop locked by the caller.
  template <class Fill>
  std::optional<SinkState> sink_query(pa_operation* (*start)(pa_context*, Fill, pa_sink_info_cb_t, void*), Fill key) {
    std::optional<SinkState> out;
    bool done = false;
    struct Ctx { PulseOutput* self; std::optional<SinkState>* out; bool* done; } c{this, &out, &done};
    auto* op = start(
        conn_.ctx(), key,
        [](pa_context*, const pa_sink_info* info, int eol, void* u) {
          auto* c = static_cast<Ctx*>(u);
          if (info && !*c->out)
            *c->out = SinkState{info->index, info->mute != 0, info->volume, info->name ? info->name : ""};
          if (eol != 0) {
            *c->done = true;
            pa_threaded_mainloop_signal(c->self->conn_.loop(), 0);
          }
        },
        &c);
    if (!conn_.wait(op, done)) return std::nullopt;
    return out;
  }
  std::optional<SinkState> sink_info(std::uint32_t index) {
    return sink_query<std::uint32_t>(&pa_context_get_sink_info_by_index, index);
  }
  std::optional<SinkState> sink_info_by_name(const std::string& name) {
    return sink_query<const char*>(&pa_context_get_sink_info_by_name, name.c_str());
  }

  // Connects once; a failed connection is not retried until the next call.
  bool connect() {
    if (conn_.ready()) return true;
    conn_.close();
    return conn_.connect("Murmel") == 0;
  }

  std::mutex call_mu_;
  std::mutex handler_mu_;
  std::function<void(InputEvent)> handler_;
  // Last, so it stops first: no callback runs once the members it reaches are gone.
  platform::PulseConnection conn_;
};

}  // namespace

std::shared_ptr<OutputControl> make_pulse_output() { return std::make_shared<PulseOutput>(); }

}  // namespace platform::sysout
