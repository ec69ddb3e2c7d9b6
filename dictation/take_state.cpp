#include "dictation/take_state.h"

namespace murmel {

TakeState::TakeState(AppSettings settings, std::shared_ptr<db::Database> db,
                     std::shared_ptr<transcription::TranscriptionManager> transcription)
    : settings(std::move(settings)), db(std::move(db)), transcription(std::move(transcription)) {}

}  // namespace murmel
