/*
 * Lists video capture devices from a sysfs-style folder and tests one camera by grabbing a single
 * frame with FFmpeg. list_webcams walks the videoN entries, reads each one's index and name files
 * through read_line, keeps first nodes in numeric order and collapses neighbours with equal names.
 * test_camera resolves the wanted name against the list the recorder's services return, falls back
 * to the default pick, then runs FFmpeg into the test picture path and turns every outcome into an
 * answer object.
 */
#include "recorder/webcams.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "library/media.h"
#include "media/ff.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads only the first line; a missing or unreadable file leaves the line empty, which callers
// treat as absent.
std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::vector<Webcam> list_webcams(const fs::path& root) {
  // The map orders nodes by their number, so video10 comes after video2; the collapse of equal
  // names below depends on that order.
  std::map<int, Webcam> nodes;  // by N of videoN
  std::error_code ec;
  // The error_code overload turns a missing or unreadable root into an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string leaf = entry.path().filename().string();
    // Skips entries not starting with "video" and the bare "video" with no number.
    if (leaf.rfind("video", 0) != 0 || leaf.size() == 5) continue;
    const std::string digits = leaf.substr(5);
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    // A camera's second node (index 1, 2, ...) carries metadata, not pictures.
    const std::string index = read_line(entry.path() / "index");
    // An empty index, as from a missing file, counts as a first node.
    if (!index.empty() && index != "0") continue;
    const std::string name = read_line(entry.path() / "name");
    if (name.empty() || name.find('"') != std::string::npos) continue;
    nodes[std::atoi(digits.c_str())] = Webcam{name, "/dev/" + leaf};
  }
  std::vector<Webcam> out;
  for (auto& [n, cam] : nodes) {
    // Only adjacent equal names collapse. Example: video0 and video1 both named "Cam" give one
    // entry with video0's device, but two "Cam" nodes with another camera between them both stay.
    if (!out.empty() && out.back().name == cam.name) continue;
    out.push_back(std::move(cam));
  }
  log_info("Webcams zoeken: {}", out.size());
  return out;
}

json webcam_entries(const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& n : names) out.push_back({{"id", n}, {"name", n}});
  return out;
}

json test_camera(Recorder& rec, const json& wanted_arg) {
  // While the camera already records, the answer is ok with live set and the device is not opened.
  if (recorder_status(rec).value("camera", false) == true) return {{"ok", true}, {"live", true}};
  const std::string wanted = wanted_arg.is_string() ? wanted_arg.get<std::string>() : "default";
  const std::vector<Webcam> cams = rec.services->list_webcams();
  std::vector<std::string> names;
  for (const auto& c : cams) names.push_back(c.name);
  std::optional<std::string> name;
  // A wanted name missing from the current list falls back to the default pick, as do "default"
  // and a non-string argument.
  if (wanted != "default" && std::find(names.begin(), names.end(), wanted) != names.end()) {
    name = wanted;
  } else {
    name = pick_default_camera(names, rec.settings->get_bool("allowVirtualCam"));
  }
  if (!name) {
    return {{"ok", false},
            {"error",
             "Geen webcam gevonden. Check of hij aangesloten is en of je gebruiker toegang heeft tot de camera "
             "(groep \"video\")."}};
  }
  std::string device;
  for (const auto& c : cams) {
    if (c.name == *name) {
      device = c.device;
      break;
    }
  }
  const fs::path picture = camera_test_picture();
  std::error_code ec;
  // The old picture is removed first so the existence check at the end only sees a picture from
  // this run.
  fs::remove(picture, ec);
  std::vector<std::string> input = {"-f", "v4l2", "-i", device};
#ifdef VORLEK_TESTING
  if (std::getenv("VORLEK_FAKE_CAMERA")) input = {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30"};
#endif
  std::vector<std::string> args = input;
  for (const char* a : {"-frames:v", "1", "-q:v", "3"}) args.push_back(a);
  args.push_back(picture.string());
  auto ran = run_ffmpeg(args, 15s);
  if (!ran) {
    // The lower-cased error text is searched for the listed phrases to tell a busy device from
    // other failures.
    const std::string low = lower(ran.error());
    const bool busy = low.find("could not run graph") != std::string::npos ||
                      low.find("i/o error") != std::string::npos || low.find("in use") != std::string::npos ||
                      low.find("device or resource busy") != std::string::npos;
    log_warn("Cameratest mislukt: {}", ran.error());
    return {{"ok", false},
            {"error", busy ? "De camera is in gebruik door een ander programma (Discord, OBS, Teams of je browser). "
                             "Sluit dat en probeer opnieuw."
                           : "De camera kon niet worden geopend."},
            {"name", *name}};
  }
  // FFmpeg can succeed without having written the picture; a missing file then gets its own error.
  if (!fs::exists(picture, ec)) return {{"ok", false}, {"error", "De camera gaf geen beeld."}};
  return {{"ok", true}, {"name", *name}, {"path", picture.string()}};
}

}  // namespace vorlek
