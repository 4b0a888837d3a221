// The two background paths that put freshly saved clips on the cloud service
// without a click: the share link (the clip goes up "unlisted" and its link
// lands on the clipboard) and the automatic upload (a queue worked off one
// clip at a time, quietly, with the privacy of `autoUploadPrivacy`).
#pragma once

#include <string>

namespace vorlek {

struct AppCtx;

// Thread body started by the clip save for a clip whose id it put into the
// pending share links; takes that id out again when done.
void create_share_link(const std::string& clip_id, const std::string& media_path);

// Thread body of the automatic-upload worker: takes clips from the front of
// ctx.auto_upload until the queue is empty, then clears `running` and ends.
void run_auto_upload_worker(AppCtx& ctx);

}  // namespace vorlek
