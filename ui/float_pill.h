#pragma once
// The floating pill: a small window that shows the pill page above every other window,
// on every desktop, without taking the focus from the application the user dictates
// into. Click-through everywhere but over the capsule the page declares; docked at the
// bottom, left or right of a display; dragged to a new dock; shown while takes,
// meetings, offers and copy cards need it.
//
// The pill's state lives in process-wide atomics so that the main thread and the two
// watcher threads read it without locks. Window work runs on the main thread; the
// watchers and other subsystems queue it there and never wait for it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pill_surface.h"

namespace ui::float_pill {

inline constexpr std::string_view kTarget = "murmel::ui::float_pill";
inline constexpr int kPillWidth = 300, kPillHeight = 140;  // logical points
inline constexpr int kBottomMargin = 14;
inline constexpr double kSnapZone = 120.0;

enum class PillPosition : std::uint8_t { Bottom = 0, Left = 1, Right = 2 };
// "left" and "right" exactly; any other text (wrong case included) is the bottom.
PillPosition from_settings(std::string_view text);
std::string_view setting_text(PillPosition p);  // "bottom", "left", "right"
std::string_view debug_name(PillPosition p);    // "Bottom", "Left", "Right"

// ---- process-wide state ----
inline std::atomic<bool> DICTATING{false};          // a dictation take is being recorded
inline std::atomic<bool> MEETING_RECORDING{false};  // a meeting is recording
inline std::atomic<bool> PILL_SHOWN{false};
inline std::atomic<bool> INTERACTIVE{false};  // false: click-through
inline std::atomic<bool> CURSOR_NEAR{false};
inline std::atomic<bool> HOVER_ON{false};
inline std::atomic<bool> KEEPER_ON{false};
inline std::atomic<bool> DRAGGING{false};
// The capsule inside the page, logical points from its top-left corner (a width or
// height below 1 means no capsule). Independent cells: a reader may mix two writes.
inline std::atomic<std::int32_t> HIT_X{0};
inline std::atomic<std::int32_t> HIT_Y{0};
inline std::atomic<std::int32_t> HIT_W{0};
inline std::atomic<std::int32_t> HIT_H{0};
// The capsule on the screen in points (origin at the top-left of the screen, as X
// counts) and the scale that turns the pointer's pixels into points; all 0: unknown.
inline std::atomic<double> CAPSULE_SCREEN_X{0};
inline std::atomic<double> CAPSULE_SCREEN_Y{0};
inline std::atomic<double> CAPSULE_SCREEN_W{0};
inline std::atomic<double> CAPSULE_SCREEN_H{0};
inline std::atomic<double> CAPSULE_SCALE{0};
inline std::atomic<PillPosition> POSITION{PillPosition::Bottom};
inline std::atomic<std::int32_t> DRAG_ORIGIN_X{0};
inline std::atomic<std::int32_t> DRAG_ORIGIN_Y{0};
inline std::atomic<std::int32_t> DRAG_SCALE_M{1000};

// ---- pure placement ----
using platform::PillDisplay;
using platform::PixelPoint;

// The primary display, else the window's; used only when listed (or nothing is
// listed), else the first listed; none when nothing is known.
std::optional<PillDisplay> choose_display(const std::optional<PillDisplay>& primary,
                                          const std::optional<PillDisplay>& current,
                                          const std::vector<PillDisplay>& listed);
// The window's outer position for a dock on a display, clamped onto the display.
PixelPoint dock_origin(PillPosition position, const PillDisplay& display);
// The dock a release at pointer `x` (points) gives on a display: within 120 points of
// the left or right edge, that side; else the bottom.
PillPosition snap_dock(double x, const PillDisplay& display);
// Whether a point of the page lies on the capsule (edges included).
bool inside_capsule(double x, double y, std::int32_t hx, std::int32_t hy, std::int32_t hw, std::int32_t hh);
// The hover watcher's period: 1 s while hidden or idle beside a meeting, else 75 ms.
std::chrono::milliseconds hover_period(bool shown, bool meeting, bool dictating, bool interactive);

// ---- the pill ----
// What the pill works through. Copied into queued work, so it stays cheap to copy.
struct Pill {
  std::shared_ptr<platform::PillSurface> surface;
  platform::PointerProbe pointer;       // the hover watcher's pointer; unset: none
  std::function<bool()> offer_pending;  // a meeting offer waits for an answer; unset: none
};

// Main thread.
std::expected<void, std::string> ensure_float(const Pill& pill);
std::expected<void, std::string> apply_panel_hud(const Pill& pill);
std::expected<void, std::string> show_float(const Pill& pill);
void hide_float(const Pill& pill);
void update_interactive(const Pill& pill);
void park_pill(const Pill& pill);

// Any thread.
void set_position(PillPosition position);
void reposition(const Pill& pill);
// One period of the hover watcher: waits in 30 ms slices (ended early when the pointer
// first enters the capsule), then queues `update_interactive` while the pill shows.
void hover_step(const Pill& pill, const std::function<void(std::chrono::milliseconds)>& sleep);
// The watcher threads "tv-float-hover" and "tv-float-keeper", each at most once per
// process; they run for the life of the process.
void start_hover_watch(const Pill& pill);
void start_space_keeper(const Pill& pill);

// Dragging (commands run on the main thread). `drag_end` answers the new dock, or
// none when no drag was in progress.
void drag_start(const Pill& pill);
void drag_move(const Pill& pill, double dx, double dy);
std::optional<PillPosition> drag_end(const Pill& pill, bool snap, double x);

// ---- visibility and the copy card ----
void show_for_recording(const Pill& pill);
// Shows the pill when `keep`, a copy card is held or a meeting offer waits; else hides it.
void after_recording(const Pill& pill, bool keep);
// The held card is the "insert-copy-card" payload; at most one, a new one replaces it.
void hold_copy_card(const Pill& pill, nlohmann::json card);
std::optional<nlohmann::json> pending_copy_card();
void release_copy_card(const Pill& pill, bool keep, bool take_active);
void clear_copy_card_for_new_take(const Pill& pill);

}  // namespace ui::float_pill
