#pragma once
// A scripted polish service for tests: answers are set up front, calls are counted.
#include <memory>
#include <string>
#include <vector>

#include "polish/polish_seam.h"

namespace polish {

class FakePolishClient final : public PolishClient {
 public:
  std::expected<std::string, std::string> rewrite(const polish_protocol::PolishRequest&) override { return std::string(); }
};

class FakePolishService final : public PolishService {
 public:
  // What `polish_llm_result` answers.
  std::expected<std::string, std::string> llm_answer = std::unexpected(std::string("no_model"));
  // Whether a polish model is installed.
  bool installed = false;
  // What `polish_stage_chunked` answers.
  PolishOutcome chunked;

  int llm_calls = 0;
  int skip_logs = 0;
  std::vector<PolishConfig> llm_configs;
  std::vector<PolishConfig> chunked_configs;

  std::expected<std::string, std::string> polish_llm_result(std::string_view, dictation::DictationMode,
                                                            const PolishConfig& config) override {
    ++llm_calls;
    llm_configs.push_back(config);
    return llm_answer;
  }
  std::shared_ptr<PolishClient> installed_client(const PolishConfig&) override {
    if (!installed) return nullptr;
    return std::make_shared<FakePolishClient>();
  }
  PolishOutcome polish_stage_chunked(std::string_view, dictation::DictationMode, const PolishConfig& config,
                                     PolishClient&) override {
    chunked_configs.push_back(config);
    return chunked;
  }
  void log_skip_counts() override { ++skip_logs; }
};

}  // namespace polish
