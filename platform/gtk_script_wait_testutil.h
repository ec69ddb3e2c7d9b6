#pragma once
// Tests: runs a script in one of a shell's pages and turns the main loop until it
// answers.
#include <glib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk_shell.h"

namespace platform::test_support {

// Turns the default main context once, waking after `tick` at the latest so a caller's
// deadline is seen on an idle loop.
inline void turn_main_loop(std::chrono::milliseconds tick = std::chrono::milliseconds(20)) {
  GSource* source = g_timeout_source_new(static_cast<guint>(tick.count()));
  g_source_set_callback(source, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(source, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(source);
  g_source_unref(source);
}

// The script's answer, or "timed out" once `timeout` has passed. Call it on the thread
// that runs the default main context. A script sent while its page is replaced, or on a
// slow machine, may answer after this has given up: the answer then lands in a cell the
// callback shares, never in this call's returned frame.
inline ScriptResult evaluate_and_wait(GtkShell& shell, const std::string& label, const std::string& script,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto result = std::make_shared<std::optional<ScriptResult>>();
  shell.evaluate(label, script, [result](ScriptResult r) {
    *result = std::move(r);
    g_main_context_wakeup(nullptr);
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!*result && std::chrono::steady_clock::now() < deadline) turn_main_loop();
  if (!*result) return std::unexpected(std::string("timed out"));
  return **result;
}

}  // namespace platform::test_support
