/*
 * Binds the "lib:" page channels to library functions. Each handler reads its arguments by
 * position and answers a Result<json>, in which null JSON means done with nothing to report. Clip
 * lookups go through get_clip, whose public view supplies the file path.
 */
#include "library/channels.h"

#include <memory>
#include <mutex>
#include <optional>

#include "core/ctx.h"
#include "core/ipc.h"
#include "core/paths.h"
#include "core/sys.h"
#include "core/toast.h"
#include "library/folders.h"
#include "library/library.h"
#include "library/scan.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"

namespace vorlek {

namespace {

// Empty text when the view has no text path.
std::string view_path(const json& view) {
  auto it = view.find("path");
  return it != view.end() && it->is_string() ? it->get<std::string>() : std::string();
}

constexpr const char* kClipboardRefused = "Het bestand kon niet op het klembord worden gezet.";

// Turns a failed Result<void> into its error, and success into null.
Result<json> done(const Result<void>& r) {
  if (!r) return Err{r.error()};
  return json();
}

}  // namespace

// Lets the same channels take one id or a list of ids.
std::vector<std::string> clip_id_list(const json& value) {
  if (value.is_string()) return {value.get<std::string>()};
  return json_string_list(value);
}

void register_library_channels(ChannelTable& t) {
  // Answers the library's prepared list text unchanged, as raw JSON.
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
    // A clip whose file could not be removed stays in the library and its path lands in left; a
    // later failed save replaces an earlier error text.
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
    // An unknown id does nothing and still answers null.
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
    // An unknown id answers null without touching the clipboard.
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
    // A non-empty text target names the folder; an empty text, null or any other value moves the
    // clips out of every folder.
    json target = ipc_arg_value(args, 1);
    std::optional<std::string> folder;
    if (target.is_string() && !target.get_ref<const std::string&>().empty()) folder = target.get<std::string>();
    return done(move_clips(*ctx.library, clip_id_list(ipc_arg_value(args, 0)), folder));
  });
}

}  // namespace vorlek
