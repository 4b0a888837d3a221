/*
 * Builds the JavaScript injected into pages and the one-line scripts that deliver events to it.
 * host_script copies the script text and replaces its marker with the media base URL, serialised
 * as a JSON string literal. event_script calls the window.__VORLEK_EMIT__ function that the script
 * defines, doing nothing when it is absent. Both serialise with invalid UTF-8 replaced rather than
 * throwing.
 */
#include "platform/host_script.h"

#include "core/json.h"

namespace vorlek::platform {
namespace {

// Messages to the program are JSON texts: {kind, ...}. Answers come back as
// JSON texts {ok, value} or {ok: false, error}.
constexpr const char* kHostScript = R"JS((function () {
  if (window.top !== window || window.__VORLEK_HOST__) return;
  const handler = window.webkit.messageHandlers.vorlek;
  const post = handler.postMessage.bind(handler);
  const MEDIA_BASE = __MEDIA_BASE__;
  const listeners = new Map();
  let nextId = 1;

  function send(kind, body) {
    return post(JSON.stringify(Object.assign({ kind: kind }, body))).then(function (text) {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function invoke(cmd, args) {
    return send('invoke', { cmd: cmd, args: args === undefined ? null : args });
  }
  function listen(event, handler) {
    return send('listen', { event: String(event) }).then(function () {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return function unlisten() {
        const m = listeners.get(event);
        if (m) m.delete(id);
      };
    });
  }
  function emit(event, payload) {
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, handler] of Array.from(m)) {
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  function convertFileSrc(path, scheme) {
    return MEDIA_BASE + encodeURIComponent(String(path));
  }
  function windowOp(op) {
    return send('window', { op: op });
  }
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !e.target || !e.target.hasAttribute || !e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    windowOp(e.detail === 2 ? 'toggleMaximize' : 'startDrag').catch(function () {});
  });
  const host = Object.freeze({
    invoke: invoke,
    listen: listen,
    convertFileSrc: convertFileSrc,
    minimize: function () { return windowOp('minimize'); },
    toggleMaximize: function () { return windowOp('toggleMaximize'); },
    startDrag: function () { return windowOp('startDrag'); },
  });
  Object.defineProperty(window, '__VORLEK_HOST__', { value: host });
  Object.defineProperty(window, '__VORLEK_EMIT__', { value: emit });
})();
)JS";

// With error_handler_t::replace, invalid UTF-8 becomes U+FFFD instead of an exception, and JSON
// string escaping keeps a quote or backslash in the text inside one literal.
std::string dump_safe(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string host_script(const std::string& media_base_url) {
  std::string s = kHostScript;
  const std::string marker = "__MEDIA_BASE__";
  // The script holds the marker once, in the MEDIA_BASE constant; a base text abc becomes the
  // literal "abc" there.
  s.replace(s.find(marker), marker.size(), dump_safe(json(media_base_url)));
  return s;
}

std::string event_script(const std::string& name, const std::string& payload_json) {
  // The payload is inserted as is, so it must already be JSON text; the leading check makes the
  // script a no-op on pages where the host script did not run.
  return "window.__VORLEK_EMIT__ && window.__VORLEK_EMIT__(" + dump_safe(json(name)) + "," + payload_json + ");";
}

}  // namespace vorlek::platform
