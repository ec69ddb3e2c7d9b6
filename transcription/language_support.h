#pragma once
// What a loaded speech model offers in languages.
#include <string>
#include <vector>

namespace transcription::languages {

struct LanguageSupport {
  // Codes as the model reports them; empty means the model names none and is treated
  // as supporting every code.
  std::vector<std::string> languages;
  bool detects = false;  // the model can detect the spoken language

  bool operator==(const LanguageSupport&) const = default;
};

}  // namespace transcription::languages
