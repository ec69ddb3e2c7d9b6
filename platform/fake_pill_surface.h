#pragma once
// A scripted pill window: displays, position, pointer and visibility set by the test,
// main-thread tasks run at once (or kept to run later), and events recorded in order.
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pill_surface.h"

namespace platform::fakes {

class FakePillSurface : public PillSurface {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    bool only_pill = false;
  };

  // Scripted by the test.
  bool made = false, panel = false, visible = false, click_through = true;
  std::optional<std::string> create_error, convert_error, post_error;
  bool hold_tasks = false;
  std::optional<PixelPoint> position = PixelPoint{0, 0};
  std::optional<double> scale = 1.0;
  std::vector<PillDisplay> listed;
  std::optional<PillDisplay> primary, current;
  std::optional<PixelPoint> cursor;
  int creates = 0, converts = 0, moves = 0;

  bool exists() override { return made; }
  std::expected<void, std::string> create() override {
    ++creates;
    if (create_error) return std::unexpected(*create_error);
    made = true;
    return {};
  }
  bool is_panel() override { return panel; }
  std::expected<void, std::string> convert_to_panel() override {
    ++converts;
    if (convert_error) return std::unexpected(*convert_error);
    panel = true;
    return {};
  }
  void apply_window_flags(bool ct) override { click_through = ct; }
  void set_click_through(bool ct) override { click_through = ct; }
  void show() override { visible = made; }
  void order_front() override { visible = made; }
  void hide() override { visible = false; }
  std::optional<bool> is_visible() override {
    if (!made) return std::nullopt;
    return visible;
  }
  std::optional<PixelPoint> outer_position() override { return made ? position : std::nullopt; }
  bool set_outer_position(PixelPoint p) override {
    ++moves;
    position = p;
    return true;
  }
  std::optional<double> scale_factor() override { return scale; }
  std::vector<PillDisplay> displays() override { return listed; }
  std::optional<PillDisplay> primary_display() override { return primary; }
  std::optional<PillDisplay> current_display() override { return current; }
  std::optional<PixelPoint> cursor_position() override { return cursor; }

  std::expected<void, std::string> post_main(std::function<void()> task) override {
    if (post_error) return std::unexpected(*post_error);
    if (hold_tasks) {
      std::lock_guard lk(mu_);
      tasks_.push_back(std::move(task));
      return {};
    }
    task();
    return {};
  }
  void run_tasks() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lk(mu_);
      now.swap(tasks_);
    }
    for (auto& t : now) t();
  }
  // Drops the held tasks unrun, as a main loop that ends before them does. A held task
  // keeps the pill, and so this surface, alive: a test that held tasks drops them.
  void drop_tasks() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      dropped.swap(tasks_);
    }
  }
  std::size_t pending_tasks() {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }
  std::expected<void, std::string> emit_to_pill(std::string_view event, const nlohmann::json& payload) override {
    return record(event, payload, true);
  }
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    return record(event, payload, false);
  }
  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<nlohmann::json> named(std::string_view name) {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear_events() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  std::expected<void, std::string> record(std::string_view event, const nlohmann::json& payload, bool only_pill) {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(event), payload, only_pill});
    return {};
  }
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Event> events_;
};

}  // namespace platform::fakes
