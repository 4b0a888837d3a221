// Builds the program's context: the settings store, the library (loaded), the
// recorder tied to that library, and the hook slots that turn their reports
// into events and toasts. set-up calls it, and so do the tests, so a member
// or slot the program forgets to fill is missing in the tests too.
#pragma once

#include <filesystem>
#include <memory>

#include "core/ctx.h"

namespace vorlek {

class CaptureServices;

struct AppCtxOptions {
  // Empty: <data folder>/settings.json.
  std::filesystem::path settings_file;
  // None: the real displays, audio helpers and webcams.
  std::shared_ptr<CaptureServices> capture;
};

// Builds and wires the context; does not publish it (set-up does).
std::shared_ptr<AppCtx> build_app_ctx(const AppCtxOptions& options = {});

}  // namespace vorlek
