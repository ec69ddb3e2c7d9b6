#include "meetings/meeting_aec.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>

#include <fftw3.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "audio/wav.h"
#include "base/json_fields.h"
#include "base/latency.h"
#include "base/logging.h"

namespace meetings::meeting_aec {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "murmel::meetings::meeting_aec";
using base::latency::ms_since;

}  // namespace

struct MonoStream::Handle {
  SNDFILE* file = nullptr;
  ~Handle() {
    if (file) sf_close(file);
  }
};

MonoStream::MonoStream(std::unique_ptr<Handle> h, std::uint32_t rate) : h_(std::move(h)), rate_(rate) {}
MonoStream::MonoStream(MonoStream&&) noexcept = default;
MonoStream& MonoStream::operator=(MonoStream&&) noexcept = default;
MonoStream::~MonoStream() = default;

std::size_t MonoStream::read(std::span<float> out) {
  if (!h_ || !h_->file || out.empty()) return 0;
  sf_count_t n = sf_read_float(h_->file, out.data(), static_cast<sf_count_t>(out.size()));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string base(const fs::path& path) {
  // Log lines and messages stay valid UTF-8 whatever the file system holds.
  auto quoted =
      nlohmann::json(path.filename().string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

std::expected<MonoStream, std::string> open_mono(const fs::path& path) {
  SF_INFO info{};
  auto h = std::make_unique<MonoStream::Handle>();
  h->file = sf_open(path.c_str(), SFM_READ, &info);
  const auto file = base(path);
  if (!h->file) return std::unexpected(fmt::format("open {}: {}", file, sf_strerror(nullptr)));
  int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    return std::unexpected(fmt::format("open {}: not a WAV file", file));
  int bits = 0;
  bool is_float = false;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: bits = 8; break;
    case SF_FORMAT_PCM_16: bits = 16; break;
    case SF_FORMAT_PCM_24: bits = 24; break;
    case SF_FORMAT_PCM_32: bits = 32; break;
    case SF_FORMAT_FLOAT:
      bits = 32;
      is_float = true;
      break;
    case SF_FORMAT_DOUBLE:
      bits = 64;
      is_float = true;
      break;
    default: return std::unexpected(fmt::format("open {}: not an integer or float PCM WAV", file));
  }
  if (info.channels != 1) return std::unexpected(fmt::format("{}: {} channels, expected mono", file, info.channels));
  if (is_float && bits != 32) return std::unexpected(fmt::format("{}: unsupported Float/{}", file, bits));
  if (info.samplerate <= 0) return std::unexpected(fmt::format("open {}: no sample rate", file));
  return MonoStream(std::move(h), static_cast<std::uint32_t>(info.samplerate));
}

fs::path aec_path_for(const fs::path& track_wav) {
  return track_wav.parent_path() / (track_wav.stem().string() + ".aec.wav");
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto idx = std::llround(p * static_cast<double>(values.size() - 1));
  idx = std::clamp<long long>(idx, 0, static_cast<long long>(values.size()) - 1);
  return values[static_cast<std::size_t>(idx)];
}

nlohmann::json to_json(const AecReport& r) {
  nlohmann::json j;
  MURMEL_JSON_FIELDS_AS_NAMED(j, r, skipped_existing, seconds, wall_ms, call_windows, local_windows, call_atten_p50_db,
                              call_atten_p25_db, call_atten_p90_db, local_loss_p50_db, local_loss_p90_db);
  return j;
}

namespace {

// The canceller over float frames of 10 ms, one render and one capture channel: the
// echo canceller of WebRTC's audio processing module as packaged here (its extended
// filter, not the newer AEC3, which is not packaged), so logs and errors call it
// "webrtc aec".
class Canceller {
 public:
  static std::expected<Canceller, std::string> create(int rate) {
    webrtc::Config cfg;
    cfg.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    cfg.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(cfg));
    if (!apm) return std::unexpected(std::string("Error { code: -2 }"));
    auto* ec = apm->echo_cancellation();
    int e = ec->enable_drift_compensation(false);
    if (e == 0) e = ec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    if (e == 0) e = ec->Enable(true);
    if (e != 0) return std::unexpected(fmt::format("Error {{ code: {} }}", e));
    return Canceller(std::move(apm), rate);
  }

  // 0 or the library's error code.
  int render(float* frame) {
    float* ch[] = {frame};
    return apm_->ProcessReverseStream(ch, config_, config_, ch);
  }
  int capture(const float* in, float* out) {
    const float* src[] = {in};
    float* dst[] = {out};
    // The delay is required before each capture frame; the delay-agnostic estimator
    // finds the real echo path, so this only seeds it.
    apm_->set_stream_delay_ms(0);
    return apm_->ProcessStream(src, config_, config_, dst);
  }

 private:
  Canceller(std::unique_ptr<webrtc::AudioProcessing> apm, int rate) : apm_(std::move(apm)), config_(rate, 1, false) {}
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig config_;
};

struct Window {
  double capture = 0, output = 0, render = 0;
  std::uint64_t n = 0;
};

void judge(const Window& w, std::vector<double>& call, std::vector<double>& local) {
  if (w.n == 0) return;
  double ratio_db = 10.0 * std::log10((w.capture + 1e-12) / (w.output + 1e-12));
  auto capture_level = static_cast<float>(std::sqrt(w.capture / static_cast<double>(w.n)));
  auto render_level = static_cast<float>(std::sqrt(w.render / static_cast<double>(w.n)));
  if (capture_level >= 0.001f && render_level >= 0.005f) call.push_back(ratio_db);
  else if (capture_level >= 0.005f && render_level < 0.001f) local.push_back(ratio_db);
}

std::string without_prefix(const std::string& message, const fs::path& path) {
  auto prefix = "create " + path.string() + ": ";
  return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
}

// Steps 5-10 of the prepass: everything after the streams are open, writing `partial`.
std::expected<void, std::string> cancel_into(MonoStream& mic, MonoStream& sys, std::uint32_t rate,
                                             const fs::path& partial, AecReport& report, std::vector<double>& call,
                                             std::vector<double>& local, bool& created) {
  auto canceller = Canceller::create(static_cast<int>(rate));
  if (!canceller) return std::unexpected("webrtc aec pipeline: " + canceller.error());
  const std::size_t frame = rate / 100;
  // The reference leads the microphone by 20 ms.
  std::vector<float> skip(rate / 50);
  sys.read(skip);

  auto writer = audio::record::WavWriter::create(partial, rate, audio::record::WavWriter::Format::Pcm16);
  if (!writer)
    return std::unexpected(fmt::format("create {}: {}", base(partial), without_prefix(writer.error(), partial)));
  created = true;

  std::vector<float> cap(frame), ren(frame), out(frame);
  std::vector<std::int16_t> pcm(frame);
  Window w;
  std::uint64_t total = 0;
  std::optional<std::string> failure;
  for (;;) {
    std::size_t got = mic.read(cap);
    if (got == 0) break;
    std::fill(cap.begin() + static_cast<std::ptrdiff_t>(got), cap.end(), 0.0f);
    std::size_t ref = sys.read(ren);
    std::fill(ren.begin() + static_cast<std::ptrdiff_t>(ref), ren.end(), 0.0f);
    std::vector<float> render_in = ren;  // the canceller may rewrite its render frame
    if (int e = canceller->render(render_in.data()); e != 0) {
      failure = fmt::format("webrtc aec render: Error {{ code: {} }}", e);
      break;
    }
    if (int e = canceller->capture(cap.data(), out.data()); e != 0) {
      failure = fmt::format("webrtc aec capture: Error {{ code: {} }}", e);
      break;
    }
    for (std::size_t i = 0; i < got; ++i) {
      float y = std::clamp(out[i], -1.0f, 1.0f);
      pcm[i] = static_cast<std::int16_t>(std::lround(static_cast<double>(y) * 32767.0));
      w.capture += static_cast<double>(cap[i]) * cap[i];
      w.output += static_cast<double>(out[i]) * out[i];
      w.render += static_cast<double>(ren[i]) * ren[i];
    }
    if (auto ok = writer->write_i16(std::span<const std::int16_t>(pcm.data(), got)); !ok) {
      failure = "write: " + ok.error();
      break;
    }
    w.n += got;
    total += got;
    if (w.n >= static_cast<std::uint64_t>(frame) * 100) {
      judge(w, call, local);
      w = Window{};
    }
    if (got < frame) break;
  }
  if (!failure) judge(w, call, local);
  auto closed = writer->finish();
  report.seconds = static_cast<double>(total) / static_cast<double>(rate);
  if (failure) return std::unexpected(*failure);
  if (!closed) return std::unexpected("finalize: " + closed.error());
  return {};
}

}  // namespace

std::expected<AecReport, std::string> aec_prepass(const fs::path& mic_path, const fs::path& sys_path,
                                                  const fs::path& out) {
  std::error_code ec;
  if (fs::symlink_status(out, ec).type() != fs::file_type::not_found && !ec) {
    base::logging::info(kTarget, "meeting_aec prepass_skip file={} reason=exists", base(out));
    AecReport skipped;
    skipped.skipped_existing = true;
    return skipped;
  }
  auto fail = [&](std::string reason) -> std::expected<AecReport, std::string> {
    base::logging::error(kTarget, "meeting_aec prepass_failed file={} reason=\"{}\"", base(out), reason);
    return std::unexpected(std::move(reason));
  };
  base::logging::info(kTarget, "meeting_aec prepass_start mic={} sys={}", base(mic_path), base(sys_path));
  auto started = std::chrono::steady_clock::now();
  auto mic = open_mono(mic_path);
  if (!mic) return fail(mic.error());
  auto sys = open_mono(sys_path);
  if (!sys) return fail(sys.error());
  std::uint32_t rate = mic->sample_rate();
  if (rate != sys->sample_rate())
    return fail(fmt::format("rate mismatch: mic {} Hz, system {} Hz", rate, sys->sample_rate()));
  if (rate < 16000 || rate > 48000)
    return fail(fmt::format("the WebRTC echo canceller needs 16-48 kHz, got {} Hz", rate));

  fs::path partial = out;
  partial += ".partial";
  AecReport report;
  std::vector<double> call, local;
  bool created = false;
  auto done = cancel_into(*mic, *sys, rate, partial, report, call, local, created);
  if (!done) {
    if (created) {
      std::error_code rm;
      fs::remove(partial, rm);
      if (rm)
        base::logging::warn(kTarget, "meeting_aec partial_cleanup_failed file={} reason=\"{}\"", base(partial),
                            rm.message());
    }
    return fail(done.error());
  }
  std::error_code mv;
  fs::rename(partial, out, mv);
  if (mv) return fail(fmt::format("rename {}: {}", base(out), mv.message()));

  report.wall_ms = ms_since(started);
  report.call_windows = call.size();
  report.local_windows = local.size();
  report.call_atten_p50_db = percentile(call, 0.5);
  report.call_atten_p25_db = percentile(call, 0.25);
  report.call_atten_p90_db = percentile(call, 0.9);
  report.local_loss_p50_db = percentile(local, 0.5);
  report.local_loss_p90_db = percentile(local, 0.9);
  base::logging::info(kTarget,
                      "meeting_aec prepass_finish file={} seconds={:.1f} wall_ms={} call_windows={} local_windows={} "
                      "call_atten_p50_db={:.1f} call_atten_p25_db={:.1f} local_loss_p90_db={:.2f}",
                      base(out), report.seconds, report.wall_ms, report.call_windows, report.local_windows,
                      report.call_atten_p50_db, report.call_atten_p25_db, report.local_loss_p90_db);
  return report;
}

namespace {

// Forward and inverse complex transforms of one length, planned once per process and
// run on arrays of the caller's (planning is not thread-safe; running a plan on new
// arrays is).
struct FftPlans {
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;
};

const FftPlans& plans_for(int n) {
  static std::mutex mu;
  static std::map<int, FftPlans> plans;
  std::lock_guard lk(mu);
  auto it = plans.find(n);
  if (it != plans.end()) return it->second;
  fftw_complex* a = fftw_alloc_complex(static_cast<std::size_t>(n));
  fftw_complex* b = fftw_alloc_complex(static_cast<std::size_t>(n));
  FftPlans p;
  p.forward = fftw_plan_dft_1d(n, a, b, FFTW_FORWARD, FFTW_ESTIMATE);
  p.inverse = fftw_plan_dft_1d(n, a, b, FFTW_BACKWARD, FFTW_ESTIMATE);
  fftw_free(a);
  fftw_free(b);
  return plans.emplace(n, p).first->second;
}

struct FftBuffer {
  explicit FftBuffer(std::size_t n) : data(fftw_alloc_complex(n)) {}
  ~FftBuffer() { fftw_free(data); }
  FftBuffer(const FftBuffer&) = delete;
  FftBuffer& operator=(const FftBuffer&) = delete;
  fftw_complex* data;
};

double level(const std::vector<float>& w) {
  double sum = 0;
  for (float x : w) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(w.size()));
}

}  // namespace

std::optional<double> aec_coupling(const fs::path& mic_path, const fs::path& sys_path) {
  auto started = std::chrono::steady_clock::now();
  auto mic = open_mono(mic_path);
  auto sys = open_mono(sys_path);
  if (!mic || !sys) {
    base::logging::warn(kTarget, "meeting_aec coupling_failed reason=\"{}\"", !mic ? mic.error() : sys.error());
    return std::nullopt;
  }
  if (mic->sample_rate() != sys->sample_rate()) {
    base::logging::warn(kTarget, "meeting_aec coupling_failed reason=rate_mismatch mic_hz={} sys_hz={}",
                        mic->sample_rate(), sys->sample_rate());
    return std::nullopt;
  }
  const std::size_t rate = mic->sample_rate();
  const std::size_t W = rate;
  std::size_t N = 1;
  while (N < 2 * W) N <<= 1;
  const std::size_t L = std::min(N / 2 - 1, static_cast<std::size_t>(static_cast<double>(W) * 0.1));
  const auto& plans = plans_for(static_cast<int>(N));

  std::vector<float> m(W), s(W);
  FftBuffer in(N), M(N), S(N), r(N);
  std::uint64_t playing = 0;
  std::vector<double> lags;
  for (;;) {
    std::size_t mg = mic->read(m);
    std::size_t sg = sys->read(s);
    if (mg == 0 && sg == 0) break;
    std::fill(m.begin() + static_cast<std::ptrdiff_t>(mg), m.end(), 0.0f);
    std::fill(s.begin() + static_cast<std::ptrdiff_t>(sg), s.end(), 0.0f);
    if (level(s) >= 0.005) {
      ++playing;
      if (level(m) >= 0.001) {
        auto transform = [&](const std::vector<float>& x, fftw_complex* out) {
          for (std::size_t i = 0; i < N; ++i) {
            in.data[i][0] = i < W ? x[i] : 0.0;
            in.data[i][1] = 0.0;
          }
          fftw_execute_dft(plans.forward, in.data, out);
        };
        transform(m, M.data);
        transform(s, S.data);
        for (std::size_t k = 0; k < N; ++k) {
          std::complex<double> cm(M.data[k][0], M.data[k][1]), cs(S.data[k][0], S.data[k][1]);
          auto x = cm * std::conj(cs);
          double mag = std::abs(x);
          x = mag <= 1e-12 ? std::complex<double>(0, 0) : x / mag;
          in.data[k][0] = x.real();
          in.data[k][1] = x.imag();
        }
        fftw_execute_dft(plans.inverse, in.data, r.data);
        auto mag_at = [&](std::size_t i) { return std::hypot(r.data[i][0], r.data[i][1]); };
        double peak = -1, sum = 0;
        long lag = 0;
        for (std::size_t k = 0; k <= L; ++k) {
          // Later (microphone behind) before earlier; index 0 counts on both sides.
          double later = mag_at(k);
          double earlier = mag_at((N - k) % N);
          sum += later + earlier;
          if (later > peak) {
            peak = later;
            lag = static_cast<long>(k);
          }
          if (earlier > peak) {
            peak = earlier;
            lag = -static_cast<long>(k);
          }
        }
        double mean = sum / static_cast<double>(2 * (L + 1));
        if (mean > 0 && peak / mean >= 9) lags.push_back(static_cast<double>(lag) * 1000.0 / static_cast<double>(rate));
      }
    }
    if (mg < W && sg < W) break;
  }
  const auto confident = lags.size();
  double share = playing == 0 ? 0 : static_cast<double>(confident) / static_cast<double>(playing);
  std::optional<double> result;
  if (playing >= 3 && share >= 0.3) {
    std::sort(lags.begin(), lags.end());
    result = lags[confident / 2];
  }
  base::logging::info(
      kTarget, "meeting_aec coupling playing_windows={} confident_windows={} share={:.2f} lag_ms={} wall_ms={}",
      playing, confident, share, result ? fmt::format("{:.1f}", *result) : std::string("none"), ms_since(started));
  return result;
}

fs::path mic_source_for(std::string_view meeting_id, bool is_virtual, const fs::path& mic,
                        const std::optional<fs::path>& sys) {
  if (!is_virtual || !sys) return mic;
  auto aec = aec_path_for(mic);
  std::error_code ec;
  if (fs::exists(aec, ec)) {
    base::logging::info(kTarget, "meeting_aec source meeting={} track=0 file={} reason=existing", meeting_id,
                        base(aec));
    return aec;
  }
  auto lag = aec_coupling(mic, *sys);
  if (!lag) {
    base::logging::info(kTarget, "meeting_aec source meeting={} track=0 file={} reason=no_coupling", meeting_id,
                        base(mic));
    return mic;
  }
  auto report = aec_prepass(mic, *sys, aec);
  if (!report) {
    base::logging::warn(kTarget, "meeting_aec source meeting={} track=0 file={} reason=prepass_failed error=\"{}\"",
                        meeting_id, base(mic), report.error());
    return mic;
  }
  base::logging::info(kTarget, "meeting_aec source meeting={} track=0 file={} reason=aec lag_ms={:.1f}", meeting_id,
                      base(aec), *lag);
  return aec;
}

}  // namespace meetings::meeting_aec
