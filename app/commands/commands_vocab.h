#pragma once
// The settings page's commands for what cleanup and polish draw on: the dictionary and
// its learned suggestions, snippets, writing samples and custom rules, voice
// preferences; and the history's correction of an entry, which feeds the suggestions.
// Each handler passes its arguments to one stored operation (the writing-context edits
// then read the whole context back; a voice preference is first derived by the
// installed polish model) and answers its value, or rejects with its text.
#include <functional>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "polish/polish_seam.h"
#include "storage/db.h"

namespace app::commands {

struct VocabContext {
  std::shared_ptr<storage::db::Database> db;
  // The "polishModel" setting, copied under the settings lock when a derivation starts.
  std::function<std::string()> polish_model;
  // Provides the installed polish model's client, which derives voice preferences.
  std::shared_ptr<polish::PolishService> polish;
};

void add_vocab_handlers(dispatcher::Handlers& handlers, VocabContext context);

}  // namespace app::commands
