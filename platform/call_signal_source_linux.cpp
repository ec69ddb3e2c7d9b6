// Call signals on a Linux desktop: the sound server's streams and clients (PulseAudio,
// or PipeWire speaking its protocol), the process tree under /proc, and X11 windows.
#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <mutex>

#include "base/text.h"
#include "platform/accessibility.h"
#include "platform/call_signal_source.h"
#include "platform/pulse_connection.h"

namespace platform {

namespace {

struct IdentityRow {
  CallIdentity id;
  std::array<std::string_view, 7> names;  // program names, window classes, sound-client and Flatpak names
};

// Only the call applications that ship for Linux; the others never run here.
constexpr std::array<IdentityRow, 8> kIdentities = {{
    {{"us.zoom.xos", "us.zoom.xos"}, {"zoom", "zoom.real", "ZOOM VoiceEngine", "us.zoom.Zoom", "", "", ""}},
    {{"com.microsoft.teams2", "com.microsoft.teams2"},
     {"teams-for-linux", "com.github.IsmaelMartinez.teams_for_linux", "", "", "", "", ""}},
    {{"com.tinyspeck.slackmacgap", "com.tinyspeck.slackmacgap"}, {"slack", "com.slack.Slack", "", "", "", "", ""}},
    {{"com.hnc.Discord", "com.hnc.Discord"}, {"discord", "com.discordapp.Discord", "", "", "", "", ""}},
    {{"Cisco-Systems.Spark", "Cisco-Systems.Spark"}, {"webex", "CiscoCollabHost", "", "", "", "", ""}},
    {{"com.google.Chrome", "com.google.Chrome.helper"},
     {"google-chrome", "google-chrome-stable", "chrome", "Google Chrome", "com.google.Chrome", "Google-chrome", ""}},
    {{"com.microsoft.edgemac", "com.microsoft.edgemac.helper"},
     {"microsoft-edge", "microsoft-edge-stable", "msedge", "Microsoft Edge", "com.microsoft.Edge", "Microsoft-edge", ""}},
    {{"com.brave.Browser", "com.brave.Browser.helper"},
     {"brave", "brave-browser", "brave-browser-stable", "Brave", "com.brave.Browser", "Brave-browser", ""}},
}};

std::string read_first_line(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string line;
  std::getline(f, line);
  return line;
}

// "…/app-flatpak-com.slack.Slack-1234.scope" in the process's control group.
std::optional<std::string> flatpak_id(const std::filesystem::path& dir) {
  std::ifstream f(dir / "cgroup");
  std::string line;
  constexpr std::string_view marker = "app-flatpak-";
  while (std::getline(f, line)) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    auto id = line.substr(at + marker.size());
    auto dash = id.rfind('-');
    if (dash == std::string::npos || dash == 0) continue;
    return id.substr(0, dash);
  }
  return std::nullopt;
}

// A Flatpak id first (it names the application exactly), then the program file, then
// the command name the process set.
std::vector<std::string> names_of(std::int32_t pid, const std::filesystem::path& proc_root) {
  const auto dir = proc_root / std::to_string(pid);
  std::vector<std::string> names;
  if (auto id = flatpak_id(dir)) names.push_back(std::move(*id));
  std::error_code ec;
  if (auto exe = std::filesystem::read_symlink(dir / "exe", ec); !ec) names.push_back(exe.filename().string());
  if (auto comm = read_first_line(dir / "comm"); !comm.empty()) names.push_back(std::move(comm));
  return names;
}

std::optional<std::int32_t> parse_pid(std::string_view s) {
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// The sound server, for the change watch and the client list, on a connection of its
// own that is made again when the server went away.
class PulseWatch {
 public:
  std::expected<void, std::int32_t> watch(std::function<void()> on_change) {
    std::lock_guard lk(mu_);
    if (watching_ && conn_.ready()) return {};
    // Set once: the callback may already be registered on the loop's thread.
    if (!on_change_) on_change_ = std::move(on_change);
    if (auto c = ensure_connected(); !c) return c;
    if (watching_) return {};
    PulseConnection::Locked l(conn_.loop());
    if (const auto status = subscribe(); status != 0) return std::unexpected(status);
    return {};
  }

  std::expected<std::vector<std::uint32_t>, std::int32_t> clients() {
    std::lock_guard lk(mu_);
    if (auto c = ensure_connected(); !c) return std::unexpected(c.error());
    struct Ctx {
      pa_threaded_mainloop* loop;
      std::vector<std::uint32_t> ids;
      bool done = false;
    } c{conn_.loop(), {}};
    {
      PulseConnection::Locked l(conn_.loop());
      auto* op = pa_context_get_client_info_list(
          conn_.ctx(),
          [](pa_context*, const pa_client_info* info, int eol, void* u) {
            auto* c = static_cast<Ctx*>(u);
            if (info) c->ids.push_back(info->index);
            if (eol != 0) {
              c->done = true;
              pa_threaded_mainloop_signal(c->loop, 0);
            }
          },
          &c);
      if (!conn_.wait(op, c.done)) return std::unexpected(pulse_status(conn_.ctx()));
    }
    std::sort(c.ids.begin(), c.ids.end());
    return c.ids;
  }

 private:
  // A dead connection is replaced; a watch that was armed on it is armed again, so it
  // survives a restart of the sound server.
  std::expected<void, std::int32_t> ensure_connected() {
    if (conn_.ready()) return {};
    const bool rearm = watching_;
    watching_ = false;
    conn_.close();
    if (const auto status = conn_.connect("Murmel call watch"); status != 0) {
      conn_.close();
      return std::unexpected(status);
    }
    if (rearm) {
      PulseConnection::Locked l(conn_.loop());
      (void)subscribe();
    }
    return {};
  }

  // Loop locked. Streams only: clients come and go with every listing this process
  // makes, and a watch on them would wake the detector for its own reads.
  std::int32_t subscribe() {
    pa_context_set_subscribe_callback(
        conn_.ctx(), [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* u) {
          auto* self = static_cast<PulseWatch*>(u);
          if (self->on_change_) self->on_change_();
        },
        this);
    struct Done {
      pa_threaded_mainloop* loop;
      bool done = false, ok = false;
    } done{conn_.loop()};
    auto* op = pa_context_subscribe(
        conn_.ctx(),
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
        [](pa_context*, int success, void* u) {
          auto* d = static_cast<Done*>(u);
          d->ok = success != 0;
          d->done = true;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &done);
    if (conn_.wait(op, done.done) && done.ok) {
      watching_ = true;
      return 0;
    }
    return pulse_status(conn_.ctx());
  }

  std::mutex mu_;
  std::function<void()> on_change_;  // before the connection: its loop stops first
  bool watching_ = false;
  PulseConnection conn_;
};

class LinuxCallSignals final : public CallSignalSource {
 public:
  explicit LinuxCallSignals(LinuxCallDeps deps) : deps_(std::move(deps)), front_(make_x11_frontmost()) {}

  std::expected<std::vector<CallAudioProcess>, std::int32_t> audio_processes() override {
    if (!deps_.list_audio) return std::unexpected(-1);
    auto raw = deps_.list_audio();
    if (!raw) return std::unexpected(raw.error());
    return name_audio_processes(std::move(*raw), deps_.proc_root);
  }

  std::vector<CallRunningApp> running_apps() override { return running_call_apps(deps_.proc_root, deps_.parent_of); }

  std::optional<std::string> frontmost() override {
    auto info = front_ ? front_->frontmost() : std::nullopt;
    if (!info) return std::nullopt;
    if (auto id = call_identity(info->app_id)) return std::string(id->bundle_id);
    if (info->pid > 0)
      if (auto id = process_identity(info->pid, deps_.proc_root)) return std::string(id->bundle_id);
    return std::nullopt;
  }

  bool titles_readable() override { return x11_window_titles(0, std::chrono::milliseconds(0)).has_value(); }

  std::vector<std::string> window_titles(std::int32_t pid) override {
    return x11_window_titles(pid, std::chrono::milliseconds(250)).value_or(std::vector<std::string>{});
  }

  std::expected<std::vector<std::uint32_t>, std::int32_t> audio_clients() override { return pulse_.clients(); }

  std::expected<void, std::int32_t> watch(std::function<void()> on_change) override {
    return pulse_.watch(std::move(on_change));
  }

 private:
  LinuxCallDeps deps_;
  std::shared_ptr<FrontmostApp> front_;
  PulseWatch pulse_;
};

}  // namespace

std::optional<CallIdentity> call_identity(std::string_view linux_name) {
  if (linux_name.empty()) return std::nullopt;
  for (const auto& row : kIdentities)
    for (auto name : row.names)
      if (!name.empty() && base::text::ascii_iequals(name, linux_name)) return row.id;
  return std::nullopt;
}

std::optional<CallIdentity> process_identity(std::int32_t pid, const std::filesystem::path& proc_root) {
  if (pid <= 0) return std::nullopt;
  for (const auto& name : names_of(pid, proc_root))
    if (auto id = call_identity(name)) return id;
  return std::nullopt;
}

std::vector<CallAudioProcess> name_audio_processes(std::vector<CallAudioProcess> raw,
                                                   const std::filesystem::path& proc_root) {
  for (auto& p : raw) {
    std::optional<CallIdentity> id;
    if (p.bundle_id) id = call_identity(*p.bundle_id);
    if (!id) id = process_identity(p.pid, proc_root);
    if (!id) continue;
    const auto parent = p.parent_pid ? process_identity(*p.parent_pid, proc_root) : std::nullopt;
    const bool child = parent && parent->bundle_id == id->bundle_id;
    p.bundle_id = std::string(child ? id->child_id : id->bundle_id);
  }
  return raw;
}

std::vector<CallRunningApp> running_call_apps(const std::filesystem::path& proc_root,
                                              const std::function<std::optional<std::int32_t>(std::int32_t)>& parent_of) {
  std::vector<std::int32_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec))
    if (auto pid = parse_pid(it->path().filename().string())) pids.push_back(*pid);
  std::sort(pids.begin(), pids.end());
  std::vector<CallRunningApp> out;
  for (auto pid : pids) {
    auto id = process_identity(pid, proc_root);
    if (!id) continue;
    const auto parent = parent_of ? parent_of(pid) : std::nullopt;
    if (parent) {
      auto parent_id = process_identity(*parent, proc_root);
      if (parent_id && parent_id->bundle_id == id->bundle_id) continue;
    }
    out.push_back({pid, std::string(id->bundle_id)});
  }
  return out;
}

std::shared_ptr<CallSignalSource> make_linux_call_signals(LinuxCallDeps deps) {
  return std::make_shared<LinuxCallSignals>(std::move(deps));
}

}  // namespace platform
