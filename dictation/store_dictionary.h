#pragma once
// The cleanup's dictionary stage backed by the store: the user's rewrite rules.
#include <memory>

#include "dictation/cleanup.h"
#include "storage/db.h"

namespace dictation {

class StoreDictionary final : public DictionaryLookup {
 public:
  explicit StoreDictionary(std::shared_ptr<storage::db::Database> db) : db_(std::move(db)) {}
  std::expected<std::string, std::string> apply_dictionary(std::string_view text) override;

 private:
  std::shared_ptr<storage::db::Database> db_;
};

}  // namespace dictation
