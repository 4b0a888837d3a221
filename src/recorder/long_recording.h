// Long recordings: the record control's first press starts one, the second
// ends it. No second capture runs: the buffer's completed segments are
// copied once into the recording's own folder before the wrap-around reuses
// them, and at the end the copies are joined and rendered into one MP4 in
// the save folder, entered in the library as a "recording".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "recorder/recorder.h"

namespace vorlek {

// Counts one recording among the recorder's FinishingRecordings for as long
// as it lives, so the count goes down however the finish ends, an exception
// included.
class FinishingMark {
 public:
  explicit FinishingMark(std::shared_ptr<FinishingRecordings> counts);
  ~FinishingMark();
  FinishingMark(const FinishingMark&) = delete;
  FinishingMark& operator=(const FinishingMark&) = delete;

 private:
  std::shared_ptr<FinishingRecordings> counts_;
};

// The state of a running recording (RecorderState::long_recording). Its
// bookmarks are LongRecording::marks, which the clip key appends to.
struct LongRecordingState : LongRecording {
  std::filesystem::path dir;                 // <saveDir>/.vorlek/recordings/rec-<ms>
  std::vector<std::filesystem::path> copied;  // p00000.mkv, p00001.mkv, ... in copy order
  std::vector<AudioTrack> tracks;             // the buffer's tracks at the start
  bool mixed = false;                         // the buffer's segments start their sound with its mix
  std::optional<std::string> game;
  std::set<std::string> seen;  // "<segment path>@<start>" of segments already copied
  double offset = 0;           // seconds the buffer had run at the start
  std::uint64_t generation = 0;
  bool started_buffer = false;  // the buffer was off and this recording started it
  // Set by take_long_recording: its finish is waited for until the finish
  // lets go of it (or the state goes).
  std::unique_ptr<FinishingMark> finishing;
};

// The channel "rec:toggleRecord", the tray and the record hotkey: starts or
// stops, and tells the user by toasts and cue sounds. Once the recorder is
// closed (quitting) a start is ignored without a word.
void toggle_long_recording(Recorder& rec);

// Stops a running recording (its clip, as the pages see it) or starts one
// (none); an error text when either fails. The recording holds whole buffer
// segments: it begins where the segment of its start began (at most one
// segment, 2 s, earlier; the buffer's first frame when the recording started
// the buffer) and ends with what FFmpeg wrote during the stop's 2.3 s wait.
Result<std::optional<json>> start_or_stop_recording(Recorder& rec);

// Copies newly completed buffer segments into the running recording's
// folder; `final` also copies the segment being written.
void collect_recording_segments(Recorder& rec, bool final);

// Takes the running recording out of the state for its finish, which
// wait_for_long_recordings then waits for; null when none runs. It counts as
// being finished from the same lock that takes it out.
std::shared_ptr<LongRecordingState> take_long_recording(Recorder& rec);
// Joins, renders and enters a taken recording. Its folder goes once the
// recording is in the library; a failed finish keeps the pieces there and
// names the folder in its log line and its error text. An empty recording
// (no usable piece) leaves nothing worth keeping.
Result<json> finish_long_recording(Recorder& rec, std::shared_ptr<LongRecordingState> recording);
// Thread body for the buffer teardown: finishes and drops the result.
void finish_long_recording_thread(std::shared_ptr<Recorder> rec, std::shared_ptr<LongRecordingState> recording);
// How many taken recordings are still being finished, and a wait until none
// is (quitting: the recording reaches the library before the program ends).
std::uint32_t long_recordings_finishing(Recorder& rec);
void wait_for_long_recordings(Recorder& rec);

// The copies that hold a usable Matroska segment (more than 16384 bytes,
// starting with the EBML magic); the others are logged and left out.
std::vector<std::filesystem::path> check_segments(const std::vector<std::filesystem::path>& paths);
// The paths whose file name occurs in FFmpeg's error text.
std::vector<std::filesystem::path> segments_named_in_error(const std::vector<std::filesystem::path>& paths,
                                                           std::string_view error);

// "<game or Opname> <local time of started_ms> (opname).mp4" in `folder`,
// with " (2)" ... when taken.
std::filesystem::path recording_file_path(const std::filesystem::path& folder, const std::optional<std::string>& game,
                                          std::uint64_t started_ms);

}  // namespace vorlek
