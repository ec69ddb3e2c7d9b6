#pragma once
// A real HTTP server on 127.0.0.1 for the client tests: handlers set per test, every
// request counted, stopped and joined on destruction.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

namespace polish::notes_testing {

class LoopbackServer {
 public:
  LoopbackServer() { port_ = server.bind_to_any_port("127.0.0.1"); }
  ~LoopbackServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    server.set_pre_routing_handler([this](const httplib::Request& r, httplib::Response&) {
      ++seen;
      last_auth = r.get_header_value("Authorization");
      last_path = r.path;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    thread_ = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server;
  std::atomic<int> seen{0};
  std::string last_auth, last_path;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace polish::notes_testing
