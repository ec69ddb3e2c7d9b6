#pragma once
// Text machinery under the tokenizer: UTF-8 coding of code points, a category flag per
// code point, the byte-to-character table of byte-level BPE, and the pre-tokenizers that
// cut text into pieces before merging.
//
// Malformed UTF-8 raises std::invalid_argument; the engine's exception fence turns it
// into a status at the interface.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

// Category flags: every code point up to U+10FFFF has exactly one of the first eight;
// the whitespace flag is added on top for the whitespace set.
inline constexpr uint16_t FLAG_UNDEFINED = 0x0001;
inline constexpr uint16_t FLAG_NUMBER = 0x0002;
inline constexpr uint16_t FLAG_LETTER = 0x0004;
inline constexpr uint16_t FLAG_SEPARATOR = 0x0008;
inline constexpr uint16_t FLAG_MARK = 0x0010;
inline constexpr uint16_t FLAG_PUNCTUATION = 0x0020;
inline constexpr uint16_t FLAG_SYMBOL = 0x0040;
inline constexpr uint16_t FLAG_CONTROL = 0x0080;
inline constexpr uint16_t FLAG_WHITESPACE = 0x0100;

// Length of the UTF-8 sequence the byte leads, from its high four bits; continuation
// bytes count as 1 so that a walk over bad text still advances.
size_t len_utf8(uint8_t lead);

// UTF-8 of a code point; above U+10FFFF throws "transcribe::unicode: codepoint out of range".
std::string cpt_to_utf8(uint32_t cpt);

// Decodes the code point at `offset` and moves `offset` past it. Overlong forms and
// surrogates are accepted as decoded; a four-byte form may yield up to 0x1FFFFF.
uint32_t cpt_from_utf8(std::string_view text, size_t& offset);

std::vector<uint32_t> cpts_from_utf8(std::string_view text);

// Flags of a code point; 0 above U+10FFFF.
uint16_t flags_from_cpt(uint32_t cpt);

// The byte a byte-level character stands for, or -1 when `text` is not exactly one of
// the 256 byte characters (malformed text included). Never throws.
int unicode_to_byte(std::string_view text);

// Pre-tokenizers: pieces of the text, never empty. The first three return the pieces
// byte-level encoded (each byte replaced by its character); the raw-byte one returns
// plain UTF-8.
std::vector<std::string> pretokenize_qwen2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);
std::vector<std::string> pretokenize_gpt2(std::string_view text);
std::vector<std::string> pretokenize_gpt2_raw_bytes(std::string_view text);

}  // namespace transcribe::unicode
