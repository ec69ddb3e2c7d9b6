#pragma once
// Product naming in user sentences: the desktop lists permissions under the name of the
// running copy, so advice written with the product word names that copy instead.
#include <string>
#include <string_view>

namespace permissions {

// `text` with each standalone product word replaced by the trimmed `stem`. A stem that is
// blank or the product word itself changes nothing; an occurrence that already spells the
// stem is kept once, and one touching a letter, digit or "_" is part of another word.
std::string name_product(std::string_view text, std::string_view stem);

// `name_product` with the display name of the running copy.
std::string named(std::string_view text);

// Logs which name the sentences use, once per process.
void log_product_name_once(std::string_view display_name);

}  // namespace permissions
