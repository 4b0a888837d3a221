/*
 * Builds the progress callbacks handed to long edits and uploads; each call wraps the fraction in
 * a JSON payload and emits it as one named event. Share progress goes out as a whole percentage
 * under pct, all others as the raw fraction under progress, and NaN or infinity become null
 * through number_or_null.
 */
#include "core/progress.h"

#include <cmath>

#include "core/events.h"
#include "core/json.h"

namespace vorlek {

namespace {
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json with_progress(json payload, double fraction) {
  payload["progress"] = number_or_null(fraction);
  return payload;
}
}  // namespace

ProgressFn emit_share_progress(std::string clip_id, std::string provider) {
  return [id = std::move(clip_id), provider = std::move(provider)](double fraction) {
    json payload{{"id", id}, {"provider", provider}};
    // Rounding comes before the finiteness test, so 0.456 sends 46 and a NaN fraction still sends
    // null.
    payload["pct"] = number_or_null(std::round(fraction * 100.0));
    emit_event("share:progress", payload);
  };
}

ProgressFn emit_subs_progress() {
  return [](double fraction) { report_subs_progress("text", fraction); };
}

void report_subs_progress(const std::string& stage, double fraction) {
  emit_event("subs:progress", with_progress(json{{"stage", stage}}, fraction));
}

ProgressFn emit_export_progress(std::string clip_id) {
  return [id = std::move(clip_id)](double fraction) {
    emit_event("export:progress", with_progress(json{{"id", id}}, fraction));
  };
}

ProgressFn emit_montage_progress() {
  return [](double fraction) { emit_event("montage:progress", with_progress(json::object(), fraction)); };
}

ProgressFn emit_edit_export_progress(std::string clip_id) { return emit_export_progress(std::move(clip_id)); }

}  // namespace vorlek
