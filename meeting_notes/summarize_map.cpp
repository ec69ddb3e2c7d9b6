#include "meeting_notes/summarize_map.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "meeting_notes/summarize_heuristics.h"

namespace meeting_notes::summarize {

namespace {

using json = nlohmann::json;

constexpr std::string_view kMapGrammarHead =
    R"GBNF(root ::= "{" ws "\"narrative\"" ws ":" ws string ws "," ws "\"actions\"" ws ":" ws items ws "," ws "\"decisions\"" ws ":" ws items ws "," ws "\"questions\"" ws ":" ws items ws "}"
items ::= "[" ws "]" | "[" ws item (ws "," ws item)* ws "]"
item ::= "{" ws "\"text\"" ws ":" ws string ws "," ws "\"segment\"" ws ":" ws evid ws "}"
string ::= "\"" char* "\""
char ::= [^"\\] | "\\" ["\\/bfnrt]
evid ::= )GBNF";
constexpr std::string_view kMapGrammarTail = "\nws ::= [ \\t\\n]*\n";

std::string read_narrative(std::string_view text) {
  constexpr std::string_view kKey = "\"narrative\"";
  auto at = text.find(kKey);
  if (at == std::string_view::npos) return {};
  at += kKey.size();
  auto skip = [&] {
    while (at < text.size() && base::text::is_ascii_space(text[at])) ++at;
  };
  skip();
  if (at >= text.size() || text[at] != ':') return {};
  ++at;
  skip();
  if (at >= text.size() || text[at] != '"') return {};
  ++at;
  std::string read;
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '"') return read;
    if (c == '\\') {
      if (at >= text.size()) break;
      const char e = text[at++];
      read += e == 't' ? '\t' : e == 'n' ? '\n' : e;
    } else {
      read += c;
    }
  }
  // Cut off inside the narrative: keep its complete sentences.
  const auto end = read.find_last_of(".!?");
  return end == std::string::npos ? std::string() : read.substr(0, end + 1);
}

// An item written as {"text": …, "segment": …} or as ["text", "segment"].
std::optional<ExtractedItem> read_item(std::string_view value) {
  const auto j = parse_json_strict(value);
  if (!j) return std::nullopt;
  if (j->is_object()) {
    const auto text = j->find("text");
    const auto segment = j->find("segment");
    if (text == j->end() || segment == j->end() || !text->is_string() || !segment->is_string()) return std::nullopt;
    return ExtractedItem{text->get<std::string>(), segment->get<std::string>()};
  }
  if (j->is_array() && j->size() == 2 && (*j)[0].is_string() && (*j)[1].is_string())
    return ExtractedItem{(*j)[0].get<std::string>(), (*j)[1].get<std::string>()};
  return std::nullopt;
}

void keep_unique(std::vector<ExtractedItem>& kept, std::vector<ExtractedItem>& items, std::uint64_t& duplicates) {
  for (auto& item : items) {
    if (std::any_of(kept.begin(), kept.end(), [&](const ExtractedItem& k) { return same_item(k.text, item.text); })) {
      ++duplicates;
    } else {
      kept.push_back(std::move(item));
    }
  }
}

}  // namespace

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  bool repeated = false;
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  auto j = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (j.is_discarded() || repeated) return std::nullopt;
  return j;
}

std::optional<std::string> map_grammar(const std::vector<std::string>& labels) {
  if (labels.empty()) return std::nullopt;
  std::string out(kMapGrammarHead);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += " | ";
    out += "\"\\\"";
    out += labels[i];
    out += "\\\"\"";
  }
  out += kMapGrammarTail;
  return out;
}

std::string strip_fences(std::string_view text) {
  auto t = base::text::trim(text);
  if (!t.starts_with("```")) return std::string(t);
  const auto nl = t.find('\n');
  if (nl == std::string_view::npos) return {};
  t = base::text::trim_end(t.substr(nl + 1));
  if (t.ends_with("```")) t.remove_suffix(3);
  return std::string(base::text::trim(t));
}

MapExtract parse_map_output(std::string_view output, const std::vector<std::string>& labels,
                            std::string_view chunk_text) {
  const std::string text = strip_fences(output);
  MapExtract extract;
  extract.narrative = read_narrative(text);

  struct Found {
    int bucket;
    ExtractedItem item;
  };
  std::vector<Found> found;
  std::size_t depth = 0;
  bool in_string = false, escaped = false, item_open = false;
  int bucket = -1;
  std::size_t item_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    const std::string_view rest = std::string_view(text).substr(i);
    if (c == '"') {
      if (depth <= 1) {
        if (rest.starts_with("\"actions\"")) bucket = 0;
        if (rest.starts_with("\"decisions\"")) bucket = 1;
        if (rest.starts_with("\"questions\"")) bucket = 2;
      }
      in_string = true;
    } else if (c == '{') {
      if (depth == 1) {
        item_open = true;
        item_start = i;
      }
      ++depth;
    } else if (c == '}') {
      if (depth == 2 && item_open && bucket >= 0) {
        if (auto item = read_item(std::string_view(text).substr(item_start, i + 1 - item_start)))
          found.push_back({bucket, std::move(*item)});
      }
      item_open = false;
      if (depth > 0) --depth;
    }
  }

  for (auto& [b, item] : found) {
    const bool known = std::find(labels.begin(), labels.end(), item.segment) != labels.end();
    std::optional<std::string> accepted;
    if (known) accepted = validate_item(chunk_text, item.text);
    if (accepted) {
      extract.lists[b].push_back({std::move(*accepted), std::move(item.segment)});
    } else {
      ++extract.dropped;
    }
  }
  return extract;
}

MergedExtract merge_extracts(std::vector<MapExtract> extracts) {
  MergedExtract merged;
  for (auto& extract : extracts) {
    merged.dropped += extract.dropped;
    const auto narrative = base::text::trim(extract.narrative);
    if (!narrative.empty()) merged.narratives.emplace_back(narrative);
    keep_unique(merged.actions, extract.lists[0], merged.duplicates);
    keep_unique(merged.decisions, extract.lists[1], merged.duplicates);
    keep_unique(merged.questions, extract.lists[2], merged.duplicates);
  }
  return merged;
}

}  // namespace meeting_notes::summarize
