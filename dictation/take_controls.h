#pragma once
// The ways besides the push-to-talk key that end or start a take: cancelling the take
// in flight (its audio is kept as a cancelled take), latching or releasing hands-free
// mode, the Dictate button, and parking a recording when the machine goes to sleep.
// A hotkey, the pill and the tray all stop a running take through `stop_take_with`.
#include <memory>
#include <string_view>

#include "dictation/take_seams.h"

namespace dictation {
struct TakeState;
}

namespace dictation::take {

// Who stopped a take.
enum class StopOrigin { Hotkey, OnScreen, MenuBar };

// "the hotkey", "the pill / on-screen stop", "the tray menu".
std::string_view display(StopOrigin origin);
// "Hotkey", "OnScreen", "MenuBar".
std::string_view debug_name(StopOrigin origin);

// Ends the fn machine's hands-free mode, then stops and transcribes the take.
void stop_take_with(StopOrigin origin, const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state);

// Cancels whatever take is in flight: the recording (its clip kept as a cancelled take)
// and the decode. True when a take was recording or decoding.
bool cancel_take(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state);

// Cancels the take being recorded, keeping its clip; moves the cancel epoch even when
// nothing records. Holds the active-recording slot while the capture ends (up to 5 s).
void cancel_recording(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state);

// The hands-free chord or tray item: stops a latched take, else latches the take being
// recorded, starting one when nothing records or decodes.
void toggle_hands_free(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state, StopOrigin origin);

// The Dictate button: stops a recording take, else starts one.
void manual_toggle(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state);

// The machine is about to sleep: a recording take is cancelled and its clip kept; a
// decode goes on.
void on_will_sleep(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state);

}  // namespace dictation::take
