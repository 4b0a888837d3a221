#include "core/ctx.h"
#include "core/dispatch.h"
#include "recorder/audio.h"
#include "recorder/capture_services.h"

namespace vorlek {

void register_audio_channels(ChannelTable& t) {
  t.add("audio:apps", [](AppCtx&, const json&) -> Result<json> { return list_audio_apps(); });
  t.add("audio:available", [](AppCtx&, const json&) -> Result<json> { return json(audio_helper_available()); });
  t.add("settings:devices", [](AppCtx& ctx, const json&) -> Result<json> {
    json mics = list_microphones();
    json cams = json::array();
    if (ctx.recorder && ctx.recorder->services) {
      // The name serves as the camera's id.
      for (const auto& cam : ctx.recorder->services->list_webcams()) cams.push_back({{"id", cam.name}, {"name", cam.name}});
    }
    return json{{"mics", std::move(mics)}, {"cams", std::move(cams)}};
  });
}

}  // namespace vorlek
