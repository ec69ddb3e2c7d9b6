#include "platform/desktop_entries.h"

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

void entry(const fs::path& dir, const std::string& file, const std::string& body) {
  fs::create_directories(dir);
  testkit::write_text(dir / file, body);
}

std::string app(const std::string& name, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=Lokal\nExec=x\n" + extra;
}

TEST(DesktopEntries, NamesAWindowClassByItsEntry) {
  testkit::TempDir t;
  const fs::path user = t / "user", system = t / "system";
  entry(system, "org.gnome.Evolution.desktop", app("Evolution"));
  entry(system, "kitty.desktop", app("kitty"));
  entry(system, "org.kde.konsole.desktop", app("Konsole", "StartupWMClass=konsole\n"));
  entry(system, "thunderbird.desktop", app("Thunderbird Mail", "StartupWMClass=thunderbird-esr\n"));
  entry(system, "gnote.desktop", app("Gnote"));
  // The user's own entry wins over the system's.
  entry(user, "kitty.desktop", app("My Kitty"));
  entry(system, "hidden.desktop", app("Gone", "Hidden=true\n"));
  entry(system, "link.desktop", "[Desktop Entry]\nType=Link\nName=A link\n");
  entry(system, "noname.desktop", "[Desktop Entry]\nType=Application\n");
  entry(system, "other-group.desktop", "[Desktop Action new]\nName=New Window\n[Desktop Entry]\nType=Application\n");
  entry(system, "latin1.desktop", "[Desktop Entry]\nType=Application\nName=Caf\xe9\n");
  entry(system, "notes.txt", app("Not an entry"));

  DesktopEntries entries({user, system, t / "missing"});
  struct Case {
    const char *wm_class, *instance;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Evolution", "evolution", "Evolution"},      // the last part of a reverse-domain file name
      {"kitty", "kitty", "My Kitty"},               // the first folder wins
      {"Konsole", "konsole", "Konsole"},            // StartupWMClass, any case
      {"thunderbird-esr", "Mail", "Thunderbird Mail"},
      {"Gnote", "gnote", "Gnote"},
      {"SomethingElse", "gnote", "Gnote"},          // the instance when the class has none
      {"Hidden", "hidden", std::nullopt},
      {"Link", "link", std::nullopt},
      {"noname", "", std::nullopt},
      {"other-group", "", std::nullopt},            // a Name outside [Desktop Entry] is not its name
      {"latin1", "", std::nullopt},
      {"notes", "", std::nullopt},
      {"XTerm", "xterm", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entries.name_for(c.wm_class, c.instance), c.want) << c.wm_class;
}

TEST(DesktopEntries, FoldersFollowTheBaseDirectories) {
  {
    testkit::ScopedEnv home("HOME", "/home/u"), data_home("XDG_DATA_HOME", nullptr),
        dirs("XDG_DATA_DIRS", nullptr);
    EXPECT_EQ(application_dirs(), (std::vector<fs::path>{"/home/u/.local/share/applications",
                                                         "/usr/local/share/applications", "/usr/share/applications"}));
  }
  testkit::ScopedEnv home("HOME", "/home/u"), data_home("XDG_DATA_HOME", "/data"),
      dirs("XDG_DATA_DIRS", "/a::relative:/b/");
  EXPECT_EQ(application_dirs(), (std::vector<fs::path>{"/data/applications", "/a/applications", "/b/applications"}));
}

}  // namespace
}  // namespace platform
