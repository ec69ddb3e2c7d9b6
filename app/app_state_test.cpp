#include "app/app_state.h"
#include "meetings/meeting_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace app {
namespace {

AppState fresh_state(base::AppSettings settings = {}) {
  return AppState(AppStateInit{std::move(settings), nullptr, nullptr});
}

TEST(AppState, StartsWithTheInitialValues) {
  base::AppSettings loaded;
  loaded.language = "de";
  auto state = std::make_shared<AppState>(AppStateInit{loaded, nullptr, nullptr});
  EXPECT_EQ(state->settings.get(), loaded);
  EXPECT_FALSE(state->command_selection.get());
  EXPECT_FALSE(state->active_recording.get());
  EXPECT_FALSE(state->last_error.get());
  EXPECT_FALSE(state->tray.get());
  EXPECT_FALSE(state->tray_notes_ready_item.get());
  EXPECT_FALSE(state->notes_ready_meeting.get());
  EXPECT_EQ(state->pill_hide.generation(), 0u);
  EXPECT_FALSE(state->pill_hide.deadline());
  EXPECT_EQ(state->meeting_controller.get(), nullptr);
  EXPECT_FALSE(state->secure_input.get().blocked);
  EXPECT_FALSE(state->secure_input.get().holder);
  EXPECT_FALSE(state->warm_vad.get());  // the voice-activity hook then reports it is not loaded
  EXPECT_FALSE(state->prepared_bundle.get());
  EXPECT_FALSE(state->take_audio.get());
  EXPECT_EQ(state->hotkey_edge.get().state, 2);
  for (auto* flag : {&state->is_recording, &state->busy, &state->hands_free, &state->hands_free_by_chord,
                     &state->session_cap_warned, &state->raw_text_available})
    EXPECT_FALSE(flag->get());
  EXPECT_FALSE(state->cancel_requested.load(std::memory_order_acquire));
}

TEST(AppState, LockedFieldsHandValuesInAndOut) {
  AppState state = fresh_state();
  state.last_error.set(transcription::take_error::LastError::make("mic", "microphone unavailable"));
  EXPECT_EQ(state.last_error.get(), transcription::take_error::LastError::make("mic", "microphone unavailable"));

  state.command_selection.set("selected text");
  EXPECT_EQ(state.command_selection.take(), "selected text");
  EXPECT_FALSE(state.command_selection.get());  // taking leaves nothing behind

  EXPECT_FALSE(state.busy.replace(true));
  EXPECT_TRUE(state.busy.replace(false));

  auto token = state.pill_hide.hide_for_an_hour(std::chrono::steady_clock::now());
  EXPECT_EQ(token.generation, 1u);
  EXPECT_TRUE(state.pill_hide.deadline());
}

TEST(AppState, SettingsCopiesAreAlwaysWhole) {
  base::AppSettings a, b;
  a.language = "en";
  a.signature = std::string(1000, 'a');
  b.language = "de";
  b.signature = std::string(3000, 'b');
  b.polish_styles = {{"email", "formal"}};
  AppState state = fresh_state(a);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        base::AppSettings copy = state.settings.get();
        if (!(copy == a || copy == b)) torn.fetch_add(1);
      }
    });
  for (int i = 0; i < 2000; ++i) state.settings.set(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);

  // A change is seen by every later copy.
  state.settings.set(b);
  EXPECT_EQ(state.settings.get(), b);
}

TEST(OnceCell, FirstFillWinsAndLaterValuesAreReleased) {
  base::OnceCell<std::shared_ptr<int>> cell;
  EXPECT_EQ(cell.get(), nullptr);

  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> second_watch = second;
  EXPECT_TRUE(cell.set(first));
  EXPECT_FALSE(cell.set(std::move(second)));
  EXPECT_TRUE(second_watch.expired());
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(**cell.get(), 1);
}

TEST(OnceCell, ConcurrentFillsLetExactlyOneThrough) {
  base::OnceCell<int> cell;
  std::atomic<int> winners{0};
  std::atomic<int> seen_empty_after_win{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (cell.set(i)) winners.fetch_add(1);
      if (cell.get() == nullptr) seen_empty_after_win.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(seen_empty_after_win.load(), 0);
  ASSERT_NE(cell.get(), nullptr);
}

TEST(ProcessCells, AreEmptyUntilFilled) {
  // Hooks that need these find them empty before the setup hook runs and skip their work.
  EXPECT_EQ(SUMMARY_JOBS.get(), nullptr);
  EXPECT_EQ(meetings::meeting_pipeline::INSTALLED.get(), nullptr);
}

}  // namespace
}  // namespace app
