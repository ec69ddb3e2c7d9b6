#include "platform/call_signal_source.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/testkit/testkit.h"

namespace platform {
namespace {

TEST(CallIdentity, LinuxNamesMapOntoCatalogIdentifiers) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> bundle, child;
  };
  for (const auto& c : std::vector<Case>{
           {"zoom", "us.zoom.xos", "us.zoom.xos"},
           {"ZOOM VoiceEngine", "us.zoom.xos", "us.zoom.xos"},
           {"us.zoom.Zoom", "us.zoom.xos", "us.zoom.xos"},
           {"Google-chrome", "com.google.Chrome", "com.google.Chrome.helper"},  // the window class
           {"google-chrome", "com.google.Chrome", "com.google.Chrome.helper"},
           {"Google Chrome", "com.google.Chrome", "com.google.Chrome.helper"},
           {"msedge", "com.microsoft.edgemac", "com.microsoft.edgemac.helper"},
           {"com.slack.Slack", "com.tinyspeck.slackmacgap", "com.tinyspeck.slackmacgap"},
           {"firefox", std::nullopt, std::nullopt},
           {"", std::nullopt, std::nullopt}}) {
    auto id = call_identity(c.name);
    ASSERT_EQ(id.has_value(), c.bundle.has_value()) << c.name;
    if (!id) continue;
    EXPECT_EQ(id->bundle_id, *c.bundle) << c.name;
    EXPECT_EQ(id->child_id, *c.child) << c.name;
  }
}

// A process tree under a fake /proc: each process has a command name, and optionally a
// program file and a Flatpak control group.
struct ProcTree {
  testkit::TempDir dir;
  std::map<std::int32_t, std::int32_t> parents;

  void add(std::int32_t pid, std::int32_t parent, const std::string& comm, const std::string& exe = "",
           const std::string& cgroup = "0::/user.slice/session.scope") {
    const auto p = dir / std::to_string(pid);
    std::filesystem::create_directories(p);
    testkit::write_text(p / "comm", comm + "\n");
    testkit::write_text(p / "cgroup", cgroup + "\n");
    if (!exe.empty()) std::filesystem::create_symlink(exe, p / "exe");
    parents[pid] = parent;
  }
  std::function<std::optional<std::int32_t>(std::int32_t)> parent_of() {
    return [this](std::int32_t pid) -> std::optional<std::int32_t> {
      auto it = parents.find(pid);
      if (it == parents.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(CallProcesses, RunningAppsAreTheTopsOfTheirTrees) {
  ProcTree t;
  t.add(1, 0, "systemd");
  t.add(200, 1, "chrome", "/opt/google/chrome/chrome");
  t.add(201, 200, "chrome", "/opt/google/chrome/chrome");  // the browser's audio process
  t.add(300, 1, "Web Content");                            // not a call application
  t.add(400, 1, "slack", "",
        "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-com.slack.Slack-4242.scope");
  t.add(401, 400, "bwrap");
  t.add(500, 1, "zoom.real", "/opt/zoom/zoom");
  EXPECT_EQ(running_call_apps(t.dir.path(), t.parent_of()),
            (std::vector<CallRunningApp>{{200, "com.google.Chrome"}, {400, "com.tinyspeck.slackmacgap"},
                                         {500, "us.zoom.xos"}}));
  EXPECT_EQ(process_identity(401, t.dir.path()), std::nullopt) << "a child with its own name is not the application";

  // Streams named by the sound client: the browser's child gets the helper identifier,
  // a program named by its file alone is still found, an unknown client keeps its name.
  std::vector<CallAudioProcess> raw = {{201, 200, "Google Chrome", true, false},
                                       {500, 1, std::nullopt, true, false},
                                       {300, 1, "Firefox", true, false}};
  auto named = name_audio_processes(raw, t.dir.path());
  EXPECT_EQ(named[0].bundle_id, "com.google.Chrome.helper");
  EXPECT_EQ(named[1].bundle_id, "us.zoom.xos");
  EXPECT_EQ(named[2].bundle_id, "Firefox");
  raw[0].parent_pid = 1;  // the same stream from the browser's own top process
  EXPECT_EQ(name_audio_processes(raw, t.dir.path())[0].bundle_id, "com.google.Chrome");
}

}  // namespace
}  // namespace platform
