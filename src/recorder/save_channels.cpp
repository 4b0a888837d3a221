/*
 * Serves the pages' "rec:save" request by turning its arguments into a call to save_clip; without
 * a recorder, or when nothing is saved, the answer is null.
 */
#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/ipc.h"
#include "recorder/save.h"

namespace vorlek {

void register_save_channels(ChannelTable& t) {
  t.add("rec:save", [](AppCtx& ctx, const json& args) -> Result<json> {
    if (!ctx.recorder) return json();
    const std::optional<double> seconds = json_number_f64(ipc_arg_value(args, 0));
    const json title = ipc_arg_value(args, 1);
    std::optional<SaveLabel> trigger;
    // Only a text title marks a chat command; chat_clip_pair turns it into the toast label and
    // library title of the trigger.
    if (title.is_string()) {
      auto pair = chat_clip_pair(title.get<std::string>());
      trigger = SaveLabel{pair->first, pair->second};
    }
    auto clip = save_clip(*ctx.recorder, seconds, trigger);
    return clip ? *clip : json();
  });
}

}  // namespace vorlek
