#include "support/redact.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "support/vocab.h"

namespace support {
namespace {

constexpr std::string_view kMarkerOpen = "\u2039";

bool digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads `n` digits at `s[i]`; false when they are not all there.
bool read_number(std::string_view s, std::size_t& i, std::size_t n, int& value) {
  if (i + n > s.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!digit(s[i + k])) return false;
    value = value * 10 + (s[i + k] - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view s, std::size_t& i, std::string_view chars) {
  if (i >= s.size() || chars.find(s[i]) == std::string_view::npos) return false;
  ++i;
  return true;
}

// A full RFC 3339 date-time: "2025-03-01T09:14:07Z", with optional fraction and a "Z"
// or "±hh:mm" offset; every field in its range.
bool is_rfc3339(std::string_view s) {
  std::size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!read_number(s, i, 4, year) || !expect(s, i, "-") || !read_number(s, i, 2, month) || !expect(s, i, "-") ||
      !read_number(s, i, 2, day) || !expect(s, i, "Tt ") || !read_number(s, i, 2, hour) || !expect(s, i, ":") ||
      !read_number(s, i, 2, minute) || !expect(s, i, ":") || !read_number(s, i, 2, second))
    return false;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  int oh, om;
  if (!expect(s, i, "+-") || !read_number(s, i, 2, oh) || !expect(s, i, ":") || !read_number(s, i, 2, om))
    return false;
  return oh <= 23 && om <= 59 && i == s.size();
}

bool is_level(std::string_view s) {
  return s == "WARN" || s == "INFO" || s == "ERROR" || s == "DEBUG" || s == "TRACE";
}

// "murmel::storage::db": segments that start with a letter or "_" and hold only
// letters, digits and "_".
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  while (true) {
    const auto sep = s.find("::");
    const std::string_view seg = s.substr(0, sep);
    if (seg.empty() || !(ascii_letter(seg[0]) || seg[0] == '_')) return false;
    if (!std::all_of(seg.begin(), seg.end(), [](char c) { return ascii_letter(c) || digit(c) || c == '_'; }))
      return false;
    if (sep == std::string_view::npos) return true;
    s.remove_prefix(sep + 2);
  }
}

// One token pass: keeps the indent, splits the rest at whitespace, rewrites each token
// that holds no marker yet, joins them with single spaces.
template <typename Rewrite>
std::string token_pass(std::string_view text, Rewrite rewrite) {
  const std::size_t indent = std::min(text.find_first_not_of(' '), text.size());
  std::string out(text.substr(0, indent));
  bool first = true;
  for (std::string_view token : base::text::words(text.substr(indent))) {
    if (!first) out.push_back(' ');
    first = false;
    const TokenParts p = trim_punct(token);
    if (p.core.find(kMarkerOpen) != std::string_view::npos) {
      out.append(token);
      continue;
    }
    out.append(rewrite(token, p));
  }
  return out;
}

std::string wrap(const TokenParts& p, std::string_view core) {
  std::string out(p.lead);
  out.append(core);
  out.append(p.trail);
  return out;
}

// Step 3: quoted spans (straight double quotes, grave accents, curly double quotes).
std::string redact_quotes(std::string_view body) {
  struct Quote {
    std::string_view open, close;
  };
  constexpr std::array<Quote, 3> kQuotes = {{{"\"", "\""}, {"`", "`"}, {"\u201C", "\u201D"}}};
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    const Quote* q = nullptr;
    if (c == '"' || c == '`' || c == '\xE2')
      for (const Quote& k : kQuotes)
        if (body.substr(i).starts_with(k.open)) q = &k;
    if (q == nullptr) {
      out.push_back(body[i++]);
      continue;
    }
    const auto close = body.find(q->close, i + q->open.size());
    if (close == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(R_QUOTED);
    i = close + q->close.size();
  }
  return out;
}

// Step 4a: a URL keeps its scheme and host and loses its path; credentials written
// before the host go too. A single "@" with a dotted domain is an e-mail address.
std::string urls_and_emails(std::string_view token, const TokenParts& p) {
  const std::string_view core = p.core;
  if (const auto scheme = core.find("://"); scheme != std::string_view::npos) {
    const auto slash = core.find('/', scheme + 3);
    if (slash == std::string_view::npos) return std::string(token);
    std::string kept(core.substr(0, scheme + 3));
    const std::string_view authority = core.substr(scheme + 3, slash - scheme - 3);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      kept.append(R_QUOTED);
      kept.append(authority.substr(at));
    } else {
      kept.append(authority);
    }
    kept.push_back('/');
    kept.append(R_QUOTED);
    return wrap(p, kept);
  }
  if (const auto at = core.find('@'); at != std::string_view::npos && core.find('@', at + 1) == std::string_view::npos &&
                                      core.substr(at + 1).find('.') != std::string_view::npos)
    return wrap(p, R_EMAIL);
  return std::string(token);
}

// Step 4b: paths, apart from the program's own source locations ("app/x.cpp:3:7").
std::string paths(std::string_view token, const TokenParts& p) {
  const std::string_view core = p.core;
  if (core.find('/') == std::string_view::npos) return std::string(token);
  if (core != "/" && !core.starts_with("/") && !core.starts_with("~/")) {
    constexpr std::array<std::string_view, 4> kOwn = {".cpp", ".cc", ".h", ".hpp"};
    for (auto ext : kOwn)
      if (core.ends_with(ext) || core.find(std::string(ext) + ":") != std::string_view::npos)
        return std::string(token);
  }
  return wrap(p, R_PATH);
}

// Step 4d: long opaque tokens (keys) and long numbers.
std::string tokens_and_numbers(std::string_view token, const TokenParts& p) {
  const std::string_view core = p.core;
  const auto digits = std::count_if(core.begin(), core.end(), digit);
  if (core.size() >= 28 && digits > 0 && std::all_of(core.begin(), core.end(), [](char c) {
        return ascii_letter(c) || digit(c) || c == '+' || c == '-' || c == '=' || c == '_';
      }))
    return wrap(p, R_TOKEN);
  if (digits >= 7 && std::all_of(core.begin(), core.end(), [](char c) { return digit(c) || c == '-'; }))
    return wrap(p, R_DIGITS);
  return std::string(token);
}

bool is_numeric(std::string_view core) {
  return !core.empty() && std::any_of(core.begin(), core.end(), digit) &&
         std::all_of(core.begin(), core.end(), [](char c) { return digit(c) || c == ',' || c == '-' || c == '.'; });
}

// Step 4e: a run of numeric tokens with 7 or more digits in all becomes one marker
// ("555 123 4567").
std::string number_runs(std::string_view text) {
  const std::size_t indent = std::min(text.find_first_not_of(' '), text.size());
  const auto tokens = base::text::words(text.substr(indent));
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < tokens.size()) {
    std::size_t j = i, digits = 0;
    while (j < tokens.size()) {
      const std::string_view core = trim_punct(tokens[j]).core;
      if (core.find(kMarkerOpen) != std::string_view::npos || !is_numeric(core)) break;
      digits += static_cast<std::size_t>(std::count_if(core.begin(), core.end(), digit));
      ++j;
    }
    if (j == i) {
      out.push_back(tokens[i++]);
    } else if (digits >= 7) {
      out.push_back(R_DIGITS);
      i = j;
    } else {
      out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i),
                 tokens.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
  std::string joined(text.substr(0, indent));
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined.push_back(' ');
    joined.append(out[k]);
  }
  return joined;
}

// Step 5: a line that is not one of ours keeps only its structural tokens; each run of
// other words becomes a counted marker.
std::string prose(std::string_view body) {
  const std::size_t indent = std::min(body.find_first_not_of(' '), body.size());
  const std::string n = base::text::one_line(body);
  if (n.empty() || vocab::is_backtrace_frame(n) || vocab::templates().explains(n)) return std::string(body);
  std::string out(body.substr(0, indent));
  std::size_t run = 0;
  bool first = true;
  auto put = [&](std::string_view part) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(part);
  };
  for (std::string_view token : base::text::words(n)) {
    if (vocab::token_is_structural(token)) {
      if (run > 0) put(prose_marker(run));
      run = 0;
      put(token);
    } else {
      ++run;
    }
  }
  if (run > 0) put(prose_marker(run));
  return out;
}

}  // namespace

std::string prose_marker(std::size_t words) {
  return std::string("\u2039redacted-prose:") + std::to_string(words) + "\u203A";
}

HeaderSplit split_header(std::string_view line) {
  if (!line.starts_with('[')) return {{}, line};
  const auto close = line.find(']');
  if (close == std::string_view::npos) return {{}, line};
  const auto words = base::text::words(line.substr(1, close - 1));
  if (words.size() != 3 || !is_rfc3339(words[0]) || !is_level(words[1]) || !is_target(words[2]))
    return {{}, line};
  return {line.substr(0, close + 1), line.substr(close + 1)};
}

TokenParts trim_punct(std::string_view token) {
  constexpr std::string_view kLead = "\"'(<[{";
  constexpr std::string_view kTrail = "\"'),.:;>]}";
  const std::size_t lead = std::min(token.find_first_not_of(kLead), token.size());
  std::string_view rest = token.substr(lead);
  std::size_t core = rest.size();
  while (core > 0 && kTrail.find(rest[core - 1]) != std::string_view::npos) --core;
  return {token.substr(0, lead), rest.substr(0, core), rest.substr(core)};
}

std::string redact_line(std::string_view line, std::string_view account) {
  const HeaderSplit split = split_header(line);
  std::string body(split.body);

  // A panic keeps its site and loses its message.
  if (const auto at = body.find("PANIC at "); at != std::string::npos) {
    const std::size_t from = at + 9;
    const auto end = body.find(": ", from);
    const std::string location = body.substr(from, end == std::string::npos ? std::string::npos : end - from);
    body = body.substr(0, from) + location + ": " + std::string(R_QUOTED);
  }

  // Quoted spans.
  body = redact_quotes(body);

  // Token passes.
  body = token_pass(body, urls_and_emails);
  body = token_pass(body, paths);
  if (!base::text::words(account).empty()) {
    const std::string name = vocab::lower(account);
    body = token_pass(body, [&](std::string_view token, const TokenParts& p) {
      if (vocab::lower(p.core).find(name) == std::string::npos) return std::string(token);
      return wrap(p, R_USER);
    });
  }
  body = token_pass(body, tokens_and_numbers);
  body = number_runs(body);

  // Only our own messages keep their words.
  body = prose(body);

  std::string out(split.header);
  out.append(body);
  return out;
}

std::string redact(std::string_view text, std::string_view account) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(redact_line(line, account));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace support
