#include "polish/sidecar/prompts.h"

#include <string>

namespace polish::polish_sidecar {

namespace {

std::string polish_system(const polish_protocol::PolishRequest& r) {
  std::string s =
      "You clean up dictated text. Fix punctuation, capitalisation, grammar and obvious speech-to-text slips; "
      "remove filler words and false starts. Keep the speaker's meaning, facts, names, numbers and addresses "
      "exactly; add nothing. Reply with the rewritten text only, with no preface, quotes or commentary.";
  s += "\nThe text is for: " + r.mode + ".";
  s += "\nWriting style: " + r.style + ".";
  if (r.instruction) s += "\nAlso: " + *r.instruction;
  if (!r.preferences.empty()) {
    s += "\nThe user's preferences:";
    for (const auto& p : r.preferences) s += "\n- " + p;
  }
  if (r.rules) s += "\nThe user's own rules:\n" + *r.rules;
  if (!r.samples.empty()) {
    s += "\nExamples of how the user writes:";
    for (const auto& p : r.samples) s += "\n---\n" + p;
    s += "\n---";
  }
  if (r.topic) s += "\nThe text continues from: \"" + *r.topic + "\"";
  return s;
}

std::string summarize_system(const polish_protocol::PolishRequest& r) {
  if (r.mode == "headline") return "Write a short title for this meeting. Reply with the title only.";
  if (r.mode == "reduce")
    return "Merge these partial meeting notes into one set of notes without repeating items. Follow the required "
           "output format exactly.";
  return "Take notes on this part of a meeting transcript: the summary, decisions, action items and open questions "
         "that the transcript states. Follow the required output format exactly.";
}

}  // namespace

std::optional<Prompt> prompt_for(const polish_protocol::PolishRequest& r) {
  if (r.kind == "polish") return Prompt{polish_system(r), r.text};
  if (r.kind == "summarize") return Prompt{summarize_system(r), r.text};
  if (r.kind == "derive_preference")
    return Prompt{"Turn what the user said about how their dictation should be written into one short rule, or "
                  "refuse when it is not such a preference. Answer in the required format.",
                  r.text};
  return std::nullopt;
}

}  // namespace polish::polish_sidecar
