/*
 * Turns the platform's display outputs into JSON entries for the pages and picks one output by its
 * id. The label numbers outputs from 1 in list order, e.g. "Scherm 2 — 2560×1440 @ 144 Hz".
 */
#include "platform/display_infos.h"

#include <fmt/format.h>

namespace vorlek {

json display_infos(const std::vector<DisplayOutput>& outputs) {
  json list = json::array();
  std::size_t position = 0;
  for (const DisplayOutput& o : outputs) {
    ++position;
    std::string refresh = o.refresh_hz != 0 ? fmt::format(" @ {} Hz", o.refresh_hz) : std::string();
    std::string primary = o.primary ? " (hoofdscherm)" : "";
    // "hz" is null when the refresh rate is 0, and the label then leaves out the rate.
    list.push_back(json{
        {"id", o.id},
        {"label", fmt::format("Scherm {} \u2014 {}\u00d7{}{}{}", position, o.width, o.height, refresh, primary)},
        {"width", o.width},
        {"height", o.height},
        {"primary", o.primary},
        {"hz", o.refresh_hz != 0 ? json(o.refresh_hz) : json(nullptr)},
    });
  }
  return list;
}

json list_displays() { return display_infos(platform::enum_display_outputs()); }

DisplayOutput pick_display(const std::vector<DisplayOutput>& outputs, const json& id) {
  // A string id is compared as-is, a null id becomes empty, and any other JSON value uses its dump
  // (the number 3 becomes "3").
  const std::string wanted = id.is_null() ? std::string() : id.is_string() ? id.get<std::string>() : id.dump();
  for (const DisplayOutput& o : outputs) {
    if (o.id == wanted) return o;
  }
  for (const DisplayOutput& o : outputs) {
    if (o.primary) return o;
  }
  // Reached only when no id matches and no output is primary, including when the list is empty.
  DisplayOutput fallback;
  fallback.id = "a0o0";
  fallback.width = 1920;
  fallback.height = 1080;
  fallback.refresh_hz = 60;
  fallback.primary = true;
  return fallback;
}

DisplayOutput find_display(const json& id) { return pick_display(platform::enum_display_outputs(), id); }

}  // namespace vorlek
