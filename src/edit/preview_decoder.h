// The editor's preview frames come from a decoder kept open for the clip the
// editor shows: the first frame opens its files (the clip, and the camera
// track when the layout shows it), every later one only seeks and decodes.
// It closes when a frame of other files is asked for, when one of its files
// changed on disk, or after a quiet while.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "media/frame_decoder.h"

namespace vorlek {

class PreviewDecoder {
 public:
  explicit PreviewDecoder(std::chrono::milliseconds quiet = std::chrono::seconds(60)) : quiet_(quiet) {}
  ~PreviewDecoder();  // closes the files and joins the quiet timer
  PreviewDecoder(const PreviewDecoder&) = delete;
  PreviewDecoder& operator=(const PreviewDecoder&) = delete;

  // FrameDecoder::jpeg_at over `inputs`, opened now unless they are the
  // files (same size and time of change) of the open decoder. Frames are
  // made one at a time. On failure the decoder is closed, so the next frame
  // opens the files again.
  Result<std::string> jpeg_at(const std::vector<std::filesystem::path>& inputs, double seconds,
                              const std::string& graph, const std::string& label, int quality);

  bool is_open() const;
  // How many times files were opened: whether frames reused the decoder.
  std::uint64_t opens() const { return opens_.load(); }

 private:
  struct FileVersion {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type changed;
    bool operator==(const FileVersion&) const = default;
  };
  void close_when_quiet();

  const std::chrono::milliseconds quiet_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread timer_;  // started with the first open
  std::unique_ptr<FrameDecoder> decoder_;
  std::vector<FileVersion> files_;
  std::chrono::steady_clock::time_point used_;
  std::atomic<std::uint64_t> opens_{0};
};

}  // namespace vorlek
