#pragma once
// How a finished take is told to everyone: the status's last error, the clip kept for
// a retry where the take did not deliver, the result events for the pages, the result
// earcon, a notification and one summary log line. Every outcome ends with exactly one
// "take_done".
#include <string>

#include "dictation/take_worker.h"

namespace dictation::take {

// Runs on the worker between the terminal stage and its clean-up.
void report_outcome(Handoff& h, TakeResult result, ClipSlot& clip);

// Records, once, that dictation has pasted for this user.
void mark_dictation_proven(const TakeEnv& env, dictation::TakeState& state);

// The notification preview: the text when it has at most 100 characters, else its
// first 100 characters and "…".
std::string text_preview(std::string_view text);

}  // namespace dictation::take
