// The clip library: the index of every clip, screenshot, recording and edit
// in the save folder, kept in memory and in <saveDir>/.vorlek/index.json.
//
// Records are JSON objects read key by key (a key may be missing or of another
// type). Every change is saved at once and announced through `changed_hook`.
// A video's "width" and "height" are 0 when the probe found no size: readers
// treat 0 as unknown, never as a picture size.
//
// Locks: `clips_mu` guards the clip map, `folders_mu` the folder list; when
// both are needed the clips lock comes first. Neither is held while FFmpeg
// runs or while a file is written.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hook_slot.h"
#include "core/json.h"
#include "core/result.h"
#include "core/store.h"
#include "library/texts.h"
#include "media/ff.h"

namespace vorlek {

class ClipLibrary {
 public:
  explicit ClipLibrary(std::shared_ptr<SettingsStore> settings) : settings(std::move(settings)) {}

  const std::shared_ptr<SettingsStore> settings;  // source of saveDir and storageLimitGB

  std::mutex clips_mu;
  json clips = json::object();  // id -> ClipRecord, ordered by id byte by byte
  // The records as text, kept between changes (under clips_mu). Every change
  // of `clips` is announced there: note_clip_changed / note_all_clips_changed.
  RecordTexts texts;
  // The save folder the clip map belongs to (set by load_library); the index
  // is always written back there, even when saveDir changes under a save.
  // Empty: the current saveDir.
  std::filesystem::path clips_dir;

  std::mutex folders_mu;
  json folders = json::array();  // FolderRecord values in creation order
  std::filesystem::path folders_dir;  // as clips_dir, for folders.json

  HookSlot<> changed_hook;  // set-up installs the "lib:changed" emitter

  // One save of each file at a time, from the snapshot to the rename, so the
  // newest state always ends up on disk.
  std::mutex index_save_mu;
  std::mutex folders_save_mu;
  // One scan (and one load) at a time.
  std::mutex scan_mu;
  // Set when a bad index.json / folders.json was set aside at load; the
  // storage limit does nothing until a good file has been saved again.
  std::atomic<bool> index_untrusted{false};
  std::atomic<bool> folders_untrusted{false};
};

// What a caller of add_clip_record gives besides the file.
struct NewClipOptions {
  std::optional<std::string> game;
  std::optional<std::string> kind;
  std::optional<std::string> title;
  std::optional<std::string> parent;
  std::vector<std::string> tracks;
  std::optional<std::filesystem::path> camera_source;  // moved into .vorlek/cam
  // Absent: inherit the parent's folder (else none). Given as nullopt: none.
  std::optional<std::optional<std::string>> folder;
  std::optional<json> cam_rect;
  // What the caller already knows of a video (the clip save made it by
  // stream copy): taken in place of a probe.
  std::optional<MediaProbe> media;
  // A thumbnail made already: moved into place instead of making one.
  std::optional<std::filesystem::path> thumbnail;
  bool skip_save = false;  // the scan saves once at the end
  bool cam_baked = false;
  bool scanned = false;  // set by the scan only: marks the record kScannedKey
};

// Record key set on files the scan found in the save folder. The program did
// not make them (as far as it knows), so the storage limit never deletes them.
inline constexpr const char* kScannedKey = "scanned";

// Paths. Each reads saveDir from the settings at the call; none creates a folder.
std::filesystem::path save_dir(const ClipLibrary& lib);
std::filesystem::path library_meta_dir(const ClipLibrary& lib);
std::filesystem::path index_path(const ClipLibrary& lib);
std::filesystem::path thumb_path(const ClipLibrary& lib, const std::string& id);
std::filesystem::path camera_track_path(const ClipLibrary& lib, const std::string& id);
std::filesystem::path preview_dir(const ClipLibrary& lib);
std::filesystem::path folders_path(const ClipLibrary& lib);

// Replaces both lists from the files of the current saveDir. A bad file is
// set aside (see load_library_file) and holds the storage limit back.
void load_library(ClipLibrary& lib);

// Writes index.json and announces the change (also after a failure). The
// failure is logged; the error text is for the page.
Result<void> save_index(ClipLibrary& lib);

// Enters a media file lying directly in saveDir. The only error is the
// system's text when the file's metadata cannot be read.
Result<json> add_clip_record(ClipLibrary& lib, const std::filesystem::path& file, const NewClipOptions& opts);

std::optional<json> get_clip(ClipLibrary& lib, const std::string& id);
json list_clips(ClipLibrary& lib);  // ClipViews, newest first
// The same as JSON text, kept between changes: the "lib:list" answer.
std::shared_ptr<const std::string> list_clips_text(ClipLibrary& lib);

// Announce a change of lib.clips, under clips_mu: the kept texts of that
// record (or of all) are made again when next needed.
void note_clip_changed(ClipLibrary& lib, const std::string& id);
void note_all_clips_changed(ClipLibrary& lib);
// Sets "title", "favorite", "game", "upload", "folder", "marks" from the
// patch; "Clip niet gevonden" for an unknown id; a save error as its text.
Result<json> update_clip(ClipLibrary& lib, const std::string& id, const json& patch);
// Removes the media file, thumbnail, camera track and preview files, then the
// record, and answers the files that could not be removed. When the media
// file itself stays, so does the record. An unknown id does nothing. The
// error is a failed save.
Result<std::vector<std::filesystem::path>> delete_clip(ClipLibrary& lib, const std::string& id);

json clip_public_view(const ClipLibrary& lib, const json& record);
void notify_library_changed(ClipLibrary& lib);

// Advances `it` to the next entry whose file name starts with "<id>-".
std::optional<std::filesystem::path> find_file_with_prefix(std::filesystem::directory_iterator& it,
                                                           const std::string& id);

// Where a video's thumbnail is taken: a third into it, at most 2 s.
double thumbnail_seek(double duration);
// FFmpeg arguments of a video's thumbnail: one frame a third into the clip
// (at most 2 s), seeking in the input so nothing before it is decoded.
std::vector<std::string> thumbnail_args(const std::filesystem::path& video, const std::filesystem::path& thumb,
                                        double duration);
// A render's thumbnail as a second output of the render's own FFmpeg run, so
// the new clip needs no pass over its finished file: `graph` splits the
// picture at pad `from` into pad `main` and one frame `at` seconds in, and
// `output` writes that frame to `thumb`.
struct ThumbnailBranch {
  std::string graph;
  std::vector<std::string> output;
};
ThumbnailBranch thumbnail_branch(const std::string& from, const std::string& main, double at,
                                 const std::filesystem::path& thumb);

// One of the library's two files with its lock, data and save lock, so that
// both are loaded and saved the same way.
struct LibraryDoc {
  std::mutex& data_mu;
  json& data;
  RecordTexts* texts;  // the index's kept record texts; none for folders.json
  std::filesystem::path& dir;
  std::mutex& save_mu;
  std::atomic<bool>& untrusted;
  const char* name;
  json::value_t type;
};
LibraryDoc index_doc(ClipLibrary& lib);
LibraryDoc folders_doc(ClipLibrary& lib);
// Writes the file (one save at a time, snapshot to rename) and announces the
// change, also after a failure, which is logged and returned as page text.
Result<void> save_doc(ClipLibrary& lib, const LibraryDoc& doc);

// Text of a failed index save for the page.
std::string index_save_error_text(const std::string& system_text);

// A record text ("file", "id") usable as one file-name component inside the
// library's folders: not empty, no "/", not "." or "..".
bool is_plain_file_name(const std::string& name);

// The record's text value of `key`, or "" when missing or not text.
std::string record_text(const json& record, const char* key);

}  // namespace vorlek
