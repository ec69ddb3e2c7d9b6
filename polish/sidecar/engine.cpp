#include "polish/sidecar/engine.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "llama.h"

namespace polish::polish_sidecar {

namespace {

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot lead.
int sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether the sequence of length n at s[i] is well formed (no overlongs or surrogates).
bool well_formed(std::string_view s, std::size_t i, int n) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  for (int k = 1; k < n; ++k)
    if (!continuation(static_cast<unsigned char>(s[i + k]))) return false;
  if (n < 3) return true;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b0 == 0xE0 && b1 < 0xA0) return false;
  if (b0 == 0xED && b1 > 0x9F) return false;
  if (b0 == 0xF0 && b1 < 0x90) return false;
  if (b0 == 0xF4 && b1 > 0x8F) return false;
  return true;
}

}  // namespace

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const int n = sequence_length(static_cast<unsigned char>(s[i]));
    if (n > 0 && i + n > s.size()) {
      // A sequence cut at the end: drop it only when what is there could still be valid.
      bool prefix = true;
      for (std::size_t k = i + 1; k < s.size(); ++k) prefix = prefix && continuation(static_cast<unsigned char>(s[k]));
      if (prefix) break;
    }
    if (n > 0 && i + n <= s.size() && well_formed(s, i, n)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct Engine::Handles {
  std::unique_ptr<llama_model, ModelFree> model;
  std::unique_ptr<llama_context, ContextFree> ctx;
  const llama_vocab* vocab = nullptr;
  std::string chat_template;
};

Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

std::optional<Engine> Engine::load(const std::filesystem::path& path, int threads) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(path.c_str(), mp));
  if (!model) return std::nullopt;
  auto cp = llama_context_default_params();
  const auto train = static_cast<std::uint32_t>(std::max(llama_model_n_ctx_train(model.get()), 256));
  cp.n_ctx = std::min<std::uint32_t>(train, 8192);
  cp.n_batch = cp.n_ctx;
  cp.n_ubatch = std::min<std::uint32_t>(cp.n_ctx, 512);
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  cp.n_threads = threads;
  cp.n_threads_batch = threads;
  cp.no_perf = true;
  std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(model.get(), cp));
  if (!ctx) return std::nullopt;
  Engine e;
  e.h_ = std::make_unique<Handles>();
  e.h_->vocab = llama_model_get_vocab(model.get());
  if (const char* t = llama_model_chat_template(model.get(), nullptr)) e.h_->chat_template = t;
  e.h_->model = std::move(model);
  e.h_->ctx = std::move(ctx);
  return e;
}

std::uint32_t Engine::context_size() const { return llama_n_ctx(h_->ctx.get()); }

bool Engine::has_chat_template() const { return !h_->chat_template.empty(); }

namespace {

std::vector<llama_token> tokenize(const llama_vocab* vocab, std::string_view text, bool add_special,
                                  bool parse_special) {
  if (text.empty() && !add_special) return {};
  const auto len = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX / 2));
  std::vector<llama_token> out(static_cast<std::size_t>(len) + 8);
  auto n = llama_tokenize(vocab, text.data(), len, out.data(), static_cast<std::int32_t>(out.size()), add_special,
                          parse_special);
  if (n < 0 && n != INT32_MIN) {
    out.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), len, out.data(), static_cast<std::int32_t>(out.size()), add_special,
                       parse_special);
  }
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string piece(const llama_vocab* vocab, llama_token t) {
  char buf[256];
  const auto n = llama_token_to_piece(vocab, t, buf, sizeof buf, 0, false);
  if (n < 0) {
    std::string big(static_cast<std::size_t>(-n), '\0');
    const auto m = llama_token_to_piece(vocab, t, big.data(), static_cast<std::int32_t>(big.size()), 0, false);
    big.resize(m > 0 ? static_cast<std::size_t>(m) : 0);
    return big;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string detokenize(const llama_vocab* vocab, const std::vector<llama_token>& tokens) {
  std::string out;
  for (auto t : tokens) out += piece(vocab, t);
  return out;
}

}  // namespace

std::expected<std::uint32_t, std::string> Engine::count_tokens(std::string_view text) const {
  return static_cast<std::uint32_t>(tokenize(h_->vocab, text, false, false).size());
}

std::string Engine::render(const Prompt& prompt) const {
  if (!h_->chat_template.empty()) {
    const llama_chat_message msgs[2] = {{"system", prompt.system.c_str()}, {"user", prompt.user.c_str()}};
    std::vector<char> buf(2 * (prompt.system.size() + prompt.user.size()) + 512);
    auto n = llama_chat_apply_template(h_->chat_template.c_str(), msgs, 2, true, buf.data(),
                                       static_cast<std::int32_t>(buf.size()));
    if (n > static_cast<std::int32_t>(buf.size())) {
      buf.resize(static_cast<std::size_t>(n));
      n = llama_chat_apply_template(h_->chat_template.c_str(), msgs, 2, true, buf.data(),
                                    static_cast<std::int32_t>(buf.size()));
    }
    if (n >= 0) return std::string(buf.data(), static_cast<std::size_t>(n));
    // A template the library does not know: fall back to the plain layout below.
  }
  return prompt.system + "\n\nInput:\n" + prompt.user + "\n\nOutput:\n";
}

std::expected<Generation, std::string> Engine::generate(const Prompt& prompt, const std::optional<std::string>& grammar,
                                                        std::uint32_t max_out,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        bool stop_at_end) {
  Generation g;
  const auto n_ctx = context_size();
  const std::uint32_t reserve = std::min<std::uint32_t>(std::max<std::uint32_t>(max_out, 1), n_ctx / 2);

  // Fit the prompt into the context, leaving room for the reply: cut the user text.
  Prompt fitted = prompt;
  auto tokens = tokenize(h_->vocab, render(fitted), true, true);
  if (tokens.size() + reserve > n_ctx) {
    g.truncated = true;
    auto user = tokenize(h_->vocab, prompt.user, false, false);
    const std::size_t over = tokens.size() + reserve - n_ctx;
    user.resize(user.size() > over ? user.size() - over : 0);
    fitted.user = valid_utf8(detokenize(h_->vocab, user));
    tokens = tokenize(h_->vocab, render(fitted), true, true);
    if (tokens.size() + reserve > n_ctx) tokens.resize(n_ctx > reserve ? n_ctx - reserve : 1);
  }
  if (tokens.empty()) return std::unexpected(std::string("empty_prompt"));

  auto params = llama_sampler_chain_default_params();
  params.no_perf = true;
  SamplerPtr chain(llama_sampler_chain_init(params));
  if (grammar) {
    llama_sampler* gs = llama_sampler_init_grammar(h_->vocab, grammar->c_str(), "root");
    if (!gs) return std::unexpected(std::string("grammar"));
    llama_sampler_chain_add(chain.get(), gs);
  }
  llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());

  llama_memory_clear(llama_get_memory(h_->ctx.get()), true);
  if (llama_decode(h_->ctx.get(), llama_batch_get_one(tokens.data(), static_cast<std::int32_t>(tokens.size()))) != 0)
    return std::unexpected(std::string("decode"));

  std::string raw;
  std::size_t used = tokens.size();
  while (g.out_tokens < max_out) {
    if (std::chrono::steady_clock::now() > deadline) {
      g.deadline = true;
      break;
    }
    llama_token t = llama_sampler_sample(chain.get(), h_->ctx.get(), -1);
    if (stop_at_end && llama_vocab_is_eog(h_->vocab, t)) break;
    raw += piece(h_->vocab, t);
    ++g.out_tokens;
    if (used + 1 >= n_ctx) {
      g.capped = true;
      break;
    }
    if (llama_decode(h_->ctx.get(), llama_batch_get_one(&t, 1)) != 0) return std::unexpected(std::string("decode"));
    ++used;
  }
  if (g.out_tokens >= max_out && max_out > 0) g.capped = true;
  g.text = valid_utf8(raw);
  return g;
}

}  // namespace polish::polish_sidecar
