#include "hotkeys/chord_changes.h"

#include <utility>

#include "platform/key_names.h"

namespace hotkeys::chord_changes {
namespace {

using base::AppSettings;
using base::ChordSetting;
using hotkey_table::ActionChord;
using hotkey_table::BindingAction;
using hotkey_table::LabeledChord;

// A new dictate toggle must be a chord, and one the desktop does not own.
std::optional<std::string> dictate_refusal(const AppSettings& old, const AppSettings& next) {
  if (next.dictate_toggle == old.dictate_toggle || !next.dictate_toggle) return std::nullopt;
  if (auto r = hotkeys::chord_from_setting(*next.dictate_toggle); !r) return r.error();
  return hotkey_table::reserved_chord_reason(*next.dictate_toggle, false);
}

// Every chord the record puts in force, the dictate toggle first.
std::vector<ActionChord> chords_in_force(const AppSettings& next, const LabeledChord& dictate) {
  const std::pair<BindingAction, const std::optional<ChordSetting>*> keyed[] = {
      {BindingAction::RecordMeeting, &next.meeting_chord}, {BindingAction::Cancel, &next.cancel_chord},
      {BindingAction::HandsFreeToggle, &next.hands_free_chord}, {BindingAction::CopyLast, &next.copy_last_chord},
      {BindingAction::OpenScratchpad, &next.scratchpad_chord}};
  std::vector<ActionChord> all = {{BindingAction::DictateToggle, dictate.chord, dictate.label}};
  for (auto [action, setting] : keyed) {
    auto r = hotkey_table::resolve(action, *setting);
    all.push_back({action, r.chord, r.label});
  }
  return all;
}

// The key held to talk: one this desktop knows, that does nothing in apps, and whose
// hold presses none of the chords. Checked whenever a key is chosen or the hold changes.
std::optional<std::string> hold_key_refusal(const AppSettings& old, const AppSettings& next,
                                            const std::vector<ActionChord>& all) {
  if (next.hold_key.empty() && next.hold_key == old.hold_key && next.ptt_binding == old.ptt_binding)
    return std::nullopt;
  return shortcuts::validate::hold_key_refusal(platform::keys::effective_keysym(next.hold_key), next.ptt_binding, all);
}

// The rebindable chords other than the cancel key that changed, in a fixed order.
std::expected<std::vector<ChordChange>, std::string> changed_chords(const AppSettings& old, const AppSettings& next) {
  const std::pair<BindingAction, std::optional<ChordSetting> AppSettings::*> swappable[] = {
      {BindingAction::RecordMeeting, &AppSettings::meeting_chord},
      {BindingAction::HandsFreeToggle, &AppSettings::hands_free_chord},
      {BindingAction::CopyLast, &AppSettings::copy_last_chord},
      {BindingAction::OpenScratchpad, &AppSettings::scratchpad_chord}};
  std::vector<ChordChange> changes;
  for (auto [action, member] : swappable) {
    const auto& now = next.*member;
    if (now == old.*member) continue;
    if (!now) {
      changes.push_back({action, hotkey_table::resolve(action, std::nullopt)});
      continue;
    }
    auto r = hotkey_table::chord_for_action(action, *now);
    if (!r) return std::unexpected(r.error());
    changes.push_back({action, *r});
  }
  return changes;
}

// The cancel key, when it changed: its default when set back to nothing.
std::expected<std::optional<LabeledChord>, std::string> changed_cancel(const AppSettings& old,
                                                                       const AppSettings& next) {
  if (next.cancel_chord == old.cancel_chord) return std::nullopt;
  if (!next.cancel_chord) return hotkey_table::default_chord(BindingAction::Cancel);
  auto r = hotkey_table::chord_for_action(BindingAction::Cancel, *next.cancel_chord);
  if (!r) return std::unexpected(r.error());
  return *r;
}

}  // namespace

std::expected<ChordPlan, std::string> plan_chord_changes(const AppSettings& old, const AppSettings& next) {
  if (auto why = dictate_refusal(old, next)) return std::unexpected(*why);
  ChordPlan plan;
  plan.dictate_changed = next.dictate_toggle != old.dictate_toggle;
  plan.dictate = hotkey_table::resolve_dictate(next.dictate_toggle);
  const std::vector<ActionChord> all = chords_in_force(next, plan.dictate);
  if (auto clash = hotkey_table::check_distinct(all)) return std::unexpected(*clash);
  if (auto why = hold_key_refusal(old, next, all)) return std::unexpected(*why);
  auto changes = changed_chords(old, next);
  if (!changes) return std::unexpected(changes.error());
  plan.changes = std::move(*changes);
  auto cancel = changed_cancel(old, next);
  if (!cancel) return std::unexpected(cancel.error());
  plan.cancel = std::move(*cancel);
  return plan;
}

}  // namespace hotkeys::chord_changes
