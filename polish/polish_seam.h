#pragma once
// What the cleanup and the transforms need from the local polish model: the polish
// settings of a take and the service that rewrites text with them. The polish service
// implements `PolishService`; tests plug in a scripted one.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ax_context.h"
#include "polish/polish_protocol.h"
#include "storage/polish_style.h"

namespace polish {

struct PolishConfig {
  storage::polish_style::Style style = storage::polish_style::Style::Default;
  // The polish model id; blank when none is configured.
  std::string model;
  // When set, requests carry this instruction instead of plain polishing.
  std::optional<std::string> instruction;
  // Voice-preference rules to send, already bounded.
  std::vector<std::string> preferences;
  // The user's writing samples and custom rules.
  storage::polish_style::StyleProfile profile;
  // Time budget of one request, 100 to 5000 ms.
  std::uint64_t deadline_ms = 1200;

  bool operator==(const PolishConfig&) const = default;
};

// One chunk of a chunked polish run.
struct ChunkResult {
  std::string text;
  std::optional<std::string> skip;  // why this chunk kept its source text
  std::uint64_t index = 0;          // among the chunks that have a body, from 0
  std::uint64_t words = 0;          // words of the chunk's body
  bool ok() const { return !skip; }
};

struct PolishOutcome {
  std::string text;
  std::vector<ChunkResult> chunks;
  std::optional<std::string> skip;  // why the run as a whole produced nothing
};

// A connection to a loaded polish model.
class PolishClient {
 public:
  virtual ~PolishClient() = default;
  // The answer text, or the failure kind ("client_deadline", "no_sidecar", "protocol", "max_out").
  virtual std::expected<std::string, std::string> rewrite(const polish_protocol::PolishRequest& request) = 0;
};

class PolishService {
 public:
  virtual ~PolishService() = default;
  // The rewritten text, or a short reason why nothing came ("no_model" without a
  // polish model). Blocks until the model answers or its deadline passes.
  virtual std::expected<std::string, std::string> polish_llm_result(std::string_view text,
                                                                    platform::focus::DictationMode mode,
                                                                    const PolishConfig& config) = 0;
  // The client of the configured polish model when it is downloaded; none otherwise.
  virtual std::shared_ptr<PolishClient> installed_client(const PolishConfig& config) = 0;
  // Polishes `text` in chunks through `client`; blocks while the model works.
  virtual PolishOutcome polish_stage_chunked(std::string_view text, platform::focus::DictationMode mode,
                                             const PolishConfig& config, PolishClient& client) = 0;
  // Logs how often polish was skipped so far, by reason; called after each take that
  // asked for polish.
  virtual void log_skip_counts() = 0;
};

}  // namespace polish
