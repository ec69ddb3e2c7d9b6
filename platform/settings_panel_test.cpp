#include "platform/settings_panel.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"

namespace platform::settings_panel {
namespace {

namespace fs = std::filesystem;

// A stand-in for a desktop's settings program: writes its arguments to `out`.
void fake_program(const fs::path& dir, const std::string& name, const fs::path& out) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\necho \"$0 $*\" > " << out.string() << ".tmp && /bin/mv " << out.string() << ".tmp "
                   << out.string() << "\n";
  ::chmod(p.c_str(), 0700);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(SettingsPanel, ThePanelOfEachPaneOnGnomeAndKde) {
  auto only = [](std::vector<std::string> installed) -> Which {
    return [installed](std::string_view tool) -> std::optional<fs::path> {
      for (const auto& t : installed)
        if (t == tool) return fs::path("/usr/bin") / t;
      return std::nullopt;
    };
  };
  using Cmd = std::vector<std::string>;
  const auto gnome = only({"gnome-control-center"});
  EXPECT_EQ(command_for(Pane::Accessibility, "GNOME", gnome), (Cmd{"/usr/bin/gnome-control-center", "universal-access"}));
  EXPECT_EQ(command_for(Pane::Microphone, "", gnome), (Cmd{"/usr/bin/gnome-control-center", "sound"}));
  EXPECT_EQ(command_for(Pane::SystemAudio, "X-Cinnamon", gnome), (Cmd{"/usr/bin/gnome-control-center", "sound"}));
  // Key events come from the X server: no panel switches them.
  EXPECT_EQ(command_for(Pane::InputMonitoring, "GNOME", gnome), std::nullopt);
  // Plasma 5 names its program either way.
  EXPECT_EQ(command_for(Pane::Microphone, "KDE", only({"systemsettings5"})),
            (Cmd{"/usr/bin/systemsettings5", "kcm_pulseaudio"}));
  // Both installed: the running desktop's own program first, GNOME's otherwise.
  const auto both = only({"gnome-control-center", "systemsettings"});
  EXPECT_EQ(command_for(Pane::Accessibility, "KDE", both), (Cmd{"/usr/bin/systemsettings", "kcm_access"}));
  EXPECT_EQ(command_for(Pane::Accessibility, "ubuntu:GNOME", both),
            (Cmd{"/usr/bin/gnome-control-center", "universal-access"}));
  EXPECT_EQ(command_for(Pane::Accessibility, "XFCE", both),
            (Cmd{"/usr/bin/gnome-control-center", "universal-access"}));
  EXPECT_EQ(command_for(Pane::Accessibility, "GNOME", only({})), std::nullopt);

  EXPECT_EQ(pane_from_word(""), Pane::Accessibility);
  EXPECT_EQ(pane_from_word("AudioCapture"), Pane::SystemAudio);
  EXPECT_EQ(pane_from_word("ListenEvent"), Pane::InputMonitoring);
}

TEST(SettingsPanel, OpensTheInstalledPanelOrSaysWhatToDo) {
  testkit::TempDir bin, out;
  testkit::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  {
    // Nothing installed: the error is what to do by hand, in Linux terms.
    testkit::ScopedEnv path("PATH", bin.path().c_str());
    const auto none = open(Pane::Microphone, "Murmel");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), manual_steps(Pane::Microphone, "Murmel"));
    EXPECT_NE(none.error().find("Sound settings"), std::string::npos) << none.error();
  }
  const fs::path args = out / "args";
  fake_program(bin.path(), "gnome-control-center", args);
  testkit::ScopedEnv path("PATH", bin.path().c_str());
  ASSERT_TRUE(open(Pane::Accessibility, "Murmel"));
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(args); }));
  EXPECT_EQ(read(args), (bin.path() / "gnome-control-center").string() + " universal-access");
  // Installed, but the pane has no panel: what to do instead.
  const auto keys = open(Pane::InputMonitoring, "Murmel");
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().find("from the X server"), std::string::npos) << keys.error();
}

TEST(SettingsPanel, ManualStepsNameNoOtherSystem) {
  for (Pane p : {Pane::Accessibility, Pane::Microphone, Pane::SystemAudio, Pane::InputMonitoring}) {
    const std::string text = manual_steps(p, "Zodezo");
    EXPECT_NE(text.find("Zodezo"), std::string::npos) << text;
    for (const char* word : {"macOS", "Mac ", "System Settings", "Privacy & Security"})
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in: " << text;
  }
}

}  // namespace
}  // namespace platform::settings_panel
