#include "meeting_notes/notes_backend.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "meeting_notes/notes_rig.h"

namespace meeting_notes {
namespace {

using K = NotesError::Kind;

TEST(NotesDownloadErrors, EachFailureTextFindsItsKind) {
  const std::string refusal =
      "not enough free space to install Qwen: 1 GB free, 2 GB needed (1.5 GB for the model plus 512 MB headroom). "
      "Free up 1 GB and try again.";
  struct Case {
    std::string text;
    NotesError want;
  } cases[] = {
      {"GET https://hub/x returned HTTP 503", NotesError::http(503)},
      {"GET https://hub/x returned HTTP 302", NotesError::incomplete()},
      {"returned http 404 after connect", NotesError::http(404)},
      {"returned HTTP 70000", NotesError::incomplete()},
      {"write failed: No space left on device (os error 28)",
       NotesError::no_space("there isn't enough free space on this computer for the notes model.")},
      {refusal, NotesError::no_space(refusal)},
      {"download failed after 3 attempts: request to https://hub/x timed out", NotesError::offline()},
      {"download from https://hub/x stalled at 1024 bytes", NotesError::offline()},
      {"SHA256 mismatch for x: expected a, got b", NotesError::checksum()},
      {"Download Cancelled by the user", NotesError::cancelled()},
      {"something odd", NotesError::incomplete()},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_download_error(c.text), c.want) << c.text;
  EXPECT_EQ(classify_download_error("x returned HTTP 503").plain(), "Download failed (HTTP 503). Retry in a little while.");
}

TEST(NotesBackend, DefersWhileBusyOrShortOfMemory) {
  struct Case {
    bool transcribing, dictating;
    std::uint64_t rss;
    std::optional<std::string> want;
  } cases[] = {
      {true, true, 3000, "transcription_running"},
      {false, true, 3000, "dictation_pending"},
      {false, false, 1200, "memory app_rss_mb=1200 ceiling_mb=2560"},
      {false, false, 1160, std::nullopt},
      {false, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    AppNotesDeps deps;
    deps.transcription_running = [&] { return c.transcribing; };
    deps.dictation_pending = [&] { return c.dictating; };
    deps.resident_mb = [&] { return c.rss; };
    EXPECT_EQ(AppNotes(deps).defer_reason(), c.want) << c.rss;
  }
}

TEST(NotesBackend, TheDefaultModelIsFetchedOnlyWhenMissing) {
  std::set<std::string, std::less<>> installed;
  std::vector<std::string> fetched;
  std::string selected = "  ";
  AppNotesDeps deps;
  deps.polish_model = [&] { return selected; };
  deps.sidecar.installed = [&](std::string_view id) { return installed.contains(id); };
  deps.fetch.download = [&](std::string_view id, const std::function<void(std::uint64_t)>& percent,
                            const std::function<bool()>&) -> std::expected<std::filesystem::path, std::string> {
    fetched.emplace_back(id);
    percent(40);
    return std::unexpected(std::string("GET x returned HTTP 503"));
  };
  deps.fetch.free_bytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); };
  testkit::TempDir root;
  deps.fetch.models_dir = [&] { return root.path() / "models"; };
  AppNotes notes(deps);

  EXPECT_FALSE(notes.model_ready());
  std::vector<std::uint8_t> progress;
  base::logging::ScopedCapture capture;
  EXPECT_EQ(notes.fetch_model([&](std::uint8_t p) { progress.push_back(p); }, {}).error(), NotesError::http(503));
  EXPECT_EQ(fetched, (std::vector<std::string>{std::string(summarize::kDefaultNotesModel)}));
  EXPECT_EQ(progress, (std::vector<std::uint8_t>{40}));
  EXPECT_TRUE(capture.contains("summary notes_model_fetch start model=qwen2.5-1.5b-instruct-q4_k_m"));
  EXPECT_TRUE(capture.contains("summary: the notes model download stopped: GET x returned HTTP 503"));
  EXPECT_TRUE(capture.contains(
      "summary notes_model_fetch failure model=qwen2.5-1.5b-instruct-q4_k_m reason=Download failed (HTTP 503). Retry in a "
      "little while."));

  // Too little room: refused before any download.
  deps.fetch.free_bytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(10); };
  EXPECT_EQ(AppNotes(deps).fetch_model([](std::uint8_t) {}, {}).error().kind, K::NoSpace);
  EXPECT_EQ(fetched.size(), 1u);
  EXPECT_EQ(deps.fetch("no-such-model", [](std::uint8_t) {}, {}).error(),
            NotesError::other("Murmel doesn't know the notes model no-such-model."));

  installed.insert(std::string(summarize::kDefaultNotesModel));
  EXPECT_TRUE(AppNotes(deps).model_ready());
  selected = "picked";
  EXPECT_TRUE(AppNotes(deps).model_ready());  // falls back to the installed default
  EXPECT_TRUE(AppNotes(deps).fetch_model([](std::uint8_t) {}, {}));
  EXPECT_EQ(fetched.size(), 1u);
}

TEST(NotesBackend, SummarizeWritesTheMeetingsNotes) {
  notes_testing::NotesStore store;
  const auto id = store.meeting();
  AppNotesDeps deps;
  deps.db = store.db;
  deps.polish_model = [] { return std::string(); };
  deps.sidecar = store.fake_sidecar(notes_testing::canned_notes_script());
  EXPECT_TRUE(AppNotes(deps).summarize(id, {}));
  EXPECT_TRUE(store.read(id)->summary);
  EXPECT_EQ(AppNotes(deps).summarize("gone", {}).error(), NotesError::other("that meeting is no longer here"));
}

}  // namespace
}  // namespace meeting_notes
