#pragma once
// Which kind of place a take lands in: pinned by the setting, or guessed from the
// target application, the address of a browser page and the text already in the field.
#include <optional>
#include <string>
#include <string_view>

#include "dictation/cleanup_types.h"

namespace dictation {

// The setting pins a mode with "plain", "email", "notes", "list" or "code" (trimmed, any
// case); anything else follows the application (`mode_for_app`).
platform::focus::DictationMode resolve_mode(std::string_view setting, std::string_view app);

// `resolve_mode`, and when that gives Plain without a pin: a browser's page address
// mode (`url_mode`), else what the text before the caret suggests, else Plain.
platform::focus::DictationMode resolve_mode_with_context(
    std::string_view setting, std::string_view app, const std::optional<std::string>& before_caret,
    std::optional<platform::focus::DictationMode> url_mode);

// By fixed fragments of application names and bundle identifiers; browsers first, so a
// browser is Plain even when its name holds another group's fragment.
platform::focus::DictationMode mode_for_app(std::string_view app);

// Email when a line before the caret reads like an e-mail header, sign-off or greeting.
std::optional<platform::focus::DictationMode> mode_hint_from_context(
    const std::optional<std::string>& before_caret);

// The mode of a web page by its host (http and https only): web mail, documents,
// chat; none for anything else.
std::optional<platform::focus::DictationMode> mode_for_browser_url(std::string_view address);

}  // namespace dictation
