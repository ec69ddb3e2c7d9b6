#include "polish/polish_protocol.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace polish::polish_protocol {

namespace {

using json = nlohmann::json;

std::string_view trim_ws(std::string_view s) {
  return base::text::trim(s);
}

// Parses exactly one JSON value from the trimmed line; none on any error or trailing text.
std::optional<json> parse_object(std::string_view line) {
  const auto body = trim_ws(line);
  json j = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A field read: absent (or null) gives an empty optional; a wrong type fails the line.
template <typename T>
bool read_opt(const json& j, const char* key, std::optional<T>& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
  } else {
    if (!it->is_number_unsigned()) return false;
    const auto v = it->template get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
  }
  return true;
}

bool read_strings(const json& j, const char* key, std::vector<std::string>& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
}

}  // namespace

PolishRequest PolishRequest::polish(std::uint64_t id, std::string mode, std::string style, std::uint32_t max_out,
                                    std::uint64_t deadline_ms, std::string text) {
  PolishRequest r;
  r.id = id;
  r.kind = "polish";
  r.mode = std::move(mode);
  r.style = std::move(style);
  r.max_out = max_out;
  r.deadline_ms = deadline_ms;
  r.text = std::move(text);
  return r;
}

PolishRequest PolishRequest::summarize(std::uint64_t id, std::string mode, std::uint32_t max_out,
                                       std::uint64_t deadline_ms, std::string text,
                                       std::optional<std::string> grammar) {
  auto r = polish(id, std::move(mode), "default", max_out, deadline_ms, std::move(text));
  r.kind = "summarize";
  r.grammar = std::move(grammar);
  return r;
}

PolishRequest PolishRequest::count_tokens(std::uint64_t id, std::uint64_t deadline_ms, std::string text) {
  auto r = polish(id, "", "default", 0, deadline_ms, std::move(text));
  r.kind = "count_tokens";
  return r;
}

PolishRequest PolishRequest::derive_preference(std::uint64_t id, std::uint64_t deadline_ms, std::string text,
                                               std::string grammar) {
  auto r = polish(id, "", "default", kDerivePreferenceMaxOut, deadline_ms, std::move(text));
  r.kind = "derive_preference";
  r.grammar = std::move(grammar);
  return r;
}

std::expected<std::string, std::string> PolishRequest::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["kind"] = kind;
  j["mode"] = mode;
  j["style"] = style;
  j["max_out"] = max_out;
  j["deadline_ms"] = deadline_ms;
  j["text"] = text;
  j["topic"] = topic ? nlohmann::ordered_json(*topic) : nlohmann::ordered_json(nullptr);
  if (grammar) j["grammar"] = *grammar;
  if (!preferences.empty()) j["preferences"] = preferences;
  if (!samples.empty()) j["samples"] = samples;
  if (rules) j["rules"] = *rules;
  if (instruction) j["instruction"] = *instruction;
  try {
    return dump(j);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the request is not valid UTF-8: ") + e.what());
  }
}

std::optional<std::string> PolishResponse::into_text() const {
  if (!ok || !text || trim_ws(*text).empty()) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> PolishResponse::token_count() const {
  if (!ok) return std::nullopt;
  if (tokens) return tokens;
  if (!text) return std::nullopt;
  auto digits = trim_ws(*text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string PolishResponse::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["ok"] = ok;
  if (text) j["text"] = *text;
  if (err) j["err"] = *err;
  if (out_tokens) j["out_tokens"] = *out_tokens;
  if (ms) j["ms"] = *ms;
  if (tokens) j["tokens"] = *tokens;
  if (truncated) j["truncated"] = *truncated;
  if (out_capped) j["out_capped"] = *out_capped;
  // The sidecar only ever puts valid UTF-8 here; replace rather than fail if not.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<PolishReady> parse_ready(std::string_view line) {
  const auto j = parse_object(line);
  if (!j) return std::nullopt;
  const auto type = j->find("type");
  const auto version = j->find("version");
  const auto loaded = j->find("model_loaded");
  if (type == j->end() || !type->is_string() || type->get<std::string>() != "ready") return std::nullopt;
  if (version == j->end() || !version->is_string()) return std::nullopt;
  if (loaded == j->end() || !loaded->is_boolean()) return std::nullopt;
  return PolishReady{version->get<std::string>(), loaded->get<bool>()};
}

std::optional<PolishResponse> parse_response(std::string_view line) {
  const auto j = parse_object(line);
  if (!j) return std::nullopt;
  PolishResponse r;
  std::optional<std::uint64_t> id;
  std::optional<bool> ok;
  if (!read_opt(*j, "id", id) || !id || !read_opt(*j, "ok", ok) || !ok) return std::nullopt;
  r.id = *id;
  r.ok = *ok;
  if (!read_opt(*j, "text", r.text) || !read_opt(*j, "err", r.err) || !read_opt(*j, "out_tokens", r.out_tokens) ||
      !read_opt(*j, "ms", r.ms) || !read_opt(*j, "tokens", r.tokens) || !read_opt(*j, "truncated", r.truncated) ||
      !read_opt(*j, "out_capped", r.out_capped))
    return std::nullopt;
  return r;
}

std::optional<PolishResponse> parse_response_for(std::string_view line, std::uint64_t id) {
  auto r = parse_response(line);
  if (!r || r->id != id) return std::nullopt;
  return r;
}

std::expected<PolishRequest, RequestError> parse_request(std::string_view line) {
  const auto j = parse_object(line);
  if (!j) return std::unexpected(RequestError{std::nullopt, "the request is not one JSON object"});
  std::optional<std::uint64_t> id;
  if (!read_opt(*j, "id", id) || !id) return std::unexpected(RequestError{std::nullopt, "the request has no id"});
  PolishRequest r;
  r.id = *id;
  std::optional<std::string> kind, mode, style, text;
  std::optional<std::uint32_t> max_out;
  std::optional<std::uint64_t> deadline;
  const bool typed = read_opt(*j, "kind", kind) && read_opt(*j, "mode", mode) && read_opt(*j, "style", style) &&
                     read_opt(*j, "max_out", max_out) && read_opt(*j, "deadline_ms", deadline) &&
                     read_opt(*j, "text", text) && read_opt(*j, "topic", r.topic) &&
                     read_opt(*j, "grammar", r.grammar) && read_strings(*j, "preferences", r.preferences) &&
                     read_strings(*j, "samples", r.samples) && read_opt(*j, "rules", r.rules) &&
                     read_opt(*j, "instruction", r.instruction);
  if (!typed) return std::unexpected(RequestError{r.id, "a request field has the wrong type"});
  if (!kind || !text) return std::unexpected(RequestError{r.id, "the request lacks its kind or text"});
  r.kind = std::move(*kind);
  r.mode = mode.value_or("");
  r.style = style.value_or("default");
  r.max_out = max_out.value_or(0);
  r.deadline_ms = deadline.value_or(0);
  r.text = std::move(*text);
  return r;
}

namespace {

struct Search {
  std::string_view text;
  std::uint64_t budget;
  std::uint64_t overhead;
  TokenCounter& counter;

  bool fits(std::string_view s) const {
    const auto n = counter.count_tokens(s);
    return n && *n <= budget && overhead <= budget - *n;
  }
  // The largest k in 0..n for which piece(k) fits (piece(0) is never counted).
  template <typename Piece>
  std::size_t largest(std::size_t n, Piece piece) const {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo + 1) / 2;
      if (fits(piece(mid)))
        lo = mid;
      else
        hi = mid - 1;
    }
    return lo;
  }
};

}  // namespace

Fitted fit_to_budget(std::string_view text, std::uint64_t budget, TokenCounter& counter, std::uint64_t overhead) {
  if (budget == 0) return {"", !text.empty()};
  const Search search{text, budget, overhead, counter};
  if (search.fits(text)) return {std::string(text), false};

  // Lines: "\n" or "\r\n" separate; a final line feed makes no empty last line.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = text.substr(start, nl - start);
    if (nl < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  const auto join = [&](std::size_t k) {
    std::string out;
    for (std::size_t i = 0; i < k; ++i) {
      if (i) out += '\n';
      out += lines[i];
    }
    return out;
  };
  if (!lines.empty()) {
    const auto k = search.largest(lines.size(), join);
    if (k > 0) return {join(k) + "\n[truncated]", true};
  }

  // Character boundaries (Unicode scalar values), then the same search over them.
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size();) {
    base::text::next(text, i);
    ends.push_back(i);
  }
  const auto k = search.largest(ends.size(), [&](std::size_t n) { return text.substr(0, ends[n - 1]); });
  return {std::string(text.substr(0, k ? ends[k - 1] : 0)), true};
}

std::uint64_t next_polish_request_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::size_t word_count(std::string_view text) {
  return base::text::words(text).size();
}

}  // namespace polish::polish_protocol
