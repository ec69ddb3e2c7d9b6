// Builds the program's message vocabulary from its own sources: every string literal
// (adjacent literals joined, escapes decoded, printf conversions turned into "{}" holes),
// cut into lines, whitespace-normalised, without lines that hold no letter, sorted and
// de-duplicated, written as a C++ file that defines `support::vocab::CORPUS`.
//
//   gen_corpus <output.cpp> <source files...>
//
// The output is rewritten only when its text changes, so an edit that adds no literal
// recompiles nothing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned long hex_value(char c) {
  return digit(c) ? static_cast<unsigned long>(c - '0') : static_cast<unsigned long>((c | 0x20) - 'a' + 10);
}

void put_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // Every literal of the file, adjacent ones joined.
  std::vector<std::string> literals() {
    while (i_ < s_.size()) step();
    flush();
    return std::move(out_);
  }

 private:
  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  void flush() {
    if (open_) out_.push_back(std::move(pending_));
    pending_.clear();
    open_ = false;
  }

  void step() {
    const char c = s_[i_];
    if (c == '/' && at(i_ + 1) == '/') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    } else if (c == '/' && at(i_ + 1) == '*') {
      const auto end = s_.find("*/", i_ + 2);
      i_ = end == std::string_view::npos ? s_.size() : end + 2;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i_;
    } else if (c == '#' && at_line_start()) {
      directive();
    } else if (ident_start(c)) {
      identifier();
    } else if (digit(c) || (c == '.' && digit(at(i_ + 1)))) {
      flush();
      number();
    } else if (c == '"') {
      ++i_;
      string_body();
    } else if (c == '\'') {
      flush();
      ++i_;
      char_body();
    } else {
      flush();
      ++i_;
    }
  }

  bool at_line_start() const {
    for (std::size_t k = i_; k > 0; --k) {
      const char p = s_[k - 1];
      if (p == '\n') return true;
      if (p != ' ' && p != '\t') return false;
    }
    return true;
  }

  // Include paths are file names of the build, not of the program's messages.
  void directive() {
    flush();
    std::size_t k = i_ + 1;
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    if (s_.substr(k, 7) == "include") {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    } else {
      ++i_;
    }
  }

  void identifier() {
    const std::size_t start = i_;
    while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
    const std::string_view id = s_.substr(start, i_ - start);
    const char next = at(i_);
    if (next == '"' && (id == "R" || id == "u8R" || id == "uR" || id == "UR" || id == "LR")) {
      ++i_;
      raw_body();
    } else if (next == '"' && (id == "u8" || id == "u" || id == "U" || id == "L")) {
      ++i_;
      string_body();
    } else if (next == '\'' && (id == "u8" || id == "u" || id == "U" || id == "L")) {
      flush();
      ++i_;
      char_body();
    } else {
      flush();
    }
  }

  // A preprocessing number, digit separators and exponent signs included.
  void number() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if ((c == '+' || c == '-') && i_ > 0 && std::strchr("eEpP", s_[i_ - 1]) != nullptr) {
        ++i_;
      } else if (ident_char(c) || c == '.' || (c == '\'' && ident_char(at(i_ + 1)))) {
        ++i_;
      } else {
        break;
      }
    }
  }

  void char_body() {
    while (i_ < s_.size() && s_[i_] != '\'' && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  void suffix() {
    while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
  }

  void raw_body() {
    const auto paren = s_.find('(', i_);
    if (paren == std::string_view::npos) {
      i_ = s_.size();
      return;
    }
    const std::string close = ")" + std::string(s_.substr(i_, paren - i_)) + "\"";
    const auto end = s_.find(close, paren + 1);
    const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
    pending_.append(s_.substr(paren + 1, stop - paren - 1));
    open_ = true;
    i_ = end == std::string_view::npos ? s_.size() : end + close.size();
    suffix();
  }

  void string_body() {
    open_ = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\n') break;  // unterminated: stop at the line end
      if (c != '\\') {
        pending_.push_back(c);
        ++i_;
        continue;
      }
      escape();
    }
    suffix();
  }

  void escape() {
    const char e = at(i_ + 1);
    i_ += 2;
    switch (e) {
      case 'n': pending_.push_back('\n'); return;
      case 't': pending_.push_back('\t'); return;
      case 'r': pending_.push_back('\r'); return;
      case 'v': pending_.push_back('\v'); return;
      case 'f': pending_.push_back('\f'); return;
      case 'a': pending_.push_back('\a'); return;
      case 'b': pending_.push_back('\b'); return;
      case '\n': return;  // line continuation
      case 'x': {
        unsigned long v = 0;
        while (i_ < s_.size() && hex(s_[i_])) v = v * 16 + hex_value(s_[i_++]);
        pending_.push_back(static_cast<char>(v & 0xFF));
        return;
      }
      case 'u':
      case 'U': {
        unsigned long v = 0;
        for (std::size_t n = e == 'u' ? 4 : 8; n > 0 && i_ < s_.size() && hex(s_[i_]); --n)
          v = v * 16 + hex_value(s_[i_++]);
        put_utf8(pending_, v > 0x10FFFF ? 0xFFFD : v);
        return;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = static_cast<unsigned>(e - '0');
          for (int k = 0; k < 2 && at(i_) >= '0' && at(i_) <= '7'; ++k) v = v * 8 + static_cast<unsigned>(s_[i_++] - '0');
          pending_.push_back(static_cast<char>(v & 0xFF));
          return;
        }
        pending_.push_back(e);  // \\ \" \' \?
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string pending_;
  bool open_ = false;
  std::vector<std::string> out_;
};

// printf conversions ("%s", "%5.2f", "%lld") become "{}" holes; "%%" becomes "%".
std::string printf_to_holes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    while (k < s.size() && std::strchr("-+#0", s[k]) != nullptr && s[k] != '\0') ++k;
    while (k < s.size() && (digit(s[k]) || s[k] == '*')) ++k;
    if (k < s.size() && s[k] == '.') {
      ++k;
      while (k < s.size() && (digit(s[k]) || s[k] == '*')) ++k;
    }
    while (k < s.size() && std::strchr("hljztLq", s[k]) != nullptr && s[k] != '\0') ++k;
    if (k < s.size() && std::strchr("diouxXeEfFgGaAcsp", s[k]) != nullptr && s[k] != '\0') {
      out += "{}";
      i = k;
    } else {
      out.push_back('%');
    }
  }
  return out;
}

// Length of the Unicode White_Space character at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;                      // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                        // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                                     // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                        // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                        // U+3000
  return 0;
}

std::string normalize(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = space_at(s.substr(i)); n > 0) {
      gap = true;
      i += n;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(s[i++]);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A line worth keeping: readable text with a letter (any non-ASCII character may be one;
// the program's own index decides).
bool keep(std::string_view line) {
  bool letter = false;
  for (char ch : line) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
  }
  return letter && valid_utf8(line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: gen_corpus <output.cpp> <source files...>\n";
    return 2;
  }
  std::set<std::string> lines;
  for (int a = 2; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    if (!in) {
      std::cerr << "gen_corpus: cannot read " << argv[a] << "\n";
      return 1;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    for (const std::string& literal : Lexer(text).literals()) {
      const std::string holes = printf_to_holes(literal);
      std::string_view rest = holes;
      while (true) {
        const auto nl = rest.find('\n');
        std::string line = normalize(rest.substr(0, nl));
        if (keep(line)) lines.insert(std::move(line));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  std::string body;
  for (const auto& l : lines) body += l + "\n";
  std::string delim = "vocab";
  while (body.find(")" + delim + "\"") != std::string::npos) delim += "_";
  std::string out =
      "// Generated by tools/vocab/gen_corpus from the program's sources; do not edit.\n"
      "#include \"support/vocab.h\"\n\n"
      "namespace support::vocab {\n"
      "namespace {\n"
      "constexpr char kCorpus[] = R\"" + delim + "(" + body + ")" + delim + "\";\n"
      "}  // namespace\n"
      "const std::string_view CORPUS{kCorpus, sizeof kCorpus - 1};\n"
      "}  // namespace support::vocab\n";
  {
    std::ifstream old(argv[1], std::ios::binary);
    std::stringstream prev;
    if (old) prev << old.rdbuf();
    if (old && prev.str() == out) return 0;
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << out;
    if (!o) {
      std::cerr << "gen_corpus: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::cerr << "gen_corpus: cannot write " << argv[1] << "\n";
    return 1;
  }
  std::cerr << "gen_corpus: " << lines.size() << " lines, " << body.size() << " bytes\n";
  return 0;
}
