#include "app/wiring/pipeline_wiring.h"

#include <gtest/gtest.h>

#include "app/main_loop_rig.h"
#include "app/meeting_notes.h"
#include "app/runtime.h"
#include "base/app_paths.h"
#include "storage/meetings_store.h"
#include "storage/store_testutil.h"
#include "tests/testkit/recording_emitter.h"
#include "tests/testkit/testkit.h"
#include "transcription/fake_transcriber.h"
#include "transcription/transcription.h"

namespace {

using namespace std::chrono_literals;

// The pipeline and the pages wired as start-up wires them: a meeting queued for
// transcription reaches the pages as "meeting:progress".
TEST(PipelineWiring, TranscribingAMeetingSendsItsProgressToThePages) {
  testkit::TempDir dir;
  testkit::ScopedEnv data_dir(base::app_paths::kOverrideVariable, (dir / "data").c_str());
  const auto root = base::app_paths::data_dir();
  auto store = storage::db::testing::open_ok(root / "tamrel_zuzez.db");
  auto service = std::make_shared<transcription::TranscriptionManager>(
      transcription::TranscriptionManager::with_loader(transcription::FakeScript::make()->loader(), 900s, 60s, 120s));
  auto state = std::make_shared<app::AppState>(app::AppStateInit{base::AppSettings{}, store, service});
  app::fixtures::MainLoop loop;
  app::runtime::Runtime pools{{1, 1}};
  testkit::events::RecordingEmitter pages;
  app::install_notes_desktop(loop.shell, pages, pools, state);
  app::meeting_wiring::install_pipeline(state, base::app_paths::meetings_dir());

  auto meeting =
      storage::db::create_meeting_with_kind(*store, "Weekly call", "manual", storage::meetings::MeetingKind::virtual_);
  ASSERT_TRUE(meeting) << meeting.error();
  ASSERT_TRUE(meetings::meeting_pipeline::enqueue(meeting->id));

  const auto progress = pages.named("meeting:progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["id"], meeting->id);
  EXPECT_EQ(progress[0]["state"], "transcribing");
  EXPECT_EQ(progress[0]["percent"], 0);

  // The worker is still in its start delay; the quit ends it.
  app::meeting_wiring::quit_pipeline();
  app::meeting_wiring::await_pipeline(10s);
}

}  // namespace
