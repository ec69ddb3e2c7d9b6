#pragma once
// Tests: an HTTPS server on 127.0.0.1 with a certificate authority made for the test,
// answering each request from a script so that ranges, stalls, redirects and failures
// can be staged exactly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "tests/testkit/testkit.h"

namespace models::test_support {
using namespace testkit;

struct Request {
  std::string path;
  std::optional<std::string> range;  // the Range header's value
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Send only this many bytes of the body, then hold the connection until `release`.
  std::optional<std::size_t> hold_after;
};

// A certificate authority and a server certificate for 127.0.0.1 in `folder`.
inline void make_certificates(const std::filesystem::path& folder) {
  auto run = [](std::vector<std::string> argv) {
    auto r = run_process(argv);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  };
  const auto f = [&](const char* n) { return (folder / n).string(); };
  write_text(folder / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       f("ca.key"), "-out", f("ca.pem"), "-days", "2", "-subj", "/CN=Murmel Test CA"});
  run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       f("server.key"), "-out", f("server.csr"), "-subj", "/CN=127.0.0.1"});
  run({"/usr/bin/openssl", "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
       "-CAcreateserial", "-out", f("server.pem"), "-days", "2", "-extfile", f("ext.cnf")});
}

class HttpsServer {
 public:
  using Script = std::function<Reply(const Request&)>;

  HttpsServer(const std::filesystem::path& cert_folder, Script script) : script_(std::move(script)) {
    // A client that hangs up mid-body must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, (cert_folder / "server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (cert_folder / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load its certificate");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("test server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HttpsServer() {
    stopping_ = true;
    release();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::string base() const { return fmt::format("https://127.0.0.1:{}", port_); }
  std::string url(const std::string& path) const { return base() + path; }
  int port() const { return port_; }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Lets every held response go on.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) respond(ssl, parse(head));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  static Request parse(const std::string& head) {
    Request r;
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const auto end = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, end - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = base::text::ascii_lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "range") r.range = value;
      }
      pos = end;
    }
    return r;
  }

  void respond(SSL* ssl, const Request& request) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    const Reply reply = script_(request);
    std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", reply.status,
                                  reply.body.size());
    for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += "\r\n";
    const std::size_t sent = reply.hold_after ? std::min(*reply.hold_after, reply.body.size()) : reply.body.size();
    out += reply.body.substr(0, sent);
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    if (reply.hold_after) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      lock.unlock();
      const std::string rest = reply.body.substr(sent);
      if (!rest.empty() && !stopping_) SSL_write(ssl, rest.data(), static_cast<int>(rest.size()));
    }
  }

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Request> requests_;
};

}  // namespace models::test_support
