#pragma once
// The settings page's commands for what cleanup and polish draw on: the dictionary and
// its learned suggestions, snippets, writing samples and custom rules, voice
// preferences; and the history's correction of an entry, which feeds the suggestions.
// Each handler passes its arguments to one stored operation (the writing-context edits
// then read the whole context back) and answers its value, or rejects with its text.
#include <memory>

#include "app/dispatcher.h"
#include "storage/db.h"

namespace commands {

void add_vocab_handlers(dispatcher::Handlers& handlers, std::shared_ptr<db::Database> db);

}  // namespace commands
