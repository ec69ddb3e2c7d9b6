// The settings save moving the dictate toggle onto a chord another X client holds: the
// key grab is refused, the save says so in the person's words, and nothing is kept.
#include "app/settings_changes.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/app_state.h"
#include "hotkeys/service/hotkey_service.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/testkit/recording_emitter.h"

// Xlib last: it defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace app::settings_changes {
namespace {

namespace hotkey_table = hotkeys::hotkey_table;

TEST(SettingsChordsX11, ADictateChordAnotherClientHoldsIsRefusedAndTheSettingsKeepTheOld) {
  platform::test_support::shared_display();
  const std::unique_ptr<Display, int (*)(Display*)> holder(XOpenDisplay(nullptr), &XCloseDisplay);
  Display* other = holder.get();
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  auto shortcuts = platform::make_x11_global_shortcuts([](std::function<void()> task) { task(); });
  ASSERT_NE(shortcuts, nullptr);
  hotkeys::reset_for_tests();

  auto state = std::make_shared<AppState>(AppStateInit{base::AppSettings{}, nullptr, nullptr});
  auto env = std::make_shared<dictation::take::TakeEnv>();
  env->emitter = std::make_shared<testkit::events::RecordingEmitter>();
  hotkeys::hotkey_service::Context ctx;
  ctx.state = state;
  ctx.take = env;
  ctx.shortcuts = shortcuts;
  auto svc = hotkeys::hotkey_service::Service::create(std::move(ctx));
  ASSERT_NE(svc, nullptr);
  svc->arm_at_launch();

  Hooks hooks;
  hooks.persist = [](const base::AppSettings&) -> std::expected<void, std::string> { return {}; };
  hooks.shortcuts = svc->shortcut_ops();
  hooks.rebind_dictate = [svc](const hotkey_table::LabeledChord& c) {
    return hotkeys::rebind_and_activate(svc->registrar(), c.chord, c.label, svc->sink());
  };
  base::AppSettings next = state->settings.get();
  next.dictate_toggle = base::ChordSetting{"KeyK", true, true, false, false};
  auto saved = save_settings(*state, next, hooks);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "refused");
  EXPECT_EQ(saved.error().message, "Ctrl+Alt+K is already used by another app or the desktop — pick another chord");
  EXPECT_EQ(hotkeys::active_dictate().label, "Ctrl+Alt+Super+Space");
  EXPECT_EQ(state->settings.get().dictate_toggle, std::nullopt);
}

}  // namespace
}  // namespace app::settings_changes
