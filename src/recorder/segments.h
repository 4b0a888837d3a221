// The buffer session's segment list ("list.csv", written by FFmpeg): one line
// "segNNNN.mkv,start,end" per completed segment, oldest first.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace vorlek {

struct SegmentListEntry {
  std::filesystem::path path;  // the session folder joined with the line's file name
  double start = 0;            // seconds on the buffer's time line
  double end = 0;
};

struct BufferSegment {
  std::filesystem::path path;
  double duration = 0;  // end − start, at least 0
};

// Lines of `text` with at least three fields whose times parse and whose file
// exists in `folder`, in file order.
std::vector<SegmentListEntry> parse_segment_list(const std::filesystem::path& folder, std::string_view text);
// parse_segment_list of the folder's list.csv; empty when it cannot be read.
std::vector<SegmentListEntry> read_segment_list(const std::filesystem::path& folder);
// The completed segments of a session folder, oldest first.
std::vector<BufferSegment> list_buffer_segments(const std::filesystem::path& folder);

}  // namespace vorlek
