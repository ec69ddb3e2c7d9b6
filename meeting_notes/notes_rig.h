#pragma once
// Shared by the notes job tests: a real store file with meetings and their transcript,
// and the scripted fake sidecar with canned extraction and headline answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting_notes/summarize_meeting.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "tests/testkit/testkit.h"

namespace meeting_notes {
inline void PrintTo(const NotesError& e, std::ostream* os) { *os << "NotesError(" << e.plain() << ")"; }
}  // namespace meeting_notes

namespace meeting_notes::notes_testing {

inline const std::filesystem::path kFakeSidecar =
    std::filesystem::path(MURMEL_BINARY_DIR) / "polish" / "fake_polish_sidecar";

// Answers a one-chunk meeting about the deck and the budget.
inline nlohmann::json canned_notes_script() {
  return {{"replies",
           {{"map", R"({"narrative": "Priya will send the deck. The budget stays flat.",
                "actions": [{"text": "Priya will send the deck", "segment": "seg_0002"}],
                "decisions": [{"text": "Keep the budget flat", "segment": "seg_0003"}], "questions": []})"},
            {"headline", R"({"title": "Budget and pricing deck", "key_points": ["Priya will send the deck"],
                "summary": "Priya will send the deck and the budget stays flat."})"}}}};
}

struct NotesStore {
  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> db = *storage::db::Database::open(dir.path() / "store.db");
  int scripts = 0;

  // A meeting in `state` with the three lines of the canned answers (or `lines`).
  std::string meeting(storage::meetings::MeetingState state = storage::meetings::MeetingState::complete,
                      std::vector<std::string> lines = {"Thanks everyone for joining.", "Priya will send the deck.",
                                                        "We decided to keep the budget flat."}) {
    auto m =
        storage::db::create_meeting_with_kind(*db, "Planning", "manual", storage::meetings::MeetingKind::in_person);
    EXPECT_TRUE(m) << m.error();
    std::vector<storage::meetings::NewMeetingSegment> segs;
    double t = 0;
    for (auto& l : lines) segs.push_back({t, t + 4, std::move(l), std::nullopt, 0}), t += 5;
    EXPECT_TRUE(storage::db::append_meeting_segments(*db, m->id, segs));
    EXPECT_TRUE(storage::db::set_meeting_state(*db, m->id, state, std::nullopt));
    return m->id;
  }

  std::optional<storage::meetings::Meeting> read(const std::string& id) {
    return storage::db::get_meeting(*db, id).value_or(std::nullopt);
  }

  // A sidecar source whose every model counts as installed and whose sessions run the
  // fake with `script`; `before_start` runs as a session is asked for.
  summarize::NotesSidecar fake_sidecar(const nlohmann::json& script, std::function<void()> before_start = {}) {
    const auto path = dir.path() / ("script" + std::to_string(scripts++) + ".json");
    std::ofstream(path) << script.dump();
    summarize::NotesSidecar s;
    s.installed = [](std::string_view) { return true; };
    s.start = [path, before_start](std::string_view) {
      if (before_start) before_start();
      return summarize::SidecarSession::spawn(kFakeSidecar, path, "fake-model");
    };
    return s;
  }
};

}  // namespace meeting_notes::notes_testing
