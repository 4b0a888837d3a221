/*
 * Registers three request channels that answer from the audio helper's listings and probe, and for
 * devices also from the recorder's webcams.
 */
#include "core/ctx.h"
#include "core/dispatch.h"
#include "recorder/audio.h"
#include "recorder/capture_services.h"
#include "recorder/webcams.h"

namespace vorlek {

void register_audio_channels(ChannelTable& t) {
  t.add("audio:apps", [](AppCtx&, const json&) -> Result<json> { return list_audio_apps(); });
  t.add("audio:available", [](AppCtx&, const json&) -> Result<json> { return json(audio_helper_available()); });
  t.add("settings:devices", [](AppCtx& ctx, const json&) -> Result<json> {
    json mics = list_microphones();
    std::vector<std::string> names;
    // Without a recorder or its capture services, the camera entries are built from no names.
    if (ctx.recorder && ctx.recorder->services) {
      for (const auto& cam : ctx.recorder->services->list_webcams()) names.push_back(cam.name);
    }
    return json{{"mics", std::move(mics)}, {"cams", webcam_entries(names)}};
  });
}

}  // namespace vorlek
