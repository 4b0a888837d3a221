// Control routes under /_double/: the test reads the request log, seeds and
// reads the state and sets fault switches. The program never calls these:
// its pages may only reach /api/ paths.
#include "control.h"

namespace vorlek::cloud_double {

namespace {

json log_json(const std::vector<LoggedRequest>& log) {
  json out = json::array();
  for (const auto& r : log) out.push_back(r.to_json());
  return out;
}

int int_param(const httplib::Request& req, const char* name, int fallback) {
  if (!req.has_param(name)) return fallback;
  try {
    return std::stoi(req.get_param_value(name));
  } catch (...) {
    return fallback;
  }
}

}  // namespace

void add_control_routes(Double& d) {
  // The one side door a page script can reach (pages reach only /api/): it
  // answers {"step": extra.step}, so a script can wait until the test has
  // done its part (a screenshot, a change of the state). Never logged.
  d.server.Get("/api/_double/step", [&d](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(d.state.mu);
    const json& extra = d.state.doc["extra"];
    reply(res, 200, json{{"step", extra.is_object() ? extra.value("step", json()) : json()}});
  });
  d.control_get("/log", [&d](const httplib::Request&, httplib::Response& res) { reply(res, 200, log_json(d.log_copy())); });
  d.control_post("/log/clear", [&d](const httplib::Request&, httplib::Response& res) {
    d.clear_log();
    reply(res, 200, json::object());
  });
  // Blocks until `count` requests matching `method` and the `target` regex
  // (path and query) are logged, or `timeout_ms` passes; {"ok", "requests"}.
  d.control_get("/wait", [&d](const httplib::Request& req, httplib::Response& res) {
    const std::size_t count = static_cast<std::size_t>(std::max(1, int_param(req, "count", 1)));
    auto hits = d.wait_for(req.get_param_value("method"), req.get_param_value("target"), count,
                           int_param(req, "timeout_ms", 30000));
    reply(res, 200, json{{"ok", hits.size() >= count}, {"requests", log_json(hits)}});
  });
  // A fault switch: {"path": regex, "method"?, "times"?, and one of
  // "status"/"body"/"json"/"content_type", "stall" (+ "stall_ms"), "reset",
  // "redirect" (+ "status"), "big" (bytes)}. The first matching one wins.
  d.control_post("/fault", [&d](const httplib::Request& req, httplib::Response& res) {
    json spec = body_json(req);
    if (!spec.is_object()) return reply_error(res, 400, "fault must be an object");
    d.add_fault(spec);
    reply(res, 200, json::object());
  });
  d.control_post("/faults/clear", [&d](const httplib::Request&, httplib::Response& res) {
    d.clear_faults();
    reply(res, 200, json::object());
  });
  // Blocks until `count` requests are held by a stall or `timeout_ms`
  // passes; {"stalled": how many are held}.
  d.control_get("/stalled", [&d](const httplib::Request& req, httplib::Response& res) {
    const std::size_t count = static_cast<std::size_t>(std::max(1, int_param(req, "count", 1)));
    reply(res, 200, json{{"stalled", d.wait_stalled(count, int_param(req, "timeout_ms", 30000))}});
  });
  d.control_post("/release", [&d](const httplib::Request&, httplib::Response& res) {
    d.release_stalls();
    reply(res, 200, json::object());
  });
  d.control_get("/state", [&d](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(d.state.mu);
    reply(res, 200, d.state.doc);
  });
  // A JSON merge patch (RFC 7386) onto the state: objects merge, arrays and
  // other values replace, null removes.
  d.control_post("/state", [&d](const httplib::Request& req, httplib::Response& res) {
    json patch = body_json(req);
    if (!patch.is_object()) return reply_error(res, 400, "patch must be an object");
    std::lock_guard<std::mutex> g(d.state.mu);
    d.state.doc.merge_patch(patch);
    reply(res, 200, d.state.doc);
  });
  d.control_get("/blob", [&d](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(d.state.mu);
    const std::string name = req.get_param_value("name");
    if (auto it = d.state.blobs.find(name); it != d.state.blobs.end()) {
      return res.set_content(it->second, "application/octet-stream");
    }
    auto parts = d.state.joined.find(name);
    if (parts == d.state.joined.end()) return reply_error(res, 404, "no such blob");
    std::string whole;
    for (const auto& part : parts->second) whole += d.state.blobs[part];
    res.set_content(whole, "application/octet-stream");
  });
}

}  // namespace vorlek::cloud_double
