#pragma once
// The health report (permissions, speech model, hotkeys, meeting recorder, text
// insertion) and the snapshot that puts it beside the newest events and every counter
// of the diagnostics store. Both are plain values: building them changes nothing.
//
// Events handed out here never carry their sensitive fields; the ring keeps them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/diagnostics.h"

namespace support::diagnostics {

// The snapshot carries at most this many events, whatever the ring holds.
inline constexpr std::size_t kSnapshotEvents = 200;

struct ModelHealth {
  std::string selected;                     // the speech model chosen in the settings
  bool loaded = false;                      // an engine is resident or lent to a decode
  std::optional<std::string> loaded_model;  // the resident engine's model; none while lent out
};

struct HotkeyHealth {
  bool registered = false;  // the dictate-toggle chord is registered
  std::string chord;        // its label
  std::string fn_tap;       // the push-to-talk listener's state word
};

struct MeetingHealth {
  std::string state;       // "recording", the store's "meeting.state", or "idle"
  std::string last_stage;  // the store's "meeting.stage", or "-"
};

struct InsertHealth {
  std::string last_path;     // the store's "insert.path", or "-"
  std::string last_outcome;  // the store's "insert.outcome", or "-"
};

struct Health {
  std::map<std::string, std::string> permissions;  // grant key to state word, by key
  ModelHealth model;
  HotkeyHealth hotkey;
  MeetingHealth meeting;
  InsertHealth insert;
};

struct DiagSnapshot {
  std::int64_t generated_at_ms = 0;
  std::vector<base::diagnostics::DiagEvent> events;  // newest first
  std::map<std::string, base::diagnostics::Stat> counters;
  Health health;
};

MeetingHealth meeting_health();
InsertHealth insert_health();

// The newest events (sensitive fields removed) and all counters, with `health`.
DiagSnapshot snapshot(Health health);

// `events` without the fields whose keys are sensitive.
void drop_sensitive_fields(std::vector<base::diagnostics::DiagEvent>& events);

// JSON forms with their keys in the order the pages and the export use.
nlohmann::ordered_json to_json(const base::diagnostics::DiagEvent& e);
nlohmann::ordered_json to_json(const base::diagnostics::Stat& s);
nlohmann::ordered_json to_json(const Health& h);
nlohmann::ordered_json to_json(const DiagSnapshot& s);

}  // namespace support::diagnostics
