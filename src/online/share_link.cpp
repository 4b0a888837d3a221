/*
 * Runs the two background upload paths on their own threads. create_share_link finds the freshly
 * saved clip in the library, retrying briefly, uploads it unlisted and then removes its ids from
 * the pending share links under pending_share_links_mu. run_auto_upload_worker pops ids from the
 * shared auto_upload queue under auto_upload_mu, leaves ids a share link still holds, and uploads
 * each remaining clip that has no upload yet.
 */
#include "online/share_link.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/ctx.h"
#include "core/log.h"
#include "core/store.h"
#include "core/thread_group.h"
#include "core/toast.h"
#include "library/library.h"
#include "library/media.h"
#include "online/cloud_upload.h"
#include "online/upload_rules.h"
#include "recorder/save.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The member as text; none when obj is not an object or the member is missing or not a string.
std::optional<std::string> text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The library's record of the file. Paths are compared exactly: the file
// system tells "Clip.mp4" and "clip.mp4" apart, and so must we, or another
// clip would be uploaded in its place.
std::optional<json> clip_with_path(ClipLibrary& lib, const std::string& path) {
  for (const auto& c : list_clips(lib)) {
    if (text_of(c, "path") == path) return c;
  }
  return std::nullopt;
}

void forget_pending(const std::string& id) {
  ClipSaveState& st = clip_save_state();
  std::lock_guard<std::mutex> g(st.pending_share_links_mu);
  st.pending_share_links.erase(id);
}

}  // namespace

void create_share_link(const std::string& clip_id, const std::string& media_path) {
  show_toast("Link maken…", "Je clip wordt geüpload, de link komt op je klembord", "busy");
  AppCtx& ctx = app_ctx();
  std::string id = clip_id;
  bool found = false;
  // Up to six lookups 400 ms apart, about 2 s in all, first by id and then by the file's path,
  // which may give another id; a stop ends the waiting.
  for (int lookup = 0; lookup < 6 && !found && ctx.library; ++lookup) {
    if (get_clip(*ctx.library, id)) {
      found = true;
      break;
    }
    if (!media_path.empty()) {
      if (auto c = clip_with_path(*ctx.library, media_path)) {
        if (auto other = text_of(*c, "id")) id = *other;
        found = true;
        break;
      }
    }
    if (!sleep_unless_stopped(400ms)) break;
  }
  std::error_code ec;
  // Still not found but the file exists, so a new record is made for it and its id is used; if
  // adding fails, the old id is kept.
  if (!found && ctx.library && !media_path.empty() && fs::exists(media_path, ec)) {
    log_warn("[link] clip {} niet in bibliotheek, opnieuw toegevoegd", id);
    NewClipOptions opts;
    opts.kind = "clip";
    auto added = add_clip_record(*ctx.library, media_path, opts);
    if (added) {
      if (auto other = text_of(*added, "id")) id = *other;
    }
  }

  auto uploaded = upload_clip_to_cloud(id, json{{"privacy", "unlisted"}}, false);
  if (!uploaded) {
    log_warn("[link] {}", uploaded.error());
    // A success shows nothing here; the link and clipboard are left to upload_clip_to_cloud.
    show_toast("Link maken mislukt", utf8_prefix(uploaded.error(), 120), "warn");
  }
  // The id the save put in, and the one uploaded under when the lookup found
  // the clip under another: neither may block the automatic upload for good.
  forget_pending(id);
  if (id != clip_id) forget_pending(clip_id);
}

void run_auto_upload_worker(AppCtx& ctx) {
  // Quitting leaves the rest of the queue.
  auto stopped = [&ctx] {
    std::lock_guard<std::mutex> g(ctx.auto_upload_mu);
    ctx.auto_upload.running = false;
  };
  for (;;) {
    std::string id;
    {
      std::lock_guard<std::mutex> g(ctx.auto_upload_mu);
      // Emptiness is checked and running cleared under one lock, so the two cannot be split by
      // another thread taking the lock in between.
      if (ctx.auto_upload.queue.empty()) {
        ctx.auto_upload.running = false;
        return;
      }
      id = ctx.auto_upload.queue.front();
      ctx.auto_upload.queue.pop_front();
    }
    // Waits 4 s before each clip; a stop returns at once and leaves the rest of the queue.
    if (!sleep_unless_stopped(4s)) return stopped();
    // An id share_link_pending reports is dropped from the queue and left to the share-link path.
    if (share_link_pending(id)) continue;

    auto clip = ctx.library ? get_clip(*ctx.library, id) : std::nullopt;
    // A clip with a non-null upload member counts as uploaded before and is skipped, as is an id
    // the library does not know.
    const bool uploaded_before = clip && clip->is_object() && clip->contains("upload") && !(*clip)["upload"].is_null();
    if (clip && !uploaded_before) {
      const std::string privacy = ctx.store ? ctx.store->get_string("autoUploadPrivacy") : std::string();
      CloudUploadOutcome out = upload_clip_to_cloud_detailed(id, json{{"privacy", privacy}}, true);
      if (!out.ok) {
        log_warn("[autoupload] {}", out.failure.text);
        // Full storage drops the whole queue. The toast shows only the first time, since
        // storage_full_notified is never cleared here.
        if (storage_full(out.failure.status, out.failure.code)) {
          bool notify = false;
          {
            std::lock_guard<std::mutex> g(ctx.auto_upload_mu);
            ctx.auto_upload.queue.clear();
            notify = !ctx.auto_upload.storage_full_notified;
            ctx.auto_upload.storage_full_notified = true;
          }
          if (notify) {
            show_toast("Online opslag is vol", "Automatisch uploaden is gepauzeerd. Ruim oude uploads op.", "warn");
          }
        }
      }
    }
    // 1.5 s pause between clips.
    if (!sleep_unless_stopped(1500ms)) return stopped();
  }
}

}  // namespace vorlek
