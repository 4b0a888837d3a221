#include "app/app_ctx.h"

#include "app/auto_hooks.h"
#include "app/discord_hooks.h"
#include "app/online_hooks.h"
#include "app/recorder_hooks.h"
#include "core/store.h"
#include "core/sys.h"
#include "edit/preview_decoder.h"
#include "library/library.h"
#include "online/updater.h"
#include "recorder/capture_services.h"
#include "recorder/recorder.h"

namespace vorlek {

std::shared_ptr<AppCtx> build_app_ctx(const AppCtxOptions& options) {
  std::shared_ptr<SettingsStore> store =
      options.settings_file.empty() ? load_settings() : load_settings_from(options.settings_file);

  auto library = std::make_shared<ClipLibrary>(store);
  load_library(*library);

  std::shared_ptr<CaptureServices> capture =
      options.capture ? options.capture : std::make_shared<BasicCaptureServices>();
  auto recorder = std::make_shared<Recorder>(store, std::move(capture));
  // A save ends by entering the clip here; without it every save fails.
  recorder->library = library;

  auto ctx = std::make_shared<AppCtx>();
  ctx->store = store;
  ctx->library = library;
  ctx->preview_decoder = std::make_shared<PreviewDecoder>();
  ctx->recorder = recorder;
  ctx->updater = std::make_shared<Updater>(store);
  ctx->started_ms = now_ms();
  install_recorder_and_library_hooks(ctx);
  install_trigger_hooks(*ctx);
  install_discord(ctx);
  // The session token's file, where no keyring answers, lies beside the settings.
  install_online_services(ctx, store->path().parent_path());
  return ctx;
}

}  // namespace vorlek
