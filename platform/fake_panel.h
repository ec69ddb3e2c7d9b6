#pragma once
// A scripted panel facility: one window per label, main-thread tasks run at once (or
// are kept to run later), and every call recorded in order.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/panel.h"

namespace platform::fakes {

class FakePanels : public PanelWindows {
 public:
  struct Win {
    bool panel = false, visible = false;
  };
  bool defined(std::string_view label) override {
    std::lock_guard lk(mu);
    return windows.contains(std::string(label));
  }
  std::expected<void, std::string> post_main(std::function<void()> task) override {
    if (post_error) return std::unexpected(*post_error);
    if (hold_tasks) {
      std::lock_guard lk(mu);
      tasks.push_back(std::move(task));
    } else {
      task();
    }
    return {};
  }
  void run_tasks() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lk(mu);
      now.swap(tasks);
    }
    for (auto& t : now) t();
  }
  bool is_panel(std::string_view label) override { return win(label) && win(label)->panel; }
  std::expected<void, std::string> convert_to_panel(std::string_view label) override {
    log("convert " + std::string(label));
    if (convert_error) return std::unexpected(*convert_error);
    if (!win(label)) return std::unexpected("no window");
    win(label)->panel = true;
    return {};
  }
  std::expected<void, std::string> order_front(std::string_view label) override {
    log("front " + std::string(label));
    if (!win(label)) return std::unexpected("no window");
    win(label)->visible = true;
    return {};
  }
  std::expected<void, std::string> make_key(std::string_view label) override {
    log("key " + std::string(label));
    return {};
  }
  std::expected<void, std::string> hide(std::string_view label) override {
    log("hide " + std::string(label));
    if (win(label)) win(label)->visible = false;
    return {};
  }
  std::optional<bool> is_visible(std::string_view label) override {
    if (visibility_unreadable || !win(label)) return std::nullopt;
    return win(label)->visible;
  }
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const nlohmann::json& payload) override {
    log("emit " + std::string(label) + " " + std::string(event) + " " + payload.dump());
    return {};
  }
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    if (emit_error) return std::unexpected(*emit_error);
    log("emit * " + std::string(event) + " " + payload.dump());
    return {};
  }

  Win* win(std::string_view label) {
    std::lock_guard lk(mu);
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : &it->second;
  }
  void log(std::string line) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(line));
  }

  std::mutex mu;
  std::map<std::string, Win> windows{{"scratchpad", {}}};
  std::deque<std::function<void()>> tasks;
  bool hold_tasks = false, visibility_unreadable = false;
  std::optional<std::string> post_error, convert_error, emit_error;
  std::vector<std::string> calls;
};

}  // namespace platform::fakes
