// Single frames of media files, decoded in the program itself with FFmpeg's
// libraries, for pictures asked for again and again from the same files (the
// editor's preview at every pause of its trim handles). Opening a file and
// starting the FFmpeg program cost far more than decoding one frame, so a
// FrameDecoder keeps its files and decoders open between frames.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace vorlek {

class FrameDecoder {
 public:
  // Opens `inputs` (input N of the graphs below) and the decoder of each
  // one's first video stream. Fails with a text for the log when a file
  // cannot be read or has no video.
  static Result<std::unique_ptr<FrameDecoder>> open(const std::vector<std::filesystem::path>& inputs);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // One JPEG picture (quality as FFmpeg's -q:v) made by the filter graph
  // `graph` from each input's frame at `seconds` (its first frame at or
  // after that time, as FFmpeg's -ss before -i picks it: from the nearest
  // key frame before, decoding only up to that frame). The graph reads its
  // inputs as [N:v:0] and leaves the picture at `label`. An input with no
  // frame left at that time ends at once, as in an FFmpeg run; the picture
  // fails when the graph gives none. Not for two threads at once.
  Result<std::string> jpeg_at(double seconds, const std::string& graph, const std::string& label, int quality);

 private:
  struct Input;
  FrameDecoder() = default;
  std::vector<std::unique_ptr<Input>> inputs_;
};

}  // namespace vorlek
