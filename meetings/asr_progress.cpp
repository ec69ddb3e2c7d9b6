#include "meetings/asr_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/logging.h"

namespace meetings::meeting_asr {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "murmel::meetings::asr";

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// A stored number; null stands for a value that was not finite.
double read_number(const nlohmann::json& j, const char* key) {
  const auto& v = j.at(key);
  if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (!v.is_number()) throw std::invalid_argument(fmt::format("\"{}\" is not a number", key));
  return v.get<double>();
}

transcription::long_audio::BoundaryKind read_boundary(const nlohmann::json& j, const char* key) {
  const auto text = j.at(key).get<std::string>();
  for (auto k : {transcription::long_audio::BoundaryKind::Edge, transcription::long_audio::BoundaryKind::Silence,
                 transcription::long_audio::BoundaryKind::FixedClock})
    if (transcription::long_audio::boundary_kind_name(k) == text) return k;
  throw std::invalid_argument(fmt::format("unknown boundary \"{}\"", text));
}

transcription::long_audio::ChunkOutcome read_chunk(const nlohmann::json& j) {
  transcription::long_audio::ChunkOutcome c;
  c.index = j.at("index").get<std::uint64_t>();
  c.audio_start = read_number(j, "audioStartSeconds");
  c.content_start = read_number(j, "contentStartSeconds");
  c.content_end = read_number(j, "contentEndSeconds");
  c.start_boundary = read_boundary(j, "startBoundary");
  c.end_boundary = read_boundary(j, "endBoundary");
  const auto status = j.at("status").get<std::string>();
  if (status == "done")
    c.status = transcription::long_audio::ChunkStatus::Done;
  else if (status == "asr_failed")
    c.status = transcription::long_audio::ChunkStatus::AsrFailed;
  else throw std::invalid_argument(fmt::format("unknown status \"{}\"", status));
  c.text = j.at("text").get<std::string>();
  for (const auto& s : j.at("spans"))
    c.spans.push_back({read_number(s, "startSeconds"), read_number(s, "endSeconds"), s.at("text").get<std::string>()});
  const auto kind = j.at("timestampKind").get<std::string>();
  bool known = false;
  for (auto k : {transcription::asr_engine::TimedKind::None, transcription::asr_engine::TimedKind::Segment,
                 transcription::asr_engine::TimedKind::Word, transcription::asr_engine::TimedKind::Token})
    if (transcription::asr_engine::timed_kind_name(k) == kind) c.timestamp_kind = k, known = true;
  if (!known) throw std::invalid_argument(fmt::format("unknown timestamp kind \"{}\"", kind));
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) c.error = e->get<std::string>();
  return c;
}

double furthest_end(const std::vector<transcription::long_audio::ChunkOutcome>& chunks) {
  double through = 0.0;
  for (const auto& c : chunks) through = std::max(through, c.content_end);  // NaN never wins
  return through;
}

}  // namespace

std::string_view chunk_status_name(transcription::long_audio::ChunkStatus status) {
  return status == transcription::long_audio::ChunkStatus::AsrFailed ? "asr_failed" : "done";
}

Json to_json(const transcription::long_audio::ChunkOutcome& c) {
  Json j;
  j["index"] = c.index;
  j["audioStartSeconds"] = number(c.audio_start);
  j["contentStartSeconds"] = number(c.content_start);
  j["contentEndSeconds"] = number(c.content_end);
  j["startBoundary"] = transcription::long_audio::boundary_kind_name(c.start_boundary);
  j["endBoundary"] = transcription::long_audio::boundary_kind_name(c.end_boundary);
  j["status"] = chunk_status_name(c.status);
  j["text"] = c.text;
  Json spans = Json::array();
  for (const auto& s : c.spans)
    spans.push_back(Json{{"startSeconds", number(s.start_seconds)}, {"endSeconds", number(s.end_seconds)},
                         {"text", s.text}});
  j["spans"] = std::move(spans);
  j["timestampKind"] = transcription::asr_engine::timed_kind_name(c.timestamp_kind);
  if (c.status == transcription::long_audio::ChunkStatus::AsrFailed) j["error"] = c.error.value_or("");
  return j;
}

Json to_json(const MeetingProgress& p) {
  Json j;
  j["meetingId"] = p.meeting_id;
  j["processedThroughSeconds"] = number(p.processed_through_seconds);
  Json chunks = Json::array();
  for (const auto& c : p.chunks) chunks.push_back(to_json(c));
  j["chunks"] = std::move(chunks);
  return j;
}

std::expected<MeetingProgress, std::string> parse_progress(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    MeetingProgress p;
    p.meeting_id = j.at("meetingId").get<std::string>();
    p.processed_through_seconds = read_number(j, "processedThroughSeconds");
    for (const auto& c : j.at("chunks")) p.chunks.push_back(read_chunk(c));
    return p;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::filesystem::path JsonProgressStore::path_for(std::string_view key) const {
  return folder_ / fmt::format("{}.asr-progress.json", key);
}

std::expected<MeetingProgress, std::string> JsonProgressStore::load(std::string_view key) {
  const auto path = path_for(key);
  const MeetingProgress empty{.meeting_id = std::string(key)};
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return empty;
  auto text = base::fsutil::read_file(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  auto parsed = parse_progress(*text);
  if (!parsed) {
    base::logging::warn(kTarget, "meeting {}: unreadable ASR progress ({}) — starting over", key, parsed.error());
    return empty;
  }
  return parsed;
}

std::expected<void, std::string> JsonProgressStore::record_chunk(
    std::string_view key, const transcription::long_audio::ChunkOutcome& outcome) {
  auto progress = load(key);
  if (!progress) return std::unexpected(progress.error());
  progress->meeting_id = std::string(key);
  std::erase_if(progress->chunks,
                [&](const transcription::long_audio::ChunkOutcome& c) { return c.index == outcome.index; });
  progress->chunks.push_back(outcome);
  std::stable_sort(progress->chunks.begin(), progress->chunks.end(),
                   [](const transcription::long_audio::ChunkOutcome& a,
                      const transcription::long_audio::ChunkOutcome& b) { return a.index < b.index; });
  progress->processed_through_seconds = furthest_end(progress->chunks);

  if (auto made = base::fsutil::create_dirs(folder_); !made)
    return std::unexpected(fmt::format("create {}: {}", folder_.string(), made.error()));
  std::string bytes;
  try {
    bytes = to_json(*progress).dump();
  } catch (const std::exception& e) {  // text that is not UTF-8
    return std::unexpected(fmt::format("encode progress: {}", e.what()));
  }
  // Private, synced under "<path>.tmp" and renamed into place.
  return base::fsutil::write_file_atomic(path_for(key), bytes);
}

std::vector<std::filesystem::path> progress_paths(const std::filesystem::path& folder, std::string_view meeting_id,
                                                  const std::vector<int>& tracks) {
  std::vector<std::filesystem::path> out;
  for (int n : tracks) out.push_back(folder / fmt::format("{}.t{}.asr-progress.json", meeting_id, n));
  return out;
}

}  // namespace meetings::meeting_asr
