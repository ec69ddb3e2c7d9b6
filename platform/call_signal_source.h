#pragma once
// What the desktop tells about calls: which processes record from the microphone, which
// call applications run and which is in front, the titles of their windows, and a
// watch that fires when the sound server's clients or streams change.
//
// Linux names applications in many ways (the sound client's application name, the
// window class, a Flatpak application id, the executable's name); this layer turns
// them into the call catalog's identifiers, so callers see one naming. A process started
// by a browser for its audio is named by the browser's helper identifier.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One process with audio streams. `bundle_id` is the catalog identifier when the
// process is known, else the name the process gave the sound server.
struct CallAudioProcess {
  std::int32_t pid = 0;
  std::optional<std::int32_t> parent_pid;
  std::optional<std::string> bundle_id;
  std::optional<bool> running_input;
  std::optional<bool> running_output;
  bool operator==(const CallAudioProcess&) const = default;
};

// A running call application, by its catalog identifier.
struct CallRunningApp {
  std::int32_t pid = 0;
  std::string bundle_id;
  bool operator==(const CallRunningApp&) const = default;
};

class CallSignalSource {
 public:
  virtual ~CallSignalSource() = default;
  // Every process with streams, in the server's order; the error is the server's status.
  virtual std::expected<std::vector<CallAudioProcess>, std::int32_t> audio_processes() = 0;
  // Running call applications, one per application (the top process of its tree).
  virtual std::vector<CallRunningApp> running_apps() = 0;
  // The catalog identifier of the application in front, when it is a call application.
  virtual std::optional<std::string> frontmost() = 0;
  // Whether window titles can be read at all.
  virtual bool titles_readable() = 0;
  // The titles of the windows of process `pid`, in stacking order; bounded in time.
  virtual std::vector<std::string> window_titles(std::int32_t pid) = 0;
  // The ids of the sound server's clients, ascending; the error is the server's status.
  virtual std::expected<std::vector<std::uint32_t>, std::int32_t> audio_clients() = 0;
  // Starts calling `on_change` (from a thread of the source) whenever a client or a
  // stream of the sound server comes, goes or changes. Idempotent once it succeeded;
  // the error is the server's status.
  virtual std::expected<void, std::int32_t> watch(std::function<void()> on_change) = 0;
};

// The catalog identifier a Linux application name stands for (case-insensitive), and
// the identifier of the processes such an application starts for its audio.
struct CallIdentity {
  std::string_view bundle_id;
  std::string_view child_id;
};
std::optional<CallIdentity> call_identity(std::string_view linux_name);

// The titles of the X windows whose owner is `pid`, read until `budget` is spent; none
// when the display cannot be opened.
std::optional<std::vector<std::string>> x11_window_titles(std::int32_t pid, std::chrono::milliseconds budget);

// The sound server's per-process listing, as the meeting side reads it.
using AudioProcessLister = std::function<std::expected<std::vector<CallAudioProcess>, std::int32_t>()>;

struct LinuxCallDeps {
  AudioProcessLister list_audio;  // the raw per-process streams, named by their application
  std::function<std::optional<std::int32_t>(std::int32_t)> parent_of;
  std::filesystem::path proc_root = "/proc";
};
// PulseAudio for the watch and the client list, `/proc` for processes, X11 for the
// window in front and window titles (0.25 s per application).
std::shared_ptr<CallSignalSource> make_linux_call_signals(LinuxCallDeps deps);

// The catalog identifier of process `pid` from its Flatpak id, program file or command
// name under `proc_root`; none for a process no call application owns.
std::optional<CallIdentity> process_identity(std::int32_t pid, const std::filesystem::path& proc_root);
// Names every stream's process by its catalog identifier where one is known; a process
// whose parent is the same application gets the application's helper identifier.
std::vector<CallAudioProcess> name_audio_processes(std::vector<CallAudioProcess> raw,
                                                   const std::filesystem::path& proc_root);
// The call applications among the processes under `proc_root`, ascending by id; a
// process whose parent is the same application is part of it, not another one.
std::vector<CallRunningApp> running_call_apps(const std::filesystem::path& proc_root,
                                              const std::function<std::optional<std::int32_t>(std::int32_t)>& parent_of);

}  // namespace platform
