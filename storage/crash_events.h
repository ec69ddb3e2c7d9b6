#pragma once
// Crash records kept in the store: one row per piece of crash evidence found.
#include <string>

#include <nlohmann/json.hpp>

#include "storage/dt.h"

namespace storage::db {

struct CrashEvent {
  std::string id;
  Instant occurred_at;
  std::string kind;
  std::string signature;
  std::string source_file;
  std::string details;
  bool acknowledged = false;
};

// The form the pages get: "id", "occurredAt" (UTC, "Z"), "kind", "signature",
// "sourceFile", "details", "acknowledged", in this order.
nlohmann::ordered_json to_json(const CrashEvent& e);

}  // namespace storage::db
