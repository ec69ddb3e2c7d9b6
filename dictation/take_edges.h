#pragma once
// The two edges of a dictation take. The start opens the take on the warm microphone
// behind the microphone grant, registers the take's cancel chord, plays the start
// earcon and mutes the output when asked, and runs a small per-take thread that streams
// the input level and stops the take at its length ceiling. The stop ends the capture
// exactly at the stop edge, reads where the user dictated into, and hands everything
// to a fresh decode worker without waiting for it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "dictation/take_seams.h"

namespace dictation {
struct TakeState;
}

namespace dictation::take {

inline constexpr std::int64_t kCapWarnSeconds = 1440;  // 24 minutes
inline constexpr std::int64_t kCapSeconds = 1800;      // 30 minutes
inline constexpr std::chrono::seconds kMicNoticeInterval{15};

void start_recording(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state);
void stop_and_transcribe(AppHandle app, std::shared_ptr<dictation::TakeState> state);

// Restores the system output a take muted and plays the stop earcon.
void end_take_audio(const TakeEnv& env, dictation::TakeState& state);

// The result earcon of a delivered take: Achievement when the history's word count
// crossed a milestone with it, else Paste when it pasted.
void play_take_earcon(const TakeEnv& env, dictation::TakeState& state, bool pasted, std::int64_t words_before,
                      std::int64_t words_after);

// Starts a thread through the env's seam; false when it could not be started.
bool spawn_take_thread(const TakeEnv& env, std::function<void()> body);

// Releases the take's cancel chord (the held one, else the active cancel chord) when
// the shortcut facility has it registered.
void release_cancel_chord(const TakeEnv& env);

// Threads of takes (level streams and decode workers) still running, for tests and the
// exit drain.
std::uint64_t live_take_threads();

// Forgets when the microphone notice was last shown and whether the sound server was asked, as a
// fresh process would (tests).
void reset_mic_gate_for_tests();

// Armed by the decode worker; clears `busy` and the hands-free latch and pushes the
// status when the worker ends without disarming it.
class WorkerBusyGuard {
 public:
  WorkerBusyGuard(AppHandle app, std::shared_ptr<dictation::TakeState> state);
  ~WorkerBusyGuard();
  WorkerBusyGuard(const WorkerBusyGuard&) = delete;
  WorkerBusyGuard& operator=(const WorkerBusyGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  AppHandle app_;
  std::shared_ptr<dictation::TakeState> state_;
  bool armed_ = true;
};

// Counts a running take thread for as long as it lives.
class LiveThread {
 public:
  LiveThread();
  ~LiveThread();
  LiveThread(const LiveThread&) = delete;
  LiveThread& operator=(const LiveThread&) = delete;
};

}  // namespace dictation::take
