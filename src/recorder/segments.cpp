#include "recorder/segments.h"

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
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<double> parse_number(std::string_view s) {
  s = trim(s);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<SegmentListEntry> parse_segment_list(const fs::path& folder, std::string_view text) {
  std::vector<SegmentListEntry> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::size_t c1 = line.find(',');
    if (c1 == std::string_view::npos) continue;
    std::size_t c2 = line.find(',', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::size_t c3 = line.find(',', c2 + 1);
    auto start = parse_number(line.substr(c1 + 1, c2 - c1 - 1));
    auto end = parse_number(line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1));
    if (!start || !end) continue;
    fs::path path = folder / std::string(line.substr(0, c1));
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    out.push_back({std::move(path), *start, *end});
  }
  return out;
}

std::vector<SegmentListEntry> read_segment_list(const fs::path& folder) {
  std::ifstream f(folder / "list.csv", std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_segment_list(folder, ss.str());
}

std::vector<BufferSegment> list_buffer_segments(const fs::path& folder) {
  std::vector<BufferSegment> out;
  for (auto& e : read_segment_list(folder)) out.push_back({std::move(e.path), std::max(e.end - e.start, 0.0)});
  return out;
}

}  // namespace vorlek
