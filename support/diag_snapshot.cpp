#include "support/diag_snapshot.h"

#include <utility>

#include "base/json_fields.h"

namespace support::diagnostics {

MeetingHealth meeting_health() {
  return {base::diagnostics::state("meeting.state").value_or("idle"),
          base::diagnostics::state("meeting.stage").value_or("-")};
}

InsertHealth insert_health() {
  return {base::diagnostics::state("insert.path").value_or("-"),
          base::diagnostics::state("insert.outcome").value_or("-")};
}

void drop_sensitive_fields(std::vector<base::diagnostics::DiagEvent>& events) {
  for (auto& e : events)
    std::erase_if(e.fields, [](const auto& kv) { return base::diagnostics::is_sensitive_key(kv.first); });
}

DiagSnapshot snapshot(Health health) {
  auto recent = base::diagnostics::recent(kSnapshotEvents);
  drop_sensitive_fields(recent.events);
  return {base::diagnostics::now_ms(), std::move(recent.events), std::move(recent.counters), std::move(health)};
}

nlohmann::ordered_json to_json(const base::diagnostics::DiagEvent& e) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (const auto& [k, v] : e.fields) fields[k] = v;
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, e, ts_ms, level, module, msg);
  j["fields"] = std::move(fields);
  return j;
}

nlohmann::ordered_json to_json(const base::diagnostics::Stat& s) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, s, last, count, max);
  return j;
}

nlohmann::ordered_json to_json(const Health& h) {
  nlohmann::ordered_json permissions = nlohmann::ordered_json::object();
  for (const auto& [k, v] : h.permissions) permissions[k] = v;
  return {
      {"permissions", std::move(permissions)},
      {"model",
       {{"selected", h.model.selected},
        {"loaded", h.model.loaded},
        {"loadedModel", h.model.loaded_model ? nlohmann::ordered_json(*h.model.loaded_model) : nullptr}}},
      {"hotkey", {{"registered", h.hotkey.registered}, {"chord", h.hotkey.chord}, {"fnTap", h.hotkey.fn_tap}}},
      {"meeting", {{"state", h.meeting.state}, {"lastStage", h.meeting.last_stage}}},
      {"insert", {{"lastPath", h.insert.last_path}, {"lastOutcome", h.insert.last_outcome}}},
  };
}

nlohmann::ordered_json to_json(const DiagSnapshot& s) {
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& e : s.events) events.push_back(to_json(e));
  nlohmann::ordered_json counters = nlohmann::ordered_json::object();
  for (const auto& [name, stat] : s.counters) counters[name] = to_json(stat);
  return {{"generatedAtMs", s.generated_at_ms},
          {"events", std::move(events)},
          {"counters", std::move(counters)},
          {"health", to_json(s.health)}};
}

}  // namespace support::diagnostics
