#pragma once
// Turning what a user types into a search box into an FTS5 MATCH text.
#include <string>
#include <string_view>

namespace storage::db {

// `query` must already be trimmed and non-empty. Every white-space separated word
// becomes a quoted FTS5 string with the prefix marker ("budget"* "review"*), with any
// double quote removed, so nothing the user types acts as FTS5 syntax. The words are
// joined by single spaces, which FTS5 reads as "all of them, in any order". The result
// is always bound as a statement parameter, never spliced into SQL.
std::string fts_prefix_query(std::string_view query);

}  // namespace storage::db
