// The microphone on the sound server (PulseAudio, or PipeWire's server speaking its
// protocol): the server's default source, read afresh on every question, and a record
// stream on it delivered from the connection's main-loop thread.
#include <time.h>

#include <mutex>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include "platform/audio_input.h"
#include "platform/mic_state.h"
#include "platform/pulse_connection.h"

namespace platform::audio_in {
namespace {

using platform::PulseConnection;
using Locked = PulseConnection::Locked;
using platform::LAST_STREAM_SEEN;
using platform::StreamSeen;

constexpr const char* kNoServer = "no sound server answers";

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string server_error(pa_context* ctx) {
  const int e = ctx ? pa_context_errno(ctx) : 0;
  return e != 0 ? std::string(pa_strerror(e)) : std::string("the sound server did not answer");
}

// One connection, shared by the input and every stream built on it, so a stream
// outlives a reconnect of the input and its teardown still finds its main loop.
struct Server {
  PulseConnection conn;
};

struct SourceFacts {
  std::string name;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;
};

// Loop locked by the caller. Nothing when the server has no such source.
std::optional<SourceFacts> source_by_name(PulseConnection& conn, const std::string& name) {
  struct Ctx {
    pa_threaded_mainloop* loop;
    std::optional<SourceFacts> facts;
    bool done = false;
  } c{conn.loop(), std::nullopt, false};
  auto* op = pa_context_get_source_info_by_name(
      conn.ctx(), name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* u) {
        auto* c = static_cast<Ctx*>(u);
        if (info && !c->facts)
          c->facts = SourceFacts{info->name ? info->name : "", info->sample_spec, info->channel_map,
                                 info->monitor_of_sink != PA_INVALID_INDEX};
        if (eol != 0) {
          c->done = true;
          pa_threaded_mainloop_signal(c->loop, 0);
        }
      },
      &c);
  if (!conn.wait(op, c.done)) return std::nullopt;
  return c.facts;
}

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<Server> server, std::string source, StreamCallbacks callbacks)
      : server_(std::move(server)), source_(std::move(source)), callbacks_(std::move(callbacks)) {}

  ~PulseStream() override {
    Locked l(server_->conn.loop());
    if (!stream_) return;
    // Under the loop lock no callback is running; cleared, none runs again.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    const auto st = pa_stream_get_state(stream_);
    if (st == PA_STREAM_CREATING || st == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Loop not locked by the caller.
  std::expected<void, std::string> create(const pa_sample_spec& spec, const pa_channel_map* map) {
    Locked l(server_->conn.loop());
    stream_ = pa_stream_new(server_->conn.ctx(), "Microphone", &spec, map);
    if (!stream_) return std::unexpected(server_error(server_->conn.ctx()));
    frame_samples_ = spec.channels;
    fragment_bytes_ = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    return {};
  }

  std::expected<void, std::string> play() override {
    auto& conn = server_->conn;
    Locked l(conn.loop());
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED)
      return std::unexpected(std::string("the input stream cannot be started twice"));
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // About 10 ms per delivery: a take's first words reach the ring at once, and the
    // consumer's short sleeps find steady small blocks.
    attr.fragsize = fragment_bytes_;
    // Bound to this source: when it goes away the stream fails (the device error the
    // worker reopens from), and a new default source is followed by reopening, which
    // also re-reads its format, instead of being moved there silently.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) return failed(conn.ctx());
    for (;;) {
      const auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return failed(conn.ctx());
      pa_threaded_mainloop_wait(conn.loop());
    }
    live_ = true;
    // A device that was busy is free again.
    auto busy = StreamSeen::Busy;
    LAST_STREAM_SEEN.compare_exchange_strong(busy, StreamSeen::Nothing);
    return {};
  }

 private:
  // A device another program holds is remembered for the microphone's state.
  static std::unexpected<std::string> failed(pa_context* ctx) {
    if (ctx && pa_context_errno(ctx) == PA_ERR_BUSY) LAST_STREAM_SEEN.store(StreamSeen::Busy);
    return std::unexpected(server_error(ctx));
  }

  // The main loop's thread: hands each readable fragment to the data callback as it
  // lies in the server's buffer. Holes are dropped unread.
  static void on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data && self->callbacks_.data) {
        const std::size_t samples = bytes / sizeof(float);
        self->callbacks_.data(data, samples - samples % self->frame_samples_, monotonic_ns());
      }
      pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    const auto st = pa_stream_get_state(s);
    if (self->live_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      self->live_ = false;
      if (self->callbacks_.error)
        self->callbacks_.error(fmt::format("the sound server ended the input stream ({})",
                                           server_error(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(self->server_->conn.loop(), 0);
  }

  std::shared_ptr<Server> server_;
  std::string source_;
  StreamCallbacks callbacks_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_samples_ = 1;
  std::uint32_t fragment_bytes_ = 0;
  bool live_ = false;  // loop lock
};

class PulseInput final : public AudioInput {
 public:
  std::optional<Device> default_device() override {
    auto server = connected();
    if (!server) return std::nullopt;
    Locked l(server->conn.loop());
    auto defaults = platform::server_defaults(server->conn);
    if (!defaults || defaults->source.empty()) return std::nullopt;
    auto facts = source_by_name(server->conn, defaults->source);
    // A monitor hears what the speakers play, not the user: a server whose default
    // source is one (it falls back to it when no microphone is attached) has none.
    if (!facts || facts->monitor) return std::nullopt;
    return Device{facts->name, facts->name};
  }

  bool server_answers() override { return connected() != nullptr; }

  std::expected<InputConfig, std::string> default_config(const Device& device) override {
    auto server = connected();
    if (!server) return std::unexpected(std::string(kNoServer));
    Locked l(server->conn.loop());
    auto facts = source_by_name(server->conn, device.id);
    if (!facts) return std::unexpected(fmt::format("the sound server has no source {}", device.id));
    InputConfig c;
    c.sample_rate = facts->spec.rate;
    c.channels = facts->spec.channels;
    // The server converts to float for us at the source's own rate and channel count.
    c.format = SampleFormat::F32;
    return c;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build(const Device& device, const InputConfig& config,
                                                                 StreamCallbacks callbacks) override {
    if (config.format != SampleFormat::F32)
      return std::unexpected(fmt::format("the sound server delivers f32, not {}", format_name(config.format)));
    auto server = connected();
    if (!server) return std::unexpected(std::string(kNoServer));
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(config.channels, PA_CHANNELS_MAX));
    if (!pa_sample_spec_valid(&spec) || spec.channels != config.channels)
      return std::unexpected(fmt::format("{} Hz with {} channels is not a format the sound server takes",
                                         config.sample_rate, config.channels));
    // The source's own channel map where the counts agree, so nothing is remixed.
    std::optional<pa_channel_map> map;
    {
      Locked l(server->conn.loop());
      if (auto facts = source_by_name(server->conn, device.id); facts && facts->map.channels == spec.channels)
        map = facts->map;
    }
    auto stream = std::make_unique<PulseStream>(server, device.id, std::move(callbacks));
    if (auto ok = stream->create(spec, map ? &*map : nullptr); !ok) return std::unexpected(ok.error());
    return stream;
  }

 private:
  // The kept connection, or a new one when it is gone; nothing when no server answers.
  // Connecting never starts a server.
  std::shared_ptr<Server> connected() {
    std::lock_guard lock(mu_);
    if (server_ && server_->conn.ready()) return server_;
    server_.reset();
    auto fresh = std::make_shared<Server>();
    if (fresh->conn.connect("Murmel") != 0) return nullptr;
    server_ = fresh;
    return server_;
  }

  std::mutex mu_;
  std::shared_ptr<Server> server_;
};

}  // namespace

std::shared_ptr<AudioInput> make_pulse_input() { return std::make_shared<PulseInput>(); }

}  // namespace platform::audio_in
