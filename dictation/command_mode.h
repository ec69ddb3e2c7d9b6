#pragma once
// Spoken edit commands on a selection ("make it uppercase", "replace Monday with
// Tuesday"): recognised from a fixed phrase table and applied without a language model.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dictation::command_mode {

struct Delete { bool operator==(const Delete&) const = default; };
struct BulletList { bool operator==(const BulletList&) const = default; };
struct Uppercase { bool operator==(const Uppercase&) const = default; };
struct Lowercase { bool operator==(const Lowercase&) const = default; };
struct TitleCase { bool operator==(const TitleCase&) const = default; };
struct Quote { bool operator==(const Quote&) const = default; };
struct Replace {
  std::string from;
  std::string to;
  bool operator==(const Replace&) const = default;
};
struct Punctuate { bool operator==(const Punctuate&) const = default; };
struct OneParagraph { bool operator==(const OneParagraph&) const = default; };

using Command = std::variant<Delete, BulletList, Uppercase, Lowercase, TitleCase, Quote, Replace, Punctuate,
                             OneParagraph>;

// The command an instruction names, or none. "Replace X with Y" keeps X and Y as
// spoken (the last " with " splits them); every other command is matched exactly after
// lower-casing, dropping punctuation and polite fillers ("hey murmel", "please", …).
std::optional<Command> parse_command(std::string_view instruction);

// The selection after the command. Never fails; Delete gives the empty text.
std::string apply(const Command& command, std::string_view selection);

// The toast shown after the command ran.
std::string label(const Command& command);

// Lower-cased, cut at white space and at "!", ",", ".", ":", ";" and "?", rejoined with
// single spaces.
std::string normalize(std::string_view instruction);
// Leading fillers and trailing " please" removed from a normalised instruction.
std::string strip_filler(std::string_view normalized);

std::string strip_bullet(std::string_view item);
std::string to_bullet_list(std::string_view selection);
std::string to_title_case(std::string_view selection);
std::string wrap_in_quotes(std::string_view selection);
std::string replace_phrase(std::string_view selection, std::string_view from, std::string_view to);
std::string add_punctuation(std::string_view selection);
std::string to_one_paragraph(std::string_view selection);

}  // namespace dictation::command_mode
