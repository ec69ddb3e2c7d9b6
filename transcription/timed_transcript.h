#pragma once
// The timed result of one decode: the text plus the spans (segments, words) the engine
// placed in time, and their JSON form. Header-only so that meeting processing can carry
// and store these values without linking the speech engine.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace transcription::asr_engine {

// Granularity of a timed result, in the order the engine reports it.
enum class TimedKind { None, Segment, Word, Token };

inline std::string_view timed_kind_name(TimedKind kind) {
  switch (kind) {
    case TimedKind::None: return "none";
    case TimedKind::Segment: return "segment";
    case TimedKind::Word: return "word";
    case TimedKind::Token: return "token";
  }
  return "none";
}

// One piece of text with its start and end, in seconds of the decoded samples.
struct TimedSpan {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string text;

  bool operator==(const TimedSpan&) const = default;
};

struct TimedTranscript {
  std::string text;
  std::vector<TimedSpan> segments;
  std::vector<TimedSpan> words;
  TimedKind kind = TimedKind::None;

  bool operator==(const TimedTranscript&) const = default;
};

// ---- JSON: keys in the order written here --------------------------------------------

inline void to_json(nlohmann::ordered_json& j, const TimedSpan& s) {
  j = nlohmann::ordered_json{{"startSeconds", s.start_seconds}, {"endSeconds", s.end_seconds}, {"text", s.text}};
}

inline void to_json(nlohmann::ordered_json& j, const TimedTranscript& t) {
  j = nlohmann::ordered_json{{"text", t.text}, {"kind", timed_kind_name(t.kind)}, {"segments", t.segments},
                             {"words", t.words}};
}

namespace json_detail {

template <class Json>
std::string found(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  if (v.is_number()) return "number `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

template <class Json>
std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + found(v) + ", expected " + std::string(expected));
}

}  // namespace json_detail

// "none", "segment", "word" or "token"; anything else is an unknown variant.
template <class Json>
std::expected<TimedKind, std::string> timed_kind_from_json(const Json& v) {
  if (!v.is_string()) return json_detail::invalid_type(v, "one of `none`, `segment`, `word`, `token`");
  const auto& name = v.template get_ref<const std::string&>();
  for (TimedKind k : {TimedKind::None, TimedKind::Segment, TimedKind::Word, TimedKind::Token})
    if (name == timed_kind_name(k)) return k;
  return std::unexpected("unknown variant `" + name + "`, expected one of `none`, `segment`, `word`, `token`");
}

template <class Json>
std::expected<TimedSpan, std::string> timed_span_from_json(const Json& v) {
  if (!v.is_object()) return json_detail::invalid_type(v, "struct TimedSpan");
  TimedSpan span;
  for (const char* key : {"startSeconds", "endSeconds", "text"}) {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (std::string_view(key) == "text") {
      if (!it->is_string()) return json_detail::invalid_type(*it, "a string");
      span.text = it->template get<std::string>();
    } else {
      if (!it->is_number()) return json_detail::invalid_type(*it, "f64");
      (std::string_view(key) == "startSeconds" ? span.start_seconds : span.end_seconds) =
          it->template get<double>();
    }
  }
  return span;
}

template <class Json>
std::expected<TimedTranscript, std::string> timed_transcript_from_json(const Json& v) {
  if (!v.is_object()) return json_detail::invalid_type(v, "struct TimedTranscript");
  TimedTranscript t;
  auto text = v.find("text");
  if (text == v.end()) return std::unexpected(std::string("missing field `text`"));
  if (!text->is_string()) return json_detail::invalid_type(*text, "a string");
  t.text = text->template get<std::string>();
  auto kind_it = v.find("kind");
  if (kind_it == v.end()) return std::unexpected(std::string("missing field `kind`"));
  auto kind = timed_kind_from_json(*kind_it);
  if (!kind) return std::unexpected(kind.error());
  t.kind = *kind;
  for (auto [key, out] : {std::pair{"segments", &t.segments}, std::pair{"words", &t.words}}) {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_array()) return json_detail::invalid_type(*it, "a sequence");
    for (const auto& item : *it) {
      auto span = timed_span_from_json(item);
      if (!span) return std::unexpected(span.error());
      out->push_back(std::move(*span));
    }
  }
  return t;
}

}  // namespace transcription::asr_engine
