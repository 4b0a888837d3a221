#include "library/channels.h"

#include <memory>
#include <mutex>
#include <optional>

#include "core/ctx.h"
#include "core/ipc.h"
#include "core/paths.h"
#include "core/progress.h"
#include "core/sys.h"
#include "core/toast.h"
#include "library/export.h"
#include "library/fx_assets.h"
#include "library/gif.h"
#include "library/import.h"
#include "library/montage.h"
#include "library/transcribe.h"
#include "library/previews.h"
#include "library/folders.h"
#include "library/library.h"
#include "library/scan.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/file_dialogs.h"

namespace vorlek {

namespace {

std::string view_path(const json& view) {
  auto it = view.find("path");
  return it != view.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The clip of a channel argument when it is a video, else none.
std::optional<json> video_clip(ClipLibrary& lib, const std::string& id) {
  return keep_if_video(get_clip(lib, id));
}

std::string title_text(const json& view) {
  const json title = view.is_object() ? view.value("title", json()) : json();
  return title.is_string() ? title.get<std::string>() : std::string();
}

constexpr const char* kClipboardRefused = "Het bestand kon niet op het klembord worden gezet.";

Result<json> done(const Result<void>& r) {
  if (!r) return Err{r.error()};
  return json();
}

}  // namespace

std::vector<std::string> clip_id_list(const json& value) {
  if (value.is_string()) return {value.get<std::string>()};
  return json_string_list(value);
}

void register_library_channels(ChannelTable& t) {
  t.add("lib:list", [](AppCtx& ctx, const json&) -> Result<json> { return raw_json(*list_clips_text(*ctx.library)); });
  t.add("lib:scan", [](AppCtx& ctx, const json&) -> Result<json> { return scan_library(*ctx.library); });
  t.add("lib:update", [](AppCtx& ctx, const json& args) -> Result<json> {
    return update_clip(*ctx.library, ipc_arg_string(args, 0), ipc_arg_value(args, 1));
  });
  t.add("lib:delete", [](AppCtx& ctx, const json& args) -> Result<json> {
    // Every id is tried; a failed index save is reported after the last
    // one. Otherwise the answer is null, or the files that are still there.
    std::optional<std::string> failed_save;
    json left = json::array();
    for (const std::string& id : clip_id_list(ipc_arg_value(args, 0))) {
      auto r = delete_clip(*ctx.library, id);
      if (!r) {
        failed_save = r.error();
        continue;
      }
      for (const auto& p : *r) left.push_back(path_to_string(p));
    }
    if (failed_save) return Err{*failed_save};
    return left.empty() ? json() : left;
  });
  t.add("lib:show", [](AppCtx& ctx, const json& args) -> Result<json> {
    if (auto clip = get_clip(*ctx.library, ipc_arg_string(args, 0))) reveal_in_explorer(view_path(*clip));
    return json();
  });
  t.add("lib:openDir", [](AppCtx& ctx, const json&) -> Result<json> {
    open_path(ctx.library->settings->get_string("saveDir"));
    return json();
  });
  // A clipboard that did not take the file is said, never shown as copied:
  // the page's copy button shows the error, and a drag (whose answer the
  // page ignores) gets a toast of its own.
  t.add("lib:copyFile", [](AppCtx& ctx, const json& args) -> Result<json> {
    if (auto clip = get_clip(*ctx.library, ipc_arg_string(args, 0))) {
      if (!platform::copy_file_to_clipboard(view_path(*clip))) return Err{std::string(kClipboardRefused)};
    }
    return json();
  });
  t.add("lib:drag", [](AppCtx& ctx, const json& args) -> Result<json> {
    if (auto clip = get_clip(*ctx.library, ipc_arg_string(args, 0))) {
      if (!platform::copy_file_to_clipboard(view_path(*clip))) {
        show_toast("Kopiëren mislukt", kClipboardRefused, "err");
        return Err{std::string(kClipboardRefused)};
      }
      show_toast("Bestand gekopieerd", "Plak het met Ctrl+V in Discord of een map", "ok");
    }
    return json();
  });
  t.add("lib:folders", [](AppCtx& ctx, const json&) -> Result<json> { return list_folders(*ctx.library); });
  t.add("lib:folderCreate", [](AppCtx& ctx, const json& args) -> Result<json> {
    return create_folder(*ctx.library, ipc_arg_string(args, 0), ipc_arg_value(args, 1));
  });
  t.add("lib:folderRename", [](AppCtx& ctx, const json& args) -> Result<json> {
    return rename_folder(*ctx.library, ipc_arg_string(args, 0), ipc_arg_string(args, 1));
  });
  t.add("lib:folderDelete", [](AppCtx& ctx, const json& args) -> Result<json> {
    return done(delete_folder(*ctx.library, ipc_arg_string(args, 0)));
  });
  t.add("lib:move", [](AppCtx& ctx, const json& args) -> Result<json> {
    json target = ipc_arg_value(args, 1);
    std::optional<std::string> folder;
    if (target.is_string() && !target.get_ref<const std::string&>().empty()) folder = target.get<std::string>();
    return done(move_clips(*ctx.library, clip_id_list(ipc_arg_value(args, 0)), folder));
  });
  t.add("lib:sfx", [](AppCtx&, const json&) -> Result<json> { return list_sound_effects(); });
  t.add("lib:fxAssets", [](AppCtx&, const json&) -> Result<json> { return list_fx_assets(); });
  t.add("lib:previewTracks", [](AppCtx& ctx, const json& args) -> Result<json> {
    return preview_tracks(*ctx.library, ipc_arg_string(args, 0));
  });
  t.add("lib:previewFrame", [](AppCtx& ctx, const json& args) -> Result<json> {
    json options = ipc_arg_value(args, 1);
    if (!options.is_object()) options = json::object();
    const double seconds = json_number_f64(ipc_arg_value(args, 2)).value_or(0.0);
    return render_preview_frame(*ctx.library, ipc_arg_string(args, 0), std::move(options), seconds);
  });
  t.add("lib:export", [](AppCtx& ctx, const json& args) -> Result<json> {
    const std::string id = ipc_arg_string(args, 0);
    json options = ipc_arg_value(args, 1);
    if (!options.is_object()) options = json::object();
    auto exported = export_clip(*ctx.library, id, std::move(options), emit_edit_export_progress(id));
    if (!exported) return Err{exported.error()};
    const json title = exported->view.value("title", json());
    const std::string sub = title.is_string() ? title.get<std::string>() : std::string();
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
    if (!imported->empty()) show_toast(import_toast_title(imported->size()), "Staat nu tussen je clips", "ok");
    return *imported;
  });
  t.add("lib:transcribe", [](AppCtx& ctx, const json& args) -> Result<json> {
    std::optional<json> clip = video_clip(*ctx.library, ipc_arg_string(args, 0));
    if (!clip) return Err{std::string("Clip niet gevonden")};
    subtitles_ipc_result(true);
    struct EmptySlot {
      ~EmptySlot() { subtitles_ipc_result(false); }
    } empty_after;
    return generate_subtitles(*clip, ipc_arg_value(args, 1), speech_setup(*ctx.library->settings));
  });
}

}  // namespace vorlek
