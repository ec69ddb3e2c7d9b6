#pragma once
// Muting the system output while the user dictates, and putting it back.
//
// What muting changed is also written to a small file, so a crash during a muted take
// cannot leave the machine muted: the next launch restores it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/output_control.h"

namespace audio::sysaudio {

struct SavedOutput {
  std::optional<float> volume;       // the output volume when it could be read
  std::uint32_t output_device = 0;   // the device that was muted, by its index then
  bool was_muted = false;            // its mute state before
  // The muted device's name, which finds it again after the sound server renumbered its
  // devices (a restart, a device that went and came back). Empty in a state kept by an
  // older version, which named the index only.
  std::string output_name;
};

// The process-wide sound server (PulseAudio unless replaced, e.g. by tests).
void set_output_control(std::shared_ptr<platform::sysout::OutputControl> control);
std::shared_ptr<platform::sysout::OutputControl> output_control();

// Where the state to restore is kept between a mute and its restore (unset: not kept).
void set_restore_file(std::optional<std::filesystem::path> path);

std::string to_json(const SavedOutput& saved);
std::optional<SavedOutput> from_json(std::string_view text);

namespace imp {
// Mutes the default output when it has a mute control, and gives what to restore.
std::optional<SavedOutput> mute_and_save();
// Puts the saved mute state and volume back on the device that was muted, found by its
// name; a device that is gone is left alone.
void restore(const SavedOutput& saved);
}  // namespace imp

// At launch: restores an output state left behind by a run that ended during a muted
// take; true when there was one.
bool restore_left_over();

}  // namespace audio::sysaudio
