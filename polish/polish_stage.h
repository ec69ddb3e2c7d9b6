#pragma once
// Rewrites dictated text with the local model without ever making it worse: the text is
// cut into chunks, each eligible chunk is rewritten and checked against its source, the
// whole is checked once more, and anything that fails keeps its source text with a
// named reason. The white space between chunks comes back byte for byte.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "polish/polish_checks.h"
#include "polish/polish_protocol.h"
#include "polish/polish_seam.h"

namespace polish {

inline constexpr std::size_t kChunkWords = 160;
inline constexpr std::size_t kMinChunkWords = 4;
inline constexpr std::size_t kMaxChunksPerCall = 40;
inline constexpr std::size_t kContextWords = 24;

// "email", "document", "notes", "code", "chat", "plain", "list".
std::string_view mode_text(platform::focus::DictationMode mode);
// "very casual", "casual", "default", "formal".
std::string_view style_text(storage::polish_style::Style style);
// The output budget of a chunk of `words` words: ceil(ceil(W × 1.3) × 1.4) + 24 in
// single precision (4 words give 33, 10 give 43, 160 give 316).
std::uint32_t polish_max_out(std::size_t words);

// The request for one chunk, or none when it is not eligible (blank model id, mode
// Code, or a body outside 4 to 160 words). `context` is the end of the text before it.
std::optional<polish_protocol::PolishRequest> build_chunk_request(std::string_view body,
                                                                  platform::focus::DictationMode mode,
                                                                  const PolishConfig& config,
                                                                  std::optional<std::string_view> context);

// One rewrite through `client`, checked against `source`: the accepted text, or the
// skip reason (the client's failure, "client_panic", "deadline" or "validator").
std::expected<std::string, std::string> polish_attempt(std::string_view source,
                                                       const polish_protocol::PolishRequest& request,
                                                       PolishClient& client);

// The stage proper, with any client.
PolishOutcome polish_stage_chunked(std::string_view text, platform::focus::DictationMode mode,
                                   const PolishConfig& config, PolishClient& client);

// The client of the configured polish model when it is a catalog polish model whose
// file is present; none otherwise.
std::shared_ptr<PolishClient> installed_client(const PolishConfig& config);

// One dictated text through the installed polish model: the polished text, or the skip
// reason ("no_model", a chunk's reason, the last noted reason, or "unknown").
std::expected<std::string, std::string> polish_llm_result(std::string_view text,
                                                          platform::focus::DictationMode mode,
                                                          const PolishConfig& config);

// The polish service the cleanup and the transforms use.
class SidecarPolishService final : public PolishService {
 public:
  std::expected<std::string, std::string> polish_llm_result(std::string_view text,
                                                            platform::focus::DictationMode mode,
                                                            const PolishConfig& config) override {
    return polish::polish_llm_result(text, mode, config);
  }
  std::shared_ptr<PolishClient> installed_client(const PolishConfig& config) override {
    return polish::installed_client(config);
  }
  PolishOutcome polish_stage_chunked(std::string_view text, platform::focus::DictationMode mode,
                                     const PolishConfig& config, PolishClient& client) override {
    return polish::polish_stage_chunked(text, mode, config, client);
  }
  void log_skip_counts() override { polish::log_polish_skip_counts(); }
};

}  // namespace polish
