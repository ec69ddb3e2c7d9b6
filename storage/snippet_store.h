#pragma once
// Snippets: a spoken trigger phrase and the text it expands to. The settings page edits
// them; the cleanup of a dictated take expands the enabled ones.
//
// Each operation takes the store's lock for its whole run and writes with one statement.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db.h"

namespace storage::db {

inline constexpr std::string_view kEmptyTrigger = "empty trigger";
inline constexpr std::string_view kEmptyExpansion = "empty expansion";
inline constexpr std::string_view kNoSuchSnippet = "no such snippet";

struct Snippet {
  std::string id;
  std::string trigger;
  std::string expansion;
  bool enabled = true;
  Instant created_at{};
  friend bool operator==(const Snippet&, const Snippet&) = default;
};
// {"id", "trigger", "expansion", "enabled", "createdAt"}, in this order.
nlohmann::ordered_json to_json(const Snippet& s);

// One expansion rule of the cleanup, verbatim from an enabled snippet.
struct SnippetRule {
  std::string trigger;
  std::string expansion;
  bool operator==(const SnippetRule&) const = default;
};

// Stores the trimmed trigger with the expansion as given (it must not be blank). A
// trigger that exists in any letter case keeps its row, id, letters and creation time,
// takes the new expansion and is switched on. Answers the row as stored.
std::expected<Snippet, std::string> add_snippet(Database& db, std::string_view trigger, std::string_view expansion);

// Enabled first, then trigger ignoring ASCII case.
std::expected<std::vector<Snippet>, std::string> list_snippets(Database& db);

// Sets the trimmed trigger and the expansion; the switch and creation time stay. A
// trigger another snippet holds in any case fails with the store's constraint error.
std::expected<void, std::string> update_snippet(Database& db, std::string_view id, std::string_view trigger,
                                                std::string_view expansion);

std::expected<void, std::string> set_snippet_enabled(Database& db, std::string_view id, bool enabled);

// An id no row holds succeeds.
std::expected<void, std::string> delete_snippet(Database& db, std::string_view id);

// The enabled snippets, in the store's order (callers sort).
std::expected<std::vector<SnippetRule>, std::string> snippet_rules(Database& db);

}  // namespace storage::db
