#include "models/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "models/catalog_env_rig.h"
#include "tests/testkit/recording_emitter.h"

namespace models {
namespace {

using ::testing::HasSubstr;
using namespace testkit;
using namespace std::chrono_literals;
using test_support::HttpsServer;
using test_support::Reply;
using test_support::Request;
using test_support::shared_env;

std::string digest_of(const std::string& body) {
  TempDir d;
  write_text(d / "b", body);
  return *sha256_hex(d / "b");
}

// Records the back-off waits instead of sleeping through them.
struct RecordedWaits {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
  DownloadTuning saved = download_tuning();
  explicit RecordedWaits(std::chrono::milliseconds stall = 30'000ms) {
    DownloadTuning t = saved;
    t.stall_timeout = stall;
    t.backoff = [w = waits](std::chrono::milliseconds d, const Cancelled&) {
      w->push_back(d);
      return false;
    };
    set_download_tuning(t);
  }
  ~RecordedWaits() { set_download_tuning(saved); }
};

struct EngineFixture : ::testing::Test {
  TempDir dir;
  std::string body = std::string(5000, 'a') + std::string(5000, 'b');
  std::filesystem::path dest = dir / "m.gguf";
  std::filesystem::path partial = partial_path(dest);
};

TEST_F(EngineFixture, ResumesWithRangeAppendsOn206AndRestartsOn200OrFullPartial) {
  struct Case {
    std::string name;
    std::size_t partial_bytes;                 // what lies in the partial before
    bool honour_range;                         // 206 with the rest, else 200 with everything
    std::optional<std::string> expected_range;  // the Range header sent
  };
  const std::vector<Case> cases = {
      {"partial of 4000 bytes, 206", 4000, true, "bytes=4000-"},
      {"partial of 4000 bytes, server ignores the range", 4000, false, "bytes=4000-"},
      {"partial as long as the model", 10000, true, std::nullopt},
      {"no partial", 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dest);
    if (c.partial_bytes > 0) {
      // Garbage past the range start proves the 206 case appends, and the 200 case rewrites.
      const std::string prefix = c.honour_range ? body.substr(0, c.partial_bytes) : std::string(c.partial_bytes, 'z');
      write_text(partial, c.partial_bytes == body.size() ? std::string(body.size(), 'z') : prefix);
    }
    HttpsServer server(shared_env().certs, [&](const Request& r) -> Reply {
      if (r.range && c.honour_range) {
        const std::size_t from = std::stoul(r.range->substr(6));
        return {206, {{"Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size())}},
                body.substr(from), {}};
      }
      return {200, {}, body, {}};
    });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    auto r = download_file({server.url("/m")}, dest, body.size(), digest_of(body),
                           [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(dest), body);
    EXPECT_FALSE(std::filesystem::exists(partial));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].range, c.expected_range);
    EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>(body.size(), body.size())));
    EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(known_verified(dest));
  }
}

TEST_F(EngineFixture, HubAndMirrorFailingMakeSixRequestsWithTwoWaits) {
  RecordedWaits waits;
  HttpsServer server(shared_env().certs, [](const Request&) { return Reply{503, {}, "busy", {}}; });
  auto r = download_file({server.url("/hub"), server.url("/mirror")}, dest, body.size(), digest_of(body), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("download failed after 3 attempts: {} returned HTTP 503", server.url("/mirror")));
  std::vector<std::string> paths;
  for (const auto& q : server.requests()) paths.push_back(q.path);
  EXPECT_THAT(paths, ::testing::ElementsAre("/hub", "/mirror", "/hub", "/mirror", "/hub", "/mirror"));
  EXPECT_THAT(*waits.waits, ::testing::ElementsAre(1000ms, 2000ms));
}

TEST_F(EngineFixture, EmptyUrlListFailsWithTheInitialError) {
  RecordedWaits waits;
  auto r = download_file({}, dest, body.size(), digest_of(body), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download failed after 3 attempts: no download URLs configured");
  EXPECT_EQ(waits.waits->size(), 2u);
}

TEST_F(EngineFixture, StallKeepsThePartialAndNamesTheByteCount) {
  RecordedWaits short_stall(300ms);
  HttpsServer server(shared_env().certs, [&](const Request&) { return Reply{200, {}, body, 10}; });
  auto client = http_client("model-download");
  ASSERT_TRUE(client);
  DownloadSlot slot;
  auto r = download_attempt(*client, server.url("/m"), partial, body.size(), slot, {}, {});
  server.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("download from {} stalled at 10 bytes", server.url("/m")));
  EXPECT_EQ(std::filesystem::file_size(partial), 10u);
}

TEST_F(EngineFixture, FailuresOfOneRequestAreSentences) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // with {} for the URL
  };
  const std::vector<Case> cases = {
      {"not found", {404, {}, "", {}}, "{} returned HTTP 404"},
      {"too long", {200, {}, body + "extra", {}}, "short read from {}: got"},
      {"too short", {200, {}, body.substr(0, 10), {}}, "short read from {}: got 10 of 10000 bytes"},
      {"redirect to plain http", {302, {{"Location", "http://127.0.0.1:9/m"}}, "", {}}, "request to {} failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(partial);
    HttpsServer server(shared_env().certs, [&](const Request&) { return c.reply; });
    auto client = http_client("model-download");
    DownloadSlot slot;
    auto r = download_attempt(*client, server.url("/m"), partial, body.size(), slot, {}, {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(fmt::format(fmt::runtime(c.error), server.url("/m"))));
  }
}

TEST_F(EngineFixture, RedirectToHttpsIsFollowed) {
  std::unique_ptr<HttpsServer> server;
  server = std::make_unique<HttpsServer>(shared_env().certs, [&](const Request& r) -> Reply {
    if (r.path == "/old") return {302, {{"Location", "/new"}}, "", {}};
    return {200, {}, body, {}};
  });
  auto r = download_file({server->url("/old")}, dest, body.size(), digest_of(body), {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(server->requests()[1].path, "/new");
}

TEST_F(EngineFixture, UntrustedCertificateIsRefused) {
  DownloadTuning saved = download_tuning();
  DownloadTuning t = saved;
  t.ca_file.reset();
  t.backoff = [](std::chrono::milliseconds, const Cancelled&) { return false; };
  set_download_tuning(t);
  HttpsServer server(shared_env().certs, [&](const Request&) { return Reply{200, {}, body, {}}; });
  auto r = download_file({server.url("/m")}, dest, body.size(), digest_of(body), {});
  set_download_tuning(saved);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("request to " + server.url("/m") + " failed:"));
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(EngineFixture, DigestMismatchDeletesThePartialAndTriesTheNextUrl) {
  RecordedWaits waits;
  const std::string wrong(body.size(), 'w');
  HttpsServer server(shared_env().certs, [&](const Request& r) {
    return Reply{200, {}, r.path == "/bad" ? wrong : body, {}};
  });
  // Only the bad URL: every pass fails verification and nothing is left behind.
  auto r = download_file({server.url("/bad")}, dest, body.size(), digest_of(body), {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("sha256 mismatch for " + partial.string()));
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(dest));
  // A bad hub then a good mirror: the mirror starts from byte 0.
  auto ok = download_file({server.url("/bad"), server.url("/good")}, dest, body.size(), digest_of(body), {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_text(dest), body);
  EXPECT_FALSE(server.requests().back().range);
}

TEST_F(EngineFixture, VerifiedDestinationReturnsAtOnceAndAWrongOneIsFetchedAgain) {
  HttpsServer server(shared_env().certs, [&](const Request&) { return Reply{200, {}, body, {}}; });
  write_text(dest, body);
  std::vector<std::uint64_t> reports;
  auto r = download_file({server.url("/m")}, dest, body.size(), digest_of(body),
                         [&](std::uint64_t d, std::uint64_t) { reports.push_back(d); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(reports, std::vector<std::uint64_t>{body.size()});
  write_text(dest, std::string(body.size(), 'q'));
  r = download_file({server.url("/m")}, dest, body.size(), digest_of(body), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(read_text(dest), body);
}

TEST_F(EngineFixture, SecondDownloadOfOneFileWaitsAndReportsTheFirstsProgress) {
  HttpsServer server(shared_env().certs, [&](const Request&) { return Reply{200, {}, body, 4000}; });
  std::expected<std::filesystem::path, std::string> first, second;
  std::thread a([&] { first = download_file({server.url("/m")}, dest, body.size(), digest_of(body), {}); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(partial) && std::filesystem::file_size(partial) == 4000; }));
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::thread b([&] {
    second = download_file({server.url("/m")}, dest, body.size(), digest_of(body), [&](std::uint64_t d, std::uint64_t t) {
      std::lock_guard lock(mu);
      seen.emplace_back(d, t);
    });
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  server.release();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>(4000, body.size())));
  EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::uint64_t>(body.size(), body.size())));
}

TEST_F(EngineFixture, CancelledBeforeTheFirstRequest) {
  HttpsServer server(shared_env().certs, [&](const Request&) { return Reply{200, {}, body, {}}; });
  auto r = download_file_cancellable({server.url("/m")}, dest, body.size(), digest_of(body), {}, [] { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download cancelled");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EngineFixture, CancelledMidBodyKeepsThePartialForTheNextAttempt) {
  HttpsServer server(shared_env().certs, [&](const Request&) { return Reply{200, {}, body, 4000}; });
  std::atomic<bool> cancel{false};
  std::expected<std::filesystem::path, std::string> r;
  std::thread t([&] {
    r = download_file_cancellable({server.url("/m")}, dest, body.size(), digest_of(body), {},
                                  [&] { return cancel.load(); });
  });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(partial) && std::filesystem::file_size(partial) == 4000; }));
  cancel = true;
  t.join();
  server.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download cancelled");
  EXPECT_EQ(std::filesystem::file_size(partial), 4000u);
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(DownloadHelpers, ResumeOffsetUrlsThrottleAndPayload) {
  TempDir d;
  const auto p = d / "x.partial";
  EXPECT_EQ(resume_offset(p, 10), 0u);
  write_text(p, "12345");
  EXPECT_EQ(resume_offset(p, 10), 5u);
  EXPECT_EQ(resume_offset(p, 0), 5u);
  EXPECT_EQ(resume_offset(p, 5), 0u);
  EXPECT_FALSE(std::filesystem::exists(p));

  Catalog c;
  c.hub = "https://hub.example/";
  c.mirrors = {"https://m.example//"};
  CatalogModel m;
  m.id = "org/name";
  m.revision = "rev";
  ModelFile f{"f.gguf", "Q8_0", 1, ""};
  EXPECT_THAT(download_urls(c, m, f), ::testing::ElementsAre("https://hub.example/org/name/resolve/rev/f.gguf",
                                                             "https://m.example/org/name/rev/f.gguf"));
  // Models that share one hub repository name it beside their own id.
  m.id = "name-small";
  m.repo = "org/name";
  EXPECT_THAT(download_urls(c, m, f), ::testing::ElementsAre("https://hub.example/org/name/resolve/rev/f.gguf",
                                                             "https://m.example/org/name/rev/f.gguf"));
  c.mirrors.clear();
  EXPECT_THAT(download_urls(c, m, f), ::testing::ElementsAre("https://hub.example/org/name/resolve/rev/f.gguf"));

  std::vector<std::uint64_t> out;
  ThrottledReporter t(1'048'576, std::nullopt, [&](std::uint64_t d, std::uint64_t) { out.push_back(d); });
  for (std::uint64_t v : {0ull, 1000ull, 1'048'576ull, 2'000'000ull, 2'097'152ull, 10ull, 3'000'000ull, 5'000'000ull})
    t(v, 5'000'000);
  EXPECT_THAT(out, ::testing::ElementsAre(0, 1'048'576, 2'097'152, 5'000'000));

  EXPECT_EQ(ModelDownloadProgress({"a/b", 1, 2}).to_json().dump(), R"({"model_id":"a/b","downloaded":1,"total":2})");
}

TEST(DownloadCatalogModel, TinyModelFromTheHubWithEventsAndUnknownIds) {
  auto& env = shared_env();
  EXPECT_EQ(smallest_model().id, "test/tiny");
  EXPECT_EQ(recommended_model().id, "test/tiny");
  testkit::events::RecordingEmitter emitter;
  auto r = download_model(emitter, "test/tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, models_dir() / "tiny-Q8_0.gguf");
  EXPECT_EQ(read_text(*r), env.tiny);
  EXPECT_TRUE(is_downloaded(*find_model("test/tiny")));
  auto events = emitter.named("model_download_progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["downloaded"], env.tiny.size());
  EXPECT_EQ(events.back()["model_id"], "test/tiny");

  EXPECT_EQ(download_model(emitter, "test/none").error(), "unknown catalog model 'test/none'");
  EXPECT_EQ(download_polish_model(emitter, "nope").error(), "unknown polish model 'nope'");

  // The hub failing, the mirror serves it.
  ASSERT_TRUE(delete_downloaded(*find_model("test/tiny")));
  {
    std::lock_guard lock(env.mu);
    env.overrides["/test/tiny/resolve/abc/tiny-Q8_0.gguf"] = Reply{500, {}, "", {}};
  }
  const auto before = env.server->requests().size();
  r = download_model_with("test/tiny", {});
  {
    std::lock_guard lock(env.mu);
    env.overrides.clear();
  }
  ASSERT_TRUE(r) << r.error();
  auto reqs = env.server->requests();
  ASSERT_EQ(reqs.size(), before + 2);
  EXPECT_EQ(reqs.back().path, "/mirror/test/tiny/abc/tiny-Q8_0.gguf");

  std::vector<std::uint64_t> percents;
  auto p = download_polish_model_cancellable("polish-one", [&](std::uint64_t v) { percents.push_back(v); },
                                             [] { return false; });
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(percents.back(), 100u);
}

// A file no host serves is refused before any request, with a sentence for the user.
TEST(DownloadCatalogModel, EntriesNoHostServesAreRefusedWithoutARequest) {
  auto& env = shared_env();
  const auto before = env.server->requests().size();
  testkit::events::RecordingEmitter emitter;
  EXPECT_EQ(download_model(emitter, "test/unserved").error(),
            "Unserved is not available in this build: no server offers its file, so it cannot be downloaded.");
  const std::string polish = "Polish polish-unserved is not available in this build: no server offers its file, so it "
                             "cannot be downloaded.";
  EXPECT_EQ(download_polish_model(emitter, "polish-unserved").error(), polish);
  EXPECT_EQ(download_polish_model_cancellable("polish-unserved", {}, [] { return false; }).error(), polish);
  EXPECT_EQ(env.server->requests().size(), before);
  EXPECT_TRUE(emitter.events().empty());
  EXPECT_FALSE(std::filesystem::exists(partial_path(models_dir() / "unserved.gguf")));
}

}  // namespace
}  // namespace models

namespace models {
namespace {

// A loopback port that takes connections and never answers (the kernel completes the
// handshake; nobody reads), and the port number.
struct SilentHost {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  SilentHost() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port = ntohs(a.sin_port);
  }
  ~SilentHost() { ::close(fd); }
};

// A loopback port nobody listens on: bound, then closed again.
int closed_port() {
  SilentHost h;
  return h.port;
}

// Each cause in the words a person reads, with the model and the host.
TEST(DownloadFailureSentence, NamesTheModelTheHostAndTheCause) {
  using C = DownloadCause;
  const struct Case {
    DownloadFailure failure;
    std::string sentence;
  } cases[] = {
      {{"hub.example", C::NameNotResolved},
       "Tiny could not be downloaded from hub.example: the name hub.example could not be resolved (no network, or no "
       "name server knows it). Check the connection and press Retry."},
      {{"127.0.0.1", C::Refused},
       "Tiny could not be downloaded from 127.0.0.1: the connection was refused. Check the connection and press Retry."},
      {{"hub.example", C::TimedOut, 0, std::chrono::milliseconds(30'000)},
       "Tiny could not be downloaded from hub.example: the connection timed out (no answer within 30 s). Check the "
       "connection and press Retry."},
      {{"hub.example", C::Stalled, 0, std::chrono::milliseconds(1'500)},
       "Tiny could not be downloaded from hub.example: the download stalled (no data for 2 s). Check the connection "
       "and press Retry."},
      {{"hub.example", C::HttpStatus, 404},
       "Tiny could not be downloaded from hub.example: the server answered HTTP 404. Check the connection and press "
       "Retry."},
      {{"hub.example", C::DigestMismatch},
       "Tiny could not be downloaded from hub.example: the file that arrived does not match its published SHA-256 "
       "digest, so it was deleted. Press Retry to fetch it again."},
  };
  for (const auto& c : cases) EXPECT_EQ(download_failure_sentence("Tiny", c.failure), c.sentence);
  EXPECT_EQ(url_host("https://huggingface.co/a/resolve/b/c"), "huggingface.co");
}

// A refused connection and a digest that does not match are told apart from the
// logged error; the host is the URL's.
TEST_F(EngineFixture, AFailedAttemptLearnsItsHostAndCause) {
  DownloadFailure refused;
  auto r = download_file_cancellable({fmt::format("https://127.0.0.1:{}/m", closed_port())}, dest, body.size(),
                                     digest_of(body), {}, [] { return false; }, &refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(refused.host, "127.0.0.1");
  EXPECT_EQ(refused.cause, DownloadCause::Refused) << r.error();

  HttpsServer server(shared_env().certs, [&](const Request&) { return Reply{200, {}, body, {}}; });
  DownloadFailure mismatch;
  r = download_file_cancellable({server.url("/m")}, dest, body.size(), std::string(64, '0'), {}, [] { return false; },
                                &mismatch);
  ASSERT_FALSE(r);
  EXPECT_EQ(mismatch.cause, DownloadCause::DigestMismatch) << r.error();
  EXPECT_FALSE(std::filesystem::exists(partial));
}

// A host that takes the connection and never answers is cancelled at once, not after
// the wait for its head (here longer than the test's time-out).
TEST_F(EngineFixture, AHostThatNeverAnswersIsCancelledBeforeItsHead) {
  SilentHost silent;
  const DownloadTuning saved = download_tuning();
  DownloadTuning t = saved;
  t.head_timeout = std::chrono::hours(1);
  set_download_tuning(t);
  std::atomic<bool> cancel{false};
  std::expected<std::filesystem::path, std::string> r;
  std::thread worker([&] {
    r = download_file_cancellable({fmt::format("https://127.0.0.1:{}/m", silent.port)}, dest, body.size(),
                                  digest_of(body), {}, [&] { return cancel.load(); });
  });
  std::this_thread::sleep_for(200ms);
  cancel = true;
  worker.join();
  set_download_tuning(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download cancelled");
}

// The pages' download of a catalog model: a host that hangs mid-file is cancelled and
// its partial file removed; a host that fails is named with the model and the cause,
// and the same download asked again (Retry) succeeds once the host serves the file.
TEST(DownloadCatalogModel, ThePagesDownloadIsCancelledWithoutAPartialAndRetriedAfterAFailure) {
  auto& env = shared_env();
  const std::string hub_path = "/test/tiny/resolve/abc/tiny-Q8_0.gguf";
  const std::string mirror_path = "/mirror/test/tiny/abc/tiny-Q8_0.gguf";
  const auto partial = partial_path(models_dir() / "tiny-Q8_0.gguf");
  (void)delete_downloaded(*find_model("test/tiny"));
  testkit::events::RecordingEmitter emitter;
  EXPECT_FALSE(cancel_model_download("test/tiny")) << "nothing runs yet";
  {
    std::lock_guard lock(env.mu);
    env.overrides[hub_path] = Reply{200, {}, env.tiny, 1000};
  }
  std::expected<std::filesystem::path, std::string> r;
  std::thread worker([&] { r = download_model(emitter, "test/tiny"); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(partial) && std::filesystem::file_size(partial) == 1000; }));
  EXPECT_TRUE(cancel_model_download("test/tiny"));
  worker.join();
  env.server->release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kDownloadCancelled);
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(is_downloaded(*find_model("test/tiny")));

  {
    std::lock_guard lock(env.mu);
    env.overrides[hub_path] = Reply{503, {}, "", {}};
    env.overrides[mirror_path] = Reply{503, {}, "", {}};
  }
  r = download_model(emitter, "test/tiny");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Tiny could not be downloaded from 127.0.0.1: the server answered HTTP 503. Check the connection and press "
            "Retry.");
  {
    std::lock_guard lock(env.mu);
    env.overrides.clear();
  }
  r = download_model(emitter, "test/tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(*r), env.tiny);
}

}  // namespace
}  // namespace models
