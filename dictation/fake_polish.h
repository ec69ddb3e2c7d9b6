#pragma once
// A scripted polish service for tests: answers are set up front, calls are counted.
#include <memory>
#include <string>
#include <vector>

#include "polish/polish_seam.h"

namespace dictation::polish_config {

class FakePolishClient final : public polish::PolishClient {
 public:
  std::expected<std::string, std::string> rewrite(const polish::polish_protocol::PolishRequest&) override {
    return std::string();
  }
};

class FakePolishService final : public polish::PolishService {
 public:
  // What `polish_llm_result` answers.
  std::expected<std::string, std::string> llm_answer = std::unexpected(std::string("no_model"));
  // Whether a polish model is installed.
  bool installed = false;
  // What `polish_stage_chunked` answers.
  polish::PolishOutcome chunked;

  int llm_calls = 0;
  int skip_logs = 0;
  std::vector<polish::PolishConfig> llm_configs;
  std::vector<polish::PolishConfig> chunked_configs;

  std::expected<std::string, std::string> polish_llm_result(std::string_view, platform::focus::DictationMode,
                                                            const polish::PolishConfig& config) override {
    ++llm_calls;
    llm_configs.push_back(config);
    return llm_answer;
  }
  std::shared_ptr<polish::PolishClient> installed_client(const polish::PolishConfig&) override {
    if (!installed) return nullptr;
    return std::make_shared<FakePolishClient>();
  }
  polish::PolishOutcome polish_stage_chunked(std::string_view, platform::focus::DictationMode,
                                             const polish::PolishConfig& config, polish::PolishClient&) override {
    chunked_configs.push_back(config);
    return chunked;
  }
  void log_skip_counts() override { ++skip_logs; }
};

}  // namespace dictation::polish_config
