// What the editor page shows before an export: one frame of the clip laid
// out as the export would render it, and one sound file per recorded track
// for the mixer. Both live in the library's preview folder and are written
// under a temporary name first, so a file found there is always complete.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "edit/preview_decoder.h"
#include "library/library.h"

namespace vorlek {

// {path, layout (null for a wide frame), v: now in ms}. A time below 0
// counts as 0. Made by `decoder`, kept open for the clip the editor shows, or
// by an FFmpeg run where that fails.
Result<json> render_preview_frame(ClipLibrary& lib, PreviewDecoder& decoder, const std::string& id, json options,
                                  double seconds);

// The filter graph of a preview frame: the layout graph scaled down to
// 360x640 (9:16) or 640 wide, the picture at [pv].
std::string preview_frame_graph(const std::vector<std::string>& chains, const std::string& label, bool vertical);

// The arguments after the inputs: the layout graph scaled down to 360x640
// (9:16) or 640 wide, one JPEG frame into `frame`, filtered and encoded on
// one thread.
std::vector<std::string> preview_frame_output_args(const std::vector<std::string>& chains, const std::string& label,
                                                   bool vertical, const std::filesystem::path& frame);

// The input arguments with each input decoded on one thread. For a single
// frame FFmpeg's thread pools cost more to start than they save: a frame of a
// 1080p clip came out in half the time.
std::vector<std::string> single_threaded_inputs(const std::vector<std::string>& input_args);

// [{index, title, path}] for a clip with two or more tracks ([] otherwise).
// Track n of the record is audio stream n + 1 of the file (stream 0 is the
// premix). Missing files are split out in one FFmpeg run; existing ones are
// reused.
Result<json> preview_tracks(ClipLibrary& lib, const std::string& id);

}  // namespace vorlek
