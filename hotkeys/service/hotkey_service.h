#pragma once
// The keyboard side of the application: the global chords and the push-to-talk key as
// they reach the take path. Chord edges and push-to-talk steps are only queued where
// they arrive (the shortcut facility's callback, the key listener's threads); one
// serial worker, "tv-shortcut-pump", hands them in arrival order to the main thread,
// where they run one at a time between the loop's other work, so edges from the chord
// and the fn key are serialised there with the tray's and the pages' take controls.
// Jobs that may wait long leave the main thread again (a cancel, the meeting toggle,
// the paste and copy actions). Without a main-thread facility the pump runs them itself.
//
// It also implements the hotkey interfaces (registrar, status sink, permission probe,
// key-listener source), arms every keyboard path at launch, builds the binding table
// and fills the take's hotkey seam.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "dictation/take_seams.h"
#include "dictation/take_state.h"
#include "hotkeys/binding_table.h"
#include "hotkeys/hotkeys.h"
#include "hotkeys/ptt_machine.h"
#include "hotkeys/remote_keys.h"
#include "platform/fed_event_tap.h"
#include "platform/global_shortcuts.h"
#include "platform/privacy_probes.h"

namespace hotkeys::shortcut_defer {

// What a chord event asks for.
struct ShortcutJob {
  enum class Kind : std::uint8_t {
    Take = 0,  // with `edge`
    MeetingToggle = 2,
    Cancel = 3,
    PasteLast = 4,
    UndoAiEdit = 5,
    HandsFreeToggle = 6,
    CopyLast = 7,
    OpenScratchpad = 8,
  };
  Kind kind;
  hotkeys::HotkeyEdge edge = hotkeys::HotkeyEdge::Press;
  bool operator==(const ShortcutJob&) const = default;
  std::string debug_text() const;  // "Take(Press)", "MeetingToggle", ...
};

// The job a chord edge means, or none. `keep_cmd_shift_v` is read only for a chord no
// other row claims.
std::optional<ShortcutJob> route(const hotkey_table::Chord& chord, bool pressed,
                                 const hotkey_table::LabeledChord& dictate,
                                 const std::function<bool()>& keep_cmd_shift_v);

}  // namespace hotkeys::shortcut_defer

namespace hotkeys::hotkey_service {

hotkey_table::Chord chord_of(const platform::KeyChord& k);
platform::KeyChord key_chord_of(const hotkey_table::Chord& c);

// What the hotkeys do to takes and to the rest of the application. Empty members do
// nothing (and say so in the log where a user would miss the action).
struct Actions {
  std::function<void()> start_recording;
  std::function<void()> stop_take;  // a hotkey stops the take (ends hands-free first)
  std::function<void()> cancel_recording;
  std::function<void()> cancel_take;
  std::function<void()> toggle_hands_free;
  std::function<void()> toggle_meeting;
  std::function<void()> paste_last;
  std::function<void()> paste_raw_last;
  std::function<void()> copy_last;
  std::function<std::expected<void, std::string>()> open_scratchpad;
  // The selected text of the focused element, for a command-mode take.
  std::function<std::optional<std::string>()> selected_text;
  // Shows the fn-alone hint on the pill.
  std::function<void(const std::string& hint)> show_hint;
  // Shows the pill for a take (hands-free latch, still-recording prompt).
  std::function<void()> show_for_recording;
  // Starts the release smoke run once the keys are armed.
  std::function<void()> spawn_release_smoke;
};

struct Context {
  std::shared_ptr<dictation::TakeState> state;
  dictation::take::AppHandle take;                       // events, the status and the tray
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;  // null: no global chords here
  std::shared_ptr<platform::PrivacyProbes> privacy;      // null: nothing granted
  // The push-to-talk listener that also takes keys passed on by the desktop's own
  // bindings; null: no listener here.
  std::shared_ptr<platform::FedEventTap> fed_keys;
  // Runs a task on the main thread (at once when called there).
  std::function<void(std::function<void()>)> post_main;
  std::function<bool()> on_main;
  std::function<bool()> smoke_armed;
  std::function<bool()> release_smoke_armed;
  Actions actions;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Starts the pump. Null when its thread cannot be started.
  static std::shared_ptr<Service> create(Context ctx);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The shortcut facility's handler: routes and queues. Any thread.
  void on_chord(const platform::KeyChord& chord, platform::ChordState state);
  // The push-to-talk listener's step handler: queues. Any thread.
  void on_step(ptt::Step step);
  // A key the desktop's own binding passed on: push-to-talk edges go through the fed
  // listener into the push-to-talk machine, the rest are queued as their chord would
  // be. Any thread.
  void on_remote_key(const remote_keys::Received& key);
  // Waits until every job queued so far has run (tests, bounded). With a main-thread
  // facility the jobs run there, so the caller must not be the main thread.
  bool drain(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Run on the main thread (on the pump without a main-thread facility).
  void run_job(const shortcut_defer::ShortcutJob& job);
  void run_step(ptt::Step step);
  hotkeys::TakeAction take_hotkey_edge(hotkeys::HotkeyEdge edge, hotkeys::HotkeySource source);
  void unregister_cancel_shortcut();

  // The interfaces of the hotkey model.
  hotkeys::CarbonRegistrar& registrar();
  hotkeys::StatusSink& sink();
  hotkeys::PermissionProbe& probe();
  hotkeys::TapEventSource& tap_source();

  // Arms every keyboard path, once, on the main thread.
  void arm_at_launch();
  // The permission watch's re-arm of the key listener.
  void re_arm();

  // Registers a chord through the facility (the cancel chord, the fixed chords).
  std::expected<void, std::string> register_chord(const hotkey_table::Chord& chord);
  hotkey_table::ShortcutOps shortcut_ops();

  hotkey_table::TableInputs table_inputs();
  nlohmann::ordered_json bindings_report();

  // The take's view of the hotkeys.
  void fill_seam(dictation::take::HotkeySeam& seam);

  const Context& context() const { return ctx_; }
  // Start-up: the take path, once it is built, before anything is armed.
  void attach(dictation::take::AppHandle take, Actions actions);

  struct Impl;

 private:
  explicit Service(Context ctx);
  void queue(std::function<void()> job);
  void pump();
  void job_done();
  Context ctx_;
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t queued_ = 0, done_ = 0;
  bool closed_ = false;
  std::thread thread_;
  std::mutex latch_mu_;
  std::optional<std::uint64_t> chord_pressed_at_;
  std::optional<hotkeys::HotkeySource> holder_;
};

}  // namespace hotkeys::hotkey_service
