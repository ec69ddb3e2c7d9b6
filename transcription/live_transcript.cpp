#include "transcription/live_transcript.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "audio/meeting_slot.h"
#include "base/logging.h"
#include "base/threads.h"

namespace transcription::live_transcript {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "murmel::transcription::live_transcript";
std::atomic<bool> g_running{false};
std::atomic<std::uint64_t> g_yields{0};

// The recording meeting's track spill paths; empty when none records.
std::vector<fs::path> meeting_paths() {
  auto capture = audio::meeting::active_slot::ACTIVE.get();
  if (!capture) return {};
  return capture->track_spill_paths();
}

float rms_of(const std::vector<float>& v) {
  if (v.empty()) return 0.0f;
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(v.size())));
}

std::string single_spaced(const std::string& text) {
  std::istringstream in(text);
  std::string word, out;
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

void emit_snapshot(base::events::Emitter& emitter, const nlohmann::ordered_json& payload) {
  // The emitter seam takes the plain JSON type.
  if (!emitter.emit("meeting:live", nlohmann::json::parse(payload.dump())))
    base::logging::warn(kTarget, "live_transcript emit failure reason={}", "the event could not be delivered");
}

void run(std::shared_ptr<base::events::Emitter> emitter, std::shared_ptr<LiveDecoder> decoder,
         std::function<bool()> demand, LiveTiming timing, std::vector<fs::path> paths) {
  using Clock = std::chrono::steady_clock;
  base::logging::info(kTarget, "live_transcript start tracks={}", paths.size());
  LiveState state(paths);
  std::uint64_t ticks = 0, failures = 0;
  for (;;) {
    const auto began = Clock::now();
    bool finished = false;
    while (Clock::now() - began < timing.tick) {
      std::this_thread::sleep_for(timing.poll);
      if (meeting_paths() != paths) {
        finished = true;
        break;
      }
    }
    if (finished) break;
    const auto tick_start = Clock::now();
    auto outcome = state.tick(*decoder, demand);
    switch (outcome.kind) {
      case TickOutcome::Kind::Yielded:
        base::logging::info(kTarget, "live_transcript yield reason=engine_busy yields={}", ++g_yields);
        break;
      case TickOutcome::Kind::Decoded: {
        ++ticks;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tick_start).count();
        base::logging::info(kTarget, "live_transcript tick finish decoded={} ms={} ticks={}", outcome.tracks_with_text,
                            ms, ticks);
        emit_snapshot(*emitter, state.snapshot(true));
        break;
      }
      case TickOutcome::Kind::Failed:
        base::logging::warn(kTarget, "live_transcript tick failure failures={} reason={}", ++failures, outcome.error);
        break;
    }
  }
  base::logging::info(kTarget, "live_transcript finish ticks={} failures={}", ticks, failures);
  emit_snapshot(*emitter, nlohmann::ordered_json{{"recording", false}, {"tracks", nlohmann::ordered_json::array()}});
  g_running.store(false);
}

}  // namespace

std::expected<SpillTail, std::string> read_spill_tail(const fs::path& path, std::uint64_t start,
                                                      std::size_t max_samples) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: cannot read", path.string()));
  in.seekg(0, std::ios::end);
  const auto length = static_cast<std::int64_t>(in.tellg());
  if (length < 0) return std::unexpected(fmt::format("read {}: cannot take its length", path.string()));
  SpillTail tail;
  tail.end = static_cast<std::uint64_t>(length) & ~std::uint64_t{1};
  std::uint64_t from = start & ~std::uint64_t{1};
  if (from >= tail.end) return tail;
  const std::uint64_t max_bytes = 2 * static_cast<std::uint64_t>(max_samples);
  if (tail.end - from > max_bytes) from = tail.end - max_bytes;
  std::string bytes(tail.end - from, '\0');
  in.seekg(static_cast<std::streamoff>(from));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) return std::unexpected(fmt::format("read {}: short read", path.string()));
  tail.samples.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                                   (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    tail.samples.push_back(static_cast<float>(v) / 32768.0f);
  }
  return tail;
}

Decoded WarmEngineLive::decode(std::vector<float> samples) {
  if (manager_.dictation_pending() || manager_.live_recording()) return {Decoded::Kind::Busy, {}};
  // The preview never loads a model: it only borrows one that sits idle in the slot.
  auto model = manager_.status().model_id;
  if (!model) return {Decoded::Kind::Busy, {}};
  auto r = manager_.transcribe_timed_inner(model, std::move(samples), std::nullopt, std::nullopt);
  if (!r) {
    if (r.error().find(transcription::kNoModelLoaded) != std::string::npos) return {Decoded::Kind::Busy, {}};
    return {Decoded::Kind::Error, r.error()};
  }
  return {Decoded::Kind::Text, r->text};
}

LiveState::LiveState(std::vector<fs::path> spill_paths) : paths(std::move(spill_paths)), tails(paths.size()) {}

TickOutcome LiveState::tick(LiveDecoder& decoder, const std::function<bool()>& stop) {
  TickOutcome out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (stop && stop()) return {TickOutcome::Kind::Yielded, 0, {}};
    TrackTail& tail = tails[i];
    auto read = read_spill_tail(paths[i], tail.read_pos, kTailSamples);
    if (!read) return {TickOutcome::Kind::Failed, 0, fmt::format("read track {}: {}", i, read.error())};
    if (read->samples.size() < kMinNewSamples) continue;  // read again, with more, next time
    if (rms_of(read->samples) < kSilenceRms) {
      tail.read_pos = read->end;
      continue;
    }
    auto decoded = decoder.decode(std::move(read->samples));
    if (decoded.kind == Decoded::Kind::Error) return {TickOutcome::Kind::Failed, 0, decoded.text};
    if (decoded.kind == Decoded::Kind::Busy) return {TickOutcome::Kind::Yielded, 0, {}};
    tail.read_pos = read->end;
    const std::string line = single_spaced(decoded.text);
    if (line.empty()) continue;
    ++out.tracks_with_text;
    tail.lines.push_back(line);
    while (tail.lines.size() > kMaxLines) tail.lines.pop_front();
  }
  return out;
}

nlohmann::ordered_json LiveState::snapshot(bool recording) const {
  auto tracks = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < tails.size(); ++i) {
    nlohmann::ordered_json t;
    t["track"] = i;
    if (tails.size() < 2)
      t["speaker"] = nullptr;
    else
      t["speaker"] = i == 0 ? "You" : "Call";
    t["lines"] = nlohmann::ordered_json(std::vector<std::string>(tails[i].lines.begin(), tails[i].lines.end()));
    tracks.push_back(std::move(t));
  }
  return nlohmann::ordered_json{{"recording", recording}, {"tracks", std::move(tracks)}};
}

void spawn_with(std::shared_ptr<base::events::Emitter> emitter, std::shared_ptr<LiveDecoder> decoder,
                std::function<bool()> dictation_demand, LiveTiming timing) {
  auto paths = meeting_paths();
  if (paths.empty()) return;
  if (g_running.exchange(true)) return;
  try {
    std::thread t = base::spawn_named(
        "tv-live-transcript", [emitter = std::move(emitter), decoder = std::move(decoder),
                               demand = std::move(dictation_demand), timing, paths = std::move(paths)]() mutable {
          run(std::move(emitter), std::move(decoder), std::move(demand), timing, std::move(paths));
        });
    // The thread owns shared references to all it uses and ends within one poll of
    // the meeting's end.
    t.detach();
  } catch (const std::system_error& e) {
    g_running.store(false);
    base::logging::error(kTarget, "live_transcript failure reason=spawn {}", e.what());
  }
}

void spawn(std::shared_ptr<base::events::Emitter> emitter, transcription::TranscriptionManager manager) {
  auto decoder = std::make_shared<WarmEngineLive>(manager);
  spawn_with(std::move(emitter), std::move(decoder),
             [manager]() { return manager.dictation_pending() || manager.live_recording(); }, LiveTiming{});
}

bool running() { return g_running.load(); }
std::uint64_t yields() { return g_yields.load(); }

}  // namespace transcription::live_transcript
