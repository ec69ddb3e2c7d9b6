#include "tests/testkit/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace testkit {

namespace {
constexpr const char* kServer = "/usr/bin/pulseaudio";
}  // namespace

bool PulseServer::installed() { return std::filesystem::exists(kServer); }

PulseServer::PulseServer(bool export_address) {
  if (!installed()) return;
  const auto socket = dir_.path() / "native";
  address_ = "unix:" + socket.string();
  const std::string d = dir_.path().string();
  // No autospawn, no idle exit, no shared memory: one foreground server that lives as
  // long as the fixture and keeps all its state in the fixture's folder. The sink loads
  // before the socket opens, so a client that finds the socket finds the sink too.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{kServer, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--disable-shm=yes", "-L", "module-null-sink sink_name=murmel_test rate=48000 channels=2",
                               "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"},
      std::map<std::string, std::string>{{"HOME", d}, {"XDG_RUNTIME_DIR", d}, {"PULSE_RUNTIME_PATH", d}},
      dir_.path());
  up_ = eventually([&] { return std::filesystem::exists(socket); }, 20);
  if (up_ && export_address) env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", address_.c_str());
}

PulseServer::~PulseServer() {
  env_.reset();
  if (child_) child_->send(SIGTERM), child_->wait(10);
}

std::string PulseServer::log() const { return child_ ? child_->err() : ""; }

ProcessResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {{"PULSE_SERVER", address_}}, 30);
}

bool PulseServer::set_default_source(const std::string& name) const {
  return pactl({"set-default-source", name}).exit_code == 0;
}

PipeSource::PipeSource(const PulseServer& server, std::string name, unsigned rate, unsigned channels)
    : server_(server), name_(std::move(name)), rate_(rate), channels_(channels) {
  const auto fifo = dir_.path() / "fifo";
  auto loaded = server_.pactl({"load-module", "module-pipe-source", "source_name=" + name_, "file=" + fifo.string(),
                               "format=s16le", "rate=" + std::to_string(rate_),
                               "channels=" + std::to_string(channels_)});
  if (loaded.exit_code != 0) return;
  module_ = std::stoi(loaded.out);
  // Opened for reading too, so a write never fails for want of a reader once the
  // source is gone; a full pipe only drops what does not fit.
  fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
  up_ = true;
  writer_ = std::thread([this] { write_loop(); });
}

PipeSource::~PipeSource() {
  stop_.store(true);
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
  remove();
}

void PipeSource::play(const std::vector<float>& speech) {
  std::lock_guard lock(mu_);
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  queue_.insert(queue_.end(), speech.begin(), speech.end());
}

void PipeSource::hush() {
  std::lock_guard lock(mu_);
  queue_.clear();
  next_ = 0;
}

double PipeSource::played_seconds() const {
  std::lock_guard lock(mu_);
  return static_cast<double>(written_) / 16000.0;
}

bool PipeSource::done() const {
  std::lock_guard lock(mu_);
  return next_ >= queue_.size();
}

bool PipeSource::remove() {
  if (module_ < 0) return true;
  const bool ok = server_.pactl({"unload-module", std::to_string(module_)}).exit_code == 0;
  if (!ok) return false;
  module_ = -1;
  // The server answers before the module has gone; going, it deletes the FIFO it made.
  // Until then the source may still be listed, and the folder cannot be removed whole
  // while the server deletes inside it.
  eventually([&] { return !std::filesystem::exists(dir_.path() / "fifo"); }, 10);
  return true;
}

void PipeSource::write_loop() {
  using clock = std::chrono::steady_clock;
  constexpr auto kStep = std::chrono::milliseconds(10);
  const std::size_t frames = rate_ / 100;
  std::vector<std::int16_t> block(frames * channels_);
  double pos = 0;  // where the current 10 ms starts in the queued speech, in 16 kHz samples
  auto next = clock::now();
  while (!stop_.load()) {
    {
      std::lock_guard lock(mu_);
      const double step = 16000.0 / rate_;
      for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t at = next_ + static_cast<std::size_t>(pos + f * step);
        const float x = at < queue_.size() ? queue_[at] : 0.0f;
        const auto v = static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
        for (unsigned c = 0; c < channels_; ++c) block[f * channels_ + c] = v;
      }
      pos += frames * step;
      const auto whole = static_cast<std::size_t>(pos);
      pos -= static_cast<double>(whole);
      const std::size_t advance = std::min(whole, queue_.size() - std::min(next_, queue_.size()));
      next_ += advance;
      written_ += advance;
      if (next_ >= queue_.size()) pos = 0;
    }
    // A full pipe (nobody reads) drops the block: the source's time runs on.
    (void)!::write(fd_, block.data(), block.size() * sizeof(std::int16_t));
    next += kStep;
    // Behind by more than a moment (a busy machine): catch up without a burst.
    if (clock::now() - next > std::chrono::milliseconds(200)) next = clock::now();
    std::this_thread::sleep_until(next);
  }
}

}  // namespace testkit
