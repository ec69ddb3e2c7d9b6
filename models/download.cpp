#include "models/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/json_fields.h"
#include "base/logging.h"
#include "models/model_files.h"

namespace models {

namespace {

constexpr std::string_view kTarget = "models";
constexpr std::string_view kCancelled = kDownloadCancelled;
constexpr int kPasses = 3;
constexpr std::chrono::milliseconds kNap{50};
using Clock = std::chrono::steady_clock;

std::mutex& tuning_mutex() {
  static std::mutex mu;
  return mu;
}
DownloadTuning& tuning_cell() {
  static DownloadTuning tuning = [] {
    DownloadTuning t;
    // A test catalog served from a test's own HTTPS server comes with that test's
    // certificate authority; without a test catalog, or outside a run that allows test
    // variables, only the system's trust counts.
    const char* catalog = std::getenv(kTestCatalogVariable);
    const char* ca = std::getenv(kTestCaVariable);
    if (!ca || !*ca) return t;
    if (!test_variables_allowed())
      base::logging::warn(kTarget,
                          "{} is set but this is not a --smoke run — ignored; trusting the system's certificates",
                          kTestCaVariable);
    else if (catalog && *catalog)
      t.ca_file = ca;
    return t;
  }();
  return tuning;
}

std::atomic<std::uint64_t> egress_count{0};

// Owns a descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One request's state, shared with the transfer callbacks.
struct Attempt {
  const std::string& url;
  const std::filesystem::path& partial;
  std::uint64_t expected;
  std::uint64_t offset;
  DownloadSlot& slot;
  const Progress& progress;
  CURL* easy = nullptr;
  Fd file;
  bool head_done = false;
  bool location = false;  // the current response head names a redirect target
  std::optional<std::string> error;  // set by a callback that stopped the transfer
  long refused_status = 0;           // the error status that `error` reports
  Clock::time_point last_data = Clock::now();

  // The response head is complete: check the status and open the partial.
  bool begin() {
    head_done = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      error = fmt::format("{} returned HTTP {}", url, status);
      refused_status = status;
      return false;
    }
    // Only a 206 to a ranged request continues the partial; anything else starts over.
    const bool resume = status == 206 && offset > 0;
    if (!resume) offset = 0;
    file.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? O_APPEND : O_TRUNC), 0600);
    if (file.fd < 0 || ::fchmod(file.fd, 0600) != 0) {
      error = fmt::format("open {}: {}", partial.string(), std::strerror(errno));
      return false;
    }
    report();
    last_data = Clock::now();
    return true;
  }

  void report() {
    slot.downloaded.store(offset);
    slot.total.store(expected);
    if (progress) progress(offset, expected);
  }

  bool write(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(file.fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = fmt::format("write {}: {}", partial.string(), std::strerror(errno));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    offset += size;
    last_data = Clock::now();
    report();
    // A body past the expected size can only be wrong; stop before it fills the disk.
    if (expected != 0 && offset > expected) {
      error = fmt::format("short read from {}: got {} of {} bytes", url, offset, expected);
      return false;
    }
    return true;
  }

  void flush() {
    if (file.fd >= 0) (void)::fdatasync(file.fd);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) a->location = false;
  if (line.size() > 9 && (line.starts_with("Location:") || line.starts_with("location:") ||
                          line.starts_with("LOCATION:")))
    a->location = true;
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(a->easy, CURLINFO_RESPONSE_CODE, &status);
    // A redirect's head is followed by the next response's; informational heads too.
    const bool interim = (status >= 100 && status < 200) || (status >= 300 && status < 400 && a->location);
    if (!interim && !a->begin()) return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const std::size_t n = size * count;
  if (!a->head_done && !a->begin()) return 0;
  return a->write(data, n) ? n : 0;
}

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};
struct Multi {
  CURLM* h = curl_multi_init();
  ~Multi() {
    if (h) curl_multi_cleanup(h);
  }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::shared_ptr<DownloadSlot> download_slot(const std::filesystem::path& destination) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<DownloadSlot>> slots;
  std::lock_guard lock(mu);
  auto& slot = slots[destination.string()];
  if (!slot) slot = std::make_shared<DownloadSlot>();
  return slot;
}

void set_download_tuning(DownloadTuning tuning) {
  std::lock_guard lock(tuning_mutex());
  tuning_cell() = std::move(tuning);
}

DownloadTuning download_tuning() {
  std::lock_guard lock(tuning_mutex());
  return tuning_cell();
}

std::expected<HttpsClient, std::string> http_client(std::string_view purpose) {
  const auto count = egress_count.fetch_add(1) + 1;
  base::logging::info("net", "net egress start purpose={} count={}", purpose, count);
  init_curl_once();
  return HttpsClient{download_tuning()};
}

bool sleep_or_cancel(std::chrono::milliseconds delay, const Cancelled& cancelled) {
  const auto deadline = Clock::now() + delay;
  for (;;) {
    if (cancelled && cancelled()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kNap));
  }
}

std::uint64_t resume_offset(const std::filesystem::path& partial, std::uint64_t expected) {
  struct stat st {};
  if (::stat(partial.c_str(), &st) != 0) return 0;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (expected == 0 || length < expected) return length;
  std::error_code ec;
  std::filesystem::remove(partial, ec);
  return 0;
}

std::expected<void, std::string> finalize_download(const std::filesystem::path& partial,
                                                   const std::filesystem::path& destination,
                                                   std::string_view expected_sha256) {
  if (auto v = verify_sha256(partial, expected_sha256); !v) {
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    return std::unexpected(v.error());
  }
  std::error_code ec;
  std::filesystem::rename(partial, destination, ec);
  if (ec)
    return std::unexpected(
        fmt::format("rename {} -> {} failed: {}", partial.string(), destination.string(), ec.message()));
  return {};
}

std::string hub_url(std::string_view hub, std::string_view repo, std::string_view revision, std::string_view file) {
  return fmt::format("{}/{}/resolve/{}/{}", trim_trailing_slashes(hub), repo, revision, file);
}

std::vector<std::string> download_urls(const Catalog& c, const CatalogModel& model, const ModelFile& file) {
  std::vector<std::string> urls{hub_url(c.hub, model.hub_repo(), model.revision, file.filename)};
  for (const auto& mirror : c.mirrors)
    urls.push_back(
        fmt::format("{}/{}/{}/{}", trim_trailing_slashes(mirror), model.hub_repo(), model.revision, file.filename));
  return urls;
}

namespace {

DownloadCause cause_of(CURLcode result, long os_errno) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return DownloadCause::NameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? DownloadCause::Refused : DownloadCause::Unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return DownloadCause::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return DownloadCause::Certificate;
    default:
      return DownloadCause::Other;
  }
}

long whole_seconds(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<std::int64_t>(1, (d.count() + 999) / 1000));
}

}  // namespace

std::string url_host(const std::string& url) {
  std::string host = url;
  if (CURLU* u = curl_url()) {
    char* h = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h)
      host = h;
    curl_free(h);
    curl_url_cleanup(u);
  }
  return host;
}

std::string download_failure_sentence(std::string_view what, const DownloadFailure& f) {
  std::string cause;
  switch (f.cause) {
    case DownloadCause::NameNotResolved:
      cause = fmt::format("the name {} could not be resolved (no network, or no name server knows it)", f.host);
      break;
    case DownloadCause::Refused:
      cause = "the connection was refused";
      break;
    case DownloadCause::Unreachable:
      cause = "the host could not be reached";
      break;
    case DownloadCause::TimedOut:
      cause = fmt::format("the connection timed out (no answer within {} s)", whole_seconds(f.waited));
      break;
    case DownloadCause::Stalled:
      cause = fmt::format("the download stalled (no data for {} s)", whole_seconds(f.waited));
      break;
    case DownloadCause::HttpStatus:
      cause = fmt::format("the server answered HTTP {}", f.http_status);
      break;
    case DownloadCause::DigestMismatch:
      return fmt::format("{} could not be downloaded from {}: the file that arrived does not match its published "
                         "SHA-256 digest, so it was deleted. Press Retry to fetch it again.",
                         what, f.host);
    case DownloadCause::Certificate:
      cause = "its certificate could not be verified";
      break;
    case DownloadCause::None:
    case DownloadCause::Other:
      cause = "the transfer failed";
      break;
  }
  return fmt::format("{} could not be downloaded from {}: {}. Check the connection and press Retry.", what, f.host,
                     cause);
}

std::expected<void, std::string> download_attempt(const HttpsClient& client, const std::string& url,
                                                  const std::filesystem::path& partial, std::uint64_t expected,
                                                  DownloadSlot& slot, const Progress& progress,
                                                  const Cancelled& cancelled, DownloadFailure* failure) {
  const auto fail = [&](DownloadCause cause, std::string text, long status = 0,
                        std::chrono::milliseconds waited = {}) -> std::expected<void, std::string> {
    if (failure) *failure = DownloadFailure{url_host(url), cause, status, waited};
    return std::unexpected(std::move(text));
  };
  Attempt a{url, partial, expected, resume_offset(partial, expected), slot, progress, nullptr, {}, false, false, std::nullopt,
            0, Clock::now()};
  Easy easy;
  Multi multi;
  if (!easy.h || !multi.h) return std::unexpected(fmt::format("request to {} failed: cannot start a transfer", url));
  a.easy = easy.h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string range = fmt::format("{}-", a.offset);
  curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.h, CURLOPT_HTTPGET, 1L);
  if (a.offset > 0) curl_easy_setopt(easy.h, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy.h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (client.tuning.ca_file) curl_easy_setopt(easy.h, CURLOPT_CAINFO, client.tuning.ca_file->c_str());
  curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &a);
  curl_multi_add_handle(multi.h, easy.h);

  const auto started = Clock::now();
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    curl_multi_perform(multi.h, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.h, &left))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result, finished = true;
    if (finished || running == 0) break;
    const auto now = Clock::now();
    // A host that takes the connection and never answers can be cancelled too.
    if (cancelled && cancelled()) {
      a.flush();
      curl_multi_remove_handle(multi.h, easy.h);
      return std::unexpected(std::string(kCancelled));
    }
    if (!a.head_done) {
      if (now - started >= client.tuning.head_timeout) {
        curl_multi_remove_handle(multi.h, easy.h);
        return fail(DownloadCause::TimedOut, fmt::format("request to {} timed out", url), 0, client.tuning.head_timeout);
      }
    } else if (now - a.last_data >= client.tuning.stall_timeout) {
      curl_multi_remove_handle(multi.h, easy.h);
      return fail(DownloadCause::Stalled, fmt::format("download from {} stalled at {} bytes", url, a.offset), 0,
                  client.tuning.stall_timeout);
    }
    curl_multi_poll(multi.h, nullptr, 0, static_cast<int>(kNap.count()), nullptr);
  }
  long os_errno = 0;
  curl_easy_getinfo(easy.h, CURLINFO_OS_ERRNO, &os_errno);
  curl_multi_remove_handle(multi.h, easy.h);
  const auto callback_error = [&] {
    return fail(a.refused_status ? DownloadCause::HttpStatus : DownloadCause::Other, *a.error, a.refused_status);
  };
  if (a.error) return callback_error();
  if (result != CURLE_OK) {
    const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (!a.head_done) return fail(cause_of(result, os_errno), fmt::format("request to {} failed: {}", url, why));
    return fail(cause_of(result, os_errno), fmt::format("read from {} failed: {}", url, why));
  }
  if (!a.head_done && !a.begin()) return callback_error();
  if (a.file.fd >= 0 && ::fdatasync(a.file.fd) != 0)
    return fail(DownloadCause::Other, fmt::format("sync {}: {}", partial.string(), std::strerror(errno)));
  if (expected != 0 && a.offset != expected)
    return fail(DownloadCause::Other, fmt::format("short read from {}: got {} of {} bytes", url, a.offset, expected));
  return {};
}

std::expected<std::filesystem::path, std::string> download_file_cancellable(
    const std::vector<std::string>& urls, const std::filesystem::path& destination, std::uint64_t expected_size,
    std::string_view expected_sha256, const Progress& progress, const Cancelled& cancelled,
    DownloadFailure* failure) {
  const auto is_cancelled = [&] { return cancelled && cancelled(); };
  auto slot = download_slot(destination);
  const auto poll = download_tuning().slot_poll;
  for (;;) {
    bool clear = false;
    if (slot->busy.compare_exchange_strong(clear, true)) break;
    if (is_cancelled()) return std::unexpected(std::string(kCancelled));
    const auto total = slot->total.load();
    if (total != 0 && progress) progress(slot->downloaded.load(), total);
    std::this_thread::sleep_for(poll);
  }
  struct Release {
    DownloadSlot& slot;
    ~Release() { slot.busy.store(false); }
  } release{*slot};
  slot->downloaded.store(0);
  slot->total.store(expected_size);

  std::error_code ec;
  if (std::filesystem::is_regular_file(destination, ec) &&
      (known_verified(destination) || verify_sha256(destination, expected_sha256))) {
    mark_verified(destination);
    if (progress) progress(expected_size, expected_size);
    return destination;
  }

  const auto folder = destination.parent_path();
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", folder.string(), ec.message()));
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }

  auto client = http_client("model-download");
  if (!client) return std::unexpected(client.error());
  const auto backoff = client->tuning.backoff ? client->tuning.backoff : sleep_or_cancel;
  const auto partial = partial_path(destination);
  std::string last_error = "no download URLs configured";
  const auto started = Clock::now();
  for (int pass = 0; pass < kPasses; ++pass) {
    if (is_cancelled()) return std::unexpected(std::string(kCancelled));
    if (pass > 0 && backoff(std::chrono::seconds(1 << (pass - 1)), cancelled))
      return std::unexpected(std::string(kCancelled));
    for (const auto& url : urls) {
      if (is_cancelled()) return std::unexpected(std::string(kCancelled));
      auto attempt = download_attempt(*client, url, partial, expected_size, *slot, progress, cancelled, failure);
      if (!attempt) {
        if (attempt.error() == kCancelled) return std::unexpected(attempt.error());
        base::logging::warn(kTarget, "model download attempt failed ({}): {}", url, attempt.error());
        last_error = attempt.error();
        continue;
      }
      if (auto done = finalize_download(partial, destination, expected_sha256); !done) {
        base::logging::warn(kTarget, "model download verification failed ({}): {}", url, done.error());
        last_error = done.error();
        if (failure) *failure = DownloadFailure{url_host(url), DownloadCause::DigestMismatch};
        continue;
      }
      mark_verified(destination);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      base::diagnostics::record_duration("models", "download", static_cast<std::uint64_t>(ms));
      const auto length = std::filesystem::file_size(destination, ec);
      base::diagnostics::record_amount("models", "download_bytes", ec ? expected_size : length);
      return destination;
    }
  }
  return std::unexpected(fmt::format("download failed after {} attempts: {}", kPasses, last_error));
}

std::expected<std::filesystem::path, std::string> download_file(const std::vector<std::string>& urls,
                                                                const std::filesystem::path& destination,
                                                                std::uint64_t expected_size,
                                                                std::string_view expected_sha256,
                                                                const Progress& progress) {
  return download_file_cancellable(urls, destination, expected_size, expected_sha256, progress, [] { return false; });
}

std::expected<std::filesystem::path, std::string> download_model_with(std::string_view id, const Progress& progress) {
  const CatalogModel* model = find_model(id);
  if (!model) return std::unexpected(fmt::format("unknown catalog model '{}'", id));
  const ModelFile* file = model->selected_file();
  if (!file) return std::unexpected(fmt::format("catalog model '{}' lists no files", id));
  if (model->bundled && is_downloaded(*model)) return *model_path(*model);
  if (auto refused = download_refusal(catalog(), *model)) {
    base::logging::warn(kTarget, "model download refused ({}): {}", id, *refused);
    return std::unexpected(std::move(*refused));
  }
  auto destination = file_in(models_dir(), file->filename);
  if (!destination) return std::unexpected(destination.error());
  return download_file(download_urls(catalog(), *model, *file), *destination, file->size_bytes, file->sha256,
                       progress);
}

namespace {

std::expected<std::filesystem::path, std::string> polish_download(std::string_view id, const Progress& progress,
                                                                   const Cancelled& cancelled,
                                                                   DownloadFailure* failure = nullptr) {
  const PolishCatalogModel* model = find_polish_model(id);
  if (!model) return std::unexpected(fmt::format("unknown polish model '{}'", id));
  if (auto refused = download_refusal(catalog(), *model)) {
    base::logging::warn(kTarget, "polish model download refused ({}): {}", id, *refused);
    return std::unexpected(std::move(*refused));
  }
  auto destination = file_in(models_dir(), model->file.filename);
  if (!destination) return std::unexpected(destination.error());
  return download_file_cancellable({hub_url(catalog().hub, model->repo, model->revision, model->file.filename)},
                                   *destination, model->file.size_bytes, model->file.sha256, progress, cancelled,
                                   failure);
}

constexpr std::uint64_t kEventStep = 1'048'576;

// The cancel switches of the downloads the pages started, by catalog id.
std::mutex& cancels_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>>& cancels() {
  static std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> map;
  return map;
}

// A page's download of one catalog entry: cancellable while it runs, and on failure the
// sentence that names the model, the host and the cause.
class PageDownload {
 public:
  explicit PageDownload(std::string_view id) : id_(id) {
    std::lock_guard lock(cancels_mutex());
    auto& slot = cancels()[id_];
    if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
    flag_ = slot;
    flag_->store(false);
  }
  ~PageDownload() {
    std::lock_guard lock(cancels_mutex());
    if (auto it = cancels().find(id_); it != cancels().end() && it->second == flag_) cancels().erase(it);
  }
  PageDownload(const PageDownload&) = delete;
  PageDownload& operator=(const PageDownload&) = delete;

  Cancelled cancelled() const {
    return [flag = flag_] { return flag->load(); };
  }
  DownloadFailure* failure() { return &failure_; }

  // The outcome as the pages read it; a cancelled download leaves no partial file.
  std::expected<std::filesystem::path, std::string> finish(std::expected<std::filesystem::path, std::string> r,
                                                           std::string_view name, const std::string& filename) {
    if (r) return r;
    if (flag_->load() || r.error() == kCancelled) {
      if (auto destination = file_in(models_dir(), filename)) {
        std::error_code ec;
        std::filesystem::remove(partial_path(*destination), ec);
      }
      base::logging::info(kTarget, "download of '{}' cancelled — partial file removed", id_);
      return std::unexpected(std::string(kDownloadCancelled));
    }
    if (failure_.cause == DownloadCause::None) return r;  // refused before any request
    base::logging::warn(kTarget, "download of '{}' failed: {}", id_, r.error());
    return std::unexpected(download_failure_sentence(name, failure_));
  }

 private:
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
  DownloadFailure failure_;
};

Progress event_reporter(base::events::Emitter& emitter, std::string event, std::string id) {
  return ThrottledReporter(kEventStep, std::nullopt,
                           [&emitter, event = std::move(event), id = std::move(id)](std::uint64_t d, std::uint64_t t) {
                             (void)emitter.emit(event, ModelDownloadProgress{id, d, t}.to_json());
                           });
}

}  // namespace

std::expected<std::filesystem::path, std::string> download_polish_model_with(std::string_view id,
                                                                             const Progress& progress) {
  return polish_download(id, progress, [] { return false; });
}

std::expected<std::filesystem::path, std::string> download_polish_model_cancellable(
    std::string_view id, const std::function<void(std::uint64_t)>& on_percent, const Cancelled& cancelled) {
  return polish_download(
      id,
      [&on_percent](std::uint64_t downloaded, std::uint64_t total) {
        if (!on_percent) return;
        if (total == 0) return on_percent(0);
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t product = downloaded > max / 100 ? max : downloaded * 100;
        on_percent(std::min<std::uint64_t>(100, product / total));
      },
      cancelled);
}

nlohmann::ordered_json ModelDownloadProgress::to_json() const {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS_AS_NAMED(j, *this, model_id, downloaded, total);
  return j;
}

void ThrottledReporter::operator()(std::uint64_t downloaded, std::uint64_t total) {
  if (downloaded < total && last_) {
    const std::uint64_t advance = downloaded > *last_ ? downloaded - *last_ : 0;
    if (advance < step_) return;
  }
  last_ = downloaded;
  if (sink_) sink_(downloaded, total);
}

std::expected<std::filesystem::path, std::string> download_model(base::events::Emitter& emitter, std::string_view id) {
  const CatalogModel* model = find_model(id);
  const ModelFile* file = model ? model->selected_file() : nullptr;
  if (!file || (model->bundled && is_downloaded(*model)) || download_refusal(catalog(), *model))
    return download_model_with(id, {});
  auto destination = file_in(models_dir(), file->filename);
  if (!destination) return std::unexpected(destination.error());
  PageDownload page(id);
  auto r = download_file_cancellable(download_urls(catalog(), *model, *file), *destination, file->size_bytes,
                                     file->sha256, event_reporter(emitter, "model_download_progress", std::string(id)),
                                     page.cancelled(), page.failure());
  return page.finish(std::move(r), model->name, file->filename);
}

std::expected<std::filesystem::path, std::string> download_polish_model(base::events::Emitter& emitter,
                                                                        std::string_view id) {
  const PolishCatalogModel* model = find_polish_model(id);
  if (!model) return polish_download(id, {}, {});
  PageDownload page(id);
  auto r = polish_download(id, event_reporter(emitter, "polish_download_progress", std::string(id)), page.cancelled(),
                           page.failure());
  return page.finish(std::move(r), model->name, model->file.filename);
}

bool cancel_model_download(std::string_view id) {
  std::lock_guard lock(cancels_mutex());
  auto it = cancels().find(id);
  if (it == cancels().end()) return false;
  it->second->store(true);
  return true;
}

}  // namespace models
