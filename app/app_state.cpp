#include "app/app_state.h"

namespace app {

AppState::AppState(AppStateInit init)
    : dictation::TakeState(std::move(init.settings), std::move(init.db), std::move(init.transcription)) {}

}  // namespace app
