/*
 * Registers the clip tools' page channels on a ChannelTable. Handlers read positional arguments
 * through ipc_arg_* and call an edit function with ctx.library. A failure is returned as Err with
 * no toast. After an export, GIF, montage or non-empty import, a toast reports the result and the
 * new view or views are returned. An options argument that is not an object is replaced by an
 * empty object before use.
 */
#include "edit/channels.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/ipc.h"
#include "core/progress.h"
#include "core/toast.h"
#include "edit/export.h"
#include "edit/fx_assets.h"
#include "edit/gif.h"
#include "edit/import.h"
#include "edit/montage.h"
#include "edit/preview_decoder.h"
#include "edit/previews.h"
#include "edit/transcribe.h"
#include "library/library.h"
#include "platform/clipboard.h"
#include "platform/file_dialogs.h"

namespace vorlek {

namespace {

// The clip of a channel argument when it is a video, else none.
std::optional<json> video_clip(ClipLibrary& lib, const std::string& id) {
  return keep_if_video(get_clip(lib, id));
}

// Gives an empty string when the view is not an object or its title is not a string, so the toast
// text is always a plain string.
std::string title_text(const json& view) {
  const json title = view.is_object() ? view.value("title", json()) : json();
  return title.is_string() ? title.get<std::string>() : std::string();
}

}  // namespace

void register_edit_channels(ChannelTable& t) {
  t.add("lib:sfx", [](AppCtx&, const json&) -> Result<json> { return list_sound_effects(); });
  t.add("lib:fxAssets", [](AppCtx&, const json&) -> Result<json> { return list_fx_assets(); });
  t.add("lib:previewTracks", [](AppCtx& ctx, const json& args) -> Result<json> {
    return preview_tracks(*ctx.library, ipc_arg_string(args, 0));
  });
  t.add("lib:previewFrame", [](AppCtx& ctx, const json& args) -> Result<json> {
    json options = ipc_arg_value(args, 1);
    if (!options.is_object()) options = json::object();
    // A missing or non-numeric time renders the frame at 0 seconds.
    const double seconds = json_number_f64(ipc_arg_value(args, 2)).value_or(0.0);
    return render_preview_frame(*ctx.library, *ctx.preview_decoder, ipc_arg_string(args, 0), std::move(options),
                                seconds);
  });
  t.add("lib:export", [](AppCtx& ctx, const json& args) -> Result<json> {
    const std::string id = ipc_arg_string(args, 0);
    json options = ipc_arg_value(args, 1);
    if (!options.is_object()) options = json::object();
    auto exported = export_clip(*ctx.library, id, std::move(options), emit_edit_export_progress(id));
    if (!exported) return Err{exported.error()};
    const json title = exported->view.value("title", json());
    const std::string sub = title.is_string() ? title.get<std::string>() : std::string();
    // The warn kind means this toast is dropped during a quiet period, unlike the plain "ok" one.
    if (exported->effects_error) {
      // The clip is there, but not as the user edited it: say so.
      show_toast("Bewerking opgeslagen zonder effecten", "De effecten konden niet worden toegepast op " + sub,
                    "warn");
    } else {
      show_toast("Bewerking opgeslagen", sub, "ok");
    }
    return exported->view;
  });
  t.add("lib:gif", [](AppCtx& ctx, const json& args) -> Result<json> {
    const std::string id = ipc_arg_string(args, 0);
    std::optional<json> clip = video_clip(*ctx.library, id);
    if (!clip) return Err{std::string("Clip niet gevonden")};
    // platform::copy_file_to_clipboard is passed to export_gif, which reports the outcome in
    // made->copied.
    auto made = export_gif(*ctx.library, *clip, ipc_arg_value(args, 1), id, emit_export_progress(id),
                           platform::copy_file_to_clipboard);
    if (!made) return Err{made.error()};
    // Only claim the copy when the clipboard took the file.
    if (made->copied) {
      show_toast("GIF gemaakt — gekopieerd", "Plak hem met Ctrl+V in Discord", "ok");
    } else {
      show_toast("GIF gemaakt", "Kopiëren naar het klembord lukte niet; de GIF staat tussen je clips", "warn");
    }
    return made->view;
  });
  t.add("lib:montage", [](AppCtx& ctx, const json& args) -> Result<json> {
    const json ids = ipc_arg_value(args, 0);
    // A first argument that is missing, not an array, or rejected by json_array_to_strings becomes
    // an empty list passed on to render_montage.
    std::vector<std::string> list = json_array_to_strings(ids.is_array() ? std::optional<json>(ids) : std::nullopt)
                                        .value_or(std::vector<std::string>());
    auto made = render_montage(*ctx.library, list, ipc_arg_value(args, 1),
                               render_encoder(ctx.library->settings->get_string("encoder")), emit_montage_progress());
    if (!made) return Err{made.error()};
    show_toast("Montage klaar", title_text(*made), "ok");
    return *made;
  });
  t.add("lib:import", [](AppCtx& ctx, const json&) -> Result<json> {
    std::vector<std::filesystem::path> paths;
    for (const std::string& p : platform::choose_files(import_dialog_spec())) paths.emplace_back(p);
    auto imported = import_clips(*ctx.library, paths);
    if (!imported) return Err{imported.error()};
    // Choosing no files, or importing none, returns the empty result without a toast.
    if (!imported->empty()) show_toast(import_toast_title(imported->size()), "Staat nu tussen je clips", "ok");
    return *imported;
  });
  t.add("lib:transcribe", [](AppCtx& ctx, const json& args) -> Result<json> {
    std::optional<json> clip = video_clip(*ctx.library, ipc_arg_string(args, 0));
    if (!clip) return Err{std::string("Clip niet gevonden")};
    // The flag is set before the work starts, and EmptySlot's destructor clears it when the
    // handler returns or throws, so every exit path resets it after generate_subtitles has
    // produced its result.
    subtitles_ipc_result(true);
    struct EmptySlot {
      ~EmptySlot() { subtitles_ipc_result(false); }
    } empty_after;
    return generate_subtitles(*clip, ipc_arg_value(args, 1), speech_setup(*ctx.library->settings));
  });
}

}  // namespace vorlek
