// The webcam list and the camera test. Video capture devices come from
// /sys/class/video4linux (a name per /dev/videoN); a camera that offers
// several nodes (picture and metadata) is listed once, by its first node.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "recorder/capture_services.h"

namespace vorlek {

inline constexpr const char* kVideo4LinuxRoot = "/sys/class/video4linux";

// The capture devices under `root` in node order; consecutive equal names
// collapse into one. Never fails: what cannot be read is left out.
std::vector<Webcam> list_webcams(const std::filesystem::path& root = kVideo4LinuxRoot);

// {"id": name, "name": name} per camera, in list order.
json webcam_entries(const std::vector<std::string>& names);

// "settings:testCam": one picture from the camera `wanted` (a name, or
// "default") into <data>/camtest.jpg. Every outcome is an answer object
// with "ok".
json test_camera(Recorder& rec, const json& wanted);

}  // namespace vorlek
