// A small HTTP server on 127.0.0.1 (a free port) for tests of the program's
// HTTP clients: routes are the test's own, and every request lands in a log
// (method, target, body, headers, client port) for the test to check what
// the server received.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlek::test {

class LocalServer {
 public:
  struct Seen {
    std::string method, target, path, body;
    httplib::Headers headers;
    int remote_port = 0;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  LocalServer() {
    // Logged before the answer goes out (the server's logger runs only after
    // it is sent), so a request is in the log once its client has the answer.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back({req.method, req.target, req.path, req.body, req.headers, req.remote_port});
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& routes() { return server_; }
  std::string url(const std::string& path = {}) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The requests so far, oldest first; the log starts again empty.
  std::vector<Seen> take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(seen_, {});
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace vorlek::test
