// The tap and the process listing on the sound server (PulseAudio, or PipeWire's
// server speaking its protocol).
#include <unistd.h>

#include <charconv>
#include <cstring>

#include <pulse/pulseaudio.h>

#include "audio/input_format.h"
#include "meetings/process_activity.h"
#include "meetings/syscapture.h"
#include "platform/pulse_connection.h"

namespace meetings::syscapture {
namespace {

using platform::PulseConnection;

std::int32_t status_of(pa_context* ctx) { return platform::pulse_status(ctx); }

// The tap as a record stream on the default sink's monitor source. Object ids are 1
// for the connection, the stream and its callback, and the sink index plus one for
// the output device (so that 0 stays "none").
class PulseTapPlatform final : public TapPlatform {
 public:
  ~PulseTapPlatform() override {
    if (conn_.loop()) {
      {
        PulseConnection::Locked l(conn_.loop());
        release_stream();
      }
      conn_.close();
    }
  }

  std::expected<std::uint32_t, std::int32_t> create_tap(std::span<const std::uint32_t>) override {
    if (auto status = conn_.connect("Murmel"); status != 0) {
      conn_.close();
      return std::unexpected(status);
    }
    return 1;
  }

  std::expected<std::string, std::int32_t> tap_uid(std::uint32_t) override {
    PulseConnection::Locked l(conn_.loop());
    auto defaults = platform::server_defaults(conn_);
    if (!defaults) return std::unexpected(status_of(conn_.ctx()));
    if (defaults->sink.empty()) return std::unexpected(static_cast<std::int32_t>(PA_ERR_NOENTITY));
    struct Sink {
      pa_threaded_mainloop* loop;
      std::optional<std::uint32_t> index;
      std::string monitor;
      bool done = false;
    } sink{conn_.loop(), std::nullopt, {}, false};
    auto* op = pa_context_get_sink_info_by_name(
        conn_.ctx(), defaults->sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* u) {
          auto* c = static_cast<Sink*>(u);
          if (info && !c->index) {
            c->index = info->index;
            if (info->monitor_source_name) c->monitor = info->monitor_source_name;
          }
          if (eol != 0) {
            c->done = true;
            pa_threaded_mainloop_signal(c->loop, 0);
          }
        },
        &sink);
    if (!conn_.wait(op, sink.done)) return std::unexpected(status_of(conn_.ctx()));
    if (!sink.index || sink.monitor.empty()) return std::unexpected(static_cast<std::int32_t>(PA_ERR_NOENTITY));
    sink_index_ = *sink.index;
    sink_name_ = defaults->sink;
    monitor_ = sink.monitor;
    return monitor_;
  }

  std::expected<RawFormat, std::int32_t> tap_format(std::uint32_t) override {
    PulseConnection::Locked l(conn_.loop());
    struct Ctx {
      pa_threaded_mainloop* loop;
      std::optional<pa_sample_spec> spec;
      bool done = false;
    } c{conn_.loop(), std::nullopt, false};
    auto* op = pa_context_get_source_info_by_name(
        conn_.ctx(), monitor_.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* u) {
          auto* c = static_cast<Ctx*>(u);
          if (info && !c->spec) c->spec = info->sample_spec;
          if (eol != 0) {
            c->done = true;
            pa_threaded_mainloop_signal(c->loop, 0);
          }
        },
        &c);
    if (!conn_.wait(op, c.done)) return std::unexpected(status_of(conn_.ctx()));
    if (!c.spec) return std::unexpected(static_cast<std::int32_t>(PA_ERR_NOENTITY));
    return RawFormat{static_cast<double>(c.spec->rate), c.spec->channels};
  }

  std::expected<std::uint32_t, std::int32_t> default_output_device() override {
    if (sink_name_.empty()) return std::unexpected(static_cast<std::int32_t>(PA_ERR_NOENTITY));
    return sink_index_ + 1;
  }

  std::expected<std::string, std::int32_t> device_uid(std::uint32_t) override { return sink_name_; }

  std::expected<std::uint32_t, std::int32_t> create_aggregate(std::string_view, std::string_view name,
                                                              std::string_view, std::string_view) override {
    if (!ring()) return std::unexpected(kPermissionsError);
    PulseConnection::Locked l(conn_.loop());
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = ring()->sample_rate;
    spec.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(ring()->channels, PA_CHANNELS_MAX));
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(static_cast<std::int32_t>(PA_ERR_INVALID));
    std::string stream_name(name);
    stream_ = pa_stream_new(conn_.ctx(), stream_name.c_str(), &spec, nullptr);
    if (!stream_) return std::unexpected(status_of(conn_.ctx()));
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
        conn_.loop());
    return 1;
  }

  std::expected<std::uint32_t, std::int32_t> create_ioproc(std::uint32_t, std::uint16_t) override {
    PulseConnection::Locked l(conn_.loop());
    if (!stream_) return std::unexpected(-1);
    callback_ring_ = ring().get();
    first_ns_.store(0);
    pa_stream_set_read_callback(stream_, &PulseTapPlatform::on_read, this);
    live_ = true;
    return 1;
  }

  std::int32_t start(std::uint32_t, std::uint32_t) override {
    PulseConnection::Locked l(conn_.loop());
    if (!stream_) return -1;
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // About 10 ms per delivery, so the pump's 20 ms drains see steady blocks.
    attr.fragsize = static_cast<std::uint32_t>(ring()->sample_rate / 100 * ring()->channels * sizeof(float));
    if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return status_of(conn_.ctx());
    for (;;) {
      auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) return 0;
      if (!PA_STREAM_IS_GOOD(st)) return status_of(conn_.ctx());
      pa_threaded_mainloop_wait(conn_.loop());
    }
  }

  bool has_live_ioproc() const override { return live_; }

  void stop(std::uint32_t, std::uint32_t) override {
    PulseConnection::Locked l(conn_.loop());
    if (stream_) pa_stream_disconnect(stream_);
  }

  void destroy_ioproc() override {
    PulseConnection::Locked l(conn_.loop());
    if (stream_) pa_stream_set_read_callback(stream_, nullptr, nullptr);
    callback_ring_ = nullptr;
    live_ = false;
  }

  void destroy_aggregate(std::uint32_t) override {
    PulseConnection::Locked l(conn_.loop());
    release_stream();
  }

  void destroy_tap(std::uint32_t) override {
    if (!conn_.loop()) return;
    {
      PulseConnection::Locked l(conn_.loop());
      release_stream();
    }
    conn_.close();
  }

 private:
  // Loop locked by the caller.
  void release_stream() {
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED)
      pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    callback_ring_ = nullptr;
    live_ = false;
  }

  // The main loop's thread: copies each readable fragment into the ring; holes in the
  // stream are dropped unread.
  static void on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<PulseTapPlatform*>(u);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data && self->callback_ring_)
        tap_deliver(*self->callback_ring_, self->first_ns_, data, bytes, audio::input_format::host_time_now());
      pa_stream_drop(s);
    }
  }

  PulseConnection conn_;
  pa_stream* stream_ = nullptr;
  audio::record::RtCapture* callback_ring_ = nullptr;
  std::atomic<std::uint64_t> first_ns_{0};
  bool live_ = false;
  std::uint32_t sink_index_ = 0;
  std::string sink_name_;
  std::string monitor_;
};

std::optional<std::int32_t> pid_prop(pa_proplist* props) {
  const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!text) return std::nullopt;
  std::int32_t pid = 0;
  auto len = std::strlen(text);
  auto [end, ec] = std::from_chars(text, text + len, pid);
  if (ec != std::errc() || end != text + len || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> name_prop(pa_proplist* props) {
  const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_NAME) : nullptr;
  if (!text) return std::nullopt;
  return std::string(text);
}

}  // namespace

namespace imp {

std::unique_ptr<TapPlatform> make_pulse_platform() { return std::make_unique<PulseTapPlatform>(); }

std::expected<SystemTap, TapError> start_system_tap() {
  return start_tap_on(make_pulse_platform(), static_cast<std::uint32_t>(::getpid()));
}

PrewarmOutcome prewarm_system_audio_permission() {
  auto platform = make_pulse_platform();
  return prewarm_on(*platform, static_cast<std::uint32_t>(::getpid()), std::chrono::milliseconds(200));
}

std::expected<std::vector<AudioStreamEntry>, std::int32_t> audio_stream_list() {
  PulseConnection conn;
  if (auto status = conn.connect("Murmel audio activity"); status != 0) return std::unexpected(status);
  PulseConnection::Locked l(conn.loop());
  struct Ctx {
    pa_threaded_mainloop* loop;
    std::vector<AudioStreamEntry>* out;
    bool done = false;
  };
  std::vector<AudioStreamEntry> out;
  Ctx outputs{conn.loop(), &out, false};
  auto* op = pa_context_get_sink_input_info_list(
      conn.ctx(),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* u) {
        auto* c = static_cast<Ctx*>(u);
        if (info) c->out->push_back({pid_prop(info->proplist), name_prop(info->proplist), true, info->corked != 0});
        if (eol != 0) {
          c->done = true;
          pa_threaded_mainloop_signal(c->loop, 0);
        }
      },
      &outputs);
  if (!conn.wait(op, outputs.done)) return std::unexpected(status_of(conn.ctx()));
  Ctx inputs{conn.loop(), &out, false};
  op = pa_context_get_source_output_info_list(
      conn.ctx(),
      [](pa_context*, const pa_source_output_info* info, int eol, void* u) {
        auto* c = static_cast<Ctx*>(u);
        if (info) c->out->push_back({pid_prop(info->proplist), name_prop(info->proplist), false, info->corked != 0});
        if (eol != 0) {
          c->done = true;
          pa_threaded_mainloop_signal(c->loop, 0);
        }
      },
      &inputs);
  if (!conn.wait(op, inputs.done)) return std::unexpected(status_of(conn.ctx()));
  return out;
}

}  // namespace imp

}  // namespace meetings::syscapture
