#include "ui/float_pill.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/threads.h"

namespace ui::float_pill {
namespace {

constexpr std::chrono::milliseconds kSlice{30};
constexpr std::chrono::milliseconds kKeeperPeriod{1500};

std::mutex card_mu;
std::optional<nlohmann::json> card;

void dispatch_failed(const std::string& error) {
  base::logging::warn(kTarget, "pill main-thread dispatch failed: {}", error);
}

// Queues `task` on the main thread; a refusal is logged.
void queue(const Pill& pill, std::function<void()> task) {
  if (!pill.surface) return;
  if (auto r = pill.surface->post_main(std::move(task)); !r) dispatch_failed(r.error());
}

std::int32_t round_away(double v) { return static_cast<std::int32_t>(std::round(v)); }

}  // namespace

PillPosition from_settings(std::string_view text) {
  if (text == "left") return PillPosition::Left;
  if (text == "right") return PillPosition::Right;
  return PillPosition::Bottom;
}

std::string_view setting_text(PillPosition p) {
  switch (p) {
    case PillPosition::Left: return "left";
    case PillPosition::Right: return "right";
    case PillPosition::Bottom: break;
  }
  return "bottom";
}

std::string_view debug_name(PillPosition p) {
  switch (p) {
    case PillPosition::Left: return "Left";
    case PillPosition::Right: return "Right";
    case PillPosition::Bottom: break;
  }
  return "Bottom";
}

std::optional<PillDisplay> choose_display(const std::optional<PillDisplay>& primary,
                                          const std::optional<PillDisplay>& current,
                                          const std::vector<PillDisplay>& listed) {
  const std::optional<PillDisplay> chosen = primary ? primary : current;
  if (chosen && (listed.empty() || std::ranges::find(listed, *chosen) != listed.end())) return chosen;
  if (!listed.empty()) return listed.front();
  return std::nullopt;
}

PixelPoint dock_origin(PillPosition position, const PillDisplay& d) {
  const int pw = static_cast<int>(kPillWidth * d.scale);
  const int ph = static_cast<int>(kPillHeight * d.scale);
  const int m = static_cast<int>(kBottomMargin * d.scale);
  int left = 0, top = 0;
  switch (position) {
    case PillPosition::Bottom:
      left = d.x + (d.w - pw) / 2;
      top = (d.y + d.h) - ph - m;
      break;
    case PillPosition::Left:
      left = d.x;
      top = d.y + (d.h - ph) / 2;
      break;
    case PillPosition::Right:
      left = (d.x + d.w) - pw;
      top = d.y + (d.h - ph) / 2;
      break;
  }
  left = std::clamp(left, d.x, std::max(d.x, d.x + d.w - pw));
  top = std::clamp(top, d.y, std::max(d.y, d.y + d.h - ph));
  return {left, top};
}

PillPosition snap_dock(double x, const PillDisplay& d) {
  const double s = d.scale > 0 ? d.scale : 1.0;
  if (x - d.x / s <= kSnapZone) return PillPosition::Left;
  if ((d.x / s + d.w / s) - x <= kSnapZone) return PillPosition::Right;
  return PillPosition::Bottom;
}

bool inside_capsule(double x, double y, std::int32_t hx, std::int32_t hy, std::int32_t hw, std::int32_t hh) {
  return hw > 0 && hh > 0 && hx <= x && x <= static_cast<double>(hx) + hw && hy <= y &&
         y <= static_cast<double>(hy) + hh;
}

std::chrono::milliseconds hover_period(bool shown, bool meeting, bool dictating, bool interactive) {
  if (!shown || (meeting && !dictating && !interactive)) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(75);
}

// ---- the window ----

std::expected<void, std::string> apply_panel_hud(const Pill& pill) {
  auto& s = *pill.surface;
  if (s.is_panel()) {
    s.order_front();
    return {};
  }
  if (!s.exists()) return std::unexpected(std::string("float webview missing"));
  if (auto r = s.convert_to_panel(); !r) return std::unexpected("to_panel: " + r.error());
  s.order_front();
  return {};
}

std::expected<void, std::string> ensure_float(const Pill& pill) {
  auto& s = *pill.surface;
  if (!s.exists())
    if (auto r = s.create(); !r) return std::unexpected("float window: " + r.error());
  if (auto r = apply_panel_hud(pill); !r)
    base::logging::warn(kTarget, "floating panel convert: {} — falling back to webview flags", r.error());
  park_pill(pill);
  if (s.exists()) s.apply_window_flags(!INTERACTIVE.load());
  return {};
}

std::expected<void, std::string> show_float(const Pill& pill) {
  if (auto r = ensure_float(pill); !r) return r;
  park_pill(pill);
  auto& s = *pill.surface;
  if (s.is_panel()) {
    (void)apply_panel_hud(pill);
    s.show();
    s.order_front();
  } else {
    s.show();
  }
  if (!PILL_SHOWN.exchange(true)) (void)s.emit_to_pill("pill_visible", true);
  return {};
}

void hide_float(const Pill& pill) {
  auto& s = *pill.surface;
  if (PILL_SHOWN.exchange(false)) (void)s.emit_to_pill("pill_visible", false);
  if (s.exists()) s.hide();
}

void update_interactive(const Pill& pill) {
  auto& s = *pill.surface;
  if (!s.exists()) return;
  const auto origin = s.outer_position();
  const auto scale = s.scale_factor();
  const std::int32_t hx = HIT_X.load(), hy = HIT_Y.load(), hw = HIT_W.load(), hh = HIT_H.load();
  if (origin && scale && *scale > 0 && hw >= 1 && hh >= 1) {
    CAPSULE_SCREEN_X.store(origin->x / *scale + hx);
    CAPSULE_SCREEN_Y.store(origin->y / *scale + hy);
    CAPSULE_SCREEN_W.store(hw);
    CAPSULE_SCREEN_H.store(hh);
    CAPSULE_SCALE.store(*scale);
  } else {
    CAPSULE_SCREEN_X.store(0);
    CAPSULE_SCREEN_Y.store(0);
    CAPSULE_SCREEN_W.store(0);
    CAPSULE_SCREEN_H.store(0);
    CAPSULE_SCALE.store(0);
  }

  bool now = false;
  if (DRAGGING.load()) {
    now = true;
  } else if (s.is_visible().value_or(false)) {
    const auto cursor = s.cursor_position();
    if (cursor && origin && scale && *scale > 0)
      now = inside_capsule((cursor->x - origin->x) / *scale, (cursor->y - origin->y) / *scale, hx, hy, hw, hh);
  }
  if (INTERACTIVE.exchange(now) == now) return;
  s.set_click_through(!now);
  if (!now)
    if (auto r = s.emit_all("pill-hover-out", nullptr); !r)
      base::logging::warn(kTarget, "emit {}: {}", "pill-hover-out", r.error());
}

void park_pill(const Pill& pill) {
  if (DRAGGING.load()) return;
  auto& s = *pill.surface;
  if (!s.exists()) return;
  const auto listed = s.displays();
  auto primary = s.primary_display();
  const auto current = primary ? std::nullopt : s.current_display();
  const auto display = choose_display(primary, current, listed);
  if (!display) return;
  (void)s.set_outer_position(dock_origin(POSITION.load(), *display));
}

void set_position(PillPosition position) {
  POSITION.store(position);
  base::logging::info(kTarget, "pill position → {}", debug_name(position));
}

void reposition(const Pill& pill) {
  queue(pill, [pill] { park_pill(pill); });
}

// ---- watchers ----

void hover_step(const Pill& pill, const std::function<void(std::chrono::milliseconds)>& sleep) {
  const auto period =
      hover_period(PILL_SHOWN.load(), MEETING_RECORDING.load(), DICTATING.load(), INTERACTIVE.load());
  const auto slices = period / kSlice;
  for (std::int64_t i = 0; i < slices; ++i) {
    sleep(i + 1 == slices ? kSlice + period % kSlice : kSlice);
    const double w = CAPSULE_SCREEN_W.load(), h = CAPSULE_SCREEN_H.load(), scale = CAPSULE_SCALE.load();
    std::optional<PixelPoint> at;
    if (w > 0 && h > 0 && scale > 0 && pill.pointer) at = pill.pointer();
    bool inside = false;
    if (at) {
      const double x = at->x / scale, y = at->y / scale;
      const double cx = CAPSULE_SCREEN_X.load(), cy = CAPSULE_SCREEN_Y.load();
      inside = cx <= x && x <= cx + w && cy <= y && y <= cy + h;
    }
    if (!inside) {
      CURSOR_NEAR.store(false);
    } else if (!CURSOR_NEAR.exchange(true)) {
      break;  // just arrived: decide at once
    }
  }
  if (PILL_SHOWN.load()) queue(pill, [pill] { update_interactive(pill); });
}

void start_hover_watch(const Pill& pill) {
  if (HOVER_ON.exchange(true)) return;
  try {
    base::spawn_named("tv-float-hover", [pill] {
      for (;;) hover_step(pill, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    }).detach();
  } catch (const std::system_error&) {
    // The pill then stays click-through; the flag stays set as the start was tried.
  }
}

void start_space_keeper(const Pill& pill) {
  if (KEEPER_ON.exchange(true)) return;
  try {
    base::spawn_named("tv-float-keeper", [pill] {
      for (;;) {
        std::this_thread::sleep_for(kKeeperPeriod);
        if (!PILL_SHOWN.load()) continue;
        queue(pill, [pill] {
          if (!pill.surface->exists() || !pill.surface->is_visible().value_or(false)) return;
          park_pill(pill);
          (void)apply_panel_hud(pill);
        });
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

// ---- dragging ----

void drag_start(const Pill& pill) {
  auto& s = *pill.surface;
  if (!s.exists()) return;
  const auto origin = s.outer_position();
  if (!origin) return;
  DRAG_ORIGIN_X.store(origin->x);
  DRAG_ORIGIN_Y.store(origin->y);
  const auto scale = s.scale_factor();
  DRAG_SCALE_M.store(scale ? round_away(*scale * 1000.0) : 1000);
  DRAGGING.store(true);
}

void drag_move(const Pill& pill, double dx, double dy) {
  auto& s = *pill.surface;
  if (!DRAGGING.load() || !s.exists()) return;
  const double m = DRAG_SCALE_M.load();
  (void)s.set_outer_position({DRAG_ORIGIN_X.load() + round_away(dx * m / 1000.0),
                              DRAG_ORIGIN_Y.load() + round_away(dy * m / 1000.0)});
}

std::optional<PillPosition> drag_end(const Pill& pill, bool snap, double x) {
  if (!DRAGGING.exchange(false)) return std::nullopt;
  PillPosition next = POSITION.load();
  if (snap) {
    auto& s = *pill.surface;
    auto display = s.primary_display();
    if (!display && s.exists()) display = s.current_display();
    if (display) next = snap_dock(x, *display);
  }
  set_position(next);
  reposition(pill);
  return next;
}

// ---- visibility and the copy card ----

void show_for_recording(const Pill& pill) {
  queue(pill, [pill] {
    if (auto r = show_float(pill); !r) base::logging::warn(kTarget, "float show: {}", r.error());
  });
}

void after_recording(const Pill& pill, bool keep) {
  const bool show = keep || pending_copy_card().has_value() || (pill.offer_pending && pill.offer_pending());
  if (show) {
    queue(pill, [pill] { (void)show_float(pill); });
  } else {
    queue(pill, [pill] { hide_float(pill); });
  }
}

void hold_copy_card(const Pill& pill, nlohmann::json held) {
  std::optional<nlohmann::json> old;
  {
    std::lock_guard lk(card_mu);
    old = std::exchange(card, std::move(held));
  }
  show_for_recording(pill);
}

std::optional<nlohmann::json> pending_copy_card() {
  std::lock_guard lk(card_mu);
  return card;
}

void release_copy_card(const Pill& pill, bool keep, bool take_active) {
  {
    std::lock_guard lk(card_mu);
    card.reset();
  }
  after_recording(pill, take_active || DICTATING.load() ? true : keep || MEETING_RECORDING.load());
}

void clear_copy_card_for_new_take(const Pill& pill) {
  {
    std::lock_guard lk(card_mu);
    card.reset();
  }
  if (!pill.surface) return;
  if (auto r = pill.surface->emit_all("insert-copy-card-clear", nullptr); !r)
    base::logging::warn(kTarget, "emit {}: {}", "insert-copy-card-clear", r.error());
}

}  // namespace ui::float_pill
