// Loaded into the page process of the testing build only: gives the main
// page a function, __vorlekTestGc(), that runs a full script collection at
// once, so a memory reading shows what the page still holds rather than what
// the collector has not reached yet. The engine has no public call for this
// from the program's side.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

// Exported by the script engine's library, declared only in its private
// headers.
extern "C" JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef);

namespace {

JSValueRef collect(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
  JSSynchronousGarbageCollectForDebugging(ctx);
  return JSValueMakeUndefined(ctx);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef ctx = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSStringRef name = JSStringCreateWithUTF8CString("__vorlekTestGc");
  JSObjectRef fn = JSObjectMakeFunctionWithCallback(ctx, name, collect);
  JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), name, fn, kJSPropertyAttributeDontEnum, nullptr);
  JSStringRelease(name);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
