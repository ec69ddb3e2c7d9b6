#include "polish/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "polish/loopback_server_testutil.h"
#include "polish/net.h"

namespace {

using polish::notes_testing::LoopbackServer;
using namespace std::chrono_literals;

polish::http_client::Client client(std::chrono::seconds t = 10s) {
  return *polish::http_client::build_client(t);
}

TEST(HttpClientUrls, HostOfAndLabel) {
  EXPECT_EQ(polish::http_client::host_of(" HTTPS://API.Example.COM:8443/v1 "), "api.example.com");
  EXPECT_EQ(polish::http_client::host_of("http://[::1]:11434"), "::1");
  EXPECT_EQ(polish::http_client::host_of("ftp://example.com/"), std::nullopt);
  EXPECT_EQ(polish::http_client::host_of("not a url"), std::nullopt);
  EXPECT_EQ(polish::http_client::host_of("http://"), std::nullopt);
  EXPECT_EQ(polish::http_client::host_label("https://example.com:443/v1"), "example.com");
  EXPECT_EQ(polish::http_client::host_label("https://example.com:8443/v1"), "example.com:8443");
  EXPECT_EQ(polish::http_client::host_label("garbage"), std::nullopt);
}

TEST(HttpClientCache, OneClientPerKeyAndTimeout) {
  polish::http_client::ClientCache cache;
  auto a = cache.client_for("p", 10s);
  auto b = cache.client_for("p", 10s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->shared, b->shared);
  auto c = cache.client_for("p", 20s);
  EXPECT_NE(c->shared, a->shared);
  EXPECT_EQ(cache.client_for("p", 20s)->shared, c->shared);
  cache.forget("p");
  EXPECT_NE(cache.client_for("p", 20s)->shared, c->shared);
}

TEST(HttpClientDecode, CharsetsAndMarks) {
  struct Case { std::string bytes, type, want; };
  const Case cases[] = {
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "café"},
      {"caf\xE9", "application/json; charset=\"latin1\"", "café"},
      {"\xEF\xBB\xBF" "ok", "text/plain; charset=ISO-8859-1", "ok"},
      {std::string("\xFF\xFEo\0k\0", 6), "", "ok"},
      {"a\xFF" "b", "application/json", "a\xEF\xBF\xBD" "b"},
      {"plain", "text/plain; charset=no-such-charset", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(polish::http_client::decode_body(c.bytes, c.type), c.want) << c.type;
}

struct PostCase {
  std::string name;
  std::function<void(httplib::Server&)> route;
  std::string want;  // the reply body, or the error's user text
};

TEST(HttpClientPost, StatusesRedirectsAndBodies) {
  const std::vector<PostCase> cases = {
      {"ok",
       [](auto& s) {
         s.Post("/x", [](auto&, auto& res) { res.set_content("caf\xE9", "text/plain; charset=ISO-8859-1"); });
       },
       "café"},
      {"empty", [](auto& s) { s.Post("/x", [](auto&, auto& res) { res.status = 204; }); }, ""},
      {"404",
       [](auto& s) {
         s.Post("/x", [](auto&, auto& res) {
           res.status = 404;
           res.set_content("nope", "text/plain");
         });
       },
       "the server answered 404"},
      {"302",
       [](auto& s) {
         s.Post("/x", [](auto&, auto& res) {
           res.status = 302;
           res.set_header("Location", "http://other.example/y");
         });
       },
       "redirected to other.example — not followed"},
      {"301 relative",
       [](auto& s) {
         s.Post("/x", [](auto&, auto& res) {
           res.status = 301;
           res.set_header("Location", "/y");
         });
       },
       "redirected to 127.0.0.1 — not followed"},
      {"301 bare", [](auto& s) { s.Post("/x", [](auto&, auto& res) { res.status = 301; }); },
       "redirected to another address — not followed"},
      {"oversized",
       [](auto& s) {
         s.Post("/x", [](auto&, auto& res) {
           res.set_content(std::string(polish::http_client::kMaxBody + 1, 'a'), "text/plain");
         });
       },
       "bad response"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    c.route(server.server);
    server.start();
    auto r = polish::http_client::post_json(client(), server.url("/x"), {}, {{"a", 1}});
    EXPECT_EQ(r ? r->body : r.error().plain(), c.want) << c.name;
    EXPECT_EQ(server.seen.load(), 1) << c.name;
  }
}

TEST(HttpClientPost, EndlessBodyIsCutAtTheLimit) {
  LoopbackServer server;
  server.server.Post("/x", [](auto&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'z');
      return sink.write(block.data(), block.size());
    });
  });
  server.start();
  auto r = polish::http_client::post_json(client(), server.url("/x"), {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "bad response");
}

TEST(HttpClientPost, SlowAnswerTimesOutAndClosedPortIsUnreachable) {
  LoopbackServer server;
  server.server.Post("/x", [](auto&, auto& res) {
    std::this_thread::sleep_for(2500ms);
    res.set_content("{}", "application/json");
  });
  server.start();
  base::logging::ScopedCapture log;
  auto slow = polish::http_client::post_json(client(1s), server.url("/x"), {}, nullptr);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().plain(), "no answer within 1 s");
  const auto label = fmt::format("host=127.0.0.1:{}", server.port());
  EXPECT_TRUE(log.contains("http_client post start " + label));
  EXPECT_TRUE(log.contains("http_client post failed " + label + " reason=\"no answer within 1 s\""));

  // A port that was bound and closed again: nothing listens there.
  const int closed = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  auto gone = polish::http_client::post_json(client(), fmt::format("http://127.0.0.1:{}/x", closed), {}, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().plain(), fmt::format("127.0.0.1:{} is unreachable", closed));

  base::logging::ScopedCapture quiet;
  auto bad = polish::http_client::post_json(client(), "::not a url::", {}, nullptr);
  EXPECT_EQ(bad.error().plain(), "bad request: invalid URL");
  EXPECT_TRUE(quiet.records().empty());
}

TEST(NetEgress, CountsEachClient) {
  base::logging::ScopedCapture log;
  const auto before = polish::net::requests();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(polish::net::http_client("model-download"));
  for (std::uint64_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(log.contains(fmt::format("net egress start purpose=model-download count={}", before + i)));
  }
}

}  // namespace
