#pragma once
// What the cleanup and the transforms need from the local polish model: the polish
// settings of a take and the service that rewrites text with them. The polish service
// implements `PolishService`; tests plug in a scripted one.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/cleanup_types.h"

namespace polish {

struct PolishConfig {
  dictation::Style style = dictation::Style::Default;
  // The polish model id; blank when none is configured.
  std::string model;
  // When set, requests carry this instruction instead of plain polishing.
  std::optional<std::string> instruction;

  bool operator==(const PolishConfig&) const = default;
};

// One chunk of a chunked polish run.
struct ChunkResult {
  std::string text;
  std::optional<std::string> skip;  // why this chunk produced nothing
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
  virtual std::expected<std::string, std::string> rewrite(const std::string& request) = 0;
};

class PolishService {
 public:
  virtual ~PolishService() = default;
  // The rewritten text, or a short reason why nothing came ("no_model" without a
  // polish model). Blocks until the model answers or its deadline passes.
  virtual std::expected<std::string, std::string> polish_llm_result(std::string_view text,
                                                                     dictation::DictationMode mode,
                                                                     const PolishConfig& config) = 0;
  // The client of the configured polish model when it is downloaded; none otherwise.
  virtual std::shared_ptr<PolishClient> installed_client(const PolishConfig& config) = 0;
  // Polishes `text` in chunks through `client`; blocks while the model works.
  virtual PolishOutcome polish_stage_chunked(std::string_view text, dictation::DictationMode mode,
                                             const PolishConfig& config, PolishClient& client) = 0;
};

}  // namespace polish
