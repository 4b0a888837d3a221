#include "platform/notify.h"

#include <libnotify/notify.h>

#include <mutex>

namespace vorlek::platform {

void show_notification(const std::string& title, const std::string& body) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init("Vorlek"); });
  if (!ready) return;
  // Notification servers read the body as markup: the text stays text.
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
  g_free(escaped);
  GError* error = nullptr;
  notify_notification_show(n, &error);  // no server, no bus: nothing shown
  g_clear_error(&error);
  g_object_unref(n);
}

}  // namespace vorlek::platform
