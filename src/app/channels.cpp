// The full channel table: the core's own channels and those of each
// subsystem, registered by the subsystem's register_*_channels function.
#include "core/dispatch.h"
#include "library/channels.h"
#include "edit/channels.h"
#include "recorder/audio.h"
#include "recorder/channels.h"
#include "recorder/save.h"
#include "app/apply_settings.h"
#include "app/discord_hooks.h"
#include "app/online_channels.h"
#include "triggers/game_integration.h"
#include "app/test_channels.h"
#include "app/windows.h"

namespace vorlek {

ChannelTable build_channel_table() {
  ChannelTable table;
  register_core_channels(table);
  register_settings_channels(table);
  register_recorder_channels(table);
  register_save_channels(table);
  register_audio_channels(table);
  register_library_channels(table);
  register_edit_channels(table);
  register_trigger_channels(table);
  register_window_channels(table);
  register_discord_channels(table);
  register_online_channels(table);
  register_share_channels(table);
  register_update_channels(table);
  register_ytchat_channels(table);
  register_shell_test_channels(table);
  return table;
}

}  // namespace vorlek
