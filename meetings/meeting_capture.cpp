#include "meetings/meeting_capture.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "audio/capture_worker.h"
#include "audio/wav.h"
#include "base/json_fields.h"
#include "base/logging.h"

namespace meetings {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "murmel::meetings::capture";
constexpr std::size_t kMaxRetunes = 64;
constexpr float kHighPassHz = 80.0f;
constexpr std::uint64_t kRecordEvery = 16'000;
}  // namespace

struct MeetingCapture::TrackState {
  std::uint32_t rate = 0;
  std::uint16_t channels = 1;
  std::optional<audio::resample::Biquad> high_pass;
  std::unique_ptr<audio::resample::StreamResampler> resampler;
  std::vector<float> scratch, output;
  std::uint64_t input_frames = 0, lost_frames = 0, last_lost = 0, last_host_ns = 0;
  std::uint64_t position_base = 0, expected_position = 0;
  std::uint64_t spilled = 0, produced = 0, blocks = 0, records = 0, last_record_position = 0;

  void tune(std::uint32_t r, std::uint16_t c) {
    rate = r;
    channels = std::max<std::uint16_t>(c, 1);
    high_pass = audio::resample::Biquad::high_pass(r, kHighPassHz);
    resampler = std::make_unique<audio::resample::StreamResampler>(r, kMeetingRate);
  }
  std::uint64_t position_of_frames() const {
    std::uint64_t r = rate < 2 ? 1 : rate;
    return (input_frames + lost_frames) * kMeetingRate / r;
  }
};

nlohmann::ordered_json to_json(const InputRetune& r) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, r, at_seconds, captured_seconds, track, from_rate, from_channels, to_rate, to_channels);
  return j;
}

nlohmann::ordered_json to_json(const TrackRate& r) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, r, track, nominal_rate, measured_rate, ppm, intervals, intervals_skipped, span_seconds,
                     ppm_uncertainty, segments, drift_at_cap_ms, flagged);
  return j;
}

std::expected<void, std::string> MicStream::hold() {
  auto format = audio::record::hold_stream_for_meeting();
  if (!format) return std::unexpected(format.error());
  return {};
}

void MicStream::release() {
  (void)audio::record::dispatch(audio::record::ReleaseCmd{});
}

std::shared_ptr<MeetingCapture> MeetingCapture::with_tracks(std::uint32_t input_rate, std::uint16_t input_channels,
                                                            std::size_t tracks, std::unique_ptr<MeetingJournal> journal,
                                                            SteadyClock clock) {
  std::shared_ptr<MeetingCapture> c(new MeetingCapture());
  c->tracks_.resize(std::max<std::size_t>(tracks, 1));
  for (auto& t : c->tracks_) t.tune(input_rate, input_channels);
  c->journal_ = std::move(journal);
  if (clock) c->clock_ = std::move(clock);
  c->started_ = c->clock_();
  return c;
}

MeetingCapture::~MeetingCapture() = default;

void MeetingCapture::queue_block(std::size_t track, TrackState& t, std::span<const float> samples) {
  if (samples.empty()) return;
  if (!journal_) {
    t.spilled += samples.size();
    return;
  }
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), audio::record::clip_sample);
  if (journal_->send_block(track, std::move(pcm)) == MeetingJournal::Queued::sent) t.spilled += samples.size();
}

void MeetingCapture::drain(std::size_t track, TrackState& t) {
  t.output.clear();
  t.resampler->flush(t.output);
  queue_block(track, t, t.output);
  t.produced += t.output.size();
  if (track == 0) mic_samples_ += t.output.size();
  t.output.clear();
}

void MeetingCapture::accept_track(std::size_t track, std::span<const float> interleaved,
                                  std::span<const audio::record::CaptureStamp> stamps) {
  if (interleaved.empty()) return;
  std::lock_guard lk(mu_);
  if (track >= tracks_.size()) return;
  auto& t = tracks_[track];
  t.scratch.clear();
  audio::resample::downmix(interleaved, t.channels, t.scratch);
  if (t.high_pass) t.high_pass->process(t.scratch);
  t.output.clear();
  t.resampler->push(t.scratch, t.output);
  queue_block(track, t, t.output);
  t.produced += t.output.size();
  t.blocks += 1;
  if (track == 0) {
    mic_samples_ += t.output.size();
    mic_blocks_ += 1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
    last_mic_ms_ = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  t.scratch.clear();
  t.output.clear();
  t.input_frames += interleaved.size() / t.channels;
  if (!stamps.empty()) {
    const auto& a = stamps.back();
    if (a.dropped_frames > t.last_lost) t.lost_frames += a.dropped_frames - t.last_lost;
    t.last_lost = a.dropped_frames;
    t.last_host_ns = a.capture_ns;
  }
  t.expected_position = t.position_base + t.position_of_frames();
  std::uint64_t at = std::max(t.expected_position, t.spilled);
  if (t.records == 0 || at >= t.last_record_position + kRecordEvery) {
    t.last_record_position = at;
    if (journal_) journal_->index_track(track, {t.last_host_ns, t.expected_position, t.spilled});
    t.records += 1;
  }
}

void MeetingCapture::retune_track(std::size_t track, std::uint32_t sample_rate, std::uint16_t channels) {
  InputRetune r;
  {
    std::lock_guard lk(mu_);
    if (track >= tracks_.size()) return;
    auto& t = tracks_[track];
    drain(track, t);
    t.position_base += t.position_of_frames();
    t.expected_position = t.position_base;
    t.input_frames = t.lost_frames = t.last_lost = 0;
    r.track = static_cast<std::uint32_t>(track);
    r.from_rate = t.rate;
    r.from_channels = t.channels;
    t.tune(sample_rate, channels);
    r.to_rate = t.rate;
    r.to_channels = t.channels;
    r.at_seconds = std::chrono::duration<double>(elapsed()).count();
    r.captured_seconds = static_cast<double>(t.produced) / kMeetingRate;
  }
  std::lock_guard lk(retune_mu_);
  if (retunes_.size() < kMaxRetunes) retunes_.push_back(r);
}

std::vector<fs::path> MeetingCapture::track_spill_paths() const {
  std::lock_guard lk(mu_);
  if (!journal_) return {};
  return journal_->paths().spills;
}

std::vector<InputRetune> MeetingCapture::input_retunes() const {
  std::lock_guard lk(retune_mu_);
  return retunes_;
}

std::expected<void, std::string> MeetingCapture::bind_row(std::string_view meeting_id) {
  std::lock_guard lk(mu_);
  if (!journal_) return {};
  fs::path row = journal_->paths().folder / (journal_->jid() + ".meeting.row");
  if (auto e = write_journal_file(row, meeting_id)) return std::unexpected(fmt::format("{}: {}", row.string(), *e));
  return {};
}

std::unique_ptr<MeetingJournal> MeetingCapture::close() {
  std::lock_guard lk(mu_);
  for (std::size_t n = 0; n < tracks_.size(); ++n) {
    auto& t = tracks_[n];
    drain(n, t);
    if (journal_) journal_->index_track(n, {t.last_host_ns, t.expected_position, t.spilled});
    t.records += 1;
  }
  return std::move(journal_);
}

TrackCounters MeetingCapture::counters(std::size_t track) const {
  std::lock_guard lk(mu_);
  if (track >= tracks_.size()) return {};
  const auto& t = tracks_[track];
  return {t.rate,     t.channels, t.input_frames, t.lost_frames, t.position_base, t.expected_position,
          t.spilled, t.produced, t.blocks,       t.records};
}

std::size_t MeetingCapture::tracks() const {
  std::lock_guard lk(mu_);
  return tracks_.size();
}

bool deregister_capture(const std::shared_ptr<MeetingCapture>& capture) {
  return audio::meeting::active_slot::ACTIVE.deregister(capture.get());
}

void fan_out_tap_block(std::span<const float> interleaved, std::span<const audio::record::CaptureStamp> stamps) {
  if (auto capture = audio::meeting::active_slot::ACTIVE.get()) capture->accept_track(1, interleaved, stamps);
}

std::optional<TrackRate> measure_true_rate(std::uint32_t track, std::span<const IndexRecord> records) {
  std::uint64_t C = 0, T = 0, intervals = 0, skipped = 0, runs = 0, segments = records.empty() ? 0 : 1;
  bool in_run = false;
  for (std::size_t k = 1; k < records.size(); ++k) {
    const auto& p = records[k - 1];
    const auto& c = records[k];
    if (c.host_ns <= p.host_ns || c.captured_samples < p.captured_samples) {
      ++segments;
      in_run = false;
      continue;
    }
    std::uint64_t dh = c.host_ns - p.host_ns;
    std::uint64_t dc = c.captured_samples - p.captured_samples;
    auto wall = static_cast<std::int64_t>(dh / 62'500);
    if (std::llabs(static_cast<std::int64_t>(dc) - wall) < 4'000) {
      C += dc;
      T += dh;
      ++intervals;
      if (!in_run) ++runs;
      in_run = true;
    } else {
      ++skipped;
      in_run = false;
    }
  }
  double span = static_cast<double>(T) / 1e9;
  if (span < 10.0) return std::nullopt;
  TrackRate r;
  r.track = track;
  r.measured_rate = static_cast<double>(C) / span;
  r.ppm = (r.measured_rate - kMeetingRate) / kMeetingRate * 1e6;
  r.drift_at_cap_ms = std::abs(r.ppm) / 1e6 * 10'800 * 1'000;
  r.ppm_uncertainty = 2.0 * static_cast<double>(runs) * 1e7 / static_cast<double>(T) * 1e6;
  r.flagged = std::abs(r.ppm) > 50 && std::abs(r.ppm) > r.ppm_uncertainty;
  r.intervals = intervals;
  r.intervals_skipped = skipped;
  r.span_seconds = span;
  r.segments = segments;
  if (r.flagged) {
    base::logging::warn(
        kTarget,
        "MV107/OS-2: track {} measured {:.3f} Hz against a nominal {} Hz ({:+.1f} ppm ±{:.1f} over {:.1f} s of "
        "delivering audio in {} interval(s) of {} clock segment(s), {} interval(s) skipped as not "
        "delivering) — that projects to {:.0f} ms of drift at the 3-hour cap; the merge is on host time so "
        "the transcript is still ordered correctly, but this is the measurement that would justify a single "
        "drift-compensated aggregate device",
        track, r.measured_rate, kMeetingRate, r.ppm, r.ppm_uncertainty, span, intervals, segments, skipped,
        r.drift_at_cap_ms);
  } else {
    base::logging::info(
        kTarget,
        "MV107/OS-2: track {} measured {:.3f} Hz ({:+.1f} ppm ±{:.1f} over {:.1f} s of delivering audio in {} "
        "interval(s) of {} clock segment(s), {} interval(s) skipped as not delivering, {:.0f} ms projected at "
        "the cap)",
        track, r.measured_rate, r.ppm, r.ppm_uncertainty, span, intervals, segments, skipped, r.drift_at_cap_ms);
  }
  return r;
}

}  // namespace meetings
