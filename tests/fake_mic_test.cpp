// The test microphone switch of the real program: honoured in a smoke run only.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "audio/audio_testutil.h"
#include "audio/wav.h"
#include "tests/testkit/testkit.h"

namespace fs = std::filesystem;
using testkit::eventually;

namespace {

std::map<std::string, std::string> env_for(const testkit::TempDir& home, const fs::path& root, const fs::path& wav) {
  testkit::seed_vad_model(root);
  fs::path run = home / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  return {{"HOME", home.path().string()},
          {"XDG_RUNTIME_DIR", run.string()},
          {"XDG_DATA_HOME", (home / "xdg").string()},
          {"MURMEL_LOG", "info"},
          {"MURMEL_DATA_DIR", root.string()},
          {"MURMEL_FAKE_MIC", wav.string()}};
}

TEST(FakeMicrophone, OnlyASmokeRunListensToTheSwitch) {
  struct Case {
    std::vector<std::string> argv;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{MURMEL_EXE, "--smoke"}, "smoke run: the microphone is Murmel Test Microphone playing"},
      {{MURMEL_EXE}, "MURMEL_FAKE_MIC is set but this is not a --smoke run — ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.size());
    testkit::TempDir home;
    const fs::path root = home / "scratch";
    const fs::path wav = home / "take.wav";
    ASSERT_TRUE(
        audio::record::write_wav_i16(wav, 16000, audio::record::testing_helpers::sine(16000, 1, 16000, 440, 0.5)));
    testkit::Child app(c.argv, env_for(home, root, wav), home.path());
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "tamrel_zuzez.db"); }));
    EXPECT_TRUE(eventually([&] { return app.err().find(c.expected) != std::string::npos; })) << app.err();
    app.send(SIGINT);
    app.wait();
  }
}

}  // namespace
