#pragma once
// The chords a changed settings record puts in force, checked as a whole before any of
// them is registered: each rebound chord valid for its action, no two actions on one
// chord, and a hold key whose hold presses none of them. What the system then refuses
// is the caller's to roll back; nothing here registers a chord or reads a take.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "hotkeys/hotkey_table.h"

namespace hotkeys::chord_changes {

// One rebindable chord the record changes, with the chord it is to have.
struct ChordChange {
  hotkey_table::BindingAction action;
  hotkey_table::LabeledChord chord;
  bool operator==(const ChordChange&) const = default;
};

// What a new record asks of the chords.
struct ChordPlan {
  // The dictate toggle differs from the old record's (it is re-bound as a whole).
  bool dictate_changed = false;
  // The dictate toggle of the new record: its stored chord when usable, else the default.
  hotkey_table::LabeledChord dictate;
  // The meeting, hands-free, copy-last and Scratchpad chords that changed, in that order;
  // a chord set back to nothing gets its default.
  std::vector<ChordChange> changes;
  // The new cancel key, when it changed; a running take holds the cancel key, so the
  // caller decides when it may be swapped.
  std::optional<hotkey_table::LabeledChord> cancel;
};

// The chords of `next` against those of `old`, or why `next` cannot be used, as a user
// sentence: an unusable dictate toggle or rebound chord, a chord two actions share, or a
// hold key (`next.hold_key`, already trimmed) that acts in apps, is unknown or presses a
// chord.
std::expected<ChordPlan, std::string> plan_chord_changes(const base::AppSettings& old, const base::AppSettings& next);

}  // namespace hotkeys::chord_changes
