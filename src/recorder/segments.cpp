/*
 * Reads the buffer's segment list (list.csv, one "name,start,end" line per segment) into paths and
 * durations, and scans one Matroska segment file to find its first video track's block times, the
 * earliest block time of any track, the timestamp scale and a frame length. The list parser drops
 * lines that do not parse or that name files no longer there. The scanner reads through a 64 KiB
 * window so that skipping block contents costs no reads, and it treats a cut-off file as ending at
 * its last readable block instead of failing.
 */
#include "recorder/segments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vorlek {
namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // b exists here, so find_last_not_of cannot return npos.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<double> parse_number(std::string_view s) {
  s = trim(s);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed field must be the number: "1.5x" or an empty field gives none.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<SegmentListEntry> parse_segment_list(const fs::path& folder, std::string_view text) {
  std::vector<SegmentListEntry> out;
  std::size_t pos = 0;
  // The test is <= so that a last line without a newline is still read; pos is set past the end to
  // leave the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::size_t c1 = line.find(',');
    // Lines with fewer than two commas are skipped.
    if (c1 == std::string_view::npos) continue;
    std::size_t c2 = line.find(',', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::size_t c3 = line.find(',', c2 + 1);
    auto start = parse_number(line.substr(c1 + 1, c2 - c1 - 1));
    // The end field runs to a third comma if one exists, so extra fields are ignored:
    // "seg_003.mkv,12.0,14.5" gives start 12 and end 14.5.
    auto end = parse_number(line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1));
    if (!start || !end) continue;
    fs::path path = folder / std::string(line.substr(0, c1));
    std::error_code ec;
    // Entries whose file is gone are dropped, so the result can be shorter than the list.
    if (!fs::exists(path, ec)) continue;
    out.push_back({std::move(path), *start, *end});
  }
  return out;
}

std::vector<SegmentListEntry> read_segment_list(const fs::path& folder) {
  std::ifstream f(folder / "list.csv", std::ios::binary);
  // A missing or unreadable list gives no segments.
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_segment_list(folder, ss.str());
}

std::vector<BufferSegment> list_buffer_segments(const fs::path& folder) {
  std::vector<BufferSegment> out;
  // An end before the start gives a duration of 0, not a negative one.
  for (auto& e : read_segment_list(folder)) out.push_back({std::move(e.path), std::max(e.end - e.start, 0.0)});
  return out;
}

}  // namespace vorlek

// --- Matroska scan -----------------------------------------------------------

namespace vorlek {
namespace {

// Element IDs as they appear in the file, with their length marker kept, matching read_vint with
// keep_marker.
constexpr std::uint32_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kInfo = 0x1549A966, kTimestampScale = 0x2AD7B1,
                        kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackNumber = 0xD7, kTrackType = 0x83,
                        kDefaultDuration = 0x23E383, kCluster = 0x1F43B675, kTimestamp = 0xE7,
                        kSimpleBlock = 0xA3, kBlockGroup = 0xA0, kBlock = 0xA1;
// All ones stands for an element whose size is not known; Element::end then runs it to the given
// limit.
constexpr std::uint64_t kUnknownSize = ~std::uint64_t(0);

// Reads a file through a window, so that skipping block contents costs no
// reads.
class Window {
 public:
  explicit Window(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~Window() {
    if (fd_ >= 0) ::close(fd_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }

  // Up to `n` (at most 64) bytes at `at`; fewer at the end of the file.
  std::string_view bytes(std::uint64_t at, std::size_t n) {
    if (at >= size_) return {};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at));
    // On a miss the whole 64 KiB from `at` is read, so the following small reads near it hit the
    // buffer; a short read shrinks n. The view stays valid only until the next refill.
    if (at < start_ || at + n > start_ + len_) {
      const ssize_t got = ::pread(fd_, buf_, sizeof buf_, static_cast<off_t>(at));
      start_ = at;
      len_ = got > 0 ? static_cast<std::size_t>(got) : 0;
      if (len_ < n) n = len_;
    }
    return std::string_view(buf_ + (at - start_), n);
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  char buf_[65536];
  std::uint64_t start_ = 0;
  std::size_t len_ = 0;
};

struct Element {
  std::uint32_t id = 0;
  std::uint64_t data = 0;            // offset of the contents
  std::uint64_t size = kUnknownSize;
  std::uint64_t end(std::uint64_t limit) const { return size == kUnknownSize ? limit : data + size; }
};

// A variable-length number: its length from the first byte's leading zeros.
// IDs keep their length marker; sizes lose it, and all ones is "unknown".
std::optional<std::pair<std::uint64_t, std::size_t>> read_vint(std::string_view b, bool keep_marker) {
  if (b.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(b[0]);
  if (first == 0) return std::nullopt;
  std::size_t len = 1;
  while (!(first & (0x80 >> (len - 1)))) ++len;
  // IDs are limited to 4 bytes so they fit in the 32-bit id.
  if (len > b.size() || (keep_marker && len > 4)) return std::nullopt;
  // For sizes the marker bit is masked off: 0x82 gives length 1 and size 2, and 0xFF (all value
  // bits set) becomes kUnknownSize.
  std::uint64_t v = keep_marker ? first : (first & (0xFF >> len));
  bool all_ones = v == (0xFFu >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    all_ones = all_ones && c == 0xFF;
    v = (v << 8) | c;
  }
  if (!keep_marker && all_ones) v = kUnknownSize;
  return std::make_pair(v, len);
}

std::optional<Element> element_at(Window& w, std::uint64_t at) {
  // 12 bytes cover the longest ID kept (4) plus the longest size (8).
  const std::string_view b = w.bytes(at, 12);
  auto id = read_vint(b, true);
  if (!id) return std::nullopt;
  auto size = read_vint(b.substr(id->second), false);
  if (!size) return std::nullopt;
  // The contents begin after the ID and size bytes.
  return Element{static_cast<std::uint32_t>(id->first), at + id->second + size->second, size->first};
}

std::optional<std::uint64_t> read_uint(Window& w, const Element& e) {
  // An unsigned integer is 0 to 8 big-endian bytes; an element cut off by the end of the file
  // gives none.
  if (e.size == kUnknownSize || e.size > 8) return std::nullopt;
  const std::string_view b = w.bytes(e.data, static_cast<std::size_t>(e.size));
  if (b.size() != e.size) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Elements that may follow a cluster of unknown size at the top level.
bool is_top_level(std::uint32_t id) {
  return id == kCluster || id == 0x1C53BB6B /* Cues */ || id == 0x1254C367 /* Tags */ ||
         id == 0x114D9B74 /* SeekHead */ || id == kInfo || id == kTracks || id == 0x1941A469 /* Attachments */ ||
         id == 0x1043A770 /* Chapters */;
}

}  // namespace

std::optional<SegmentScan> scan_segment(const fs::path& file) {
  Window w(file);
  if (!w.ok()) return std::nullopt;
  const std::uint64_t eof = w.size();
  auto header = element_at(w, 0);
  // The file must start with an EBML header of known size, directly followed by the Segment.
  if (!header || header->id != kEbml || header->size == kUnknownSize) return std::nullopt;
  auto segment = element_at(w, header->end(eof));
  if (!segment || segment->id != kSegment) return std::nullopt;

  SegmentScan scan;
  std::uint64_t video_track = 0;
  std::uint64_t default_duration_ns = 0;
  std::optional<std::int64_t> earliest;
  // Ticks are 1 ms unless a TimestampScale element sets another length.
  std::uint64_t tick_ns = 1000000;
  const std::uint64_t seg_end = std::min(segment->end(eof), eof);

  // A block header: track number, then the time relative to its cluster.
  auto take_block = [&](const Element& e, std::int64_t cluster_time) -> bool {
    // A block reaching past the end of the file stops the scan; the earlier blocks still count.
    if (e.size == kUnknownSize || e.data + e.size > eof) return false;  // cut off: the end of what is readable
    const std::string_view b = w.bytes(e.data, 11);
    auto track = read_vint(b, false);
    if (!track || b.size() < track->second + 2) return false;
    const auto hi = static_cast<unsigned char>(b[track->second]), lo = static_cast<unsigned char>(b[track->second + 1]);
    // The relative time is a signed 16-bit big-endian number: cluster time 5000 and bytes 0xFF
    // 0xF6 give 5000 - 10 = 4990.
    const std::int64_t t = cluster_time + static_cast<std::int16_t>(static_cast<std::uint16_t>((hi << 8) | lo));
    // earliest covers blocks of every track; only the video track's times go into scan.video.
    earliest = earliest ? std::min(*earliest, t) : t;
    if (track->first == video_track) scan.video.push_back(t);
    return true;
  };

  std::uint64_t at = segment->data;
  bool cut = false;
  while (at < seg_end && !cut) {
    auto e = element_at(w, at);
    if (!e) break;
    const std::uint64_t end = std::min(e->end(seg_end), seg_end);
    if (e->id == kInfo || e->id == kTracks) {
      // Info and Tracks must be complete and hold only elements of known size, else the whole scan
      // fails.
      if (e->size == kUnknownSize || e->data + e->size > eof) return std::nullopt;
      for (std::uint64_t c = e->data; c < end;) {
        auto child = element_at(w, c);
        if (!child || child->size == kUnknownSize) return std::nullopt;
        if (child->id == kTimestampScale) {
          if (auto v = read_uint(w, *child); v && *v > 0) tick_ns = *v;
        } else if (child->id == kTrackEntry) {
          std::uint64_t number = 0, type = 0, duration = 0;
          for (std::uint64_t f = child->data; f < child->end(end);) {
            auto field = element_at(w, f);
            if (!field || field->size == kUnknownSize) return std::nullopt;
            if (field->id == kTrackNumber) number = read_uint(w, *field).value_or(0);
            if (field->id == kTrackType) type = read_uint(w, *field).value_or(0);
            if (field->id == kDefaultDuration) duration = read_uint(w, *field).value_or(0);
            f = field->end(end);
          }
          // The first track of type 1 (video) is the one followed; later video tracks are ignored.
          if (type == 1 && video_track == 0) {
            video_track = number;
            default_duration_ns = duration;
          }
        }
        c = child->end(end);
      }
    } else if (e->id == kCluster) {
      std::int64_t cluster_time = 0;
      std::uint64_t c = e->data;
      while (c < end) {
        auto child = element_at(w, c);
        if (!child) {
          cut = true;
          break;
        }
        // A top-level ID inside a cluster of unknown size means that cluster is over; the loop
        // then goes on from that element (at = c below).
        if (e->size == kUnknownSize && is_top_level(child->id)) break;
        if (child->id == kTimestamp) {
          auto v = read_uint(w, *child);
          if (!v) {
            cut = true;
            break;
          }
          // A Timestamp sets the base for the blocks after it in this cluster.
          cluster_time = static_cast<std::int64_t>(*v);
        } else if (child->id == kSimpleBlock) {
          if (!take_block(*child, cluster_time)) {
            cut = true;
            break;
          }
        } else if (child->id == kBlockGroup) {
          if (child->size == kUnknownSize || child->data + child->size > eof) {
            cut = true;
            break;
          }
          // Inside a BlockGroup only the Block counts; a Block that cannot be read is skipped
          // without stopping the scan.
          for (std::uint64_t g = child->data; g < child->end(end);) {
            auto part = element_at(w, g);
            if (!part || part->size == kUnknownSize) break;
            if (part->id == kBlock) take_block(*part, cluster_time);
            g = part->end(end);
          }
        }
        // A child of unknown size cannot be stepped over, so the scan stops there.
        if (child->size == kUnknownSize) {
          cut = true;
          break;
        }
        c = child->data + child->size;
      }
      if (e->size == kUnknownSize) {
        at = c;
        continue;
      }
      // A cluster that runs past the end of the file ends the scan after its readable blocks.
      if (e->data + e->size > eof) cut = true;
    } else if (e->size == kUnknownSize) {
      // Any other top-level element of unknown size cannot be skipped.
      break;
    }
    at = e->size == kUnknownSize ? seg_end : e->data + e->size;
  }
  // Without a video track, its blocks or any block at all there is no scan.
  if (video_track == 0 || scan.video.empty() || !earliest) return std::nullopt;
  scan.tick_ns = static_cast<std::int64_t>(tick_ns);
  scan.start = *earliest;
  if (default_duration_ns > 0) {
    // The frame length is in ticks: a DefaultDuration of 16666667 ns with 1 ms ticks gives 16;
    // without it, the gap between the last two video times is used, and with a single frame it
    // keeps SegmentScan's default.
    scan.frame = static_cast<std::int64_t>(default_duration_ns / tick_ns);
  } else if (scan.video.size() >= 2) {
    scan.frame = scan.video.back() - scan.video[scan.video.size() - 2];
  }
  return scan;
}

}  // namespace vorlek
