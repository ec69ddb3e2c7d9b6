#include "dictation/store_dictionary.h"

#include "storage/dictionary.h"

namespace dictation {

std::expected<std::string, std::string> StoreDictionary::apply_dictionary(std::string_view text) {
  return storage::db::apply_dictionary(*db_, text);
}

}  // namespace dictation
