#include "app/wiring/delivery_wiring.h"

#include <gtest/gtest.h>

#include "audio/record.h"
#include "delivery/fake_desktop.h"
#include "delivery/scratchpad.h"

namespace app::delivery_wiring {
namespace {

TEST(TakeDeliverySeam, PastesIntoTheFocusedAppAndMarksPasswordHolds) {
  delivery::fakes::FakeDesktop f;
  auto desktop = std::shared_ptr<delivery::paste::Desktop>(&f.desktop, [](delivery::paste::Desktop*) {});
  dictation::take::DeliverySeam seam;
  fill_seam(seam, desktop);

  f.board->write_text("what I had");
  const dictation::take::InsertTarget gedit{dictation::take::InsertTarget::Kind::App, std::string("gedit"), ""};
  auto out = seam.insert_take("dictated words", true, gedit, nullptr);
  EXPECT_TRUE(out.pasted);
  EXPECT_FALSE(out.secure_hold);
  EXPECT_EQ(f.app->typed, "dictated words");
  f.wait_settled();
  EXPECT_EQ(f.board->contents(), "what I had");

  f.a11y->element->secure = true;
  out = seam.insert_take("a password", true, gedit, nullptr);
  EXPECT_TRUE(out.secure_hold);
  EXPECT_FALSE(out.copied);
  EXPECT_EQ(f.board->contents(), "what I had");
  f.a11y->element->secure = false;

  delivery::scratchpad::set_focused_note(true, "n3");
  EXPECT_EQ(seam.dictation_note(), "n3");
  delivery::scratchpad::set_focused_note(false, std::nullopt);
  f.app->typed = "ab";
  EXPECT_TRUE(seam.delete_selection(std::string("gedit")).pasted);
  EXPECT_EQ(f.app->typed, "a");
}

// The stop edge knows which application a take was dictated into only through the
// probe start-up installs; without it every take would end on the copy card.
TEST(TakeDeliverySeam, FocusProbeReadsTheFrontmostAppUntilUninstalled) {
  delivery::fakes::FakeDesktop f;
  install_focus_probe(std::shared_ptr<delivery::paste::Desktop>(&f.desktop, [](delivery::paste::Desktop*) {}));
  auto probe = audio::record::focus_probe();
  ASSERT_TRUE(probe.bundle_id && probe.app_name && probe.ax_context);
  EXPECT_EQ(probe.bundle_id(), "gedit");
  EXPECT_EQ(probe.app_name(), "Text Editor");
  uninstall_focus_probe();
  probe = audio::record::focus_probe();
  EXPECT_FALSE(probe.bundle_id && probe.bundle_id());
}

}  // namespace
}  // namespace app::delivery_wiring
