// The buffer session's segment list ("list.csv", written by FFmpeg): one line
// "segNNNN.mkv,start,end" per completed segment, oldest first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// --- reading a segment's frame times without FFmpeg --------------------------

// The block times of one Matroska segment file, read from its structure alone
// (block contents are skipped), in ticks of the file's timestamp scale. A
// block counts only when the file holds all of it: the segment being written
// is read up to its last whole block, as FFmpeg's demuxer reads it.
struct SegmentScan {
  std::int64_t tick_ns = 1000000;     // nanoseconds per tick
  std::int64_t start = 0;             // the earliest block of any track: the file's start time
  std::vector<std::int64_t> video;    // blocks of the first video track, in file order
  std::int64_t frame = 0;             // one video frame: the track's default duration, else the last gap; 0 unknown
};
std::optional<SegmentScan> scan_segment(const std::filesystem::path& file);

}  // namespace vorlek
