/*
 * Holds the clip index (lib.clips, keyed by id) and the folder list in memory and ties them to
 * .vorlek/index.json and folders.json under the save folder. LibraryDoc bundles one document's
 * data, its data and save mutexes, its folder, its untrusted flag and, for the index, the text
 * cache, so load_doc and save_doc serve both files. view_in turns records into public views with
 * path, thumb and camPath added. add_clip_record builds records from files on disk, and
 * delete_clip removes the files before the record.
 */
#include "library/library.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/paths.h"
#include "core/sys.h"
#include "library/files.h"
#include "library/media.h"
#include "library/scan.h"
#include "media/ff.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

bool is_picture_ext(const std::string& ext) {
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif";
}

// Creation time in ms since the epoch: the birth time where the file system
// keeps one, else the last write time.
std::uint64_t creation_ms(const struct statx& st) {
  // Example: a birth time of 1 s and 2 500 000 ns gives 1002 ms. A time before the epoch falls
  // back to the present.
  std::int64_t sec = st.stx_mtime.tv_sec;
  std::uint32_t nsec = st.stx_mtime.tv_nsec;
  if (st.stx_mask & STATX_BTIME) {
    sec = st.stx_btime.tv_sec;
    nsec = st.stx_btime.tv_nsec;
  }
  if (sec < 0) return now_ms();
  return static_cast<std::uint64_t>(sec) * 1000 + nsec / 1000000;
}

// Backs up over UTF-8 continuation bytes so no character is split. Example: "aé" is three bytes;
// cut to 2, byte 2 continues the é, so the result is "a".
std::string utf8_cut_bytes(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Removes a file; one that is there and stays there is added to `left`.
// A file that was already gone is not a failure.
bool remove_or_note(const fs::path& p, std::vector<fs::path>& left) {
  std::error_code ec;
  fs::remove(p, ec);
  if (!ec) return true;
  left.push_back(p);
  return false;
}

// Moves a file to its place (made when missing), across file systems too;
// true when it is there and the source gone.
bool move_file(const fs::path& source, const fs::path& target) {
  // Rename is tried first; when it fails, across file systems for instance, the file is copied
  // over any existing target and the source removed. A source whose status cannot be read, such as
  // a missing one, gives false.
  std::error_code ec;
  (void)fs::status(source, ec);
  if (ec) return false;
  fs::create_directories(target.parent_path(), ec);
  ec.clear();
  fs::rename(source, target, ec);
  if (!ec) return true;
  ec.clear();
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  return fs::remove(source, ec) && !ec;
}

// When the seeked attempt fails, the first two arguments ("-ss" and its value) are dropped and the
// frame is taken from the start. Only the second failure is logged, cut to 300 bytes.
void make_thumbnail(const fs::path& video, const fs::path& thumb, double duration) {
  std::error_code ec;
  fs::create_directories(thumb.parent_path(), ec);
  std::vector<std::string> args = thumbnail_args(video, thumb, duration);
  if (run_ffmpeg(args, std::chrono::seconds(30))) return;
  args.erase(args.begin(), args.begin() + 2);
  auto second = run_ffmpeg(args, std::chrono::seconds(30));
  if (!second) log_warn("Thumbnail mislukt: {}", utf8_cut_bytes(second.error(), 300));
}

// The folder texts every view of one listing shares, worked out once.
struct ViewDirs {
  // Joining with "" leaves a trailing separator, so each record's path is plain concatenation
  // instead of a path join.
  explicit ViewDirs(const fs::path& save) : dir(save) {
    fs::path meta = save / ".vorlek";
    dir_prefix = path_to_string(save / "");
    thumbs_prefix = path_to_string(meta / "thumbs" / "");
    cam_prefix = path_to_string(meta / "cam" / "");
  }
  fs::path dir;
  std::string dir_prefix, thumbs_prefix, cam_prefix;
};

// Returns a reference into the record or to a static empty text, which stays valid only while the
// record is unchanged.
const std::string& text_or_empty(const json& record, const char* key) {
  static const std::string kEmpty;
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

json view_in(const ViewDirs& dirs, json record) {
  if (!record.is_object()) record = json::object();
  const std::string& file = text_or_empty(record, "file");
  const std::string& id = text_or_empty(record, "id");
  // A plain name joins as text; anything else ("", "a/b", "/x") by the path rules.
  std::string path = is_plain_file_name(file) ? dirs.dir_prefix + file : path_to_string(dirs.dir / file);
  auto type = record.find("type");
  // A screenshot is its own thumbnail; any other type gets the JPEG under thumbs.
  bool screenshot = type != record.end() && *type == "screenshot";
  auto camera = record.find("camera");
  json cam_path = camera != record.end() && *camera == true ? json(dirs.cam_prefix + id + ".mkv") : json(nullptr);
  json thumb = screenshot ? path : dirs.thumbs_prefix + id + ".jpg";
  // file and id are references into the record: set the new keys last.
  record["camPath"] = std::move(cam_path);
  record["thumb"] = std::move(thumb);
  record["path"] = std::move(path);
  return record;
}

}  // namespace

// A third of the duration, kept between 0 and 2 seconds: 3 s gives 1, 9 s gives 2, and a negative,
// NaN or infinite duration gives 0.
double thumbnail_seek(double duration) {
  return std::isfinite(duration) ? std::clamp(duration / 3.0, 0.0, 2.0) : 0.0;
}

// The first two arguments must stay "-ss" and its value, because make_thumbnail drops them for its
// retry.
std::vector<std::string> thumbnail_args(const fs::path& video, const fs::path& thumb, double duration) {
  const double seek = thumbnail_seek(duration);
  // "-ss" before "-i": FFmpeg seeks in the input instead of decoding up to it.
  return {"-ss",         fmt::format("{:.2f}", seek), "-i", path_to_string(video), "-frames:v", "1", "-vf",
          "scale=640:-2", "-q:v", "4", path_to_string(thumb)};
}

ThumbnailBranch thumbnail_branch(const std::string& from, const std::string& main, double at, const fs::path& thumb) {
  // The branch ends after its one frame ("end_frame"), so the split stops
  // feeding it and nothing else of the run is scaled for it.
  return {fmt::format("{}split{}[thumbsrc];[thumbsrc]trim=start={:.3f},trim=end_frame=1,scale=640:-2[thumb]", from, main,
                      at),
          {"-map", "[thumb]", "-frames:v", "1", "-q:v", "4", path_to_string(thumb)}};
}

std::string record_text(const json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Examples: "clip.mp4" passes, but "", ".", "..", "a/b" and names holding a NUL byte do not.
bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

fs::path save_dir(const ClipLibrary& lib) { return fs::path(lib.settings->get_string("saveDir")); }
fs::path library_meta_dir(const ClipLibrary& lib) { return save_dir(lib) / ".vorlek"; }
fs::path index_path(const ClipLibrary& lib) { return library_meta_dir(lib) / "index.json"; }
fs::path thumb_path(const ClipLibrary& lib, const std::string& id) {
  return library_meta_dir(lib) / "thumbs" / (id + ".jpg");
}
fs::path camera_track_path(const ClipLibrary& lib, const std::string& id) {
  return library_meta_dir(lib) / "cam" / (id + ".mkv");
}
fs::path preview_dir(const ClipLibrary& lib) { return library_meta_dir(lib) / "preview"; }
fs::path folders_path(const ClipLibrary& lib) { return library_meta_dir(lib) / "folders.json"; }

std::string index_save_error_text(const std::string& system_text) {
  return fmt::format("Bibliotheek opslaan mislukt: {}", system_text);
}

// Both documents refer into lib; only the index has a text cache, so folders_doc passes none.
LibraryDoc index_doc(ClipLibrary& lib) {
  return {lib.clips_mu, lib.clips, &lib.texts, lib.clips_dir, lib.index_save_mu, lib.index_untrusted, "index.json",
          json::value_t::object};
}

LibraryDoc folders_doc(ClipLibrary& lib) {
  return {lib.folders_mu, lib.folders, nullptr, lib.folders_dir, lib.folders_save_mu, lib.folders_untrusted,
          "folders.json", json::value_t::array};
}

namespace {

// The save lock is taken first so no save writes the file while it is read, set aside or
// recovered. A bad file marks the document untrusted. The text cache is dropped, and dir records
// the folder it was loaded from, which later saves use instead of the current saveDir.
void load_doc(const LibraryDoc& doc, const fs::path& dir) {
  std::lock_guard<std::mutex> saving(doc.save_mu);
  LibraryFileLoad loaded = load_library_file(dir / ".vorlek" / doc.name, doc.type);
  doc.untrusted = loaded.was_bad;
  json old;
  {
    std::lock_guard<std::mutex> g(doc.data_mu);
    old = std::exchange(doc.data, std::move(loaded.value));
    if (doc.texts) doc.texts->all_changed();
    doc.dir = dir;
  }
  // The old map is freed outside the lock.
}

}  // namespace

// Holding scan_mu keeps a library scan from running while both documents are replaced.
void load_library(ClipLibrary& lib) {
  std::lock_guard<std::mutex> scan(lib.scan_mu);
  fs::path dir = save_dir(lib);
  load_doc(folders_doc(lib), dir);
  load_doc(index_doc(lib), dir);
}

// The text is built under the data lock, but the disk write happens only under the save lock, so
// readers are not blocked while two saves still cannot interleave. An empty dir means the document
// was never loaded, and the current saveDir is used. A failure leaves untrusted as it was and is
// rewritten as the library save error.
Result<void> save_doc(ClipLibrary& lib, const LibraryDoc& doc) {
  Result<void> result;
  {
    std::lock_guard<std::mutex> saving(doc.save_mu);
    std::string text;
    fs::path dir;
    {
      std::lock_guard<std::mutex> g(doc.data_mu);
      text = doc.texts ? doc.texts->index_text(doc.data) : library_file_text(doc.data);
      dir = doc.dir;
    }
    if (dir.empty()) dir = save_dir(lib);
    fs::path meta = dir / ".vorlek";
    std::error_code ec;
    fs::create_directories(meta, ec);
    result = write_file_replacing(meta / doc.name, text);
    if (result) {
      doc.untrusted = false;
    } else {
      log_warn("[library] {} opslaan mislukt: {}", doc.name, result.error());
      result = Err{index_save_error_text(result.error())};
    }
  }
  notify_library_changed(lib);
  return result;
}

Result<void> save_index(ClipLibrary& lib) { return save_doc(lib, index_doc(lib)); }

// A file that cannot be stat'ed returns the errno text before anything is recorded.
Result<json> add_clip_record(ClipLibrary& lib, const fs::path& file, const NewClipOptions& opts) {
  std::string ext = file_ext_lower(file);
  bool picture = is_picture_ext(ext);

  struct statx st {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return Err{std::error_code(errno, std::generic_category()).message()};
  }

  std::string id = random_id(6);
  std::string title = opts.title ? *opts.title : path_to_string(file.filename().stem());

  // An explicit folder choice wins, even a choice of none. Without one, a clip with a parent takes
  // the parent's folder value when the parent exists and has one.
  json folder = nullptr;
  if (opts.folder) {
    if (*opts.folder) folder = **opts.folder;
  } else if (opts.parent) {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    auto it = lib.clips.find(*opts.parent);
    if (it != lib.clips.end() && it->is_object() && it->contains("folder")) folder = (*it)["folder"];
  }

  json record = {
      {"id", id},
      {"file", path_to_string(file.filename())},
      {"title", title},
      {"type", picture ? "screenshot" : "video"},
      {"kind", opts.kind ? *opts.kind : (picture ? "screenshot" : "clip")},
      {"game", opts.game ? json(*opts.game) : json(nullptr)},
      {"createdAt", creation_ms(st)},
      {"size", static_cast<std::uint64_t>(st.stx_size)},
      {"duration", 0.0},
      {"width", 0},
      {"height", 0},
      {"favorite", false},
      {"parent", opts.parent ? json(*opts.parent) : json(nullptr)},
      {"upload", nullptr},
      {"folder", folder},
      {"tracks", opts.tracks.empty() ? json(nullptr) : json(opts.tracks)},
      {"camera", false},
      {"camBaked", opts.cam_baked},
      {"camRect", opts.cam_rect ? *opts.cam_rect : json(nullptr)},
  };

  if (opts.scanned) record[kScannedKey] = true;

  if (opts.camera_source) record["camera"] = move_file(*opts.camera_source, camera_track_path(lib, id));

  // Pictures keep duration 0, size 0 by 0 and no generated thumbnail. For videos a non-finite
  // duration is stored as null, and a supplied thumbnail is moved in, else one is made.
  if (!picture) {
    MediaProbe probe = opts.media ? *opts.media : probe_media(file);
    record["duration"] = std::isfinite(probe.duration) ? json(probe.duration) : json(nullptr);
    record["width"] = probe.width;
    record["height"] = probe.height;
    if (!opts.thumbnail || !move_file(*opts.thumbnail, thumb_path(lib, id))) {
      make_thumbnail(file, thumb_path(lib, id), probe.duration);
    }
  }

  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    lib.clips[id] = record;
    note_clip_changed(lib, id);
  }
  if (!opts.skip_save) {
    // The clip itself is safe in the save folder; a failed index save is
    // logged by save_index and repaired by the next save.
    (void)save_index(lib);
  }
  enforce_storage_limit(lib, id);
  return clip_public_view(lib, record);
}

// The record is copied under the lock, and the view is built outside it.
std::optional<json> get_clip(ClipLibrary& lib, const std::string& id) {
  json record;
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    auto it = lib.clips.find(id);
    if (it == lib.clips.end()) return std::nullopt;
    record = *it;
  }
  return clip_public_view(lib, record);
}

json list_clips(ClipLibrary& lib) {
  std::vector<json> records;
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    records.reserve(lib.clips.size());
    for (const auto& record : lib.clips) {
      if (record.is_object()) records.push_back(record);  // hand-edited junk is no clip
    }
  }
  // Newest first by createdAt: a missing createdAt counts as 0 and sorts last, and stable_sort
  // keeps the map's order among equal times. Records are then moved into their views rather than
  // copied again.
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json& r = records[i];
    double created = r.contains("createdAt") ? json_as_f64(r["createdAt"], 0) : 0;
    order.emplace_back(created, i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ViewDirs dirs(save_dir(lib));
  json out = json::array();
  auto& arr = out.get_ref<json::array_t&>();
  arr.reserve(order.size());
  for (const auto& [created, i] : order) arr.push_back(view_in(dirs, std::move(records[i])));
  return out;
}

std::shared_ptr<const std::string> list_clips_text(ClipLibrary& lib) {
  const fs::path dir = save_dir(lib);
  const ViewDirs dirs(dir);
  std::lock_guard<std::mutex> g(lib.clips_mu);
  return lib.texts.list_text(lib.clips, dir, [&](const json& record) { return view_in(dirs, record); });
}

void note_clip_changed(ClipLibrary& lib, const std::string& id) { lib.texts.changed(id); }
void note_all_clips_changed(ClipLibrary& lib) { lib.texts.all_changed(); }

// Only the listed keys are copied from the patch, and any others are ignored. A non-object patch
// changes nothing, yet the index is still saved and the view returned. A failed save returns its
// error though memory has already changed.
Result<json> update_clip(ClipLibrary& lib, const std::string& id, const json& patch) {
  json copy;
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    auto it = lib.clips.find(id);
    if (it == lib.clips.end()) return Err{"Clip niet gevonden"};
    if (patch.is_object() && it->is_object()) {
      for (const char* key : {"title", "favorite", "game", "upload", "folder", "marks"}) {
        auto p = patch.find(key);
        if (p != patch.end()) (*it)[key] = *p;
      }
      note_clip_changed(lib, id);
    }
    copy = *it;
  }
  auto saved = save_index(lib);
  if (!saved) return Err{saved.error()};
  return clip_public_view(lib, copy);
}

Result<std::vector<fs::path>> delete_clip(ClipLibrary& lib, const std::string& id) {
  json record;
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    auto it = lib.clips.find(id);
    // An unknown id is not an error: it returns an empty list without saving.
    if (it == lib.clips.end()) return std::vector<fs::path>{};
    record = *it;
  }
  std::vector<fs::path> left;
  // Names from the index only ever address files inside the library's own
  // folders; a hand-edited "../x" or "" removes nothing.
  std::string file = record_text(record, "file");
  if (is_plain_file_name(file) && !remove_or_note(save_dir(lib) / file, left)) {
    // The clip itself is still there: it stays in the library, with its
    // thumbnail, rather than coming back nameless at the next scan.
    return left;
  }
  // Derived files carry the id in their names, so only a plain id may build their paths.
  if (is_plain_file_name(id)) {
    remove_or_note(thumb_path(lib, id), left);
    remove_or_note(camera_track_path(lib, id), left);
    std::error_code ec;
    fs::directory_iterator it(preview_dir(lib), ec);
    // Matches are collected first and removed afterwards, so the directory is not changed during
    // iteration.
    std::vector<fs::path> previews;
    if (!ec) {
      while (auto p = find_file_with_prefix(it, id)) previews.push_back(*p);
    }
    for (const fs::path& p : previews) remove_or_note(p, left);
  }
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    lib.clips.erase(id);
    note_clip_changed(lib, id);
  }
  if (auto saved = save_index(lib); !saved) return Err{saved.error()};
  return left;
}

json clip_public_view(const ClipLibrary& lib, const json& record) { return view_in(ViewDirs(save_dir(lib)), record); }

void notify_library_changed(ClipLibrary& lib) { lib.changed_hook.report(); }

// Matches names that start with the id and "-": "ab12" matches "ab12-3.mp4" but not "ab123.mp4".
// The iterator is advanced past a match so that repeated calls return each match once, and an
// increment error ends the search.
std::optional<fs::path> find_file_with_prefix(fs::directory_iterator& it, const std::string& id) {
  std::string prefix = id + "-";
  std::error_code ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    fs::path p = it->path();
    if (path_to_string(p.filename()).rfind(prefix, 0) == 0) {
      it.increment(ec);
      if (ec) it = fs::directory_iterator();
      return p;
    }
  }
  return std::nullopt;
}

}  // namespace vorlek
