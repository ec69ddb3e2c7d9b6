#pragma once
// The language model inside `murmel-polish`: loads one GGUF model with the llama
// library, counts tokens, and generates a reply to a chat prompt, optionally bound by a
// GBNF grammar, within an output budget and a deadline.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct llama_model;
struct llama_context;

namespace polish::polish_sidecar {

struct Generation {
  std::string text;            // valid UTF-8
  std::uint32_t out_tokens = 0;
  bool capped = false;         // stopped at the output budget
  bool deadline = false;       // stopped at the deadline
  bool truncated = false;      // the input was cut to fit the context
};

struct Prompt {
  std::string system;
  std::string user;
};

class Engine {
 public:
  // None when the file does not load as a language model.
  static std::optional<Engine> load(const std::filesystem::path& model, int threads = 0);
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  std::expected<std::uint32_t, std::string> count_tokens(std::string_view text) const;
  // The reply; an error names what failed ("grammar" when the grammar does not parse).
  std::expected<Generation, std::string> generate(const Prompt& prompt, const std::optional<std::string>& grammar,
                                                  std::uint32_t max_out,
                                                  std::chrono::steady_clock::time_point deadline, bool stop_at_end = true);
  std::uint32_t context_size() const;
  bool has_chat_template() const;

 private:
  Engine() = default;
  std::string render(const Prompt& prompt) const;
  struct Handles;
  std::unique_ptr<Handles> h_;
};

// Keeps the valid UTF-8 of `s`: a cut sequence at the end is dropped, any other invalid
// byte becomes U+FFFD.
std::string valid_utf8(std::string_view s);

}  // namespace polish::polish_sidecar
