/*
 * Exports a tray icon as a StatusNotifierItem object, with its menu as a dbusmenu object, on the
 * session bus. Both objects answer from one process-wide Tray record. tray_create decodes the PNG
 * into the ARGB pixmap the protocol carries. connect_bus then registers both objects, claims a
 * per-process bus name and watches for the watcher, registering with it each time it appears. Bus
 * callbacks read g_tray on demand, so the setters only change the record and emit NewIcon,
 * NewToolTip or LayoutUpdated to make hosts fetch again. Menu clicks reach on_menu only after the
 * D-Bus reply has been sent.
 */
#include "platform/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/log.h"

namespace vorlek::platform {
namespace {

// Paths the two objects are registered at; the item's Menu property hands out kMenuPath so hosts
// find the menu there.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Introspection data parsed in connect_bus; GDBus checks incoming method calls and property reads
// against it before the vtable handlers see them.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The dbusmenu interface served by menu_method and menu_property; its GetLayout node type
// (ia{sv}av) is what root_layout and entry_layout build.
constexpr const char* kMenuXml = R"XML(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
  </interface>
</node>)XML";

// One decoded picture; width 0 marks an empty pixmap, which pixmap_array turns into an empty list.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;  // ARGB32 in network byte order, as the protocol wants
};

// Everything the bus callbacks answer from; created once by tray_create, and a second tray_create
// returns early instead of replacing it.
struct Tray {
  TrayOptions options;
  Pixmap icon;
  std::vector<TrayEntry> entries;  // dbusmenu id = index + 1; 0 is the root
  // Sent with each GetLayout reply and LayoutUpdated signal; tray_set_menu bumps it so hosts can
  // tell a stale layout from the current one.
  guint32 revision = 1;
  // Null when the session bus could not be reached; emit then drops its signal.
  GDBusConnection* bus = nullptr;
  // The well-known name owned in connect_bus and passed to the watcher on registration.
  std::string bus_name;
  bool registered = false;
};

// Null until tray_create succeeds; the bus callbacks and all setters read it.
std::unique_ptr<Tray> g_tray;

// Feeds the whole buffer to a PNG loader, then repacks each pixel from R,G,B,A to A,R,G,B order.
// Returns nullopt when the loader cannot be made, the write or close fails, or no pixbuf results.
std::optional<Pixmap> decode_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  gboolean ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // Close runs even after a failed write so the loader is finished; the result counts only if both
  // steps succeeded.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Pixmap> out;
  if (pix) {
    // add_alpha returns a 4-channel copy even for an RGB PNG, so the loop's 4-byte step holds;
    // FALSE keeps every existing pixel as it is instead of keying a colour to transparent.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
    Pixmap p;
    p.width = gdk_pixbuf_get_width(rgba);
    p.height = gdk_pixbuf_get_height(rgba);
    // Rows may be padded, so each row starts at y * stride, not at y * width * 4.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    p.argb.reserve(static_cast<std::size_t>(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const guchar* c = px + y * stride + x * 4;
        p.argb.push_back(static_cast<char>(c[3]));
        p.argb.push_back(static_cast<char>(c[0]));
        p.argb.push_back(static_cast<char>(c[1]));
        p.argb.push_back(static_cast<char>(c[2]));
      }
    }
    g_object_unref(rgba);
    out = std::move(p);
  }
  // The pixbuf from get_pixbuf belongs to the loader, so only the loader and the alpha copy are
  // released.
  g_object_unref(loader);
  return out;
}

// Wraps one pixmap as the a(iiay) list the protocol uses for icons; an empty pixmap gives an empty
// list, which ToolTip uses to mean no tooltip icon.
GVariant* pixmap_array(const Pixmap& p) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (p.width <= 0) return g_variant_builder_end(&b);
  // The last argument is the element size, 1 for bytes; the ARGB bytes are copied into the
  // variant.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
  g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  return g_variant_builder_end(&b);
}

// Broadcasts a signal from the given object; without a tray or bus, a floating params variant is
// sunk and released so it does not leak.
void emit(const char* path, const char* iface, const char* name, GVariant* params) {
  if (!g_tray || !g_tray->bus) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  // A null destination makes it a broadcast to all listeners.
  g_dbus_connection_emit_signal(g_tray->bus, nullptr, path, iface, name, params, nullptr);
}

// --- the item ---------------------------------------------------------------

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                        gpointer) {
  // Every read is answered from the current record, so the setters only need to emit a signal;
  // Category, Title, Status, WindowId and ItemIsMenu are fixed.
  const Tray& t = *g_tray;
  const std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(t.options.id.c_str());
  if (n == "Title") return g_variant_new_string("Vorlek");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  // Both left empty, so the picture comes only from IconPixmap.
  if (n == "IconName" || n == "IconThemePath") return g_variant_new_string("");
  if (n == "IconPixmap") return pixmap_array(t.icon);
  if (n == "ToolTip") {
    // Tooltip tuple is icon name, icon pixmaps, title, description: no icon, the text as title and
    // an empty description.
    return g_variant_new("(s@a(iiay)ss)", "", pixmap_array(Pixmap{}), t.options.tooltip.c_str(), "");
  }
  // False, so a primary click arrives as Activate rather than only opening the menu.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Replies with an empty result to every item method first, then runs on_activate for Activate
// only; ContextMenu, SecondaryActivate and Scroll get the reply and nothing more. Replying first
// keeps the host from waiting on the handler.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) == "Activate" && g_tray && g_tray->options.on_activate) g_tray->options.on_activate();
}

// --- the menu ---------------------------------------------------------------

GVariant* entry_properties(const TrayEntry& e) {
  // Builds one entry's dbusmenu property map: a separator carries only its type, a normal entry
  // its label and enabled flag, and every entry is marked visible.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (e.separator) {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e.label.c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
  }
  g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&b);
}

// Layout node for dbusmenu id, which maps to entries[id - 1]; callers pass only ids from 1 to
// entries.size(). Entries have no children, so the child list is an empty av.
GVariant* entry_layout(int id) {
  const TrayEntry& e = g_tray->entries[static_cast<std::size_t>(id - 1)];
  return g_variant_new("(i@a{sv}@av)", id, entry_properties(e), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
}

// Layout of root node 0, whose children are the entries in order with ids 1..n, e.g. three entries
// give children 1, 2 and 3. A depth of 0 asks for the node alone, so the children are left out.
GVariant* root_layout(int depth) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (std::size_t i = 0; i < g_tray->entries.size(); ++i) {
      g_variant_builder_add(&children, "v", entry_layout(static_cast<int>(i + 1)));
    }
  }
  return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&props), g_variant_builder_end(&children));
}

// True for ids 1..entries.size(); rejects 0 (the root) and ids from a menu that has since shrunk,
// e.g. id 4 after the menu drops to three entries.
bool valid_entry(int id) { return id >= 1 && static_cast<std::size_t>(id) <= g_tray->entries.size(); }

// Runs the handler of a clicked entry after the reply is on its way, so a
// handler that blocks (quitting) does not keep the host waiting.
void entry_clicked(int id) {
  if (!valid_entry(id)) return;
  // Copied rather than referenced, so a handler that calls tray_set_menu and replaces entries
  // cannot pull the entry out from under this call.
  const TrayEntry e = g_tray->entries[static_cast<std::size_t>(id - 1)];
  if (e.separator || !e.enabled || !g_tray->options.on_menu) return;
  // The handler gets the entry's own id string, not its numeric dbusmenu id.
  g_tray->options.on_menu(e.id);
}

// Fixed properties of the menu object: protocol version 3, left-to-right text, normal status and
// no icon theme paths.
GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                        gpointer) {
  const std::string n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// Dispatches dbusmenu calls by name, each branch replying exactly once through the invocation;
// Event and EventGroup reply before calling entry_clicked.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method_c, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer) {
  const std::string method = method_c;
  if (method == "GetLayout") {
    gint32 parent = 0, depth = -1;
    // The property-name list is skipped (null out-pointer), so every node carries all its
    // properties; depth is passed on to root_layout.
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    // Parent 0 is the root, an existing entry gives its own node, and any other id has no layout
    // and gets an error reply.
    GVariant* layout = parent == 0 ? root_layout(depth) : valid_entry(parent) ? entry_layout(parent) : nullptr;
    if (!layout) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", "no such item");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", g_tray->revision, layout));
  } else if (method == "GetGroupProperties") {
    // Returns properties for each requested id that exists; unknown ids are left out silently
    // rather than failing the call.
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (valid_entry(id)) g_variant_builder_add(&b, "(i@a{sv})", id, entry_properties(g_tray->entries[id - 1]));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  } else if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* value = nullptr;
    if (valid_entry(id)) {
      // Builds the entry's full map and picks one key; a name the entry lacks, e.g. label on a
      // separator, gives null and so the error reply.
      GVariant* props = entry_properties(g_tray->entries[id - 1]);
      value = g_variant_lookup_value(props, name, nullptr);
      // The built map is floating; sinking then releasing frees it, while the looked-up value
      // holds its own reference, released after the reply.
      g_variant_unref(g_variant_ref_sink(props));
    }
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (method == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // Event data and timestamp are skipped; only the id and the event name matter.
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // Decided before replying because event points into params, which may be freed once the
    // invocation is answered.
    const bool clicked = std::string(event) == "clicked";
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked) entry_clicked(id);
  } else if (method == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    // Clicked ids are gathered first and handled only after the reply, as in Event.
    std::vector<int> clicked;
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 ts = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &ts)) {
      if (std::string(event) == "clicked") clicked.push_back(id);
      // The iterator hands out each data variant with its own reference, so each is released.
      g_variant_unref(data);
    }
    g_variant_iter_free(events);
    // An empty idErrors list: ids that no longer exist are ignored later by entry_clicked instead
    // of being reported.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    for (int c : clicked) entry_clicked(c);
  } else if (method == "AboutToShow") {
    // False: the layout never needs a refresh before opening, since tray_set_menu signals each
    // change itself.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    // Both lists empty: no entry needs an update and none is in error.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method_c);
  }
}

// Method and get-property handlers per object; no set-property handler, as every property is
// read-only.
const GDBusInterfaceVTable kItemVtable = {item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVtable = {menu_method, menu_property, nullptr, {}};

// Asks the watcher to show this item, naming it by the owned bus name; the call is asynchronous
// with a 5-second timeout and its outcome is only logged.
void register_with_watcher() {
  if (!g_tray || !g_tray->bus) return;
  g_dbus_connection_call(
      g_tray->bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", g_tray->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (reply) {
          g_variant_unref(reply);
          log_info("[tray] aangemeld bij de systeembalk");
        } else {
          log_warn("[tray] aanmelden bij de systeembalk mislukt: {}", err ? err->message : "");
          if (err) g_error_free(err);
        }
      },
      nullptr);
}

// Connects to the session bus, registers both objects, owns the per-process name and watches for
// the watcher; without a bus it logs and leaves bus null, so the tray stays usable but silent.
void connect_bus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    log_warn("[tray] geen sessiebus, dus geen pictogram in de systeembalk: {}", err ? err->message : "");
    if (err) g_error_free(err);
    return;
  }
  g_tray->bus = bus;
  GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  GDBusNodeInfo* menu = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  // interfaces[0] is the single interface each XML node declares; registration keeps its own
  // reference, so the node infos can be released right after.
  g_dbus_connection_register_object(bus, kItemPath, item->interfaces[0], &kItemVtable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(bus, kMenuPath, menu->interfaces[0], &kMenuVtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(item);
  g_dbus_node_info_unref(menu);
  // Built from the process id, e.g. process 4242 gets org.kde.StatusNotifierItem-4242-1, so two
  // running copies do not clash.
  g_tray->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  g_bus_own_name_on_connection(bus, g_tray->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                               nullptr);
  // A watcher that starts later (or restarts) gets the item again.
  g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer) { register_with_watcher(); },
      [](GDBusConnection*, const gchar*, gpointer) {
        // told makes the no-tray message appear once per process, however often the watcher
        // vanishes.
        static bool told = false;
        if (!told) log_info("[tray] geen systeembalk gevonden; Vorlek draait zonder pictogram");
        told = true;
      },
      nullptr, nullptr);
}

}  // namespace

// A second call keeps the existing tray and succeeds without reading its options. The icon is
// decoded before the record exists, so a bad PNG leaves g_tray null and a later call can try
// again.
Result<void> tray_create(TrayOptions options) {
  if (g_tray) return {};
  auto icon = decode_png(options.icon_png);
  if (!icon) return Err{"het pictogram van de systeembalk is geen leesbare PNG"};
  g_tray = std::make_unique<Tray>();
  g_tray->options = std::move(options);
  g_tray->icon = std::move(*icon);
  // Bus failures are only logged inside, so the call succeeds even without a bus.
  connect_bus();
  return {};
}

bool tray_exists() { return g_tray != nullptr; }

// The copy replaces the menu at once, so ids map to the new indices from here on. The bumped
// revision and parent 0 in the signal tell hosts the whole tree is stale.
void tray_set_menu(const std::vector<TrayEntry>& entries) {
  if (!g_tray) return;
  g_tray->entries = entries;
  g_tray->revision += 1;
  emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", g_tray->revision, 0));
}

void tray_set_tooltip(const std::string& text) {
  // An unchanged text emits nothing.
  if (!g_tray || g_tray->options.tooltip == text) return;
  g_tray->options.tooltip = text;
  emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
}

bool tray_set_icon(const std::string& png) {
  if (!g_tray) return false;
  auto icon = decode_png(png);
  if (!icon) return false;
  // Identical pixel bytes emit no signal but still report success.
  if (icon->argb == g_tray->icon.argb) return true;
  g_tray->icon = std::move(*icon);
  emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
  return true;
}

}  // namespace vorlek::platform
