#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/activation.h"
#include "app/app_state.h"
#include "app/background.h"
#include "app/cli/cli.h"
#include "app/commands/commands_cleanup.h"
#include "app/commands/commands_core.h"
#include "app/commands/commands_diagnostics.h"
#include "app/commands/commands_dictation.h"
#include "app/commands/commands_history.h"
#include "app/commands/commands_meeting_library.h"
#include "app/commands/commands_models.h"
#include "app/commands/commands_permissions.h"
#include "app/commands/commands_providers.h"
#include "app/commands/commands_shell.h"
#include "app/commands/commands_support.h"
#include "app/commands/commands_vocab.h"
#include "app/desktop.h"
#include "app/dispatcher.h"
#include "app/hygiene_loop.h"
#include "app/lifecycle.h"
#include "app/main_thread.h"
#include "app/meeting_notes.h"
#include "app/power.h"
#include "app/release_smoke.h"
#include "app/runtime.h"
#include "app/settings_changes.h"
#include "app/settings_file.h"
#include "app/startup_neighbours.h"
#include "app/teardown.h"
#include "app/wiring/delivery_wiring.h"
#include "app/wiring/hotkey_wiring.h"
#include "app/wiring/meeting_wiring.h"
#include "app/wiring/pill_wiring.h"
#include "app/wiring/pipeline_wiring.h"
#include "audio/capture_setup.h"
#include "audio/sysaudio.h"
#include "audio/vad.h"
#include "base/app_paths.h"
#include "base/build_identity.h"
#include "base/channel.h"
#include "base/diagnostics.h"
#include "base/logging.h"
#include "base/smoke.h"
#include "base/threads.h"
#include "dictation/take_controls.h"
#include "hotkeys/remote_keys.h"
#include "meetings/meeting_job.h"
#include "models/catalog.h"
#include "permissions/perm_probe.h"
#include "permissions/perm_truth.h"
#include "permissions/watcher.h"
#include "platform/handoff.h"
#include "platform/key_names.h"
#include "platform/privacy_probes.h"
#include "platform/session_desktop.h"
#include "platform/window_shell.h"
#include "polish/keychain.h"
#include "polish/polish_stage.h"
#include "storage/legacy_import.h"
#include "support/diag_export.h"
#include "support/erase.h"
#include "transcription/languages.h"
#include "transcription/transcription.h"

namespace app {
namespace {

constexpr std::string_view kTarget = "murmel::startup";

void print_line(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }

[[noreturn]] void exit_now(int status) {
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(status);
}

// Builds the generated context on a thread with an 8 MiB stack: the context tables
// are large and the main thread's stack is not ours to size.
ui::AppContext build_context() {
  struct Job {
    ui::AppContext context;
    bool panicked = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t tid;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    base::set_current_thread_name("create-app-context");
    try {
      j->context = ui::generate_context();
    } catch (...) {
      j->panicked = true;
    }
    return nullptr;
  };
  if (pthread_create(&tid, &attr, body, &job) != 0) {
    pthread_attr_destroy(&attr);
    base::logging::panic("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(tid, nullptr);
  if (job.panicked) {
    print_line("Murmel could not start: the generated application context panicked while it was being created.");
    exit_now(kExitPanic);
  }
  return job.context;
}

std::string current_dir_text() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

void check_smoke_flag(const std::vector<std::string>& args, std::string_view flag, std::atomic<bool>& cell) {
  auto var = base::app_paths::override_from_env();
  auto result = base::smoke::preflight_flag(args, var ? std::optional<std::string_view>(*var) : std::nullopt, flag);
  if (result.state == base::smoke::Preflight::Refused) {
    print_line(result.refusal->message());
    exit_now(kExitConfig);
  }
  if (result.state == base::smoke::Preflight::Armed) cell.store(true, std::memory_order_release);
}

// The test catalog and certificate authority count only where the test microphone does:
// in a smoke run against a scratch data root. Decided before anything reads the catalog,
// the file modes included; a refused smoke flag is reported later, by the launch.
void allow_test_variables_in_smoke_run(const std::vector<std::string>& args) {
  auto var = base::app_paths::override_from_env();
  const auto result = base::smoke::preflight_flag(args, var ? std::optional<std::string_view>(*var) : std::nullopt,
                                                  base::smoke::kSmokeFlag);
  models::allow_test_variables(result.state == base::smoke::Preflight::Armed);
}

[[noreturn]] void exit_presented(const lifecycle::Presented& p) {
  base::logging::info(kTarget, "second launch: running Murmel presented its window (ack {}ms) — exiting", p.ack_ms);
  exit_now(0);
}

[[noreturn]] void exit_stale(const lifecycle::Stale& s) {
  std::string msg = fmt::format(
      "Murmel is already running but did not answer within {} ms. Quit it from the tray menu (or a system "
      "monitor) and open Murmel again.",
      s.waited_ms);
  if (s.pid > 0) msg += fmt::format(" If it does not quit, end it with \"kill {}\".", s.pid);
  base::logging::warn(kTarget, "second launch: stale instance — {}", msg);
  print_line(msg);
  lifecycle::notify_stale_instance(msg);
  exit_now(1);
}

// Ends the process when a running instance answered the handoff, or took it and stayed
// silent.
void handoff_or_exit(const std::vector<std::string>& args, const std::filesystem::path& root) {
  auto paths = lifecycle::handoff_paths(base::build_identity::kBundleId, root);
  auto outcome =
      lifecycle::handoff_to_running(paths.socket, paths.ack, current_dir_text(), args, std::chrono::seconds(2));
  if (auto* p = std::get_if<lifecycle::Presented>(&outcome)) exit_presented(*p);
  if (auto* s = std::get_if<lifecycle::Stale>(&outcome)) exit_stale(*s);
  if (auto* i = std::get_if<lifecycle::Inconclusive>(&outcome)) {
    base::logging::warn(kTarget, "second launch: handoff probe inconclusive ({}) — launching normally", i->reason);
  }
}

// How long a process holding the lock gets to answer a handoff: one that is starting
// listens only once its store is open, and one that is ending lets the lock go.
constexpr auto kLockHolderAnswer = std::chrono::seconds(5);

void take_instance_lock(const std::vector<std::string>& args, const std::filesystem::path& root) {
  const std::string lock_path = (root / "murmel.instance.lock").string();
  auto outcome = lifecycle::acquire_instance_lock(lock_path);
  const auto paths = lifecycle::handoff_paths(base::build_identity::kBundleId, root);
  const auto deadline = std::chrono::steady_clock::now() + kLockHolderAnswer;
  while (std::holds_alternative<lifecycle::HeldElsewhere>(outcome) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto handoff =
        lifecycle::handoff_to_running(paths.socket, paths.ack, current_dir_text(), args, std::chrono::seconds(2));
    if (auto* p = std::get_if<lifecycle::Presented>(&handoff)) exit_presented(*p);
    if (auto* s = std::get_if<lifecycle::Stale>(&handoff)) exit_stale(*s);
    outcome = lifecycle::acquire_instance_lock(lock_path);
  }
  if (auto* a = std::get_if<lifecycle::Acquired>(&outcome)) {
    lifecycle::hold_instance_lock(std::move(a->file));
  } else if (std::holds_alternative<lifecycle::HeldElsewhere>(outcome)) {
    // The holder neither answers nor lets go: the person is told which process it is
    // and how to end it, instead of being pointed at a tray icon that is not there.
    const auto pid = lifecycle::lock_holder(lock_path);
    base::logging::warn(kTarget,
                        "second launch: data directory already in use — exiting before the database opens (held "
                        "by process {}, which did not answer within {} s)",
                        pid ? std::to_string(*pid) : std::string("unknown"), kLockHolderAnswer.count());
    print_line(pid ? fmt::format("Murmel is already running with this data folder (process {}) but does not answer. "
                                 "If no Murmel appears in the tray, end it with \"kill {}\" and open Murmel again.",
                                 *pid, *pid)
                   : std::string("Murmel is already running with this data folder but does not answer. End the "
                                 "other Murmel in a system monitor and open Murmel again."));
    exit_now(1);
  } else if (auto* u = std::get_if<lifecycle::Unavailable>(&outcome)) {
    base::logging::warn(kTarget, "instance lock unavailable ({}) — launching without it", u->reason);
  }
}

// What the user is told when the store runs in memory: the history they had is not shown
// and nothing of this session is kept.
std::string storage_notice(const std::filesystem::path& root, const std::string& why) {
  if (::access(root.c_str(), W_OK) != 0)
    return fmt::format(
        "Murmel cannot write to its data folder {}: your earlier history is not shown and nothing from this session "
        "is kept. Make the folder writable and open Murmel again.",
        root.string());
  return fmt::format(
      "Murmel could not open its history ({}): your earlier history is not shown and nothing from this session is "
      "kept.",
      why);
}

std::shared_ptr<storage::db::Database> open_database(const std::filesystem::path& root,
                                                     const std::filesystem::path& path,
                                                     std::optional<std::string>& notice) {
  using storage::db::Database;
  // A file that was not ours and was moved aside: the person hears why the history is empty.
  std::string set_aside;
  auto db = Database::open(path, &set_aside);
  auto told = [&] {
    if (set_aside.empty()) return;
    notice = set_aside;
    print_line(set_aside);
  };
  if (db) {
    told();
    return std::move(*db);
  }
  base::logging::error(kTarget, "DB open failed ({}); retrying once after backoff", db.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  db = Database::open(path, &set_aside);
  if (db) {
    told();
    base::logging::info(kTarget, "DB opened on retry");
    return std::move(*db);
  }
  base::logging::error(
      kTarget, "DB open failed again ({}); running with an IN-MEMORY DB — transcripts will NOT persist this session",
      db.error());
  auto mem = Database::open_inner(":memory:");
  if (!mem) {
    base::logging::error(kTarget, "in-memory DB fallback also failed ({}); exiting", mem.error().message);
    exit_now(1);
  }
  notice = storage_notice(root, db.error());
  base::logging::error(kTarget, "{}", *notice);
  print_line(*notice);
  return std::move(*mem);
}

}  // namespace

void run_exit_steps(const std::shared_ptr<AppState>& state) {
  using lifecycle::BoundedStep;
  using lifecycle::QuitStep;
  std::vector<BoundedStep> steps;
  // The pill goes first, so it does not sit on the screen through the teardown.
  steps.push_back(BoundedStep::bounded(QuitStep::PillOrderOut, [] { pill_wiring::hide_pill_at_exit(); }));
  steps.push_back(BoundedStep::bounded(QuitStep::MeetingStop, [state] { meeting_wiring::stop_at_exit(*state); }));
  steps.push_back(BoundedStep::bounded(QuitStep::AsrDrain, [state] {
    // The meeting job sees the quit at its next window; the drain abandons the window it
    // is decoding, so the worker then ends.
    meeting_wiring::quit_pipeline();
    state->transcription->drain_and_unload(std::chrono::milliseconds(900));
    meeting_wiring::await_pipeline(std::chrono::milliseconds(80));
  }));
  steps.push_back(
      BoundedStep::bounded(QuitStep::AwaitTake, [state] { lifecycle::await_take([&] { return state->busy.get(); }); }));
  steps.push_back(BoundedStep::bounded(QuitStep::RestoreOutput, [state] {
    if (auto saved = state->take_audio.take()) {
      audio::sysaudio::imp::restore(*saved);
      base::logging::info(kTarget, "system output restored after dictation");
    }
  }));
  // Closing the store after its checkpoint removes the -wal and -shm files; a thread
  // still running past the teardown gets the closed store's error, not a half state.
  steps.push_back(BoundedStep::bounded(QuitStep::DbCheckpoint, [state] {
    state->db->checkpoint();
    state->db->close();
  }));
  auto report = lifecycle::run_bounded(std::move(steps), std::chrono::seconds(3));
  base::logging::info(kTarget, "{}", report.log_line());
}

std::vector<std::string> process_args() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<std::string> identity_refusal(const ui::AppContext& context) {
  if (context.bundle_id == base::build_identity::kBundleId) return std::nullopt;
  return fmt::format(
      "Murmel refused to start: this binary was compiled for the {} channel (bundle id {}, data dir {}) but its "
      "bundle id is {}. The build identity (base/build_identity.h) and the generated context disagree; rebuild "
      "both from one source tree (scripts/run.sh builds and starts the program).",
      base::build_identity::kChannel, base::build_identity::kBundleId, base::build_identity::kDataFolderName,
      context.bundle_id);
}

namespace {

// What may end the process before anything is set up: a context made for another
// build, a headless command-line mode. Answers the process arguments.
std::vector<std::string> check_identity_and_modes() {
  // Every record that passes the log filter also feeds the diagnostics ring, from the
  // first line on.
  base::logging::set_diag_sink(base::diagnostics::record_from_log);
  allow_test_variables_in_smoke_run(process_args());

  // The generated context must be this build's.
  ui::AppContext context = build_context();
  if (auto refusal = identity_refusal(context)) {
    print_line(*refusal);
    exit_now(kExitConfig);
  }

  // Hidden command-line modes run headless and end the process.
  std::vector<std::string> args = process_args();
  if (auto code = cli::handle_args(args)) exit_now(*code);

  // Smoke flags: "--smoke" is always examined first.
  check_smoke_flag(args, base::smoke::kSmokeFlag, base::smoke::ARMED);
  check_smoke_flag(args, base::smoke::kReleaseSmokeFlag, base::smoke::RELEASE_ARMED);

  // The installed path is read before anything could install an update over it.
  (void)installed_executable();
  return args;
}

// The data root, with logging into it from here on.
std::filesystem::path open_data_root() {
  std::filesystem::path root = base::app_paths::data_dir();
  base::logging::init(root);
  base::logging::info(kTarget, "{}", base::channel::startup_line());
  return root;
}

// Recordings a run left behind, and the microphone with an output left muted by a run
// that ended mid-take.
void sweep_and_set_up_capture(const std::filesystem::path& root) {
  if (auto swept = startup_neighbours::sweep_stale_wavs(base::app_paths::paths().recordings); swept > 0)
    base::logging::info(kTarget, "startup: swept {} stale voice wav(s) from recordings dir", swept);
  audio::record::setup_capture(root, base::smoke::ARMED.load(std::memory_order_acquire));
}

// The settings: always some record, whatever state the file is in. The key chosen in
// Settings is put in force, then the label, which may name another key than the stored
// one.
base::AppSettings load_settings_in_force(const std::filesystem::path& settings_path) {
  base::AppSettings settings = load_settings(settings_path);
  platform::keys::set_chosen_keysym(settings.hold_key);
  settings.hotkey_label = settings_changes::hotkey_label_for(settings.ptt_binding);
  return settings;
}

// The legacy history is imported once per data root, whatever the outcome, but never
// into an in-memory fallback store, where it would vanish at exit.
void import_legacy_history_once(storage::db::Database& db, const std::filesystem::path& root,
                                const std::filesystem::path& settings_path, base::AppSettings& settings) {
  if (settings.legacy_json_migrated || !storage::db::run_legacy_import(db, root)) return;
  settings.legacy_json_migrated = true;
  if (auto w = write_settings_file(settings_path, settings); !w)
    base::logging::warn(kTarget, "could not record the legacy-migration flag ({})", w.error());
}

// Takes a run died in the middle of, and the crashes of earlier runs, into the store.
void recover_previous_run(storage::db::Database& db, const std::filesystem::path& root) {
  if (auto n = startup_neighbours::recover_dictation(db, base::app_paths::recovery_dir()); n > 0)
    base::logging::info(kTarget, "startup: recovered {} dictation(s) the app died in the middle of", n);
  if (auto n = startup_neighbours::crash_ingest(db, base::logging::logs_dir(root)); n > 0)
    base::logging::warn(kTarget, "startup: {} crash(es) from previous session(s) recorded", n);
}

// The transcription service; its idle watcher starts here. Its passes find their pauses
// with the warm detector once the state in `state_slot` holds one.
std::shared_ptr<transcription::TranscriptionManager> make_transcription_service(
    const std::shared_ptr<std::weak_ptr<AppState>>& state_slot) {
  transcription::PauseDetector pauses = [state_slot]() -> std::shared_ptr<audio::vad::ZuzezActivity> {
    const auto live = state_slot->lock();
    return live ? live->warm_vad.get() : nullptr;
  };
  return std::make_shared<transcription::TranscriptionManager>(transcription::TranscriptionManager::with_loader(
      transcription::TranscriptionManager::default_loader(std::move(pauses)), std::chrono::seconds(900),
      std::chrono::seconds(60), std::chrono::seconds(120)));
}

// The store, the settings and what the previous run left behind, gathered into the one
// shared application state.
std::shared_ptr<AppState> restore_state(const std::filesystem::path& root) {
  sweep_and_set_up_capture(root);
  // The database, with one retry and an in-memory fallback.
  std::optional<std::string> storage_notice;
  std::shared_ptr<storage::db::Database> db = open_database(root, root / "tamrel_zuzez.db", storage_notice);
  const auto settings_path = base::app_paths::paths().settings;
  base::AppSettings settings = load_settings_in_force(settings_path);
  import_legacy_history_once(*db, root, settings_path, settings);
  recover_previous_run(*db, root);

  auto state_slot = std::make_shared<std::weak_ptr<AppState>>();
  auto service = make_transcription_service(state_slot);
  auto state = std::make_shared<AppState>(AppStateInit{std::move(settings), std::move(db), service});
  *state_slot = state;
  state->storage_notice.set(std::move(storage_notice));
  return state;
}

// The work that runs beside the windows for the life of the process.
void start_background_work(const std::shared_ptr<AppState>& state, const std::filesystem::path& root) {
  const std::shared_ptr<storage::db::Database>& shared_db = state->db;

  // The notes runner, the notes ledger and the resumption of unfinished notes.
  // Notes wait while the meeting pipeline (installed next) transcribes.
  const auto meetings_dir = base::app_paths::meetings_dir();
  start_meeting_notes(
      state, std::make_shared<meeting_notes::AppNotes>(app_notes_deps(state, meetings::meeting_pipeline::installed_busy)),
      [meetings_dir](const std::string& id) {
        return meetings::meeting_pipeline::ledger_records_failed_window(meetings_dir, id);
      });

  // The meeting transcription pipeline; its worker takes the first job after 30 s.
  meeting_wiring::install_pipeline(state, meetings_dir);

  // The meeting capture engine, and meetings a crash or a quit cut short.
  meeting_wiring::install_engine_and_recover(shared_db, meetings_dir, platform::make_desktop_privacy_probes());

  // The data root stays bounded: "tv-hygiene" sweeps it for the life of the process.
  hygiene::start_thread(hygiene::app_loop(shared_db, root));

  // The voice-activity warm-up, off the main thread.
  try {
    std::thread([state, root] { warm_up_voice_activity(state, root); }).detach();
  } catch (const std::system_error&) {
    base::logging::panic("failed to spawn thread");
  }

  // The engine preload, on a thread of its own so that a load in progress never
  // holds up the runtime pools' shutdown at quit; nobody waits for it.
  try {
    std::thread([state] { engine_preload_task(state); }).detach();
  } catch (const std::system_error&) {
    base::logging::panic("failed to spawn thread");
  }
}

struct LaterLaunches {
  std::expected<std::unique_ptr<lifecycle::SingleInstanceListener>, std::string> listener;
  // Keys the desktop's own bindings pass on, for the keyboard paths once they are built.
  std::shared_ptr<hotkeys::remote_keys::Target> keys;
};

// Window shell plug-ins, in their fixed order. The single-instance plug-in answers
// later launches by presenting the main window, then acknowledging.
LaterLaunches listen_for_later_launches(platform::WindowShell& shell, const std::filesystem::path& root) {
  auto handoff = lifecycle::handoff_paths(base::build_identity::kBundleId, root);
  // Keys the desktop's own bindings pass on ("murmel --ptt press") come the same way;
  // they reach the keyboard paths once those are built, and the sender waits for the
  // acknowledgement only as long as the key takes to be queued.
  auto remote_keys_in = std::make_shared<hotkeys::remote_keys::Target>();
  auto listener = lifecycle::SingleInstanceListener::start(
      handoff.socket, [&shell, remote_keys_in, ack = handoff.ack](auto message_args, auto) {
        if (auto key = hotkeys::remote_keys::received(message_args, hotkeys::remote_keys::steady_ms())) {
          remote_keys_in->deliver(*key);
          lifecycle::write_handoff_ack(ack);
          return;
        }
        base::logging::info(kTarget, "second instance launched — focusing the running app");
        shell.run_on_main([&shell, ack] {
          lifecycle::present_main_window(shell, lifecycle::SecondInstance{});
          lifecycle::write_handoff_ack(ack);
        });
      },
      handoff.ack);
  if (!listener)
    base::logging::warn(kTarget, "single instance: not listening for later launches ({})", listener.error());
  for (const char* plugin : {"single-instance", "autostart", "clipboard", "notification", "updater",
                             "nonactivating-panel", "global-shortcut"})
    shell.add_plugin(plugin);
  return {std::move(listener), std::move(remote_keys_in)};
}

// The desktop parts the commands act through. The session (X11, XWayland or Wayland,
// the desktop, its portal) chooses the mechanisms for keys, paste and the application in
// front, once; the loop is not running yet, so the portal's answer holds up no page.
struct DesktopParts {
  platform::SessionInfo session;
  platform::SessionDesktop session_desktop;
  std::shared_ptr<delivery::paste::Desktop> text_delivery;
  std::shared_ptr<pill_wiring::Tray> pill_tray;
};

DesktopParts make_desktop_parts(desktop::Shell& desktop_shell, const std::filesystem::path& root,
                                const std::shared_ptr<AppState>& state) {
  platform::WindowShell& shell = *desktop_shell.shell;
  const auto session = platform::detect_session();
  platform::install_session_words(session);
  base::logging::info(kTarget, "desktop: {}", platform::describe(session));
  const auto session_desktop = platform::make_session_desktop(
      session, root, [&shell](std::function<void()> task) { shell.run_on_main(std::move(task)); },
      desktop_shell.windows != nullptr);
  // Text delivery: the clipboard, keys, active window, focused field and Scratchpad.
  auto text_delivery = delivery_wiring::make_desktop(shell, desktop_shell.windows, session_desktop);
  // The floating pill and the tray's choices; the pill exists only beside windows, and
  // copy cards that could not be typed wait on it.
  auto pill_tray = pill_wiring::make_desktop_tray(state, shell, desktop_shell.windows);
  pill_wiring::TRAY.set(pill_tray);
  pill_wiring::hold_copy_cards(*text_delivery, pill_tray);
  return {session, session_desktop, std::move(text_delivery), std::move(pill_tray)};
}

// The commands over the store and the models: history, clean-up, vocabulary, models,
// providers, the shell's own and the meeting notes.
void add_store_handlers(dispatcher::Handlers& handlers, desktop::Shell& desktop_shell, runtime::Runtime& pools,
                        const std::filesystem::path& root, const std::shared_ptr<AppState>& state) {
  platform::WindowShell& shell = *desktop_shell.shell;
  const std::shared_ptr<storage::db::Database>& shared_db = state->db;
  const auto& paths = base::app_paths::paths();
  commands::add_history_handlers(
      handlers, {shared_db, root, state,
                 std::make_shared<support::erase::StoreEraseService>(
                     shared_db, support::erase::Paths{paths.recordings, paths.recovery, paths.meetings})});
  commands::add_cleanup_handlers(handlers);
  commands::add_vocab_handlers(
      handlers,
      {shared_db, [state] { return state->settings.with([](const base::AppSettings& s) { return s.polish_model; }); },
       std::make_shared<polish::SidecarPolishService>()});
  commands::ModelsContext models_context;
  models_context.state = state;
  models_context.emitter = desktop_shell.windows;
  models_context.requeue_waiting_for_model = [shared_db] {
    (void)meetings::meeting_pipeline::requeue_waiting_for_model(
        *shared_db, [](const std::string& id) { (void)meetings::meeting_pipeline::enqueue(id); });
  };
  commands::add_model_handlers(handlers, std::move(models_context));
  commands::add_provider_handlers(
      handlers,
      {shared_db, platform::system_secret_store(polish::keychain::service_name(base::build_identity::kBundleId)),
       [state] { return state->settings.get().polish_model; },
       desktop_shell.windows ? main_thread::provider_test_emitter(*desktop_shell.windows)
                             : polish::model_providers::EventSender([](std::string_view, const nlohmann::json&) {})});
  commands::add_shell_handlers(handlers, {state, nullptr, nullptr});
  add_meeting_notes_handlers(handlers, state, root / meeting_notes::kLedgerFile);
  if (desktop_shell.windows) install_notes_desktop(shell, *desktop_shell.windows, pools, state);
}

// The dictation take: its record of the process's services, its commands, and the
// keyboard, the pill and text delivery joined to it. Answers the take's record.
std::shared_ptr<dictation::take::TakeEnv> add_take_handlers(
    dispatcher::Handlers& handlers, desktop::Shell& desktop_shell, runtime::Runtime& pools,
    const std::shared_ptr<AppState>& state, const platform::SessionDesktop& session_desktop,
    const std::shared_ptr<delivery::paste::Desktop>& text_delivery, const std::shared_ptr<pill_wiring::Tray>& pill_tray,
    const std::shared_ptr<hotkeys::hotkey_service::Service>& hotkeys_svc) {
  const std::shared_ptr<storage::db::Database>& shared_db = state->db;
  auto take_env = commands::make_take_env(
      {std::shared_ptr<base::events::Emitter>(std::shared_ptr<void>(), desktop_shell.windows),
       std::make_shared<main_thread::DesktopNotifier>("Murmel", pools),
       [] { return base::smoke::ARMED.load(std::memory_order_acquire); }, session_desktop.probes});
  take_env->system.log_snapshot_async = [](const std::filesystem::path& data_root) {
    support::hygiene::log_snapshot_async(data_root);
  };
  commands::add_dictation_handlers(handlers, state, take_env);
  hotkey_wiring::attach_take(*hotkeys_svc, take_env, text_delivery, shared_db);
  hotkey_wiring::add_handlers(handlers, hotkeys_svc);
  pill_wiring::bind_take(*pill_tray, take_env);
  pill_wiring::fill_take_shell(take_env->shell, pill_tray);
  pill_wiring::bind_history(
      *pill_tray, shared_db, delivery_wiring::history_delivery(text_delivery),
      [spawner = pools.spawner()](std::function<void()> job) { spawner.spawn_blocking(std::move(job)); });
  pill_wiring::add_pill_handlers(handlers, {state, pill_tray->pill, app::persist_settings, desktop_shell.windows});
  pill_wiring::add_nudge_handlers(handlers, shared_db);
  delivery_wiring::fill_seam(take_env->delivery, text_delivery);
  delivery_wiring::install_focus_probe(text_delivery);
  return take_env;
}

// What the page commands were built with: the desktop set-up uses some, and all of it
// is held for the life of the process.
struct PageCommands {
  dispatcher::Handlers handlers;
  platform::SessionDesktop session_desktop;
  std::shared_ptr<delivery::paste::Desktop> text_delivery;
  std::shared_ptr<pill_wiring::Tray> pill_tray;
  std::shared_ptr<dictation::take::TakeEnv> take_env;
  std::shared_ptr<hotkeys::hotkey_service::Service> hotkeys;
  commands::MeetingContext meeting_context;
  meeting_wiring::DesktopParts meeting_parts;
  std::shared_ptr<platform::PrivacyProbes> privacy;
  std::function<bool()> model_ready;
};

// The commands the pages call, with the desktop parts they act through: the session's
// mechanisms, text delivery, the pill and the tray, the keyboard, the take, meetings,
// permissions, support and diagnostics.
PageCommands build_page_commands(desktop::Shell& desktop_shell, runtime::Runtime& pools,
                                 settings_changes::XdgAutostart& autostart, const std::filesystem::path& root,
                                 const std::shared_ptr<AppState>& state, hotkeys::remote_keys::Target& remote_keys_in) {
  platform::WindowShell& shell = *desktop_shell.shell;
  const std::shared_ptr<storage::db::Database>& shared_db = state->db;
  auto [session, session_desktop, text_delivery, pill_tray] = make_desktop_parts(desktop_shell, root, state);
  commands::CoreContext core;
  core.state = state;
  core.shell = &shell;
  core.data_root = root;
  core.relaunch = commands::relaunch_in_place;
  core.settings.autostart = &autostart;
  core.settings.emitter = desktop_shell.windows;
  pill_wiring::bind_settings(core.settings, pill_tray);
  core.settings.smoke_armed = [] { return base::smoke::ARMED.load(std::memory_order_acquire); };
  core.settings.language_prefs = [](const std::string& primary, const std::vector<std::string>& set, bool auto_detect) {
    auto prefs = transcription::languages::LanguagePrefs::from_settings(primary, set, auto_detect);
    return settings_changes::LanguageChoice{std::move(prefs.primary), std::move(prefs.set), prefs.auto_detect};
  };
  // The keyboard: the push-to-talk listener and the global chords, and what the
  // settings save does with them.
  auto hotkeys_svc = hotkey_wiring::make_service(
      {state, &shell, desktop_shell.windows != nullptr && session.keys == platform::KeyMechanism::X11Grabs,
       session_desktop.probes, [] { return base::smoke::ARMED.load(std::memory_order_acquire); },
       [] { return base::smoke::RELEASE_ARMED.load(std::memory_order_acquire); },
       [&shell, text_delivery, probes = session_desktop.probes] {
         smoke::spawn_release_smoke(
             {probes, std::make_shared<smoke::LiveInsertHost>(text_delivery), [&shell] { shell.request_exit(); }});
       },
       session_desktop.tap, session_desktop.shortcuts});
  hotkey_wiring::fill_settings_hooks(core.settings, hotkeys_svc);
  remote_keys_in.set([svc = hotkeys_svc](const hotkeys::remote_keys::Received& key) { svc->on_remote_key(key); });
  auto handlers = commands::core_handlers(std::move(core));
  delivery_wiring::add_handlers(handlers, shared_db, text_delivery);
  add_store_handlers(handlers, desktop_shell, pools, root, state);
  auto take_env = add_take_handlers(handlers, desktop_shell, pools, state, session_desktop, text_delivery, pill_tray,
                                    hotkeys_svc);
  const meeting_wiring::DesktopParts meeting_parts{
      &shell, std::shared_ptr<base::events::Emitter>(std::shared_ptr<void>(), desktop_shell.windows),
      std::make_shared<main_thread::DesktopNotifier>("Murmel", pools), pill_tray};
  auto meeting_context = meeting_wiring::add_handlers(handlers, state, root, meeting_parts);
  meeting_wiring::bind_tray(*pill_tray);
  commands::add_meeting_library_handlers(handlers,
                                         commands::app_meeting_library(shared_db, base::app_paths::meetings_dir()));
  auto privacy = session_desktop.probes;
  meeting_wiring::add_offer_handlers(handlers, meeting_context, meeting_parts, privacy);
  auto model_ready = [state] { return native_model_ready(state->settings.get().native_model).has_value(); };
  commands::add_permission_handlers(handlers, {privacy, desktop_shell.windows, model_ready});
  // The support bundle: previewed, then written to the Desktop and handed to the mail client.
  commands::add_support_handlers(handlers, {state, &shell, platform::make_linux_handoff(), privacy, root,
                                            [] { return support::diagnostics::home_folder(); }});
  // The diagnostics page: the snapshot and its export, the crash record, the folders.
  commands::add_diagnostics_handlers(handlers,
                                     {state, [privacy](bool ready) { return permissions::report(*privacy, ready); },
                                      platform::make_linux_handoff(), root});
  return {std::move(handlers), session_desktop,         std::move(text_delivery), std::move(pill_tray),
          std::move(take_env), std::move(hotkeys_svc), std::move(meeting_context), meeting_parts,
          std::move(privacy),  std::move(model_ready)};
}

// The setup hook wires the process to the desktop; only a tray that cannot be built
// abandons start-up. Then meetings and the permission watch start, and the keyboard
// paths are armed last of all.
desktop::Wiring set_up_desktop(desktop::Shell& desktop_shell, const PageCommands& page,
                               settings_changes::XdgAutostart& autostart, const std::filesystem::path& root,
                               const std::shared_ptr<AppState>& state) {
  platform::WindowShell& shell = *desktop_shell.shell;
  if (desktop_shell.windows) desktop_shell.windows->open_windows();
  desktop::SetupInputs setup_inputs{state,
                                    root,
                                    base::smoke::ARMED.load(std::memory_order_acquire),
                                    base::smoke::RELEASE_ARMED.load(std::memory_order_acquire),
                                    {},
                                    &autostart};
  setup_inputs.dictation_will_sleep = [take_env = page.take_env, state] {
    dictation::take::on_will_sleep(take_env, state);
  };
  auto wiring = desktop::setup_hook(desktop_shell, setup_inputs);
  if (!wiring) {
    base::logging::error(kTarget, "setup hook failed: {}", wiring.error());
    print_line(fmt::format("Murmel could not start: {}", wiring.error()));
    exit_now(1);
  }
  meeting_wiring::create_controller(page.meeting_context);
  // Offers are shown by the pill and the pages, so detection runs only beside windows.
  if (desktop_shell.windows) meeting_wiring::start_detection(page.meeting_context, page.meeting_parts);
  // The identity, the previous launch's signature and the duplicate scan are settled off
  // the main thread; the permission watcher then keeps the pages and the tap in step.
  permissions::perm_probe::prime();
  permissions::perm_truth::prime();
  permissions::start_watch({[privacy = page.privacy, model_ready = page.model_ready] {
                              return permissions::report(*privacy, model_ready());
                            },
                            desktop_shell.windows, [&shell](std::function<void()> task) {
                              shell.run_on_main(std::move(task));
                              return true;
                            }});

  // Last of set-up: the keyboard paths are armed on the main thread.
  hotkey_wiring::arm(page.hotkeys);
  return std::move(*wiring);
}

// The event loop owns the main thread until the application quits.
void run_event_loop(platform::WindowShell& shell, runtime::Runtime& pools, desktop::Wiring& wiring,
                    const std::shared_ptr<AppState>& state) {
  shell.run([&](platform::RunEvent event) {
    if (event == platform::RunEvent::Reopen) lifecycle::present_main_window(shell, lifecycle::DockReopen{false});
    if (event == platform::RunEvent::Exit) {
      platform::note_exit_begun();
      power::unregister_sleep_wake_observer();
      delivery_wiring::uninstall_focus_probe();
      stop_notes_sidecars();
      wiring.script_hook.reset();  // the process ends without unwinding; its socket goes now
      // No page call is taken from here on; running commands get a short grace.
      shell.set_invoke_handler(nullptr);
      pools.shutdown();
      run_exit_steps(state);
    }
  });
}

}  // namespace

void run() {
  const std::vector<std::string> args = check_identity_and_modes();
  const std::filesystem::path root = open_data_root();

  // The quit signals must be routed before any other thread starts, so that every
  // later thread inherits the blocked mask and the loop alone decides how to exit.
  // With a display the shell runs GTK, whose windows open only once this process is
  // known to be the one instance.
  desktop::Shell desktop_shell = desktop::make_shell(base::smoke::RELEASE_ARMED.load(std::memory_order_acquire));
  platform::WindowShell& shell = *desktop_shell.shell;
  platform::route_quit_signals(shell);

  // One instance per data root.
  handoff_or_exit(args, root);
  take_instance_lock(args, root);

  const std::shared_ptr<AppState> state = restore_state(root);
  start_background_work(state, root);
  LaterLaunches later = listen_for_later_launches(shell, root);

  // The pages reach the native side through the dispatcher, whose task commands run on
  // the runtime's pools; it is plugged into the shell before the loop serves any page.
  runtime::Runtime pools;
  const auto& executable = installed_executable();
  settings_changes::XdgAutostart autostart(
      settings_changes::XdgAutostart::default_entry_path(base::build_identity::kBundleId),
      executable.empty() ? std::filesystem::path(args.at(0)) : executable, "Murmel");
  PageCommands page = build_page_commands(desktop_shell, pools, autostart, root, state, *later.keys);
  dispatcher::Dispatcher page_commands(shell, pools, std::move(page.handlers));
  page_commands.serve(shell);

  desktop::Wiring wiring = set_up_desktop(desktop_shell, page, autostart, root, state);
  run_event_loop(shell, pools, wiring, state);

  // The process ends here, without unwinding: threads that were left running (a
  // busy command, a timed-out exit step, the preload) may still use what this frame and
  // the globals hold. The listener goes first, taking its socket file with it.
  if (later.listener) later.listener->reset();
  lifecycle::end_process(0);
}

}  // namespace app
