#include "meeting_notes/summarize_heuristics.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "base/text.h"

namespace meeting_notes::summarize {

namespace {

using sv = std::string_view;

constexpr auto kCommon = std::to_array<sv>({
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "january", "february", "march",
    "april", "may", "june", "july", "august", "september", "october", "november", "december", "everything",
    "nothing", "something", "anything", "everywhere", "somewhere", "nowhere", "coffee", "tea", "lunch", "dinner",
    "breakfast", "traffic", "revenue", "sales", "budget", "money", "weather", "rain", "food", "water", "work",
    "life", "team", "morning", "afternoon", "evening", "tonight", "weekend", "week", "month", "year", "quarter",
    "noon", "midnight", "people", "things", "stuff", "nobody", "none", "each", "every", "all", "both", "some",
    "most", "many", "much", "more", "less", "other", "another", "such", "same", "which", "where", "while",
    "because", "although", "after", "before", "since", "until", "during", "without", "with", "for", "from", "into",
    "onto", "over", "under", "about", "again", "still", "even", "only", "never", "always", "often", "sometimes",
    "usually", "soon", "later", "earlier", "otherwise", "instead", "anyway", "meanwhile", "though", "however",
    "therefore", "plus", "or", "nor", "yet", "not", "pricing", "price", "prices", "product", "design", "support",
    "finance", "legal", "customer", "customers", "client", "clients", "launch", "release", "deadline", "meeting",
    "call", "plan", "project", "demo", "deck", "doc", "report", "update", "marketing", "engineering", "hiring",
    "onboarding", "billing", "growth", "progress",
});
static_assert(kCommon.size() == 147);

constexpr auto kNonName = std::to_array<sv>({
    "nice", "happy", "thanks", "thank", "good", "great", "hard", "easy", "yes", "no", "yeah", "yep", "nope",
    "honestly", "sure", "okay", "ok", "well", "glad", "fine", "right", "sorry", "hopefully", "actually",
    "basically", "really", "maybe", "perhaps", "probably", "definitely", "certainly", "clearly", "obviously",
    "please", "hi", "hello", "hey", "welcome", "cool", "awesome", "fair", "true", "important", "worth", "free",
    "ready", "next", "first", "last", "just", "now", "today", "tomorrow", "here", "excited", "safe", "likely",
    "unlikely", "able", "quick", "back", "lovely", "fun", "interesting", "funny", "weird", "strange", "sad",
    "tough", "impossible", "possible", "better", "best", "kind", "time", "nothing", "everybody", "anybody",
    "anyone", "somebody", "you", "he", "she", "his", "her", "their", "your", "let's", "lets", "oh", "um", "uh",
    "so", "and", "but", "also", "then", "quite", "very", "too", "exactly", "absolutely", "totally", "agreed",
});
static_assert(kNonName.size() == 104);

constexpr auto kImperative = std::to_array<sv>({
    "send", "book", "schedule", "email", "call", "share", "draft", "write", "update", "review", "check", "prepare",
    "finish", "fix", "ship", "file", "create", "add", "confirm", "ask", "invite", "circulate", "post", "follow",
    "set", "reach", "get", "find", "look", "test", "submit", "sign", "order", "contact", "loop",
});
static_assert(kImperative.size() == 35);

constexpr auto kCommitment = std::to_array<sv>({
    " will ", "'ll ", " need to ", " needs to ", " has to ", " have to ", " must ", " should ", " to do",
    "follow up", "going to ", " by friday", " by monday",
});
static_assert(kCommitment.size() == 13);

constexpr auto kQuestionMarkers = std::to_array<sv>({
    "open question", "still open", "unresolved", "undecided", "not yet decided", "still unclear",
});
static_assert(kQuestionMarkers.size() == 6);

constexpr auto kOpenDecision = std::to_array<sv>({
    "asked whether", "asked if", "decided whether", "decide whether", "nobody decided", "no one decided",
    "not decided", "haven't decided", "hasn't decided", "didn't decide", "did not decide", "not yet decided",
    "undecided", "still deciding",
});
static_assert(kOpenDecision.size() == 14);

constexpr auto kStatus = std::to_array<sv>({
    "is complete", "is completed", "was completed", "is done", "was done", "is finished", "was finished",
    "is final", "was finalized", "is finalized", "was a success", "is resolved", "was resolved", "went well",
    "is wrapped up", "was wrapped up",
});
static_assert(kStatus.size() == 16);

constexpr auto kAbbreviations = std::to_array<sv>({
    "e.g", "i.e", "mrs", "approx", "prof", "eg", "ie", "dr", "mr", "ms", "sr", "jr", "st", "vs", "cf", "ca", "mt",
});

constexpr auto kCourtesy = std::to_array<sv>({
    "thanks", "thank", "hi", "hello", "hey", "cheers", "congrats", "congratulations", "bye", "goodbye", "nice",
    "great", "good", "glad", "happy", "welcome", "lovely", "cool", "awesome", "sorry", "appreciate", "appreciated",
    "pleasure", "morning", "afternoon", "evening", "night", "kudos",
});
static_assert(kCourtesy.size() == 28);

constexpr auto kFiller = std::to_array<sv>({
    "everyone", "everybody", "all", "y'all", "you", "guys", "folks", "team", "again", "so", "much", "very",
    "really", "too", "today", "here", "and", "to", "see", "meet", "have", "having", "be", "being", "back", "us",
    "for", "joining", "coming", "the", "time", "call", "chat", "day", "weekend", "week", "about", "late", "i",
    "i'm", "im", "a", "one", "of", "both", "lot", "oh", "well", "ok", "okay", "also",
});
static_assert(kFiller.size() == 51);

constexpr auto kCourtesyObject = std::to_array<sv>({
    "it", "that", "this", "your", "everyone's", "everybody's", "my", "our", "me", "them", "him", "her", "his",
    "their", "help", "helping", "hosting", "host", "together", "numbers", "patience", "waiting", "flagging",
    "input", "feedback", "support", "effort", "efforts", "work", "hard", "great", "good", "nice", "sharing",
    "listening", "attending", "dialing", "dialling", "in", "showing", "up", "staying", "organizing", "organising",
    "update", "updates", "notes", "launch", "win", "promotion", "birthday", "anniversary", "news", "presentation",
    "demo", "thoughts", "questions", "everything", "invite", "invitation", "intro", "introduction", "quick",
    "turnaround",
});
static_assert(kCourtesyObject.size() == 64);

constexpr auto kObjectFiller = std::to_array<sv>({
    "everyone", "everybody", "all", "y'all", "you", "guys", "folks", "team", "again", "so", "much", "very",
    "really", "too", "here", "and", "us", "the", "a", "of", "both", "lot", "i", "joining", "coming", "being", "be",
    "call", "chat", "also",
});
static_assert(kObjectFiller.size() == 30);

constexpr auto kTimeWords = std::to_array<sv>({
    "back", "week", "weeks", "day", "days", "today", "tonight", "tomorrow", "to", "have", "having", "one", "late",
    "early", "earlier", "later", "weekend", "next", "until", "till", "by", "before", "after", "month", "months",
    "quarter", "year", "date", "deadline",
});
static_assert(kTimeWords.size() == 29);

constexpr auto kBusiness = std::to_array<sv>({
    "demo", "call", "deal", "plan", "date", "pilot", "price", "launch", "budget", "meeting", "release", "offsite",
    "contract", "deadline", "presentation",
});
static_assert(kBusiness.size() == 15);

struct CourtesyVerb {
  sv verb;
  std::array<sv, 2> partners;
};
constexpr std::array<CourtesyVerb, 6> kCourtesyVerbs{{
    {"make", {"time", ""}},
    {"taking", {"notes", "time"}},
    {"making", {"time", ""}},
    {"pulling", {"together", ""}},
    {"putting", {"together", ""}},
    {"setting", {"up", ""}},
}};

constexpr auto kStopWords = std::to_array<sv>({
    "the", "and", "for", "are", "was", "its", "our", "you", "has", "not", "but", "will", "that", "this", "with",
    "have", "from", "into", "also", "then", "than", "they", "about",
});

// Single words of the disfluency phrases.
constexpr auto kDisfluency = std::to_array<sv>({
    "like", "you", "know", "sort", "of", "kind", "i", "guess", "basically", "literally", "let", "me", "rephrase",
    "sorry", "meant", "scratch", "that", "wait", "no", "mean",
});

constexpr auto kNameRefused = std::to_array<sv>({
    "a", "i", "it", "if", "an", "my", "we", "me", "the", "how", "why", "who", "our", "this", "that", "they", "what",
    "when", "them", "there", "these", "those", "nobody", "someone", "whether", "everyone",
});

constexpr auto kOwnerRefused = std::to_array<sv>({
    "a", "it", "if", "an", "my", "so", "the", "how", "why", "who", "our", "and", "this", "that", "they", "what",
    "when", "also", "then", "there", "nobody", "someone", "whether", "everyone",
});

constexpr auto kOwnerVerbs = std::to_array<sv>({
    "will ", "to ", "should ", "must ", "needs to ", "has to ", "is going to ", "agreed to ", "offered to ",
    "promised to ", "owns ", "can ", "is on ",
});

constexpr auto kWeekdays = std::to_array<sv>({
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
});

template <std::size_t N>
bool in(const std::array<sv, N>& list, sv word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

template <std::size_t N>
bool contains_any(sv text, const std::array<sv, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](sv p) { return text.find(p) != sv::npos; });
}

template <std::size_t N>
bool starts_with_any(sv text, const std::array<sv, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](sv p) { return text.starts_with(p); });
}

bool is_apostrophe(std::int32_t c) { return c == 0x27 || c == 0x2019; }

// Runs of characters for which `keep` holds, as views into `text`.
template <typename Keep>
std::vector<sv> runs(sv text, Keep keep) {
  std::vector<sv> out;
  std::size_t start = sv::npos;
  for (const auto& cp : code_points(text)) {
    if (keep(cp.c)) {
      if (start == sv::npos) start = cp.at;
    } else if (start != sv::npos) {
      out.push_back(text.substr(start, cp.at - start));
      start = sv::npos;
    }
  }
  if (start != sv::npos) out.push_back(text.substr(start));
  return out;
}

std::size_t char_count(sv text) { return code_points(text).size(); }

sv strip_start_non_alnum(sv word) {
  for (const auto& cp : code_points(word))
    if (base::text::is_alnum(cp.c)) return word.substr(cp.at);
  return {};
}

// Step 2 of the name test: a capital followed only by small letters.
bool capitalised(sv word) {
  const auto cps = code_points(word);
  if (cps.empty() || !base::text::is_upper(cps[0].c)) return false;
  return std::all_of(cps.begin() + 1, cps.end(), [](const CodePoint& cp) { return base::text::is_lower(cp.c); });
}

bool name_shaped(sv stripped) {
  if (!capitalised(stripped)) return false;
  const auto low = base::text::lower(stripped);
  return !in(kNonName, low) && !in(kCommon, low);
}

sv strip_for_name(sv word) {
  return strip_ends(word, [](std::int32_t c) { return base::text::is_alnum(c) || c == 0x27; });
}

bool starts_upper(sv word) {
  const auto cps = code_points(word.substr(0, std::min<std::size_t>(word.size(), 4)));
  return !cps.empty() && base::text::is_upper(cps[0].c);
}

}  // namespace

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto at = i;
    const auto c = base::text::next(text, i);
    out.push_back({c, at, i - at});
  }
  return out;
}

std::string_view strip_non_alnum(std::string_view text) {
  return strip_ends(text, base::text::is_alnum);
}

std::vector<std::string> content_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : runs(text, base::text::is_alnum)) {
    auto w = base::text::lower(piece);
    if (w.size() >= 3 && !in(kStopWords, w)) out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> anchor_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : runs(text, [](std::int32_t c) { return base::text::is_alnum(c) || is_apostrophe(c); })) {
    if (char_count(piece) <= 3) continue;
    auto w = base::text::lower(piece);
    if (!in(kDisfluency, w)) out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> plain_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : runs(text, base::text::is_alnum)) out.push_back(base::text::lower(piece));
  return out;
}

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string buf;
  const auto cps = code_points(text);
  auto flush = [&] {
    const auto t = base::text::trim(buf);
    if (!t.empty()) out.emplace_back(t);
    buf.clear();
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    buf.append(text.substr(cps[i].at, cps[i].len));
    const auto c = cps[i].c;
    if (c != '.' && c != '!' && c != '?') continue;
    if (i + 1 < cps.size() && !base::text::is_space(cps[i + 1].c)) continue;
    if (c == '.') {
      sv b = buf;
      while (b.ends_with('.')) b.remove_suffix(1);
      // The last word, found from the end so a long run of abbreviations stays linear.
      std::size_t start = b.size();
      while (start > 0) {
        std::size_t at = start;
        if (base::text::is_space(base::text::prev(b, at))) break;
        start = at;
      }
      const auto word = b.substr(start);
      const auto w = base::text::lower(strip_start_non_alnum(word));
      if (in(kAbbreviations, w)) continue;
      if (w == "a.m" || w == "p.m") {
        std::size_t j = i + 1;
        while (j < cps.size() && base::text::is_space(cps[j].c)) ++j;
        if (j < cps.size() && (base::text::is_lower(cps[j].c) || u_isdigit(cps[j].c))) continue;
      }
    }
    flush();
  }
  flush();
  return out;
}

bool says_completion(std::string_view text) {
  if (text.find("went well") != sv::npos) return true;
  for (auto w : runs(text, base::text::is_alnum)) {
    if (w == "done") return true;
    for (sv prefix : {"finish", "complet", "final", "resolv", "wrap", "success"})
      if (w.starts_with(prefix)) return true;
  }
  return false;
}

bool status_supported(std::string_view transcript, std::string_view claim) {
  const auto low = base::text::lower(claim);
  std::size_t e = sv::npos;
  for (sv phrase : kStatus) e = std::min(e, low.find(phrase));
  if (e == sv::npos) return true;
  auto subject = content_words(sv(low).substr(0, e));
  if (subject.empty()) {
    for (auto& w : content_words(low)) {
      const bool in_phrase =
          std::any_of(kStatus.begin(), kStatus.end(), [&](sv p) { return p.find(w) != sv::npos; });
      if (!says_completion(w) && !in_phrase) subject.push_back(std::move(w));
    }
  }
  const auto sentences = split_sentences(transcript);
  if (sentences.empty()) return false;
  auto matches = [](sv a, sv b) {
    return a == b || (a.size() > 4 && b.size() > 4 && a.substr(0, 5) == b.substr(0, 5));
  };
  for (const auto& sentence : sentences) {
    const auto sl = base::text::lower(sentence);
    if (!says_completion(sl)) continue;
    if (subject.empty()) return true;
    const auto words = content_words(sl);
    const bool all = std::all_of(subject.begin(), subject.end(), [&](const std::string& s) {
      return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return matches(s, w); });
    });
    if (all) return true;
  }
  return false;
}

bool is_strong_question(std::string_view text) {
  const auto cps = code_points(text);
  std::size_t end = cps.size();
  while (end > 0 && base::text::is_space(cps[end - 1].c)) --end;
  return (end > 0 && cps[end - 1].c == '?') || contains_any(text, kQuestionMarkers);
}

bool open_about_decision(std::string_view text) { return contains_any(text, kOpenDecision); }

bool starts_imperative(std::string_view text) {
  const auto words = base::text::words(text);
  if (words.empty()) return false;
  return in(kImperative, base::text::lower(strip_non_alnum(words.front())));
}

bool generic_commitment(std::string_view text) {
  std::string padded = " ";
  padded += text;
  padded += ' ';
  return contains_any(sv(padded), kCommitment);
}

bool is_common_word(std::string_view word) { return in(kCommon, word); }
bool is_non_name_word(std::string_view word) { return in(kNonName, word); }

bool is_name_word(std::string_view word) {
  const auto stripped = strip_for_name(word);
  if (stripped.empty() || !name_shaped(stripped)) return false;
  return !in(kNameRefused, base::text::lower(stripped));
}

bool owner_commitment(std::string_view text) {
  const auto t = base::text::trim(text);
  const auto cps = code_points(t);
  std::size_t ws = 0;
  while (ws < cps.size() && !base::text::is_space(cps[ws].c)) ++ws;
  if (ws == cps.size()) return false;
  const sv first = t.substr(0, cps[ws].at);
  sv rest_raw = t.substr(cps[ws].at + cps[ws].len);
  std::size_t k = 0;
  const auto rest_cps = code_points(rest_raw);
  while (k < rest_cps.size() && base::text::is_space(rest_cps[k].c)) ++k;
  rest_raw = k < rest_cps.size() ? rest_raw.substr(rest_cps[k].at) : sv{};
  const auto rest = base::text::lower(rest_raw);
  const auto first_low = base::text::lower(first);
  if (first_low.size() > 2) {
    for (sv suffix : {sv("'ll"), sv("\u2019ll")})
      if (sv(first_low).ends_with(suffix)) return first_low.size() > suffix.size();
  }
  const auto stripped = strip_for_name(first);
  const auto w = base::text::lower(stripped);
  if (w != "i" && w != "we") {
    if (!name_shaped(stripped) || in(kOwnerRefused, w)) return false;
  }
  if (first_low == "we" && rest.size() > 5) {
    if (rest.starts_with("agreed")) return false;
    if (rest.starts_with("will ")) return true;
  }
  if (rest.size() < 3) return false;
  return starts_with_any(sv(rest), kOwnerVerbs);
}

std::optional<std::string> action_owner(std::string_view text, const std::vector<std::string>& names) {
  const auto words = base::text::words(text);
  if (words.size() < 2) return std::nullopt;
  const auto candidate = strip_non_alnum(words[0]);
  const auto verb = base::text::lower(words[1]);
  const bool named = std::find(names.begin(), names.end(), candidate) != names.end();
  if (!named || !is_name_word(candidate)) return std::nullopt;
  for (sv v : {"will", "to", "is", "needs", "should", "agreed", "owns"})
    if (verb == v) return std::string(candidate);
  return std::nullopt;
}

Courtesy pleasantry_clause(const std::vector<std::string_view>& words, const std::vector<std::string>& low) {
  const std::size_t n = std::min(words.size(), low.size());
  if (n == 0) return Courtesy::neutral;
  auto name_like = [&](std::size_t i) {
    return starts_upper(words[i]) && !in(kCourtesy, low[i]) && !in(kFiller, low[i]);
  };
  if (n <= 3) {
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) all = all && name_like(i);
    if (all) return Courtesy::neutral;
  }
  std::size_t head = 0;
  while (head < n && (low[head] == "so" || low[head] == "oh" || low[head] == "ok" || low[head] == "and" ||
                      low[head] == "well" || low[head] == "okay" || low[head] == "also"))
    ++head;
  if (head == n) return Courtesy::substantive;
  const sv h = low[head];
  const bool appreciate = h == "appreciate" || h == "appreciated";
  const bool thanks_head = h == "thank" || h == "thanks" || h == "cheers" || h == "congrats" ||
                           h == "congratulations" || h == "kudos" || appreciate;
  const bool greeting =
      h == "hi" || h == "hey" || h == "bye" || h == "hello" || h == "goodbye" || (thanks_head && !appreciate);

  bool scan = !thanks_head;
  if (thanks_head) {
    std::size_t j = head + 1;
    if (h == "thank") {
      if (j < n && low[j] == "you") {
        ++j;
      } else {
        return Courtesy::substantive;
      }
    }
    bool to = false;
    if (j < n && low[j] == "to") {
      to = true;
      ++j;
    }
    const std::size_t skip_from = j;
    while (j < n && ((in(kFiller, low[j]) && low[j] != "for" && low[j] != "the") || name_like(j))) ++j;
    const bool skipped = j > skip_from;
    if (to && !skipped) return Courtesy::substantive;
    if (j == n) return Courtesy::courtesy;
    std::size_t object = n;
    if (low[j] == "for" || low[j] == "on") {
      object = j + 1;
    } else if (appreciate) {
      object = j;
    } else if (to) {
      return Courtesy::substantive;
    } else {
      scan = true;
    }
    if (!scan) {
      bool business = false;
      for (std::size_t k = object; k < n; ++k) business = business || in(kBusiness, low[k]);
      for (std::size_t k = object; k < n; ++k) {
        const sv w = low[k];
        if (starts_upper(words[k])) {
          const sv as_written = words[k];
          if (as_written != "I" && as_written != "I'm" && as_written != "I'd" && as_written != "I've" &&
              as_written != "I'll" && as_written != "Im")
            return Courtesy::substantive;
        }
        if (w == "time") {
          const sv prev = k > 0 ? sv(low[k - 1]) : sv{};
          if (prev == "making" || prev == "taking" || prev == "your" || prev == "make" || prev == "the" ||
              prev == "our")
            continue;
          return Courtesy::substantive;
        }
        if (in(kTimeWords, w)) return Courtesy::substantive;
        const auto verb = std::find_if(kCourtesyVerbs.begin(), kCourtesyVerbs.end(),
                                       [&](const CourtesyVerb& v) { return v.verb == w; });
        if (verb != kCourtesyVerbs.end()) {
          bool partner = false;
          for (std::size_t m = k + 1; m < n; ++m)
            for (sv p : verb->partners) partner = partner || (!p.empty() && low[m] == p);
          if (business || !partner) return Courtesy::substantive;
          continue;
        }
        if (!in(kCourtesyObject, w) && !in(kObjectFiller, w)) return Courtesy::substantive;
      }
      return Courtesy::courtesy;
    }
  }

  // Courtesy scan from the head.
  bool any_courtesy = false;
  auto see_you_before = [&](std::size_t end) {
    for (std::size_t m = head; m + 1 < end; ++m)
      if (low[m] == "see" && low[m + 1] == "you") return true;
    return false;
  };
  for (std::size_t k = head; k < n; ++k) {
    const sv w = low[k];
    bool pass = false;
    if (in(kCourtesy, w) || in(kFiller, w)) {
      pass = true;
    } else if (w == "next" && see_you_before(k)) {
      pass = true;
    } else if (in(kWeekdays, w) && k != 0 && low[k - 1] == "happy") {
      pass = true;
    } else if (name_like(k) && (greeting || (k == n - 1 && k >= head + 2))) {
      pass = true;
    }
    if (!pass) return Courtesy::substantive;
    any_courtesy = any_courtesy || in(kCourtesy, w);
  }
  return see_you_before(n) || any_courtesy ? Courtesy::courtesy : Courtesy::neutral;
}

WordListSizes word_list_sizes() {
  return {kCommon.size(),        kNonName.size(),     kImperative.size(), kCommitment.size(),
          kQuestionMarkers.size(), kOpenDecision.size(), kStatus.size(),     kCourtesy.size(),
          kFiller.size(),        kCourtesyObject.size(), kObjectFiller.size(), kTimeWords.size(),
          kBusiness.size(),      kCourtesyVerbs.size()};
}

}  // namespace meeting_notes::summarize
