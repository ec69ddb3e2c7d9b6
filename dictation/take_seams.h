#pragma once
// Everything a dictation take needs from outside the take path, gathered in one record
// that start-up fills: the pages and notifications, the microphone grant, the model
// catalog, text delivery, the hotkeys and the pill. Tests fill it with fakes. A member
// left empty falls back to the quiet default documented beside it, so a partly wired
// record still runs a take.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/events.h"
#include "hotkeys/hotkey_table.h"
#include "permissions/mic_auth.h"
#include "platform/ax_context.h"
#include "transcription/decode_passes.h"

namespace base {
struct AppSettings;
}
namespace polish {
class PolishService;
}
namespace transcription::take_stage {
class TakeStages;
}
namespace audio::earcons {
class EarconSink;
}

namespace dictation::take {

using permissions::mic_auth::MicAuth;

// ---- text delivery ---------------------------------------------------------------------

// Where a take was aimed.
struct InsertTarget {
  enum class Kind { Frontmost, App, Note };
  Kind kind = Kind::Frontmost;
  std::optional<std::string> bundle_id;  // App: the application dictated into, when known
  std::string note_id;                   // Note: the Scratchpad note that had the focus
  bool operator==(const InsertTarget&) const = default;
};

// What an insert did.
struct PasteOutcome {
  std::string message;  // the sentence shown to the user
  bool copied = false;  // on the clipboard, or delivered into the target
  bool pasted = false;  // landed in the target
  // Held on the copy card because the focused field takes passwords: the text is on
  // neither the clipboard nor the target, and must not be stored or shown elsewhere.
  bool secure_hold = false;
  // Held because the focused element plainly takes no text (a button, a list).
  bool not_text_field = false;
  bool operator==(const PasteOutcome&) const = default;
};

struct DeliverySeam {
  // Inserts `text` into `target`; `auto_paste` false means copy only. `stages` (may be
  // null) is told "pasting" and the confirmation around a typed insert. Blocking.
  // Empty: nothing is typed and the outcome says the text could not be delivered.
  std::function<PasteOutcome(const std::string& text, bool auto_paste, const InsertTarget& target,
                             transcription::take_stage::TakeStages* stages)>
      insert_take;
  // Deletes the selection in the application a command was spoken into. Empty: nothing
  // is deleted.
  std::function<PasteOutcome(const std::optional<std::string>& bundle_id)> delete_selection;
  // The Scratchpad note that has the keyboard focus, if any. Empty: none.
  std::function<std::optional<std::string>()> dictation_note;
};

// ---- hotkeys -----------------------------------------------------------------------------

// What the status shows of the hotkeys.
struct HotkeyView {
  nlohmann::json hotkeys = nlohmann::json::object();  // the hotkey status record
  std::optional<std::string> degraded;                 // the degraded line, when broken
  std::string dictate_label;                           // label of the dictate chord in force
  bool dictate_registered = false;
};

struct HotkeySeam {
  // When the push-to-talk press began, for press-to-capture latency. Empty: unknown.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> press_started_at;
  // Ends the fn machine's hands-free mode. Empty: nothing to end.
  std::function<void()> end_hands_free;
  // Whether the fn take waits on the pill's still-recording prompt. Empty: false.
  std::function<bool()> still_recording_prompted;
  // How often the fn tap has been re-enabled this session. Empty: 0.
  std::function<std::uint64_t()> tap_re_enables;
  // The global-shortcut facility, for the per-take cancel chord. Empty members: no
  // cancel chord is registered.
  hotkeys::hotkey_table::ShortcutOps shortcuts;
  // The hotkey part of the status, given whether Secure Input blocks and who holds it.
  // Empty: an empty record, no degraded line, the dictate toggle's table label.
  std::function<HotkeyView(bool secure_blocked, const std::optional<std::string>& holder)> view;
  // Releases the take's cancel chord at its end. Empty: the table's held chord is
  // released through `shortcuts`.
  std::function<void()> release_cancel;
};

// ---- windows, pages and the system -----------------------------------------------------

struct ShellSeam {
  // Pill and tray. Empty: nothing to show.
  std::function<void()> show_for_recording;
  // Shows the pill with a push-to-talk hint on it. Empty: the hint goes to the pages.
  std::function<void(const std::string& hint)> show_hint;
  std::function<void(bool idle_pill_on)> after_recording;
  std::function<void()> clear_copy_card_for_new_take;
  std::function<void()> sync_tray;
  // Whether the idle pill stays up between takes. Empty: false.
  std::function<bool()> idle_pill_on;
  // A desktop notification. Empty: none.
  std::function<void(const std::string& title, const std::string& body)> notify;
};

struct SystemSeam {
  // The microphone as the sound server answered (silent: on the last take). Empty:
  // authorized.
  std::function<MicAuth()> mic_authorization;
  // Asks for the grant and returns at once. Empty: nothing is asked.
  std::function<void()> request_mic_access;
  // The running bundle's product name. Empty: "Murmel".
  std::function<std::string()> product_name;
  // A user text with the product word replaced by the running bundle's name. Empty: as is.
  std::function<std::string(std::string)> named;
  // Whether Accessibility is granted. Empty: true.
  std::function<bool()> accessibility_trusted;
  // The downloaded catalog model for a speech-model id. Empty: none.
  std::function<std::optional<transcription::ModelRef>(const std::string& model_id)> native_model_ready;
  // Writes the settings file. Empty: nothing is written.
  std::function<std::expected<void, std::string>(const base::AppSettings&)> persist_settings;
  // Logs a resource snapshot off the caller's thread. Empty: nothing.
  std::function<void(const std::filesystem::path& data_root)> log_snapshot_async;
  // Runs the engine warm-up off the caller's thread. Empty: a detached thread.
  std::function<void(std::function<void()>)> spawn_blocking;
  // Whether the refusal-only smoke run is armed (no cancel chord then). Empty: false.
  std::function<bool()> smoke_armed;
  // The clock of the take-length ceiling. Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Starts a take's level or decode thread; false when it could not be started.
  // Empty: a detached std::thread.
  std::function<bool(std::function<void()>)> spawn_thread;
  // Where result earcons play. Null: the system sound facility.
  std::shared_ptr<audio::earcons::EarconSink> earcon_sink;
  // The polish model service. Null: no polish.
  std::shared_ptr<polish::PolishService> polish;
};

// Where a take's files go.
struct TakePaths {
  std::filesystem::path data_root;
  std::filesystem::path recordings;  // <data>/recordings
  std::filesystem::path recovery;    // <data>/recovery
};

// The application as the take path sees it. Shared by every thread of a take.
struct TakeEnv {
  std::shared_ptr<base::events::Emitter> emitter;  // null: events are dropped
  TakePaths paths;
  DeliverySeam delivery;
  HotkeySeam hotkeys;
  ShellSeam shell;
  SystemSeam system;
};

using AppHandle = std::shared_ptr<const TakeEnv>;

}  // namespace dictation::take
