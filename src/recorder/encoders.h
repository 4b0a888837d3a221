// H.264 encoders: which ones work on this machine (probed once per program
// version, kept in <data>/encoders.json), which one to use, and the FFmpeg
// options of each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/ff.h"

namespace vorlek {

// Hardware encoders in order of preference; "libx264" always works and comes
// last. h264_vaapi stands for the AMD/Intel VA-API path.
inline constexpr const char* kHardwareEncoders[] = {"h264_nvenc", "h264_vaapi", "h264_qsv"};
inline constexpr const char* kSoftwareEncoder = "libx264";

// The VA-API render node the vaapi encoder uploads its frames to.
inline constexpr const char* kVaapiDevice = "/dev/dri/renderD128";

std::filesystem::path encoder_cache_path();

// The working encoders, best first, "libx264" last. The first call of a
// program version probes (up to ~12 s, the three probes in parallel); later
// calls answer from memory or encoders.json. One detection at a time.
// Encoders marked failed in this process (encoder_failed) are left out.
std::vector<std::string> detect_encoders();

// The encoder for the `encoder` setting: the setting when it is a detected
// name, else the best detected one.
std::string available_encoders(std::string_view setting);

// One probe: five black 640x360 frames through `name`. The name when it
// worked.
std::optional<std::string> probe_encoder(const std::string& name);

// x264 threads: half the logical processors, at least 2 (4 processors
// assumed when the system reports none).
unsigned x264_thread_count(unsigned logical_processors);

// FFmpeg options for one output video stream. Every per-stream option name
// carries `suffix` (":v:0", ":v:1", ":v"). With `pix_fmt` the list ends with
// the pixel format the encoder takes.
std::vector<std::string> encoder_args(std::string_view name, std::uint32_t kbps, std::string_view suffix,
                                      bool pix_fmt);
// encoder_args for ":v" with the pixel format, then "-fps_mode" "vfr": the
// options of one-pass renders.
std::vector<std::string> encoder_output_args(std::string_view name, std::uint32_t kbps);

// Encoders that take their frames on the graphics card need a device before
// the first input and an upload at the end of the video filter chain. Both
// are empty for encoders that take frames from memory.
std::vector<std::string> encoder_device_args(std::string_view name);
std::string encoder_upload_filter(std::string_view name);  // appended after ",format=..."
// The end of a video chain that uploads: "format=nv12,hwupload" (FFmpeg's
// documented form); empty for an encoder that reads frames from memory.
std::string encoder_upload_chain(std::string_view name);

// Everything a re-encoding run (clip render, export, effects pass, montage)
// needs for `name` at `kbps`: encoder_output_args, and the device and upload
// of a card encoder.
VideoEncoderArgs encoder_render_args(std::string_view name, std::uint32_t kbps);

// The pixel format the filter graph hands to the encoder.
std::string encoder_pix_fmt(std::string_view name);

// A hardware encoder that made a buffer start fail — at the safest recovery
// level, or named in FFmpeg's error text — must not block clipping for good:
// true when `encoder` should be given up.
bool encoder_fallback_needed(std::string_view encoder, std::uint8_t fallback_level, std::string_view error_text);
// Gives the encoder up for the rest of this process (the next choice is the
// next detected one, at last libx264) and forgets the detected list and
// encoders.json, so the next detection probes again.
void encoder_failed(std::string_view encoder);

// Tests only: forgets the in-memory list and the failed marks.
void reset_encoder_cache_for_tests();

}  // namespace vorlek
