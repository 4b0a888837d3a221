// A stand-in for the speech model's download sources on 127.0.0.1: serves a
// made-up ggml model of a given size at /<name> and /models/<name>, honours
// Range requests, and can cut the first transfer after some bytes or answer
// a status of the test's choosing. Records each request's path and Range.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vorlek::test {

class ModelServer {
 public:
  explicit ModelServer(std::uint64_t size) : size_(size) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req.path + " " + req.get_header_value("Range"));
      }
      if (status_ != 200) {
        res.status = status_;
        return;
      }
      const bool cut = cut_next_.exchange(false);
      const std::uint64_t cut_at = cut_after_;
      res.set_content_provider(
          size_, "application/octet-stream",
          [this, cut, cut_at](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (cut && offset >= cut_at) return false;  // drops the connection mid-body
            std::string chunk = bytes(offset, std::min<std::size_t>(length, 1 << 20));
            return sink.write(chunk.data(), chunk.size());
          });
    };
    server_.Get(R"(/[^/]+\.bin)", serve);
    server_.Get(R"(/models/[^/]+\.bin)", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ModelServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // The next transfer stops after `bytes`.
  void cut_next_after(std::uint64_t bytes) {
    cut_after_ = bytes;
    cut_next_ = true;
  }
  void answer_status(int status) { status_ = status; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

  // "lmgg" (the ggml magic) and then zeros.
  std::string bytes(std::uint64_t offset, std::size_t n) const {
    std::string out(n, '\0');
    static const char magic[] = "lmgg";
    for (std::uint64_t i = offset; i < 4 && i < offset + n; ++i) out[i - offset] = magic[i];
    return out;
  }
  std::string sha256() const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::uint64_t off = 0; off < size_; off += 1 << 20) {
      std::string c = bytes(off, static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size_ - off)));
      EVP_DigestUpdate(ctx, c.data(), c.size());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
  }

 private:
  std::uint64_t size_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> cut_next_{false};
  std::atomic<std::uint64_t> cut_after_{0};
  std::atomic<int> status_{200};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace vorlek::test
