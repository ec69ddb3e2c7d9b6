// The hand-offs through the freedesktop tools. Every tool is started with an argument
// vector, never through a shell, so a subject, body or path is only ever data.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/run_program.h"
#include "base/text.h"
#include "platform/handoff.h"

extern char** environ;

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Mail clients that take an attachment from xdg-email's mailto hand-off.
constexpr std::array<std::string_view, 5> kAttachingClients = {"thunderbird", "icedove", "evolution", "kmail",
                                                               "claws-mail"};

struct Started {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output, when captured
};

// Starts `argv` with standard input and error on /dev/null; standard output is
// captured or discarded.
std::expected<Started, std::string> start(const std::vector<std::string>& argv, bool capture) {
  int fds[2] = {-1, -1};
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (capture) ::close(fds[1]);
  if (rc != 0) {
    if (capture) ::close(fds[0]);
    return std::unexpected(fmt::format("could not start {}: {}", argv[0], std::strerror(rc)));
  }
  return Started{pid, capture ? fds[0] : -1};
}

// Waits up to `limit` for `pid`; its exit status, -1 for a signal, none while it runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool is_attaching_client(std::string_view desktop_id) {
  const std::string id = base::text::ascii_lower(desktop_id);
  return std::ranges::any_of(kAttachingClients, [&](std::string_view c) { return id.find(c) != std::string::npos; });
}

std::string file_uri(const fs::path& p) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, &err);
  if (!uri) {
    if (err) g_error_free(err);
    return {};
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

class LinuxHandoff final : public Handoff {
 public:
  explicit LinuxHandoff(LinuxHandoffOptions o) : o_(std::move(o)) {}
  ~LinuxHandoff() override { reap(); }

  bool compose_email(const MailDraft& draft, bool probe) override {
    reap();
    const auto tool = base::run_program::find_on_path("xdg-email");
    if (!tool || !mail_client_attaches()) return false;
    if (probe) return true;
    std::vector<std::string> argv = {tool->string(), "--utf8", "--subject", draft.subject, "--body", draft.body};
    if (draft.attachment) {
      argv.push_back("--attach");
      argv.push_back(fs::absolute(*draft.attachment).string());
    }
    argv.push_back(draft.to);
    auto started = start(argv, false);
    if (!started) return false;
    // A mail client the tool starts itself keeps it running until the client exits: a
    // tool still running after the wait has handed the message over.
    const auto code = wait_for(started->pid, o_.compose_wait);
    if (!code) {
      keep(started->pid);
      return true;
    }
    return *code == 0;
  }

  std::expected<void, std::string> reveal(const fs::path& path) override {
    reap();
    const auto absolute = fs::absolute(path);
    if (show_items(absolute)) return {};
    return open_folder(absolute.parent_path());
  }

  std::expected<void, std::string> open_folder(const fs::path& dir) override {
    reap();
    const auto tool = base::run_program::find_on_path("xdg-open");
    if (!tool) return std::unexpected(std::string("xdg-open is not installed"));
    // An absolute path cannot be taken for an option.
    auto started = start({tool->string(), fs::absolute(dir).string()}, false);
    if (!started) return std::unexpected(started.error());
    keep(started->pid);
    return {};
  }

  std::expected<void, std::string> copy_text(std::string_view text) override {
    if (!o_.clipboard) {
      if (!gdk_display_get_default()) return std::unexpected(std::string("no display to hold the clipboard"));
      o_.clipboard = make_gtk_pasteboard();
    }
    return o_.clipboard->write_text(text);
  }

 private:
  // The desktop's default mailto handler, when xdg-mime names one.
  std::optional<std::string> mailto_handler() {
    const auto tool = base::run_program::find_on_path("xdg-mime");
    if (!tool) return std::nullopt;
    auto started = start({tool->string(), "query", "default", "x-scheme-handler/mailto"}, true);
    if (!started) return std::nullopt;
    std::string out;
    char buf[512];
    // The answer is one short line; a tool that does not answer in time counts as none.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    ::fcntl(started->out, F_SETFL, O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(started->out, buf, sizeof buf);
      if (n > 0 && out.size() < 4096) out.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (n < 0) std::this_thread::sleep_for(10ms);
    }
    ::close(started->out);
    const auto code = wait_for(started->pid, 1s);
    if (!code) {
      ::kill(started->pid, SIGKILL);
      (void)wait_for(started->pid, 1s);
      return std::nullopt;
    }
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    if (*code != 0 || out.empty()) return std::nullopt;
    return out;
  }

  bool mail_client_attaches() {
    const auto handler = mailto_handler();
    return handler && is_attaching_client(*handler);
  }

  // The session bus: the configured address, the environment's, or the user's bus socket.
  std::optional<std::string> bus_address() const {
    if (!o_.bus_address.empty()) return o_.bus_address;
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
      const auto socket = fs::path(run) / "bus";
      std::error_code ec;
      if (fs::exists(socket, ec)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
  }

  // The file manager's ShowItems call; false when no file manager answered.
  bool show_items(const fs::path& path) {
    const auto address = bus_address();
    const auto uri = file_uri(path);
    if (!address || uri.empty()) return false;
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus) {
      if (err) g_error_free(err);
      return false;
    }
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(o_.bus_timeout.count()), nullptr, &err);
    const bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    if (err) g_error_free(err);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return ok;
  }

  // Tools still running (a file manager or mail client they started) are collected
  // later, so none lingers as a zombie once it ends.
  void keep(pid_t pid) {
    std::lock_guard lk(mu_);
    running_.push_back(pid);
  }
  void reap() {
    std::lock_guard lk(mu_);
    std::erase_if(running_, [](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) != 0;
    });
  }

  LinuxHandoffOptions o_;
  std::mutex mu_;
  std::vector<pid_t> running_;
};

}  // namespace

std::shared_ptr<Handoff> make_linux_handoff(LinuxHandoffOptions options) {
  return std::make_shared<LinuxHandoff>(std::move(options));
}

}  // namespace platform
