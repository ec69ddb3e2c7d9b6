#include "audio/capture_worker.h"

#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "audio/meeting_slot.h"
#include "base/logging.h"
#include "base/threads.h"
#include "platform/mic_state.h"

namespace audio::meeting {

std::string_view take_context_name(TakeContext context) {
  switch (context) {
    case TakeContext::Dictation: return "Dictation";
    case TakeContext::Meeting: return "Meeting";
    case TakeContext::DictationDuringMeeting: return "DictationDuringMeeting";
  }
  return "Dictation";
}

TakeContext take_context() {
  return active_slot::ACTIVE.get() ? TakeContext::DictationDuringMeeting : TakeContext::Dictation;
}

}  // namespace audio::meeting

namespace audio::record {

namespace {
constexpr std::string_view kTarget = "murmel::audio::capture";
using Clock = std::chrono::steady_clock;
}  // namespace

std::string named(std::string text) { return text; }

std::string no_microphone_text() {
  return named(
      "No microphone found. Plug one in, or choose one as the input in your desktop's Sound settings (or in "
      "pavucontrol), then click Dictate again.");
}

std::string no_samples_text() { return named("No samples captured. Check the microphone's input in your desktop's Sound settings."); }

// ---- the live stream ----

LiveStream::~LiveStream() {
  stream.reset();
  consumer.reset();
}

bool LiveStream::take_running() const {
  return window && window->start.load() != TakeWindow::kUnset && window->end.load() == TakeWindow::kUnset;
}

void LiveStream::drain_consumer(std::chrono::milliseconds limit) const {
  if (!capture) return;
  auto deadline = Clock::now() + limit;
  while (capture->samples_handled.load(std::memory_order_acquire) < capture->samples.write_pos()) {
    if (Clock::now() >= deadline) {
      base::logging::warn(kTarget, "capture consumer did not drain within {}", limit);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::uint64_t LiveStream::output_samples() const {
  if (!dsp) return 0;
  std::lock_guard lock(dsp->mu);
  return dsp->dsp.produced();
}

// ---- opening ----

std::expected<platform::audio_in::Device, std::string> default_input_device(platform::audio_in::AudioInput& input) {
  auto device = input.default_device();
  if (!device) {
    if (!input.server_answers())
      return std::unexpected(named(platform::mic_state_hint(platform::MicState::NoServer, "Murmel")));
    return std::unexpected(no_microphone_text());
  }
  return *device;
}

namespace {

bool accepted(platform::audio_in::SampleFormat f) {
  using platform::audio_in::SampleFormat;
  return f == SampleFormat::I16 || f == SampleFormat::U16 || f == SampleFormat::F32;
}

// The data callback for the device's format: copies into the ring with capture times
// counted from the stream's first buffer.
std::function<void(const void*, std::size_t, std::uint64_t)> data_callback(std::shared_ptr<RtCapture> ring,
                                                                           platform::audio_in::SampleFormat format) {
  return [ring = std::move(ring), format, first = std::optional<std::uint64_t>()](
             const void* samples, std::size_t count, std::uint64_t t) mutable noexcept {
    if (!first) first = t;
    std::uint64_t ns = t >= *first ? t - *first : 0;
    switch (format) {
      case platform::audio_in::SampleFormat::I16:
        rt_capture_callback_i16(*ring, static_cast<const std::int16_t*>(samples), count, ns);
        break;
      case platform::audio_in::SampleFormat::U16:
        rt_capture_callback_u16(*ring, static_cast<const std::uint16_t*>(samples), count, ns);
        break;
      default: rt_capture_callback_f32(*ring, static_cast<const float*>(samples), count, ns); break;
    }
  };
}

}  // namespace

std::expected<std::unique_ptr<LiveStream>, std::string> open_stream_into(
    platform::audio_in::AudioInput& input, std::optional<CachedInputConfig>& cache, std::shared_ptr<SharedDsp> dsp,
    std::shared_ptr<std::atomic<bool>> device_error) {
  auto started = Clock::now();
  auto device = default_input_device(input);
  if (!device) return std::unexpected(device.error());

  platform::audio_in::InputConfig config;
  bool cached = cache && !device->name.empty() && cache->name == device->name;
  if (cached) {
    config = cache->config;
  } else {
    auto c = input.default_config(*device);
    if (!c) {
      cache.reset();
      return std::unexpected(
          named(fmt::format("Mic config failed ({}). Check the microphone's input in your desktop's Sound settings.",
                            c.error())));
    }
    config = *c;
  }

  if (dsp) {
    {
      std::lock_guard lock(dsp->mu);
      auto& d = dsp->dsp;
      if (d.sample_rate() != config.sample_rate || d.channels() != config.channels) {
        ChangeScope scope;
        if (auto secs = active_capture_seconds()) {
          scope.kind = ChangeScope::Kind::Meeting;
          scope.meeting_seconds = *secs;
        }
        auto old_rate = d.sample_rate();
        auto old_channels = d.channels();
        d.retune(config.sample_rate, config.channels);
        scope.samples = d.output().size();
        base::logging::warn(
            kTarget, "{}",
            input_format_change_line(old_rate, old_channels, config.sample_rate, config.channels, scope));
      }
    }
    if (device_error) device_error->store(false);
  } else {
    dsp = std::make_shared<SharedDsp>(config.sample_rate, config.channels);
  }
  if (!device_error) device_error = std::make_shared<std::atomic<bool>>(false);

  auto ring = std::make_shared<RtCapture>(config.sample_rate, config.channels);
  if (!accepted(config.format)) {
    cache.reset();
    return std::unexpected(fmt::format("Unsupported sample format {}. Try a different input device.",
                                       platform::audio_in::format_name(config.format)));
  }
  platform::audio_in::StreamCallbacks callbacks;
  callbacks.data = data_callback(ring, config.format);
  callbacks.error = [flag = device_error](const std::string& message) {
    base::logging::error(kTarget, "mic stream error: {}", message);
    flag->store(true);
  };
  auto stream = input.build(*device, config, std::move(callbacks));
  if (!stream) {
    cache.reset();
    return std::unexpected(fmt::format("mic stream: {}", stream.error()));
  }
  if (auto played = (*stream)->play(); !played) {
    cache.reset();
    if (platform::LAST_STREAM_SEEN.load() == platform::StreamSeen::Busy)
      return std::unexpected(named(platform::mic_state_hint(platform::MicState::Busy, "Murmel")));
    return std::unexpected(named(fmt::format(
        "The microphone did not start ({}). Check the microphone's input in your desktop's Sound settings (or in "
        "pavucontrol), then try again.",
        played.error())));
  }

  auto open_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  base::logging::info(kTarget, "mic device={} format={} rate={} ch={} cached_config={} open_ms={}", device->name,
                      platform::audio_in::format_name(config.format), config.sample_rate, config.channels, cached,
                      open_ms);

  if (device->name.empty()) {
    cache.reset();
  } else {
    cache = CachedInputConfig{device->name, *device, config};
  }
  if (!input_format::arm_listeners())
    base::logging::debug(kTarget, "MV92 input-format listeners unavailable — falling back to the {}s watchdog re-read",
                         60);

  auto live = std::make_unique<LiveStream>();
  live->device_name = device->name;
  live->watch = input_format::InputFormatWatch{device->name, config.sample_rate, config.channels, 0, 16000};
  live->dsp = std::move(dsp);
  live->window = std::make_shared<TakeWindow>();
  live->device_error = std::move(device_error);
  live->capture = ring;
  live->stream = std::move(*stream);
  live->sample_rate = config.sample_rate;
  live->channels = config.channels;
  live->consumer.emplace(ConsumerHandle::start(ring, live->dsp, live->window, capture_level::LEVEL));
  return live;
}

void reopen_after_change(platform::audio_in::AudioInput& input, LiveStream& live,
                         std::optional<CachedInputConfig>& cache, std::optional<StreamFormat> new_format,
                         std::chrono::milliseconds drain_limit) {
  if (live.capture && live.window) {
    std::lock_guard lock(live.dsp->mu);
    live.window->end.store(live.capture->frames_accepted.load());
  }
  live.drain_consumer(drain_limit);
  live.stream.reset();
  cache.reset();
  auto opened = open_stream_into(input, cache, live.dsp, live.device_error);
  if (!opened) {
    live.device_error->store(true);
    if (new_format) {
      live.sample_rate = new_format->sample_rate;
      live.channels = new_format->channels;
    }
    base::logging::warn(
        kTarget,
        "MV92 watchdog: could not reopen the input after a format change ({}) — the {} sample(s) already "
        "captured are kept, retrying on the next tick",
        opened.error(), live.output_samples());
    return;
  }
  LiveStream& fresh = **opened;
  // The old consumer has drained; stop it before the new one takes over the DSP.
  live.consumer.reset();
  live.stream = std::move(fresh.stream);
  live.capture = std::move(fresh.capture);
  live.window = std::move(fresh.window);
  live.consumer = std::move(fresh.consumer);
  live.device_name = fresh.device_name;
  live.watch.device = fresh.device_name;
  if (fresh.sample_rate != 0 && fresh.channels != 0) {
    live.watch.sample_rate = fresh.sample_rate;
    live.watch.channels = fresh.channels;
  }
  live.sample_rate = fresh.sample_rate;
  live.channels = fresh.channels;
  if (live.armed) {
    std::lock_guard lock(live.dsp->mu);
    live.window->end.store(TakeWindow::kUnset);
    live.window->start.store(0);
  }
  retune_active_capture(live.sample_rate, live.channels);
  base::logging::info(kTarget, "MV92 watchdog: capture continues on {} at {}Hz/{}ch (armed={})", live.device_name,
                      live.sample_rate, live.channels, live.armed);
}

// ---- the worker ----

struct CaptureService::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<CaptureCmd> items;
  bool closed = false;

  void push(CaptureCmd cmd) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(cmd));
    }
    cv.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  // A command; nothing on a time-out; `closed` set when every sender is gone.
  std::optional<CaptureCmd> pop(std::optional<std::chrono::milliseconds> timeout, bool& ended) {
    std::unique_lock lock(mu);
    auto ready = [&] { return closed || !items.empty(); };
    if (timeout) {
      cv.wait_for(lock, *timeout, ready);
    } else {
      cv.wait(lock, ready);
    }
    if (!items.empty()) {
      auto cmd = std::move(items.front());
      items.pop_front();
      return cmd;
    }
    ended = closed;
    return std::nullopt;
  }
};

namespace {

// Keeps a take whose Stop reply nobody waited for: its journal files stay for the
// next launch's recovery, and its finished spill file moves beside them.
void keep_for_recovery(CapturedAudio& audio) {
  if (!audio.journal) return;
  audio.journal->keep_files();
  if (audio.spill) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dest = audio.journal->marker_path().parent_path() / audio.spill->path().filename();
    fs::rename(audio.spill->path(), dest, ec);
  }
  base::logging::warn(kTarget, "MV63 capture stop answered too late — the take's journal is kept for recovery");
}

class Worker {
 public:
  Worker(CaptureEnv env, std::shared_ptr<CaptureService::Queue> queue)
      : env_(std::move(env)), queue_(std::move(queue)), idle_since_(env_.now()), probed_at_(env_.now()) {}

  void run() {
    for (;;) {
      bool ended = false;
      std::optional<std::chrono::milliseconds> timeout;
      if (live_) timeout = env_.tick;
      auto cmd = queue_->pop(timeout, ended);
      if (ended) break;
      if (!cmd) {
        tick();
        continue;
      }
      std::visit([this](auto& c) { handle(c); }, *cmd);
    }
    input_format::disarm_listeners();
    live_.reset();
  }

 private:
  void close_stream() { live_.reset(); }

  // A stream whose device failed is reopened from scratch.
  void reopen_cold_if_errored() {
    if (live_ && live_->device_error->load()) {
      base::logging::warn(kTarget, "capture stream reported a device error — reopening cold");
      close_stream();
      cache_.reset();
    }
  }

  std::expected<void, std::string> ensure_open() {
    if (live_) return {};
    auto opened = open_stream_into(*env_.input, cache_);
    if (!opened) return std::unexpected(opened.error());
    live_ = std::move(*opened);
    return {};
  }

  void handle(ArmCmd& c) {
    reopen_cold_if_errored();
    if (auto ok = ensure_open(); !ok) {
      c.reply.send(std::unexpected(ok.error()));
      return;
    }
    if (live_->take_running()) base::logging::warn(kTarget, "arm while already capturing — dropping the orphaned take");
    capture_level::LEVEL.store(0);
    live_->armed = true;
    std::uint64_t accepted = 0;
    std::uint64_t start = 0;
    {
      // The new DSP and its window together: the consumer judges each block by the
      // window of the DSP it hands it to.
      std::lock_guard lock(live_->dsp->mu);
      live_->dsp->dsp = StreamDsp(live_->sample_rate, live_->channels);
      live_->dsp->dsp.install(std::move(c.journal), std::move(c.spill), std::move(c.prep));
      // The take starts at the key press: what the stream heard since then is in the
      // consumer's last second, never before the end of the take before it.
      accepted = live_->capture->frames_accepted.load();
      const std::uint64_t before = live_->window->end.load();
      std::uint64_t back = 0;
      if (c.pressed) {
        const auto since = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - *c.pressed),
                                      std::chrono::milliseconds(0), TakeWindow::kPreRoll);
        back = static_cast<std::uint64_t>(since.count()) * live_->sample_rate / 1000;
      }
      start = accepted - std::min(accepted, back);
      if (before != TakeWindow::kUnset && before <= accepted) start = std::max(start, before);
      live_->window->end.store(TakeWindow::kUnset);
      live_->window->start.store(start);
    }
    if (live_->sample_rate > 0)
      c.started_ms_before->store(static_cast<std::int64_t>((accepted - start) * 1000 / live_->sample_rate));
    c.reply.send({});
  }

  void handle(StopCmd& c) {
    idle_since_ = env_.now();
    if (!live_) {
      c.reply.send(std::unexpected(no_samples_text()));
      return;
    }
    live_->armed = false;
    if (live_->capture) {
      std::lock_guard lock(live_->dsp->mu);
      live_->window->end.store(live_->capture->frames_accepted.load());
    }
    live_->drain_consumer(env_.drain_limit);
    capture_level::LEVEL.store(0);
    CapturedAudio audio;
    {
      std::lock_guard lock(live_->dsp->mu);
      audio = live_->dsp->dsp.take();
    }
    if (live_->device_error->load()) {
      base::logging::warn(kTarget, "capture device errored mid-take — keeping the {} sample(s) it did capture",
                          audio.samples.size());
      audio.device_errored = true;
    }
    if (auto late = c.reply.send(std::move(audio)); late && *late) keep_for_recovery(**late);
  }

  void handle(HoldCmd& c) {
    reopen_cold_if_errored();
    if (auto ok = ensure_open(); !ok) {
      c.reply.send(std::unexpected(ok.error()));
      return;
    }
    c.reply.send(StreamFormat{live_->sample_rate, live_->channels});
    held_ = true;
  }

  void handle(OpenCmd&) {
    idle_since_ = env_.now();
    reopen_cold_if_errored();
    if (auto ok = ensure_open(); !ok)
      base::logging::debug(kTarget, "microphone not opened at the key press: {}", ok.error());
  }

  void handle(ReleaseCmd&) {
    idle_since_ = env_.now();
    held_ = false;
  }

  void tick() {
    watchdog();
    if (live_ && !live_->take_running() && !held_ && !meeting::active_slot::ACTIVE.get() &&
        env_.now() - idle_since_ >= env_.idle_limit) {
      close_stream();
      input_format::disarm_listeners();
      cache_.reset();
      base::logging::info(kTarget, "capture stream closed after {}s idle (mic indicator off)",
                          std::chrono::duration_cast<std::chrono::seconds>(env_.idle_limit).count());
    }
  }

  void watchdog() {
    if (!live_) return;
    auto pending = input_format::LAST_EVENT.exchange(0);
    if (pending == 0 && env_.now() - probed_at_ < env_.watchdog_period) return;
    probed_at_ = env_.now();
    auto source = pending ? input_format::source_of(pending) : input_format::Source::Watchdog;
    bool errored = live_->device_error->load();
    if (errored)
      base::logging::warn(kTarget, "MV92 watchdog: capture stream on {} reported a device error — reopening",
                          live_->device_name);
    auto device = default_input_device(*env_.input);
    if (!device) {
      base::logging::warn(kTarget, "MV92 watchdog: no input device ({})", device.error());
      return;
    }
    auto config = env_.input->default_config(*device);
    if (!config) return;
    input_format::Reading reading{
        device->name, config->sample_rate, config->channels, input_format::host_time_now(), live_->output_samples(),
        source};
    auto outcome = live_->watch.observe(reading);
    if (std::holds_alternative<input_format::Unchanged>(outcome)) {
      if (errored) reopen_after_change(*env_.input, *live_, cache_, std::nullopt, env_.drain_limit);
      return;
    }
    if (auto* ignored = std::get_if<input_format::Ignored>(&outcome)) {
      base::logging::debug(kTarget, "MV92 watchdog: ignoring an input-format reading — {}", ignored->reason);
      return;
    }
    auto& changed = std::get<input_format::Changed>(outcome);
    base::logging::warn(kTarget, "{}", input_format::change_line(changed));
    {
      std::lock_guard lock(live_->dsp->mu);
      if (auto& journal = live_->dsp->dsp.journal(); journal && live_->armed)
        journal->send(JournalMarker{changed.marker.to_json()});
    }
    reopen_after_change(*env_.input, *live_, cache_,
                        StreamFormat{changed.marker.to_sample_rate, changed.marker.to_channels}, env_.drain_limit);
  }

  CaptureEnv env_;
  std::shared_ptr<CaptureService::Queue> queue_;
  std::unique_ptr<LiveStream> live_;
  std::optional<CachedInputConfig> cache_;
  Clock::time_point idle_since_;
  Clock::time_point probed_at_;
  bool held_ = false;
};

}  // namespace

CaptureService::CaptureService(CaptureEnv env) : env_(std::move(env)) {}

CaptureService::~CaptureService() {
  std::lock_guard lock(slot_mu_);
  if (queue_) queue_->close();
  if (worker_.joinable()) worker_.join();
}

std::expected<void, std::string> CaptureService::dispatch(CaptureCmd cmd) {
  std::lock_guard lock(slot_mu_);
  if (queue_) {
    queue_->push(std::move(cmd));
    return {};
  }
  auto queue = std::make_shared<Queue>();
  try {
    worker_ = base::spawn_named("tv-capture", [env = env_, queue]() mutable { Worker(std::move(env), queue).run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("spawn capture worker: {}", e.what()));
  }
  queue_ = queue;
  queue_->push(std::move(cmd));
  return {};
}

std::expected<void, std::string> CaptureService::arm(std::optional<CaptureJournal> journal,
                                                     std::optional<SpillWriter> spill,
                                                     std::chrono::milliseconds timeout,
                                                     std::optional<std::chrono::steady_clock::time_point> pressed) {
  ArmCmd cmd{{}, std::move(journal), std::move(spill), pressed};
  auto reply = cmd.reply;
  if (auto sent = dispatch(std::move(cmd)); !sent) return sent;
  auto r = reply.wait(timeout);
  if (!r) return std::unexpected(no_microphone_text());
  return *r;
}

std::expected<CapturedAudio, std::string> CaptureService::stop(std::chrono::milliseconds timeout) {
  StopCmd cmd;
  auto reply = cmd.reply;
  if (auto sent = dispatch(std::move(cmd)); !sent) return std::unexpected(sent.error());
  auto r = reply.wait(timeout);
  if (!r) return std::unexpected(no_samples_text());
  return std::move(*r);
}

std::expected<StreamFormat, std::string> CaptureService::hold_stream_for_meeting(std::chrono::milliseconds timeout) {
  HoldCmd cmd;
  auto reply = cmd.reply;
  if (auto sent = dispatch(std::move(cmd)); !sent) return std::unexpected(sent.error());
  auto r = reply.wait(timeout);
  if (!r) return std::unexpected(no_microphone_text());
  return *r;
}

namespace {
std::mutex g_service_mu;
std::shared_ptr<CaptureService> g_service;
}  // namespace

void install_capture_service(std::shared_ptr<CaptureService> service) {
  std::shared_ptr<CaptureService> old;
  {
    std::lock_guard lock(g_service_mu);
    old = std::exchange(g_service, std::move(service));
  }
}

std::shared_ptr<CaptureService> capture_service() {
  std::lock_guard lock(g_service_mu);
  if (!g_service) g_service = std::make_shared<CaptureService>(CaptureEnv{platform::audio_in::make_pulse_input()});
  return g_service;
}

std::expected<void, std::string> dispatch(CaptureCmd cmd) { return capture_service()->dispatch(std::move(cmd)); }

std::expected<StreamFormat, std::string> hold_stream_for_meeting() {
  return capture_service()->hold_stream_for_meeting();
}

void open_for_press() {
  if (auto sent = dispatch(OpenCmd{}); !sent)
    base::logging::debug(kTarget, "microphone not opened at the key press: {}", sent.error());
}

void StopSignal::raise() {
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  cv.notify_all();
}

bool StopSignal::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, timeout, [&] { return stopped; });
  return stopped;
}

std::string session_cap_warning() {
  return fmt::format("{} minutes in — Murmel stops and transcribes at {}.", 24, fmt::format("{}:{:02}", 30, 0));
}

}  // namespace audio::record
