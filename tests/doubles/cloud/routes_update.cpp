// The update server: the descriptor and the installers it names, under
// /updates/. The test seeds extra.update = {"yml": descriptor text,
// "files": {name: content}, "chunked": true to send without a length}.
#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

void add_update_routes(Double& d) {
  State& st = d.state;
  d.get("/updates/latest.yml", [&st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const json& up = st.doc["extra"]["update"];
    if (!up.is_object() || !up.value("yml", json()).is_string()) return reply_error(res, 404, "Geen update");
    res.set_content(up["yml"].get<std::string>(), "text/yaml");
  });
  d.get("/updates/(.+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::string content;
    bool chunked = false;
    {
      std::lock_guard<std::mutex> g(st.mu);
      const json& up = st.doc["extra"]["update"];
      const json files = up.is_object() ? up.value("files", json::object()) : json::object();
      auto it = files.find(req.matches[1].str());
      if (it == files.end() || !it->is_string()) return reply_error(res, 404, "Bestand niet gevonden");
      content = it->get<std::string>();
      chunked = up.value("chunked", false);
    }
    if (!chunked) return res.set_content(content, "application/octet-stream");
    // Pieces of 64 KiB with no length announced.
    auto body = std::make_shared<std::string>(std::move(content));
    res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      const std::size_t n = std::min<std::size_t>(65536, body->size() - offset);
      return sink.write(body->data() + offset, n);
    });
  });
}

}  // namespace vorlek::cloud_double
