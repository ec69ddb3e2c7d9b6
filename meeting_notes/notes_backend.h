#pragma once
// The application's side of the notes job runner: whether the notes model is here,
// fetching the default notes model when it is not, holding notes back while the
// application is busy, and writing a meeting's notes.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meeting_notes/summarize_meeting.h"
#include "meeting_notes/summary_jobs.h"
#include "storage/db.h"

namespace meeting_notes {

// Resident memory above which (with the room a notes model needs) notes wait.
inline constexpr std::uint64_t kMemoryCeilingMb = 2560;
inline constexpr std::uint64_t kNotesModelRoomMb = 1400;

// What a download failure's text says went wrong.
NotesError classify_download_error(std::string_view text);

// Fetches one polish-catalog model, reporting percent and honouring the token.
using ModelFetch = std::function<std::expected<void, NotesError>(const std::string& model_id)>;
// The planned notes model, fetched first when it is not installed.
std::expected<std::string, NotesError> ensure_notes_model(const std::function<std::string()>& selected,
                                                          const std::function<bool(std::string_view)>& installed,
                                                          const ModelFetch& fetch);

// The catalog download of a notes model into the models folder, after a free-space check.
struct CatalogFetch {
  std::function<std::filesystem::path()> models_dir;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
  std::function<std::expected<std::filesystem::path, std::string>(
      std::string_view id, const std::function<void(std::uint64_t)>& percent, const std::function<bool()>& cancelled)>
      download;
  // The real ones.
  static CatalogFetch system();
  std::expected<void, NotesError> operator()(const std::string& model_id,
                                             const std::function<void(std::uint8_t)>& progress,
                                             const CancelToken& cancel) const;
};

// Everything the backend reads of the application, each a cheap call.
struct AppNotesDeps {
  std::shared_ptr<storage::db::Database> db;
  std::function<std::string()> polish_model;      // the "polishModel" setting
  std::function<bool()> transcription_running;    // a meeting is being transcribed
  std::function<bool()> dictation_pending;        // a dictation waits for or holds the engine
  std::function<std::uint64_t()> resident_mb;     // this process's resident memory; 0 unknown
  summarize::NotesSidecar sidecar;
  CatalogFetch fetch = CatalogFetch::system();
};

class AppNotes final : public NotesBackend {
 public:
  explicit AppNotes(AppNotesDeps deps) : deps_(std::move(deps)) {}
  bool model_ready() override;
  std::expected<void, NotesError> fetch_model(const std::function<void(std::uint8_t)>& progress,
                                              const CancelToken& cancel) override;
  std::expected<void, NotesError> summarize(const std::string& meeting_id, const CancelToken& cancel) override;
  std::optional<std::string> defer_reason() override;

 private:
  AppNotesDeps deps_;
};

}  // namespace meeting_notes
