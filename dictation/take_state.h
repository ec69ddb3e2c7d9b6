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
namespace storage::db { class Database; }
namespace transcription { class TranscriptionManager; }
namespace audio::record { class ActiveRecording; }
namespace audio::vad { class WarmVad; }
namespace audio::sysaudio { struct SavedOutput; }
namespace dictation::take { class EarlyDecode; }

namespace dictation {

// Whether another program holds the keyboard so the hold key is not seen, and which
// program, when known. The status, the pill and the key rows read it; this desktop gives
// no way to watch for such a hold, so nothing sets it and it stays clear.
struct SecureInputState {
  bool blocked = false;
  std::optional<std::string> holder;
};

struct TakeState {
  TakeState(base::AppSettings settings, std::shared_ptr<storage::db::Database> db,
            std::shared_ptr<transcription::TranscriptionManager> transcription);
  TakeState(const TakeState&) = delete;
  TakeState& operator=(const TakeState&) = delete;

  base::Locked<base::AppSettings> settings;
  base::Locked<std::optional<std::string>> command_selection;     // selection at a command-mode start
  base::Handle<audio::record::ActiveRecording> active_recording;  // the take being captured
  base::Handle<take::EarlyDecode> early_decode;                   // the decode begun while it records
  const std::shared_ptr<storage::db::Database> db;
  base::Locked<std::optional<transcription::take_error::LastError>>
      last_error;  // the last take's error, for the status
  // Why nothing of this session is kept (the store runs in memory), for the status.
  base::Locked<std::optional<std::string>> storage_notice;
  base::Locked<SecureInputState> secure_input;
  base::Handle<audio::vad::WarmVad> warm_vad;  // empty until the warm-up thread has loaded it
  const std::shared_ptr<transcription::TranscriptionManager> transcription;
  base::Handle<audio::sysaudio::SavedOutput> take_audio;  // empty: nothing to restore

  base::Locked<bool> is_recording;
  base::Locked<bool> busy;
  base::Locked<bool> hands_free;
  base::Locked<bool> hands_free_by_chord;
  base::Locked<bool> session_cap_warned;
  base::Locked<bool> raw_text_available;
  // Polled by the decode; written with release and read with acquire ordering.
  std::atomic<bool> cancel_requested{false};
  // Moved by every cancel; a take compares the value read at its stop edge with the
  // current one to tell that it was cancelled late, after its decode began.
  std::atomic<std::uint64_t> cancel_epoch{0};
};

}  // namespace dictation
