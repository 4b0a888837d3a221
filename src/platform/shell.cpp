#include "platform/shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/assets.h"
#include "core/dispatch.h"
#include "core/log.h"
#include "core/sys.h"
#include "platform/host_script.h"

namespace vorlek::platform {
namespace {

// The one origin treated as the program's own, used both for prefix checks and to build page URIs.
constexpr const char* kOrigin = "app://localhost/";

struct Win {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Main thread only.
std::map<std::string, Win>& windows() {
  static std::map<std::string, Win> w;
  return w;
}
// Set during set-up and read on the main thread by on_script_message; when it is empty, every
// invoke is answered as an unknown command.
InvokeHandler g_invoke;
std::string g_media_base;
std::function<std::string()> g_page_policy;
WebKitWebContext* g_web_context = nullptr;

GMainLoop* g_loop = nullptr;
// Set once run_main_loop returns; from then on run_on_main refuses work, since nothing would run
// it.
std::atomic<bool> g_loop_ended{false};
std::atomic<int> g_exit_code{0};

// Compact output that replaces invalid UTF-8 instead of throwing, so any payload can be turned
// into script text.
std::string dump_safe(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_own_uri(const char* uri) { return uri && g_str_has_prefix(uri, kOrigin); }

// Runs once per queued task (G_SOURCE_REMOVE); any exception is logged and stopped here so none
// crosses into GLib.
gboolean run_queued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    log_warn("[shell] taak op de hoofdlus mislukt: {}", e.what());
  } catch (...) {
    log_warn("[shell] taak op de hoofdlus mislukt");
  }
  return G_SOURCE_REMOVE;
}

// The idle source's destroy notify, which frees the heap function after it has run.
void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---- app:// pages -------------------------------------------------------------

void serve_app_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::optional<std::string> body;
  std::string key;
  if (parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0) {
    key = g_uri_get_path(parsed);
    body = load_asset(key);
  }
  if (parsed) g_uri_unref(parsed);
  // An unknown host, a parse failure or a missing asset all finish the request with a not-found
  // error.
  if (!body) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The body is moved to the heap and owned by the GBytes, whose free function deletes it once the
  // last reference to the bytes goes.
  auto* held = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const std::string type = asset_content_type(key);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // rfind at position 0 is a prefix test, so "text/html; charset=utf-8" also gets the policy;
  // other types never do.
  if (g_page_policy && type.rfind("text/html", 0) == 0) {
    const std::string policy = g_page_policy();
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebContext* web_context() {
  // Built once on first use and shared by every view that is not related to another.
  if (g_web_context) return g_web_context;
  g_web_context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(g_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
#ifdef VORLEK_TESTING
  // The testing build's page process extension (memory readings after a
  // forced collection), when it was built beside the program.
  const std::string webext = (exe_dir() / "testing-webext").string();
  if (g_file_test(webext.c_str(), G_FILE_TEST_IS_DIR)) webkit_web_context_set_web_extensions_directory(g_web_context, webext.c_str());
#endif
  // Registering app as secure and CORS-enabled lets its pages use features limited to secure
  // origins and make cross-origin requests.
  webkit_web_context_register_uri_scheme(g_web_context, "app", serve_app_asset, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(g_web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
  // The main page may show desktop notifications (new chat messages) from
  // the start: the engine asks for a permission only after a click, and a
  // poll in the background has none. The engine keeps the permission per
  // origin, which the overlay page shares; its view drops every notification
  // (on_show_notification).
  WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(kOrigin);
  GList* allowed = g_list_append(nullptr, own);
  webkit_web_context_initialize_notification_permissions(g_web_context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(own);
  return g_web_context;
}

// ---- navigation guard and permissions -------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // New-window requests are always refused, so a page can never open another window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision types, such as responses, keep the engine's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_own_uri(uri)) return FALSE;  // default: use
  log_warn("[shell] navigatie geweigerd: {}", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A page whose process ended or that did not load leaves its window empty:
// the log says why.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  log_warn("[shell] paginaproces van {} gestopt ({})", uri ? uri : "",
           reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "geheugengrens" : "vastgelopen");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  // A navigation replaced by another, or refused by the navigation rule.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    // Returning FALSE here and below leaves the engine's own error handling in place; only
    // unexpected failures are logged.
    return FALSE;
  }
  log_warn("[shell] pagina {} niet geladen: {}", uri ? uri : "", error && error->message ? error->message : "");
  return FALSE;
}

// The main page may show notifications (chat) and read the microphone (the
// first-run level meter); nothing else is granted to any page.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  // data is 1 only for the view labelled "main".
  const bool is_main = GPOINTER_TO_INT(data) != 0;
  bool allow = false;
  if (is_main && WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) allow = true;
  // The microphone only: a request that includes a camera is denied even when it also asks for
  // audio.
  if (is_main && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media);
  }
  // The origin check comes last and overrides both grants, so a main view that is showing a
  // foreign page gets nothing.
  if (!is_own_uri(webkit_web_view_get_uri(view))) allow = false;
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Only the main page shows desktop notifications: any other view closes the
// ones its page makes before they reach the desktop.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  // For the main view, FALSE lets the engine's default handler show the notification.
  if (GPOINTER_TO_INT(data) != 0) return FALSE;  // the engine shows it on the desktop
  webkit_notification_close(notification);
  return TRUE;
}

// ---- the page's messages ----------------------------------------------------------

// One pending answer. Whatever happens, the page gets exactly one answer: a
// responder dropped without answering rejects the call.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // The last owner may go on any thread, so the release and any fallback rejection are queued on
  // the main loop; done is read now, before the object is gone.
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    const bool done = answered.load();
    run_on_main([r, c, done] {
      if (!done) {
        JSCValue* v = jsc_value_new_string(c, R"({"ok":false,"error":"Geen antwoord"})");
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

// Sends the answer text on the main loop.
void answer(const std::shared_ptr<PendingReply>& pending, Result<json> outcome) {
  // exchange makes only the first answer count; later answers for the same call are dropped.
  if (pending->answered.exchange(true)) return;
  std::string text = call_answer_text(outcome);
  // The task holds pending, so the reply stays alive until it has been sent, and the destructor
  // then finds answered set.
  run_on_main([pending, text = std::move(text)] {
    JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, v);
    g_object_unref(v);
  });
}

// Works on the view's top-level window; a view not yet placed in a GtkWindow is ignored.
void window_op(WebKitWebView* view, const std::string& op) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(top)) return;
  GtkWindow* win = GTK_WINDOW(top);
  if (op == "minimize") {
    gtk_window_iconify(win);
  } else if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (op == "startDrag") {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    // The pointer's screen position is passed as the drag start, with button 1.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  // Created before any check, so every path below, including the early refusal, produces exactly
  // one answer.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only our own pages may reach the program.
  const char* uri = webkit_web_view_get_uri(view);
  if (!is_own_uri(uri)) {
    log_warn("[shell] aanroep geweigerd van {}", uri ? uri : "");
    answer(pending, Err{"Geweigerd"});
    return TRUE;
  }
  json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // Parsed without exceptions: bad JSON or a non-string value leaves message not an object, so
    // kind is empty and the call is answered as an invalid message.
    message = json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  const std::string kind = message.is_object() && message.value("kind", json()).is_string()
                               ? message["kind"].get<std::string>()
                               : std::string();
  if (kind == "invoke" && message.value("cmd", json()).is_string()) {
    const std::string cmd = message["cmd"].get<std::string>();
    InvokeResponder respond = [pending](Result<json> outcome) { answer(pending, std::move(outcome)); };
    // A false return means the command is unknown; otherwise the handler owns respond and may
    // answer later from any thread.
    if (!g_invoke || !g_invoke(cmd, message.value("args", json()), respond)) {
      answer(pending, Err{"Onbekend commando: " + cmd});
    }
  } else if (kind == "listen") {
    answer(pending, json(true));
  } else if (kind == "window" && message.value("op", json()).is_string()) {
    window_op(view, message["op"].get<std::string>());
    answer(pending, json());
  } else {
    answer(pending, Err{"Ongeldig bericht"});
  }
  return TRUE;
}

// ---- windows ------------------------------------------------------------------------

GdkRGBA rgba_of(std::uint32_t v) {
  // Reads v as 0xRRGGBBAA; for example, 0xff000080 gives red 1.0, green 0, blue 0 and alpha
  // 128/255 ≈ 0.502.
  return GdkRGBA{((v >> 24) & 0xff) / 255.0, ((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0,
                 (v & 0xff) / 255.0};
}

Win* find_window(const std::string& label) {
  auto it = windows().find(label);
  // The pointer stays valid until the entry is erased, since std::map does not move its nodes.
  return it == windows().end() ? nullptr : &it->second;
}

void on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* label = static_cast<std::string*>(data);
  auto it = windows().find(*label);
  // The entry is erased only if it still belongs to this widget, so a destroy signal never removes
  // a different window that uses the same label.
  if (it != windows().end() && it->second.window == widget) windows().erase(it);
}

}  // namespace

bool shell_init() {
  // The key threads (grabs, raw keyboard hook, key-state poller) talk to the
  // X server on their own connections; Xlib's process-wide extension tables
  // are only safe across threads with its locks switched on, before any
  // other Xlib call.
  XInitThreads();
  g_set_prgname("vorlek");
  g_set_application_name("Vorlek");
  // Returns false when GTK cannot open a display.
  return gtk_init_check(nullptr, nullptr);
}

bool run_on_main(std::function<void()> fn) {
  // Returns false once the loop has ended; until then the task is queued at default priority and
  // runs once on the main loop.
  if (g_loop_ended.load()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)), free_queued);
  return true;
}

int run_main_loop() {
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(g_loop);
  // Set after the loop returns, so tasks queued from then on are refused instead of being left
  // behind.
  g_loop_ended = true;
  return g_exit_code.load();
}

void request_exit(int code) {
  g_exit_code = code;
  // Before the main loop exists, only the ended flag is set, so run_on_main starts refusing work.
  if (g_loop) {
    g_main_loop_quit(g_loop);
  } else {
    g_loop_ended = true;
  }
}

void set_invoke_handler(InvokeHandler handler) { g_invoke = std::move(handler); }

void set_media_base_url(std::string base_url) { g_media_base = std::move(base_url); }

void set_page_policy(std::function<std::string()> policy) { g_page_policy = std::move(policy); }

Result<void> create_window(const WindowOptions& o) {
  // Labels are unique: a second window with a label already in use is refused.
  if (find_window(o.label)) return Err{"een venster met het label " + o.label + " bestaat al"};
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(host_script(g_media_base).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // On failure the content manager is released and no view or window is made.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHostMessageHandler, nullptr)) {
    g_object_unref(ucm);
    return Err{"de paginabrug kon niet worden aangemeld"};
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#ifdef VORLEK_TESTING
  // Page errors and console lines on standard output, for the tests.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  // The pages are the program's own: their players start when the page
  // says so. The editor's sound-track players start from the video's play
  // event, after the click that started it has been handled, and would be
  // refused under the default rule for pages from the web.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  const Win* related = o.shares_process_with.empty() ? nullptr : find_window(o.shares_process_with);
  // A related view shares the other view's web process and context, so the web-context property is
  // set only in the fallback; a label that is unknown or has no view falls back to the shared
  // context.
  auto* view = related && related->view
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view,
                                                  "user-content-manager", ucm, "settings", settings,
                                                  "website-policies", policies, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                                  "user-content-manager", ucm, "settings", settings,
                                                  "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  // Connected with the view as the object, so the handler is disconnected when the view goes; the
  // detail after :: selects which handler's messages arrive here.
  g_signal_connect_object(ucm, "script-message-with-reply-received::vorlek", G_CALLBACK(on_script_message), view,
                          GConnectFlags(0));
  g_object_unref(ucm);  // the view holds it
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request),
                   GINT_TO_POINTER(o.label == "main" ? 1 : 0));
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification),
                   GINT_TO_POINTER(o.label == "main" ? 1 : 0));

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = o.min_width;
    geo.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  if (!o.resizable) {
    // A fixed size request on the view keeps the window at exactly width × height.
    gtk_widget_set_size_request(GTK_WIDGET(view), o.width, o.height);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  }
  gtk_window_set_decorated(GTK_WINDOW(win), o.decorated);
  if (o.position) gtk_window_move(GTK_WINDOW(win), o.position->first, o.position->second);
  if (o.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  if (o.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), TRUE);
  }
  if (!o.focusable) {
    gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
    // The notification type hint, together with refusing focus, keeps the window from taking focus
    // when it is shown.
    gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
  }
  if (o.transparent) {
    // An RGBA visual is needed for alpha to reach the screen, and app_paintable stops GTK from
    // painting an opaque background underneath.
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win));
    if (visual) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else {
    GdkRGBA bg = rgba_of(o.background_rgba);
    webkit_web_view_set_background_color(view, &bg);
    GtkCssProvider* css = gtk_css_provider_new();
    // Example: 0x202020ff writes "rgba(32,32,32,1.000)", matching the view's own background so no
    // other colour shows before the page paints.
    char rule[96];
    g_snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }",
               int((o.background_rgba >> 24) & 0xff), int((o.background_rgba >> 16) & 0xff),
               int((o.background_rgba >> 8) & 0xff), ((o.background_rgba & 0xff) / 255.0));
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (o.ignore_mouse) {
    cairo_region_t* none = cairo_region_create();
    // An empty input region lets every click pass through the window to whatever lies below.
    gtk_widget_input_shape_combine_region(win, none);
    cairo_region_destroy(none);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // The label is copied to the heap and freed by the signal's destroy notify when the handler is
  // disconnected.
  auto* label = new std::string(o.label);
  g_signal_connect_data(win, "destroy", G_CALLBACK(on_window_destroy), label,
                        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
  // Registered before the page loads, so the window can be found while its page is loading.
  windows()[o.label] = Win{win, view};

  webkit_web_view_load_uri(view, (std::string(kOrigin) + o.page).c_str());
  if (o.visible) gtk_widget_show(win);
  return {};
}

bool window_exists(const std::string& label) { return find_window(label) != nullptr; }

void window_present(const std::string& label) {
  Win* w = find_window(label);
  if (!w) return;
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_deiconify(win);
  gtk_widget_show(w->window);
  guint32 stamp = GDK_CURRENT_TIME;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  // On X11 a real server timestamp is passed instead of GDK_CURRENT_TIME when the window is
  // presented.
  if (gw && GDK_IS_X11_WINDOW(gw)) stamp = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(win, stamp);
}

void window_minimize(const std::string& label) {
  if (Win* w = find_window(label)) gtk_window_iconify(GTK_WINDOW(w->window));
}

void window_toggle_maximize(const std::string& label) {
  if (Win* w = find_window(label)) window_op(w->view, "toggleMaximize");
}

void window_close(const std::string& label) {
  // gtk_window_close goes through delete-event as if the user had closed the window;
  // window_destroy below destroys it unconditionally.
  if (Win* w = find_window(label)) gtk_window_close(GTK_WINDOW(w->window));
}

void window_destroy(const std::string& label) {
  if (Win* w = find_window(label)) gtk_widget_destroy(w->window);
}

void window_hide(const std::string& label) {
  if (Win* w = find_window(label)) gtk_widget_hide(w->window);
}

void window_show_no_activate(const std::string& label, int corner_radius) {
  Win* w = find_window(label);
  if (!w) return;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  if (width > 0 && height > 0) {
    // A 1-bit mask of a rounded rectangle; for example, width 400, height 300 and radius 12 put
    // the arc centres at (388,12), (388,288), (12,288) and (12,12).
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    cairo_t* cr = cairo_create(mask);
    const double r = corner_radius;
    cairo_new_sub_path(cr);
    cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    // The window's shape is cut to the mask, so the corners outside the arcs are not drawn; radius
    // 0 leaves the full rectangle.
    gtk_widget_shape_combine_region(w->window, region);
    cairo_region_destroy(region);
    cairo_surface_destroy(mask);
  }
  gtk_widget_show(w->window);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
  if (GdkWindow* gw = gtk_widget_get_window(w->window)) gdk_window_raise(gw);
}

void window_run_script(const std::string& label, const std::string& script) {
  if (Win* w = find_window(label)) {
    // Fire and forget: the result and any error are discarded.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void window_run_script(const std::string& label, const std::string& script,
                       std::function<void(Result<std::string>)> done) {
  Win* w = find_window(label);
  if (!w) {
    // Without a window, done is called at once with an error, on the calling thread.
    done(Err{"geen venster " + label});
    return;
  }
  auto* held = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes ownership of the heap callback, so it is freed once the result has been delivered.
        std::unique_ptr<std::function<void(Result<std::string>)>> fn(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        Result<std::string> outcome = Err{error && error->message ? error->message : "script mislukt"};
        if (error) g_error_free(error);
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          // A value is turned into JSON text, with "null" when none comes back; with no value at
          // all, the outcome stays the error.
          outcome = std::string(text ? text : "null");
          g_free(text);
          g_object_unref(value);
        }
        // No exception may cross back into GLib.
        try {
          (*fn)(std::move(outcome));
        } catch (const std::exception& e) {
          log_warn("[shell] scriptantwoord mislukt: {}", e.what());
        } catch (...) {
          log_warn("[shell] scriptantwoord mislukt");
        }
      },
      held);
}

void deliver_event(const std::string& label, const std::string& name, const json& payload) {
  // The script is built on the calling thread; only the evaluation, which needs the window map, is
  // moved to the main loop.
  std::string script = event_script(name, dump_safe(payload));
  run_on_main([label, script = std::move(script)] {
    for (auto& [l, w] : windows()) {
      // An empty label sends the event to every window.
      if (label.empty() || l == label) {
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    }
  });
}

std::optional<WorkArea> primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  // The monitor at (0, 0) is tried first and the primary monitor second; a work area without a
  // positive size counts as none.
  GdkMonitor* mon = gdk_display_get_monitor_at_point(display, 0, 0);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(mon, &r);
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return WorkArea{r.x, r.y, r.width, r.height};
}

bool set_default_window_icon(const std::string& png_bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png_bytes.data()), png_bytes.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pix) gtk_window_set_default_icon(pix);
  // After a failed write the loader is still closed, so it is finished before it is released.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  // True only when a pixbuf was decoded and set as the default icon.
  return pix != nullptr;
}

}  // namespace vorlek::platform
