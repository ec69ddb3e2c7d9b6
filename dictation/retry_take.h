#pragma once
// A kept take retried, or what it already produced kept. A retry decodes the clip again,
// resuming after the text an interrupted decode had saved; a worse attempt (a loop,
// failed sections, fewer words) keeps the clip and the row, which remembers the better
// text. A good attempt, or a confirmed keep, becomes a history entry, goes to the
// clipboard and is announced as "transcript".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/cleanup_types.h"
#include "dictation/native_decode.h"
#include "dictation/take_seams.h"
#include "storage/failed_takes.h"

namespace dictation {
struct TakeState;
}

namespace dictation::take {

inline constexpr std::string_view kStillWorking =
    "Murmel is still working on this take. Wait for it to finish, then try again.";
inline constexpr std::string_view kConfirmKeep =
    "Keeping what was transcribed deletes this take's audio, so Murmel needs you to confirm it first.";
inline constexpr std::string_view kNothingSaved = "Nothing from this take has been transcribed yet";
inline constexpr std::string_view kNothingLeft = "There is nothing left to transcribe in this take";
inline constexpr std::string_view kAudioGoneWordsSafe =
    "The audio for this take is gone, but the words transcribed so far are safe — keep what was transcribed, or "
    "discard the take.";
inline constexpr std::string_view kAudioGone = "The audio for this take is no longer on disk";
inline constexpr std::string_view kNoModel = "No speech model installed — open Settings → Models and download one.";

// The failed-take ids a retry or keep is working on. A claim lasts until it is dropped.
class RecoveryClaims {
 public:
  class Claim {
   public:
    Claim(RecoveryClaims& owner, std::string id) : owner_(&owner), id_(std::move(id)) {}
    Claim(Claim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(std::move(o.id_)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    RecoveryClaims* owner_;
    std::string id_;
  };
  // None when the id is already claimed.
  std::optional<Claim> claim(std::string_view id);

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};
RecoveryClaims& recovery_claims();

// Why a retry's attempt is worse than what the take already has (a loop, failed
// sections, fewer words than saved), and the text the row should remember; none when
// the attempt is good.
struct WorseAttempt {
  std::string message;
  std::optional<std::string> attempt_text;
};
std::optional<WorseAttempt> judge_attempt(std::string_view final_text, bool repetition, std::uint64_t failed_windows,
                                         std::uint64_t windows, const std::optional<std::string>& saved,
                                         const std::optional<std::string>& previous_attempt);

// The decode output of a conversion that decoded nothing new.
AsrOutput recovered_only_output();

// Turns the row into a history entry (merged into the entry its take may already have)
// and removes its saved chunks and its clip.
std::expected<storage::db::TranscriptEntry, std::string> convert_and_drop_clip(
    storage::db::Database& db, const storage::db::FailedDictation& row, const std::filesystem::path& recovery,
    const dictation::CleanupOutcome& cleaned, const AsrOutput& asr, std::string_view raw_text);

// `retry_failed_dictation`: keeps what was transcribed (`keep_partial`, which needs
// `confirm`), or decodes the take again. Blocks for the whole decode.
std::expected<storage::db::TranscriptEntry, std::string> retry_failed_dictation(
    const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state, std::string_view id, bool keep_partial,
    bool confirm);

}  // namespace dictation::take
