// The call-signal snapshot mode: one look at what the call detector sees.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cli/cli.h"
#include "base/logging.h"
#include "meetings/call_signals.h"

namespace app::cli {

int run_probe_calls(bool raw_titles, const Io& io) {
  install_logger();
  const auto start = std::chrono::steady_clock::now();
  // Titles are read under a terminal's grant when a terminal started this run (TERM_PROGRAM
  // set, even empty, counts), else under nobody known; never under the application's own.
  const bool tty = ::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO);
  const auto ax = tty || std::getenv("TERM_PROGRAM") ? meetings::call_signals::AxSource::terminal
                                                     : meetings::call_signals::AxSource::unknown;
  const auto source = meetings::call_signals::desktop_source();
  auto snapshot =
      meetings::call_signals::snapshot(*source, meetings::call_signals::catalog(), ax, raw_titles, std::nullopt);
  std::string text;
  if (snapshot) {
    try {
      text = snapshot->to_json().dump(2);
    } catch (const nlohmann::json::exception& e) {
      snapshot = std::unexpected(std::string(e.what()));
    }
  }
  if (!snapshot) {
    base::logging::error(
        kTarget, "call_signals probe_calls_failed error={}",
        nlohmann::json(snapshot.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return kExitFailed;
  }
  put(io.out, text + "\n");
  const long titles = snapshot->browser_titles ? static_cast<long>(snapshot->browser_titles->size()) : -1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  base::logging::info(kTarget, "call_signals probe_calls procs={} apps={} ax_source={} titles={} raw_titles={} ms={}",
                      snapshot->procs.size(), snapshot->running_apps.size(),
                      ax == meetings::call_signals::AxSource::terminal ? "Terminal" : "Unknown", titles, raw_titles,
                      ms);
  return kExitOk;
}

}  // namespace app::cli
