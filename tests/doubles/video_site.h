// What the video-site doubles (YouTube's resumable upload, TikTok's content
// posting API) share: an HTTP server on 127.0.0.1 with a request log, a
// folder where uploaded bytes land, switches for faults and a stall, and
// the control routes under "/_double/" that tests use.
//
// Control routes:
//   GET  /_double/log       [{method, path, query, headers, body_size}] in arrival order
//   POST /_double/faults    merges a JSON object into the fault switches (see each double)
//   POST /_double/release   ends a stall
//   GET  /_double/uploads   the uploads the double holds (see each double)
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "doubles/serve.h"

namespace vorlek::doubles {

using json = nlohmann::json;

class VideoSiteDouble {
 public:
  explicit VideoSiteDouble(std::filesystem::path store) : store_(std::move(store)) {
    std::filesystem::create_directories(store_);
    server_.set_keep_alive_max_count(100000);
    server_.set_read_timeout(60, 0);
    server_.set_payload_max_length(std::uint64_t(16) << 30);
    server_.Get("/_double/log", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      res.set_content(log_.dump(), "application/json");
    });
    server_.Post("/_double/faults", [this](const httplib::Request& req, httplib::Response& res) {
      json patch = json::parse(req.body, nullptr, false);
      std::lock_guard<std::mutex> g(mu_);
      if (patch.is_object()) faults_.merge_patch(patch);
      res.set_content(faults_.dump(), "application/json");
    });
    server_.Post("/_double/release", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> g(mu_);
        released_ = true;
      }
      cv_.notify_all();
      res.set_content("{}", "application/json");
    });
    server_.Get("/_double/uploads", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      res.set_content(uploads_.dump(), "application/json");
    });
  }

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Binds to a free port on 127.0.0.1, prints "port N" and serves until killed.
  int run() { return serve_on_free_port(server_, port_, "video-site double"); }

  void log_request(const httplib::Request& req, std::uint64_t body_size) {
    json headers = json::object();
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[name] = v;
    }
    json query = json::object();
    for (const auto& [k, v] : req.params) query[k] = v;
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back({{"method", req.method}, {"path", req.path}, {"query", query}, {"headers", headers},
                    {"body_size", body_size}});
  }

  // A copy of one fault switch (null when unset).
  json fault(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    return faults_.contains(key) ? faults_[key] : json();
  }

  // Runs `f` on the upload list under the lock.
  template <class F>
  auto with_uploads(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    return f(uploads_);
  }

  // Streams a request body into `file` at `offset`; stops taking bytes once
  // `stall_after` bytes of this body arrived (negative: never) until the test
  // releases the stall, then takes the rest. Returns the bytes written.
  std::uint64_t receive_body(const httplib::ContentReader& reader, const std::filesystem::path& file,
                             std::uint64_t offset, std::int64_t stall_after) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    if (!out) out.open(file, std::ios::out | std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(offset));
    std::uint64_t got = 0;
    bool held = false;
    reader([&](const char* data, size_t len) {
      if (!held && stall_after >= 0 && got + len > static_cast<std::uint64_t>(stall_after)) {
        held = true;
        std::unique_lock<std::mutex> g(mu_);
        released_ = false;
        cv_.wait(g, [this] { return released_; });
      }
      out.write(data, static_cast<std::streamsize>(len));
      got += len;
      return true;
    });
    return got;
  }

  // Holds the request here, its body read and no answer sent, until the
  // test releases it.
  void stall_here() {
    std::unique_lock<std::mutex> g(mu_);
    released_ = false;
    cv_.wait(g, [this] { return released_; });
  }

  std::filesystem::path store_file(const std::string& name) const { return store_ / name; }

 private:
  httplib::Server server_;
  std::filesystem::path store_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  json log_ = json::array();
  json faults_ = json::object();
  json uploads_ = json::array();
};

// The bearer token of a request, or the empty text.
inline std::string bearer_of(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
}

}  // namespace vorlek::doubles
