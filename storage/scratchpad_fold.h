#pragma once
// Stores of an earlier build kept notes in one table, `scratchpad`; the first open
// moves them into `notes` (each with one version) and drops the old table.
#include <expected>
#include <string>

#include "storage/sql.h"

namespace storage::db {

// Does nothing when the legacy table is gone. A failure rolls the move back so the
// next open tries again.
std::expected<void, std::string> fold_legacy_scratchpad(Connection& conn);

}  // namespace storage::db
