// Desktop notifications through libnotify (org.freedesktop.Notifications).
#pragma once

#include <string>

namespace vorlek::platform {

// Shows a notification; the body is escaped, since servers read it as
// markup. A missing bus or notification server is ignored. Blocks for the
// D-Bus call; any thread may call it.
void show_notification(const std::string& title, const std::string& body);

}  // namespace vorlek::platform
