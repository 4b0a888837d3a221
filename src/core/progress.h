// Progress of long edits and uploads, as events to the main page. Each
// callback turns one call into one event; a fraction that is not finite is
// sent as null.
#pragma once

#include <functional>
#include <string>

namespace vorlek {

using ProgressFn = std::function<void(double fraction)>;

// "share:progress" {id, provider, pct}: pct = fraction × 100 rounded, halves away from zero.
ProgressFn emit_share_progress(std::string clip_id, std::string provider);
// "subs:progress" {stage: "text", progress}
ProgressFn emit_subs_progress();
// "subs:progress" {stage, progress}
void report_subs_progress(const std::string& stage, double fraction);
// "export:progress" {id, progress} for a GIF export.
ProgressFn emit_export_progress(std::string clip_id);
// "montage:progress" {progress}
ProgressFn emit_montage_progress();
// "export:progress" {id, progress} for an export with edits.
ProgressFn emit_edit_export_progress(std::string clip_id);

}  // namespace vorlek
