#include "polish/http_client.h"

#include <algorithm>
#include <array>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "base/latency.h"
#include "base/logging.h"
#include "base/text.h"

namespace polish::http_client {

namespace {

constexpr std::string_view kTarget = "murmel::http_client";
using base::latency::ms_since;

template <class... F>
struct overload : F... {
  using F::operator()...;
};
// Spelled out: not every compiler deduces an aggregate's arguments yet (clang 16).
template <class... F>
overload(F...) -> overload<F...>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A fresh handle per parse: a failed set leaves a handle in an unspecified state.
Url parse_url(std::string_view text) {
  init_curl_once();
  Url u(curl_url());
  if (!u) return nullptr;
  const std::string s(text);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NO_DEFAULT_PORT) != CURLUE_OK) return nullptr;
  return u;
}

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<std::string> clean_host(CURLU* u) {
  auto host = part(u, CURLUPART_HOST);
  if (!host) return std::nullopt;
  std::string_view h = *host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (h.empty()) return std::nullopt;
  return base::text::ascii_lower(h);
}

}  // namespace

// The share handle is used from many threads, so curl asks us to lock each kind of data.
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    init_curl_once();
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

std::string HttpError::plain() const {
  return std::visit(overload{
                        [](const Unreachable& e) { return fmt::format("{} is unreachable", e.host); },
                        [](const Timeout& e) { return fmt::format("no answer within {} s", e.seconds); },
                        [](const Redirected& e) { return fmt::format("redirected to {} — not followed", e.target); },
                        [](const Status& e) { return fmt::format("the server answered {}", e.status); },
                        [](const BadRequest& e) { return fmt::format("bad request: {}", e.detail); },
                        [](const BadResponse&) { return std::string("bad response"); },
                    },
                    kind);
}

std::expected<Client, HttpError> build_client(std::chrono::seconds timeout) {
  auto shared = std::make_shared<Shared>();
  if (!shared->share) {
    base::logging::error(kTarget, "http_client build failed error={}", "curl_share_init failed");
    return std::unexpected(HttpError{BadRequest{"the HTTP client could not be built"}});
  }
  return Client{std::move(shared), timeout, false};
}

std::expected<Client, HttpError> ClientCache::client_for(const std::string& key, std::chrono::seconds timeout) {
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(key); it != clients_.end() && it->second.timeout == timeout) return it->second;
  auto built = build_client(timeout);
  if (!built) return std::unexpected(built.error());
  clients_.insert_or_assign(key, *built);
  return *built;
}

void ClientCache::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  clients_.erase(key);
}

ClientCache& clients() {
  static ClientCache cache;
  return cache;
}

std::optional<std::string> host_of(std::string_view url) {
  auto u = parse_url(base::text::trim_ascii(url));
  if (!u) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  const auto s = base::text::ascii_lower(*scheme);
  if (s != "http" && s != "https") return std::nullopt;
  return clean_host(u.get());
}

std::optional<std::string> host_label(std::string_view url) {
  auto u = parse_url(url);
  if (!u) return std::nullopt;
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (auto port = part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) return *host + ":" + *port;
  return *host;
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  const auto utf8 = [](std::string_view b) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size()))).toUTF8String(out);
    return out;
  };
  const auto with = [](std::string_view b, const char* name) -> std::optional<std::string> {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(name, &err);
    if (U_FAILURE(err) || !conv) return std::nullopt;
    icu::UnicodeString text(b.data(), static_cast<int32_t>(b.size()), conv, err);
    ucnv_close(conv);
    if (U_FAILURE(err)) return std::nullopt;
    std::string out;
    text.toUTF8String(out);
    return out;
  };
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return {};
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return with(bytes.substr(2), "UTF-16LE").value_or(std::string());
  if (bytes.starts_with("\xFE\xFF")) return with(bytes.substr(2), "UTF-16BE").value_or(std::string());
  // The charset parameter of the media type, quotes allowed.
  const auto ct = base::text::ascii_lower(content_type);
  std::string_view rest = ct;
  while (true) {
    const auto semi = rest.find(';');
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
    auto param = base::text::trim_ascii(rest.substr(0, rest.find(';')));
    if (!param.starts_with("charset=")) continue;
    param.remove_prefix(8);
    param = base::text::trim_ascii(param);
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"') param = param.substr(1, param.size() - 2);
    const std::string name(param);
    if (name.empty() || name == "utf-8" || name == "utf8" || name.find('\0') != std::string::npos) break;
    if (auto out = with(bytes, name.c_str())) return *out;
    break;
  }
  return utf8(bytes);
}

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  bool skipped = false;   // a status whose body is not read
  bool too_long = false;  // a body past kMaxBody
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t->skipped = true;
    return 0;
  }
  const std::size_t len = size * n;
  if (t->body.size() + len > kMaxBody) {
    t->too_long = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

std::optional<std::string> header(CURL* easy, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value) return std::nullopt;
  return std::string(h->value);
}

std::string redirect_target(std::string_view request_url, const std::optional<std::string>& location) {
  constexpr std::string_view kElsewhere = "another address";
  if (!location) return std::string(kElsewhere);
  for (unsigned char c : *location) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::string(kElsewhere);
  }
  auto u = parse_url(request_url);
  if (!u) return std::string(kElsewhere);
  if (curl_url_set(u.get(), CURLUPART_URL, location->c_str(), CURLU_NO_DEFAULT_PORT) != CURLUE_OK) {
    return std::string(kElsewhere);
  }
  return clean_host(u.get()).value_or(std::string(kElsewhere));
}

}  // namespace

std::expected<Reply, HttpError> post_json(const Client& client, std::string_view url, const Headers& headers,
                                          const nlohmann::json& body) {
  auto parsed = parse_url(url);
  if (!parsed || !client.shared) return std::unexpected(HttpError{BadRequest{"invalid URL"}});
  auto full = part(parsed.get(), CURLUPART_URL);
  if (!full) return std::unexpected(HttpError{BadRequest{"invalid URL"}});
  const auto label = host_label(url).value_or("the server");
  const auto start = std::chrono::steady_clock::now();
  base::logging::info(kTarget, "http_client post start host={}", label);

  const auto fail = [&](HttpError e) -> std::unexpected<HttpError> {
    base::logging::warn(kTarget, "http_client post failed host={} reason=\"{}\" ms={}", label, e.plain(),
                        ms_since(start));
    return std::unexpected(std::move(e));
  };

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(HttpError{Unreachable{label}});
  std::unique_ptr<curl_slist, ListDeleter> list;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  add("Content-Type: application/json");
  for (const auto& [name, value] : headers) add(name + ": " + value);
  const std::string payload = body.dump();
  const long timeout_ms = static_cast<long>(client.timeout.count()) * 1000;
  const long connect_ms = std::min<long>(timeout_ms, 10'000);

  Transfer t;
  t.easy = easy.get();
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, full->c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, client.shared->share);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, client.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(e);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.skipped || t.too_long))) {
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return fail(HttpError{Timeout{static_cast<std::uint64_t>(client.timeout.count())}});
    }
    // A transfer cut short after the answer began is a broken reply, not an absent host.
    if (status >= 200 && status <= 299) return fail(HttpError{BadResponse{}});
    if (status == 0) return fail(HttpError{Unreachable{label}});
  }
  const auto code = static_cast<std::uint16_t>(status);
  if (status >= 300 && status <= 399) {
    const auto target = redirect_target(*full, header(e, "Location"));
    base::logging::warn(kTarget, "http_client post redirect_refused host={} status={} target={}", label, code, target);
    return std::unexpected(HttpError{Redirected{target}});
  }
  if (status >= 200 && status <= 299) {
    if (t.too_long) return fail(HttpError{BadResponse{}});
    auto text = decode_body(t.body, header(e, "Content-Type").value_or(""));
    base::logging::info(kTarget, "http_client post finish host={} status={} ms={}", label, code, ms_since(start));
    return Reply{code, std::move(text)};
  }
  base::logging::warn(kTarget, "http_client post finish host={} status={} ms={}", label, code, ms_since(start));
  return std::unexpected(HttpError{Status{code}});
}

}  // namespace polish::http_client
