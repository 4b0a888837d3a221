#include "platform/file_manager.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace vorlek::platform {
namespace {

constexpr int kCallTimeoutMs = 10000;

// The session bus address, without GLib's autolaunch: that would start a bus
// daemon of its own outside our spawner.
std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
  std::error_code ec;
  if (!std::filesystem::exists(socket, ec)) return {};
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

}  // namespace

bool file_manager_show_item(const std::filesystem::path& file) {
  std::string address = session_bus_address();
  if (address.empty() || !file.is_absolute()) return false;
  GError* error = nullptr;
  // A connection of our own per call: it follows the current environment and
  // never leaves a shared connection bound to a bus that went away.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  bool shown = false;
  if (uri) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        &error);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_free(uri);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace vorlek::platform
