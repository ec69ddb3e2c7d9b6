#pragma once
// The part of the one application state that a dictation take works on: the settings,
// the take being captured and its flags, the cancel marks, the last error and the
// engine. The application's state extends it with what the tray, the pill and the
// other subsystems keep, so take code is handed the same shared state.
//
// Every field that changes after start-up has its own lock (or is atomic). Code holds
// one such lock only while it copies or replaces that field, and never two at once, so
// no lock order exists to get wrong.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/locked.h"
#include "base/settings.h"
#include "transcription/take_error.h"

// Owned by subsystems that hold them in the state; only shared handles are kept here.
namespace db { class Database; }
namespace transcription { class TranscriptionManager; }
namespace record { class ActiveRecording; }
namespace vad { class WarmVad; }
namespace sysaudio { struct SavedOutput; }
namespace take { class EarlyDecode; }

namespace murmel {

// Whether Secure Input blocks the fn key, and which application holds it when known.
struct SecureInputState {
  bool blocked = false;
  std::optional<std::string> holder;
};

struct TakeState {
  TakeState(AppSettings settings, std::shared_ptr<db::Database> db,
            std::shared_ptr<transcription::TranscriptionManager> transcription);
  TakeState(const TakeState&) = delete;
  TakeState& operator=(const TakeState&) = delete;

  Locked<AppSettings> settings;
  Locked<std::optional<std::string>> command_selection;  // selection at a command-mode start
  Handle<record::ActiveRecording> active_recording;      // the take being captured
  Handle<take::EarlyDecode> early_decode;                 // the decode begun while it records
  const std::shared_ptr<db::Database> db;
  Locked<std::optional<take_error::LastError>> last_error;  // the last take's error, for the status
  // Why nothing of this session is kept (the store runs in memory), for the status.
  Locked<std::optional<std::string>> storage_notice;
  Locked<SecureInputState> secure_input;
  Handle<vad::WarmVad> warm_vad;  // empty until the warm-up thread has loaded it
  const std::shared_ptr<transcription::TranscriptionManager> transcription;
  Handle<sysaudio::SavedOutput> take_audio;  // empty: nothing to restore

  Locked<bool> is_recording;
  Locked<bool> busy;
  Locked<bool> hands_free;
  Locked<bool> hands_free_by_chord;
  Locked<bool> session_cap_warned;
  Locked<bool> raw_text_available;
  // Polled by the decode; written with release and read with acquire ordering.
  std::atomic<bool> cancel_requested{false};
  // Moved by every cancel; a take compares the value read at its stop edge with the
  // current one to tell that it was cancelled late, after its decode began.
  std::atomic<std::uint64_t> cancel_epoch{0};
};

}  // namespace murmel
