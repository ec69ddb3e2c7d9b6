#include "app/cli/remote_key_send.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "app/lifecycle.h"
#include "base/app_paths.h"
#include "base/build_identity.h"

namespace app::remote_keys {
namespace {

// A key must not keep its command alive for long: an instance that does not take it
// within this is reported as not answering.
constexpr std::chrono::milliseconds kBudget{2000};

}  // namespace

int send(hotkeys::remote_keys::Action action, std::uint64_t stamp_ms, const std::string& socket, const std::string& ack,
         std::FILE* err) {
  const std::vector<std::string> message = hotkeys::remote_keys::handoff_message(action, stamp_ms);
  const std::string_view text = hotkeys::remote_keys::args_of(action);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  const auto outcome =
      lifecycle::handoff_to_running(socket, ack, ec ? std::string("/") : cwd.string(), message, kBudget);
  if (std::holds_alternative<lifecycle::Presented>(outcome)) return 0;
  if (std::holds_alternative<lifecycle::NoRunningInstance>(outcome)) {
    fmt::print(err,
               "Murmel is not running, so \"murmel {}\" did nothing. Start Murmel from the applications menu first; "
               "the key works while it runs.\n",
               text);
  } else if (const auto* s = std::get_if<lifecycle::Stale>(&outcome)) {
    fmt::print(err,
               "Murmel is running but did not take \"murmel {}\" within {} ms. Quit it from the tray menu and start "
               "it again.{}\n",
               text, s->waited_ms,
               s->pid > 0 ? fmt::format(" If it does not quit, end it with \"kill {}\".", s->pid) : std::string());
  } else if (const auto* i = std::get_if<lifecycle::Inconclusive>(&outcome)) {
    fmt::print(err, "Murmel could not be reached, so \"murmel {}\" did nothing: {}.\n", text, i->reason);
  }
  std::fflush(err);
  return 1;
}

std::optional<int> send_from_args(const std::vector<std::string>& process_args, std::FILE* err) {
  // Stamped from when the command started, so the time it took to load (the libraries of
  // the whole program) is not counted as holding the key.
  const std::uint64_t now = hotkeys::remote_keys::steady_ms();
  const std::uint64_t stamp = now - std::min(now, hotkeys::remote_keys::process_age_ms());
  if (process_args.size() < 2) return std::nullopt;
  const std::vector<std::string> args(process_args.begin() + 1, process_args.end());
  const auto parsed = hotkeys::remote_keys::parse(args);
  if (std::holds_alternative<std::monostate>(parsed)) return std::nullopt;
  if (const auto* u = std::get_if<hotkeys::remote_keys::Usage>(&parsed)) {
    fmt::print(err, "murmel: {}\n", u->message);
    std::fflush(err);
    return 2;
  }
  // The running instance listens under its data folder's name: the same folder the
  // environment names here, resolved without creating anything.
  const auto paths =
      lifecycle::handoff_paths(base::build_identity::kBundleId, base::app_paths::resolve_from_env().root);
  return send(std::get<hotkeys::remote_keys::Action>(parsed), stamp, paths.socket, paths.ack, err);
}

}  // namespace app::remote_keys
