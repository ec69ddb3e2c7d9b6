#include "storage/meeting_types.h"

#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/timefmt.h"

namespace storage::meetings {

namespace {

constexpr std::array<std::pair<MeetingState, std::string_view>, 7> kStates = {{
    {MeetingState::recording, "recording"},
    {MeetingState::transcribing, "transcribing"},
    {MeetingState::summarizing, "summarizing"},
    {MeetingState::complete, "complete"},
    {MeetingState::failed, "failed"},
    {MeetingState::partial, "partial"},
    {MeetingState::waiting_for_model, "waiting_for_model"},
}};

constexpr std::array<std::pair<SetupVerdict, std::string_view>, 6> kVerdicts = {{
    {SetupVerdict::not_run, "not_run"},
    {SetupVerdict::ran, "ran"},
    {SetupVerdict::granted, "granted"},
    {SetupVerdict::looks_denied, "looks_denied"},
    {SetupVerdict::unavailable, "unavailable"},
    {SetupVerdict::failed, "failed"},
}};

using Json = nlohmann::ordered_json;

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Whole seconds without a fraction, else the shortest fraction that keeps the instant.
std::string instant_text(Instant t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int digits = ns % 1'000'000'000 == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
  return base::timefmt::rfc3339_utc(t, digits, true);
}

}  // namespace

Json to_json(const Meeting& m) {
  Json j;
  MURMEL_JSON_FIELDS(j, m, id, title, source);
  j["kind"] = m.kind_stored;
  j["startedAt"] = instant_text(m.started_at);
  j["endedAt"] = m.ended_at ? Json(instant_text(*m.ended_at)) : Json(nullptr);
  j["durationSeconds"] = number(m.duration_seconds);
  MURMEL_JSON_FIELDS(j, m, state, error);
  j["processedThroughSeconds"] = number(m.processed_through_seconds);
  MURMEL_JSON_FIELDS(j, m, audio_kept, mic_wav_path, sys_wav_path, tap_rebuilds, summary, summary_model);
  j["createdAt"] = instant_text(m.created_at);
  MURMEL_JSON_FIELDS(j, m, segment_count, diagnostics);
  return j;
}

Json to_json(const MeetingSegment& s) {
  Json j;
  MURMEL_JSON_FIELDS(j, s, id, meeting_id);
  j["startSeconds"] = number(s.start_seconds);
  j["endSeconds"] = number(s.end_seconds);
  MURMEL_JSON_FIELDS(j, s, text);
  j["confidence"] = s.confidence ? number(*s.confidence) : Json(nullptr);
  j["createdAt"] = instant_text(s.created_at);
  MURMEL_JSON_FIELDS(j, s, track, cluster_index);
  return j;
}

Json to_json(const SystemAudioSetup& s) {
  Json j;
  MURMEL_JSON_FIELDS(j, s, has_run, last_run_at);
  j["verdict"] = verdict_text(s.verdict);
  MURMEL_JSON_FIELDS(j, s, blocks_recording);
  return j;
}

Json to_json(const NotetakerSetup& s) {
  Json j;
  MURMEL_JSON_FIELDS(j, s, tour, calendar, import, dismissed);
  return j;
}

std::string_view kind_text(MeetingKind kind) {
  switch (kind) {
    case MeetingKind::virtual_: return "virtual";
    case MeetingKind::in_person: return "in_person";
    case MeetingKind::unknown: break;
  }
  return "unknown";
}

MeetingKind parse_kind(std::string_view text) {
  if (text == "in_person") return MeetingKind::in_person;
  if (text == "virtual") return MeetingKind::virtual_;
  return MeetingKind::unknown;
}

std::string_view state_text(MeetingState state) {
  for (const auto& [s, t] : kStates)
    if (s == state) return t;
  return "failed";
}

std::optional<MeetingState> parse_state(std::string_view text) {
  for (const auto& [s, t] : kStates)
    if (t == text) return s;
  return std::nullopt;
}

std::string_view verdict_text(SetupVerdict verdict) {
  for (const auto& [v, t] : kVerdicts)
    if (v == verdict) return t;
  return "not_run";
}

std::string NotetakerSetup::to_text() const { return to_json(*this).dump(); }

std::optional<NotetakerSetup> NotetakerSetup::parse(std::string_view text) {
  // The library's own object keeps the last of a repeated key; a repeated key must make
  // the record unreadable, so the keys are counted while parsing.
  bool repeated = false;
  std::vector<std::string> top_keys;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const auto key = parsed.get<std::string>();
      for (const auto& k : top_keys) repeated = repeated || k == key;
      top_keys.push_back(key);
    }
    return true;
  };
  auto j = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object() || repeated) return std::nullopt;
  NotetakerSetup out;
  for (auto [key, flag] : {std::pair{"tour", &out.tour}, std::pair{"calendar", &out.calendar},
                           std::pair{"import", &out.import}, std::pair{"dismissed", &out.dismissed}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *flag = it->get<bool>();
  }
  return out;
}

NotetakerSetup NotetakerSetup::from_row(const std::optional<std::string>& text) {
  if (!text) return {};
  return parse(*text).value_or(NotetakerSetup{});
}

SystemAudioSetup SystemAudioSetup::from_row(const std::optional<std::string>& text) {
  if (!text) return {};
  SystemAudioSetup out;
  out.has_run = true;
  const auto space = text->find(' ');
  const std::string_view word = std::string_view(*text).substr(0, space);
  out.verdict = SetupVerdict::ran;
  for (auto v : {SetupVerdict::granted, SetupVerdict::looks_denied, SetupVerdict::unavailable, SetupVerdict::failed})
    if (verdict_text(v) == word) out.verdict = v;
  if (space != std::string::npos && space + 1 < text->size()) out.last_run_at = text->substr(space + 1);
  return out;
}

}  // namespace storage::meetings
