// The pill over a scripted window: docking on displays of any scale, dragging to a dock,
// showing and hiding with their events, click-through around the capsule, the hover
// watcher's timing, and when the pill stays after a take or a copy card.
#include "ui/float_pill.h"

#include <gtest/gtest.h>

#include "platform/fake_pill_surface.h"

namespace ui::float_pill {
namespace {

using platform::fakes::FakePillSurface;
using nlohmann::json;

void reset_state() {
  for (auto* f : {&DICTATING, &MEETING_RECORDING, &PILL_SHOWN, &INTERACTIVE, &CURSOR_NEAR, &DRAGGING}) f->store(false);
  for (auto* c : {&HIT_X, &HIT_Y, &HIT_W, &HIT_H}) c->store(0);
  for (auto* c : {&CAPSULE_SCREEN_X, &CAPSULE_SCREEN_Y, &CAPSULE_SCREEN_W, &CAPSULE_SCREEN_H, &CAPSULE_SCALE}) c->store(0);
  POSITION.store(PillPosition::Bottom);
}

class PillTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    surface = std::make_shared<FakePillSurface>();
    pill.surface = surface;
    pill.offer_pending = [this] { return offer; };
    release_copy_card(Pill{}, false, false);  // no card left over from another test
  }
  void TearDown() override {
    surface->drop_tasks();
    reset_state();
  }

  std::shared_ptr<FakePillSurface> surface;
  Pill pill;
  bool offer = false;
};

const PillDisplay k4k2x{2.0, 0, 0, 3840, 2160};

TEST(PillPlacement, DocksOnTheDisplayAndStaysOnIt) {
  struct Case {
    PillPosition position;
    PillDisplay display;
    PixelPoint want;
  } cases[] = {
      {PillPosition::Bottom, k4k2x, {1620, 1852}},  // 600 × 280 pill, 28 px margin
      {PillPosition::Left, k4k2x, {0, 940}},
      {PillPosition::Right, k4k2x, {3240, 940}},
      {PillPosition::Bottom, {1.0, 1280, 0, 1920, 1080}, {2090, 926}},
      {PillPosition::Right, {1.0, -1920, 100, 1920, 1080}, {-300, 570}},
      // Narrower and lower than the pill: the left edge, never above the top.
      {PillPosition::Bottom, {1.0, 50, 40, 200, 100}, {50, 40}},
      {PillPosition::Right, {1.0, 50, 40, 200, 100}, {50, 40}},
      {PillPosition::Bottom, {1.5, 0, 0, 1000, 700}, {275, 469}},  // ⌊450⌋, ⌊210⌋, ⌊21⌋
  };
  for (const auto& c : cases) EXPECT_EQ(dock_origin(c.position, c.display), c.want) << debug_name(c.position);

  EXPECT_EQ(from_settings("left"), PillPosition::Left);
  EXPECT_EQ(from_settings("right"), PillPosition::Right);
  for (auto text : {"Left", "bottom", "", "RIGHT"}) EXPECT_EQ(from_settings(text), PillPosition::Bottom) << text;
  EXPECT_EQ(setting_text(PillPosition::Left), "left");
}

TEST(PillPlacement, ChoosesThePrimaryDisplayWhenItIsListed) {
  const PillDisplay a{1, 0, 0, 100, 100}, b{1, 100, 0, 100, 100}, c{1, 200, 0, 100, 100};
  EXPECT_EQ(choose_display(a, b, {a, b}), a);
  EXPECT_EQ(choose_display(std::nullopt, b, {a, b}), b);
  EXPECT_EQ(choose_display(c, std::nullopt, {a, b}), a) << "not listed: the first listed";
  EXPECT_EQ(choose_display(c, std::nullopt, {}), c) << "nothing listed: the primary as is";
  EXPECT_EQ(choose_display(std::nullopt, std::nullopt, {}), std::nullopt);
}

TEST(PillPlacement, SnapsWithin120PointsOfAnEdgeByThePointer) {
  const PillDisplay second{2.0, 3840, 0, 3840, 2160};  // 1920 points from x = 1920 points
  struct Case {
    double x;
    PillPosition want;
  } cases[] = {{2040.0, PillPosition::Left},  {2040.5, PillPosition::Bottom}, {1900.0, PillPosition::Left},
               {3720.0, PillPosition::Right}, {3719.5, PillPosition::Bottom}, {2880.0, PillPosition::Bottom}};
  for (const auto& c : cases) EXPECT_EQ(snap_dock(c.x, second), c.want) << c.x;
}

TEST_F(PillTest, ParkFollowsThePositionButNotDuringADrag) {
  surface->made = true;
  surface->primary = k4k2x;
  surface->listed = {k4k2x};
  park_pill(pill);
  EXPECT_EQ(surface->position, (PixelPoint{1620, 1852}));
  set_position(PillPosition::Left);
  reposition(pill);
  EXPECT_EQ(surface->position, (PixelPoint{0, 940}));
  DRAGGING.store(true);
  set_position(PillPosition::Right);
  park_pill(pill);
  EXPECT_EQ(surface->position, (PixelPoint{0, 940}));
  surface->made = false;
  DRAGGING.store(false);
  const int moves = surface->moves;
  park_pill(pill);
  EXPECT_EQ(surface->moves, moves) << "no window: nothing moves";
}

TEST_F(PillTest, DragMovesFromTheOriginAndDocksOnRelease) {
  surface->made = true;
  surface->primary = k4k2x;
  surface->listed = {k4k2x};
  surface->scale = 2.0;
  surface->position = PixelPoint{1000, 1000};

  EXPECT_EQ(drag_end(pill, true, 0.0), std::nullopt) << "no drag in progress";
  EXPECT_EQ(POSITION.load(), PillPosition::Bottom);

  drag_start(pill);
  EXPECT_TRUE(DRAGGING.load());
  drag_move(pill, 10.25, -3.75);  // 20.5 → 21 and −7.5 → −8, halves away from zero
  EXPECT_EQ(surface->position, (PixelPoint{1021, 992}));
  drag_move(pill, 100, 0);
  EXPECT_EQ(surface->position, (PixelPoint{1200, 1000})) << "moves are measured from where the drag began";
  EXPECT_EQ(drag_end(pill, true, 120.0), PillPosition::Left);
  EXPECT_FALSE(DRAGGING.load());
  EXPECT_EQ(surface->position, (PixelPoint{0, 940})) << "the window jumps to the dock";

  // A click without movement keeps the dock and re-parks.
  drag_start(pill);
  surface->position = PixelPoint{5, 5};
  EXPECT_EQ(drag_end(pill, false, 1900.0), PillPosition::Left);
  EXPECT_EQ(surface->position, (PixelPoint{0, 940}));
  drag_move(pill, 50, 50);
  EXPECT_EQ(surface->position, (PixelPoint{0, 940})) << "moves after the end do nothing";
}

TEST_F(PillTest, ShowAndHideTellThePillPageOnlyOnChange) {
  surface->primary = k4k2x;
  ASSERT_TRUE(show_float(pill));
  ASSERT_TRUE(show_float(pill));
  EXPECT_TRUE(surface->made && surface->panel && surface->visible);
  EXPECT_EQ(surface->creates, 1);
  EXPECT_EQ(surface->converts, 1);
  EXPECT_EQ(surface->position, (PixelPoint{1620, 1852}));
  hide_float(pill);
  hide_float(pill);
  EXPECT_FALSE(surface->visible);
  const auto events = surface->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "pill_visible");
  EXPECT_EQ(events[0].payload, json(true));
  EXPECT_TRUE(events[0].only_pill);
  EXPECT_EQ(events[1].payload, json(false));
}

TEST_F(PillTest, AFailedConversionFallsBackToThePlainWindowAndAMissingWindowFailsTheShow) {
  surface->convert_error = "no X11 window";
  ASSERT_TRUE(show_float(pill));
  EXPECT_TRUE(surface->visible);
  EXPECT_FALSE(surface->panel);
  EXPECT_TRUE(surface->click_through) << "the plain window keeps the pill's flags";
  hide_float(pill);

  auto broken = std::make_shared<FakePillSurface>();
  broken->create_error = "no display";
  Pill p{broken, {}, {}};
  EXPECT_EQ(show_float(p).error(), "float window: no display");
  EXPECT_FALSE(PILL_SHOWN.load());
  EXPECT_TRUE(broken->events().empty());
}

TEST_F(PillTest, ClickThroughFollowsThePointerOverTheCapsule) {
  surface->made = true;
  surface->visible = true;
  surface->scale = 2.0;
  surface->position = PixelPoint{1000, 400};
  HIT_X.store(10), HIT_Y.store(20), HIT_W.store(40), HIT_H.store(8);

  struct Step {
    std::optional<PixelPoint> cursor;
    bool want;
  } steps[] = {
      {PixelPoint{1000 + 2 * 30, 400 + 2 * 24}, true},   // middle of the capsule
      {PixelPoint{1000 + 2 * 50, 400 + 2 * 28}, true},   // right and bottom edges count
      {PixelPoint{1000 + 2 * 51, 400 + 2 * 24}, false},  // out: hover-out
      {PixelPoint{0, 0}, false},                         // still out: nothing more
      {std::nullopt, false},
  };
  for (const auto& s : steps) {
    surface->cursor = s.cursor;
    update_interactive(pill);
    EXPECT_EQ(INTERACTIVE.load(), s.want);
    EXPECT_EQ(surface->click_through, !s.want);
  }
  EXPECT_EQ(surface->named("pill-hover-out").size(), 1u);
  EXPECT_DOUBLE_EQ(CAPSULE_SCREEN_X.load(), 510.0);
  EXPECT_DOUBLE_EQ(CAPSULE_SCREEN_Y.load(), 220.0);

  // While a drag runs the pill takes the mouse wherever the pointer is.
  DRAGGING.store(true);
  update_interactive(pill);
  EXPECT_TRUE(INTERACTIVE.load());
  DRAGGING.store(false);

  // No capsule: click-through everywhere and no rectangle for the watcher to test.
  HIT_W.store(0);
  surface->cursor = PixelPoint{1000 + 2 * 30, 400 + 2 * 24};
  update_interactive(pill);
  EXPECT_FALSE(INTERACTIVE.load());
  EXPECT_EQ(CAPSULE_SCREEN_W.load(), 0.0);
  EXPECT_EQ(surface->named("pill-hover-out").size(), 2u);
}

TEST_F(PillTest, HoverWatcherWaitsInSlicesAndDecidesAtOnceWhenThePointerArrives) {
  EXPECT_EQ(hover_period(false, false, false, false).count(), 1000);
  EXPECT_EQ(hover_period(true, true, false, false).count(), 1000) << "idle beside a meeting";
  EXPECT_EQ(hover_period(true, true, true, false).count(), 75);
  EXPECT_EQ(hover_period(true, false, false, false).count(), 75);

  surface->made = surface->visible = true;
  std::optional<PixelPoint> pointer;
  pill.pointer = [&] { return pointer; };
  std::vector<long> slept;
  auto sleep = [&](std::chrono::milliseconds d) { slept.push_back(static_cast<long>(d.count())); };

  PILL_SHOWN.store(false);
  hover_step(pill, sleep);
  EXPECT_EQ(slept.size(), 33u);
  EXPECT_EQ(slept.back(), 40);
  EXPECT_EQ(surface->pending_tasks(), 0u);

  PILL_SHOWN.store(true);
  surface->hold_tasks = true;
  slept.clear();
  hover_step(pill, sleep);
  EXPECT_EQ(slept, (std::vector<long>{30, 45}));
  EXPECT_EQ(surface->pending_tasks(), 1u) << "one decision per period";

  CAPSULE_SCREEN_X.store(100), CAPSULE_SCREEN_Y.store(100), CAPSULE_SCREEN_W.store(40), CAPSULE_SCREEN_H.store(8);
  CAPSULE_SCALE.store(2.0);
  pointer = PixelPoint{280, 216};  // (140, 108): the bottom-right corner
  slept.clear();
  hover_step(pill, sleep);
  EXPECT_EQ(slept.size(), 1u) << "arriving ends the wait";
  EXPECT_TRUE(CURSOR_NEAR.load());
  slept.clear();
  hover_step(pill, sleep);
  EXPECT_EQ(slept.size(), 2u) << "staying does not";
  pointer = PixelPoint{282, 216};
  hover_step(pill, sleep);
  EXPECT_FALSE(CURSOR_NEAR.load());
}

TEST_F(PillTest, AfterATakeThePillStaysForACardOrAnOfferElseHides) {
  ASSERT_TRUE(show_float(pill));
  offer = true;
  after_recording(pill, false);
  EXPECT_TRUE(surface->visible) << "a meeting offer keeps the pill";
  offer = false;
  after_recording(pill, true);
  EXPECT_TRUE(surface->visible);
  after_recording(pill, false);
  EXPECT_FALSE(surface->visible);

  hold_copy_card(pill, json{{"text", "first"}});
  EXPECT_TRUE(surface->visible) << "a card shows the pill";
  hold_copy_card(pill, json{{"text", "second"}});
  EXPECT_EQ(pending_copy_card(), (json{{"text", "second"}}));
  after_recording(pill, false);
  EXPECT_TRUE(surface->visible) << "a held card keeps the pill";

  // Dismissing while a take records keeps it; with nothing running it goes.
  DICTATING.store(true);
  release_copy_card(pill, false, false);
  EXPECT_TRUE(surface->visible);
  DICTATING.store(false);
  hold_copy_card(pill, json{{"text", "third"}});
  MEETING_RECORDING.store(true);
  release_copy_card(pill, false, false);
  EXPECT_TRUE(surface->visible) << "a recording meeting keeps it";
  MEETING_RECORDING.store(false);
  hold_copy_card(pill, json{{"text", "fourth"}});
  release_copy_card(pill, false, false);
  EXPECT_FALSE(surface->visible);
  EXPECT_EQ(pending_copy_card(), std::nullopt);
}

TEST_F(PillTest, ANewTakeDropsTheCardAndTellsThePagesEvenWhileHidden) {
  surface->hold_tasks = true;
  hold_copy_card(pill, json{{"text", "kept"}});
  surface->clear_events();
  clear_copy_card_for_new_take(pill);
  EXPECT_EQ(pending_copy_card(), std::nullopt);
  const auto events = surface->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "insert-copy-card-clear");
  EXPECT_FALSE(events[0].only_pill);

  surface->post_error = "loop ended";
  show_for_recording(pill);  // logged, not thrown
  EXPECT_EQ(surface->pending_tasks(), 1u);
}

}  // namespace
}  // namespace ui::float_pill
