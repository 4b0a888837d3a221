// The arithmetic of a buffer start: output size, frame rate, bit rate,
// buffer length, the cut for too little disk space and the segment count.
// Pure functions of the settings values, so each rule reads as a table.
#pragma once

#include <cstdint>
#include <optional>

#include "core/json.h"
#include "recorder/capture_services.h"

namespace vorlek {

// Height from `resolution` ("720", "1080", "1440", "2160"; another text: the
// source height; not a text: 1080), never above the source, rounded down to
// even; width keeps the source's aspect ratio, even.
PixelSize plan_output_size(PixelSize source, const json& resolution);

// The `fps` setting as a number (60 when absent or unreadable), before any
// limit: the bit rate is computed from it.
double fps_setting(const json& fps);
// Frames per second of the buffer: the setting truncated, 15..240.
std::uint32_t plan_fps(double fps_setting);

// Video kbps from the output height, the unclamped fps setting and `quality`
// ("low" 6000, "high" 16000, anything else 10000 at 1080p60); at most 100000.
std::uint32_t plan_kbps(std::uint32_t height, double fps_setting, const json& quality);

// Buffer length in seconds from `clipSeconds` (30 when unreadable), 15..3600.
double plan_clip_seconds(const json& clip_seconds);

// For buffers over 300 s: the shorter length that fits `available_bytes`,
// or none when the full length fits.
std::optional<double> plan_disk_cut(double clip_seconds, std::uint32_t kbps, std::uint64_t available_bytes);

// Segment files kept: one per 2 s plus a margin.
std::uint32_t plan_segment_count(double clip_seconds);

}  // namespace vorlek
