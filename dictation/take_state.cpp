#include "dictation/take_state.h"

namespace dictation {

TakeState::TakeState(base::AppSettings settings, std::shared_ptr<storage::db::Database> db,
                     std::shared_ptr<transcription::TranscriptionManager> transcription)
    : settings(std::move(settings)), db(std::move(db)), transcription(std::move(transcription)) {}

}  // namespace dictation
