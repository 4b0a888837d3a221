/*
 * Keeps one FrameDecoder open between preview requests and closes it from a background thread once
 * no frame has been asked for within the quiet time. jpeg_at and that timer thread share the
 * decoder, the file versions and the last-use time under one mutex. The condition variable wakes
 * the timer after each frame and on destruction.
 */
#include "edit/preview_decoder.h"

#include <system_error>

namespace vorlek {
namespace fs = std::filesystem;

PreviewDecoder::~PreviewDecoder() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The flag is set under the lock before notifying, so the timer cannot miss the wakeup between
    // its check and its wait.
    stopping_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

bool PreviewDecoder::is_open() const {
  std::lock_guard<std::mutex> g(mu_);
  return decoder_ != nullptr;
}

Result<std::string> PreviewDecoder::jpeg_at(const std::vector<fs::path>& inputs, double seconds,
                                            const std::string& graph, const std::string& label, int quality) {
  std::vector<FileVersion> files;
  for (const fs::path& p : inputs) {
    std::error_code ec;
    FileVersion v{p, fs::file_size(p, ec), {}};
    if (!ec) v.changed = fs::last_write_time(p, ec);
    if (ec) return Err{p.string() + ": " + ec.message()};
    files.push_back(std::move(v));
  }
  std::unique_lock<std::mutex> lock(mu_);
  used_ = std::chrono::steady_clock::now();
  // The decoder is reopened for a different list of inputs, or when any input's size or
  // modification time has changed.
  if (!decoder_ || files != files_) {
    decoder_.reset();
    auto opened = FrameDecoder::open(inputs);
    ++opens_;
    if (!opened) return Err{opened.error()};
    decoder_ = std::move(*opened);
    files_ = std::move(files);
    if (!timer_.joinable()) timer_ = std::thread([this] { close_when_quiet(); });
  }
  auto picture = decoder_->jpeg_at(seconds, graph, label, quality);
  if (!picture) decoder_.reset();
  used_ = std::chrono::steady_clock::now();
  lock.unlock();
  wake_.notify_all();
  return picture;
}

void PreviewDecoder::close_when_quiet() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (!decoder_) {
      wake_.wait(lock);
      continue;
    }
    const auto until = used_ + quiet_;
    // The deadline is checked again after waking, because a frame may have refreshed used_ in the
    // meantime.
    if (wake_.wait_until(lock, until) == std::cv_status::timeout && decoder_ &&
        std::chrono::steady_clock::now() >= used_ + quiet_) {
      decoder_.reset();
      files_.clear();
    }
  }
}

}  // namespace vorlek
