#include "app/app_state.h"

namespace murmel {

AppState::AppState(AppStateInit init)
    : settings(std::move(init.settings)), db(std::move(init.db)), transcription(std::move(init.transcription)) {}

}  // namespace murmel
