#include "app/app_state.h"

namespace murmel {

AppState::AppState(AppStateInit init)
    : TakeState(std::move(init.settings), std::move(init.db), std::move(init.transcription)) {}

}  // namespace murmel
