#include "polish/polish_stage.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/logging.h"
#include "base/text.h"
#include "models/catalog.h"
#include "models/model_files.h"
#include "polish/polish_checks.h"
#include "polish/polish_planner.h"
#include "polish/polish_pool.h"

namespace polish {

namespace {
using platform::focus::DictationMode;

std::optional<std::string> trimmed_or_none(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  const auto t = base::text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string last_words(std::string_view text, std::size_t n) {
  const auto words = base::text::words(text);
  const std::vector<std::string_view> tail(words.end() - std::min(n, words.size()), words.end());
  return base::text::join(tail, " ");
}

std::string attempt_failed(std::string_view reason) {
  reject(reason);
  return std::string(reason);
}

}  // namespace

std::string_view mode_text(DictationMode mode) {
  switch (mode) {
    case DictationMode::Email: return "email";
    case DictationMode::Document: return "document";
    case DictationMode::Notes: return "notes";
    case DictationMode::Code: return "code";
    case DictationMode::Chat: return "chat";
    case DictationMode::Plain: return "plain";
    case DictationMode::List: return "list";
  }
  return "plain";
}

std::string_view style_text(storage::polish_style::Style style) {
  switch (style) {
    case storage::polish_style::Style::VeryCasual:
      return "very casual";
    case storage::polish_style::Style::Casual:
      return "casual";
    case storage::polish_style::Style::Default:
      return "default";
    case storage::polish_style::Style::Formal:
      return "formal";
  }
  return "default";
}

std::uint32_t polish_max_out(std::size_t words) {
  const float grown = std::ceil(static_cast<float>(words) * 1.3f);
  return static_cast<std::uint32_t>(std::ceil(grown * 1.4f)) + 24;
}

std::optional<polish_protocol::PolishRequest> build_chunk_request(std::string_view body, DictationMode mode,
                                                                  const PolishConfig& config,
                                                                  std::optional<std::string_view> context) {
  if (base::text::is_blank(config.model) || mode == DictationMode::Code) return std::nullopt;
  const auto words = polish_protocol::word_count(body);
  if (words < kMinChunkWords || words > kChunkWords) return std::nullopt;
  auto r = polish_protocol::PolishRequest::polish(polish_protocol::next_polish_request_id(),
                                                  std::string(mode_text(mode)), std::string(style_text(config.style)),
                                                  polish_max_out(words), config.deadline_ms, std::string(body));
  r.topic = trimmed_or_none(context);
  r.preferences = storage::polish_style::bound_preferences(config.preferences);
  r.samples = config.profile.samples;
  r.rules = config.profile.custom_rules;
  if (config.instruction) r.instruction = trimmed_or_none(std::string_view(*config.instruction));
  return r;
}

std::expected<std::string, std::string> polish_attempt(std::string_view source,
                                                       const polish_protocol::PolishRequest& request,
                                                       PolishClient& client) {
  const auto start = std::chrono::steady_clock::now();
  std::expected<std::string, std::string> answer;
  try {
    answer = client.rewrite(request);
  } catch (...) {
    return std::unexpected(attempt_failed("client_panic"));
  }
  if (!answer) return std::unexpected(attempt_failed(answer.error()));
  const auto budget = std::chrono::milliseconds(std::max<std::uint64_t>(request.deadline_ms, 1));
  // A good answer that came too late is still dropped: the take has moved on.
  if (std::chrono::steady_clock::now() - start > budget) return std::unexpected(attempt_failed("deadline"));
  auto accepted = validate_polish(source, *answer);
  if (!accepted) return std::unexpected(std::string("validator"));
  return std::move(*accepted);
}

PolishOutcome polish_stage_chunked(std::string_view text, DictationMode mode, const PolishConfig& config,
                                   PolishClient& client) {
  PolishOutcome out;
  std::string assembled;
  std::optional<std::string> context;
  bool no_sidecar = false;
  for (const auto& chunk : plan_polish_chunks_with(text, kChunkWords)) {
    assembled += chunk.prefix;
    if (chunk.body.empty()) continue;
    ChunkResult result;
    result.index = out.chunks.size();
    result.words = polish_protocol::word_count(chunk.body);
    std::string output = chunk.body;
    if (no_sidecar) {
      result.skip = "no_sidecar";
    } else if (out.chunks.size() >= kMaxChunksPerCall) {
      result.skip = "chunk_ceiling";
    } else if (auto request = build_chunk_request(chunk.body, mode, config, context)) {
      if (auto rewritten = polish_attempt(chunk.body, *request, client)) {
        output = std::move(*rewritten);
      } else {
        result.skip = rewritten.error();
        no_sidecar = rewritten.error() == "no_sidecar";
      }
    } else {
      result.skip = "not_eligible";
    }
    assembled += output;
    context = last_words(output, kContextWords);
    result.text = std::move(output);
    out.chunks.push_back(std::move(result));
  }

  const bool any_ok = std::any_of(out.chunks.begin(), out.chunks.end(), [](const ChunkResult& c) { return c.ok(); });
  if (!any_ok || validate_aggregate(text, assembled)) {
    out.text = any_ok ? std::move(assembled) : std::string(text);
    return out;
  }
  for (auto& c : out.chunks) c.skip = "aggregate";
  out.text = std::string(text);
  out.skip = "aggregate";
  return out;
}

std::shared_ptr<PolishClient> installed_client(const PolishConfig& config) {
  const auto* model = models::find_polish_model(base::text::trim(config.model));
  if (!model || !models::is_polish_downloaded(*model)) return nullptr;
  const auto path = models::polish_model_path(*model);
  if (!path) return nullptr;
  return std::make_shared<SidecarClient>(*path);
}

std::expected<std::string, std::string> polish_llm_result(std::string_view text, DictationMode mode,
                                                          const PolishConfig& config) {
  take_last_polish_skip();
  const auto client = installed_client(config);
  if (!client) {
    note_polish_skip("no_model");
    return std::unexpected(std::string("no_model"));
  }
  auto outcome = polish_stage_chunked(text, mode, config, *client);
  for (const auto& c : outcome.chunks)
    if (c.ok()) return std::move(outcome.text);
  if (!outcome.chunks.empty() && outcome.chunks.front().skip) return std::unexpected(*outcome.chunks.front().skip);
  return std::unexpected(take_last_polish_skip().value_or("unknown"));
}

}  // namespace polish
