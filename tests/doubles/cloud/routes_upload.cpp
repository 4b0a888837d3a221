// Clip uploads: announce (init), numbered chunks, the thumbnail, finish; and
// the linked video-site accounts: their status and short-lived tokens.
// The double keeps each chunk and, at finish, names the whole file
// "uploads/<slug>" (put together from the chunks when read), so a test
// compares it with what it sent.
//
// State it reads and keeps (doc.extra):
//   upload_chunk_size   the chunk size the init answer names (default 4 MiB)
//   upload_chunk_sizes  a list taken from the front, one per init, before
//                       upload_chunk_size (several uploads, each its own size)
//   upload_id_prefix    the start of each upload id (default "up-"), so a
//                       test can hand out ids that need encoding
//   uploads             upload id -> {init, user, chunks: [index...],
//                       thumb (bytes), thumb_type, finished, slug,
//                       init_ms, finish_ms}
//   share_status        the answer of GET /api/share/status
//   share_tokens        provider -> the answer of POST /api/share/<provider>/token
// Blobs: "upload/<id>/<index>" per chunk, "upload/<id>/thumb",
// "uploads/<slug>" the file put together (in `joined`).
#include <chrono>
#include <set>
#include <vector>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json* find_upload(State& st, const std::string& id) {
  json& ups = st.doc["extra"]["uploads"];
  if (!ups.is_object() || !ups.contains(id)) return nullptr;
  return &ups[id];
}

// The signed-in user's upload named by ?id=, or an answer already written.
json* own_upload(State& st, const httplib::Request& req, httplib::Response& res, const std::string& id) {
  auto name = session_user(st, req);
  if (!name) {
    reply_error(res, 401, "Niet ingelogd");
    return nullptr;
  }
  json* up = find_upload(st, id);
  if (!up || up->value("user", "") != *name) {
    reply_error(res, 404, "Upload niet gevonden");
    return nullptr;
  }
  return up;
}

}  // namespace

void add_upload_routes(Double& d) {
  State& st = d.state;

  d.post("/api/upload/init", [&st](const httplib::Request& req, httplib::Response& res) {
    const json body = body_json(req);
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    if (!body.is_object()) return reply_error(res, 400, "Geen geldige upload");
    const json privacy = body.value("privacy", json());
    if (privacy != "public" && privacy != "unlisted" && privacy != "private") {
      return reply_error(res, 400, "Onbekende zichtbaarheid");
    }
    json& extra = st.doc["extra"];
    json chunk = extra.value("upload_chunk_size", json(4 * 1024 * 1024));
    if (extra.contains("upload_chunk_sizes") && extra["upload_chunk_sizes"].is_array() &&
        !extra["upload_chunk_sizes"].empty()) {
      chunk = extra["upload_chunk_sizes"][0];
      extra["upload_chunk_sizes"].erase(0);
    }
    const std::string id = extra.value("upload_id_prefix", std::string("up-")) + std::to_string(st.next_id++);
    extra["uploads"][id] = {{"init", body},      {"user", *name},       {"chunks", json::array()},
                            {"finished", false}, {"init_ms", now_ms()}, {"thumb_type", nullptr}};
    reply(res, 200, {{"upload_id", id}, {"chunk_size", chunk}});
  });

  d.post("/api/upload/chunk", [&st](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("id");
    std::lock_guard<std::mutex> g(st.mu);
    json* up = own_upload(st, req, res, id);
    if (!up) return;
    const std::string index = req.get_param_value("index");
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) {
      return reply_error(res, 400, "Ongeldig stuknummer");
    }
    // The request is done with its body: kept without a copy, as a service
    // would stream it to its store.
    st.blobs["upload/" + id + "/" + index] = std::move(const_cast<httplib::Request&>(req).body);
    (*up)["chunks"].push_back(std::stoll(index));
    reply(res, 200, {{"ok", true}});
  });

  d.post("/api/upload/thumb", [&st](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("id");
    std::lock_guard<std::mutex> g(st.mu);
    json* up = own_upload(st, req, res, id);
    if (!up) return;
    st.blobs["upload/" + id + "/thumb"] = req.body;
    (*up)["thumb_type"] = req.get_header_value("Content-Type");
    reply(res, 200, {{"ok", true}});
  });

  d.post("/api/upload/finish", [&st](const httplib::Request& req, httplib::Response& res) {
    const json body = body_json(req);
    const json id_value = body.is_object() ? body.value("id", json()) : json();
    const std::string id = id_value.is_string() ? id_value.get<std::string>() : id_value.dump();
    std::lock_guard<std::mutex> g(st.mu);
    json* up = own_upload(st, req, res, id);
    if (!up) return;
    const json chunks = body.value("chunks", json());
    if (!chunks.is_number_unsigned()) return reply_error(res, 400, "Aantal stukken ontbreekt");
    std::vector<std::string> parts;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < chunks.get<std::uint64_t>(); ++i) {
      parts.push_back("upload/" + id + "/" + std::to_string(i));
      auto it = st.blobs.find(parts.back());
      if (it == st.blobs.end()) return reply_error(res, 400, "Upload onvolledig: stuk " + std::to_string(i) + " ontbreekt");
      total += it->second.size();
    }
    const json& init = (*up)["init"];
    if (init.value("size", json()) != json(total)) return reply_error(res, 400, "Upload heeft niet de aangekondigde grootte");
    const std::string slug = "c" + std::to_string(st.next_id++);
    st.joined["uploads/" + slug] = std::move(parts);
    json clip = {{"slug", slug},
                 {"user", (*up)["user"]},
                 {"title", init.value("title", json())},
                 {"privacy", init["privacy"]},
                 {"game", init.value("game", json())},
                 {"duration", init.value("duration", json())},
                 {"url", Double::base_url(req) + "/c/" + slug},
                 {"size", total},
                 {"thumb_url", st.blobs.count("upload/" + id + "/thumb") ? json(Double::base_url(req) + "/thumbs/" + id)
                                                                        : json()},
                 {"created_at", now_ms() / 1000},
                 {"likes", 0},
                 {"views", 0}};
    st.doc["clips"].push_back(clip);
    (*up)["finished"] = true;
    (*up)["slug"] = slug;
    (*up)["finish_ms"] = now_ms();
    reply(res, 200, {{"clip", clip}});
  });

  // An upload's thumbnail, as the service shows it beside the clip.
  d.get("/thumbs/([^/]+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const std::string id = req.matches[1].str();
    auto it = st.blobs.find("upload/" + id + "/thumb");
    if (it == st.blobs.end()) return reply_error(res, 404, "Niet gevonden");
    json* up = find_upload(st, id);
    const bool typed = up && up->contains("thumb_type") && (*up)["thumb_type"].is_string();
    res.set_content(it->second, typed ? (*up)["thumb_type"].get<std::string>() : std::string("image/jpeg"));
  });

  d.get("/api/share/status", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!session_user(st, req)) return reply_error(res, 401, "Niet ingelogd");
    reply(res, 200, st.doc["extra"].value("share_status", json{{"providers", json::object()}}));
  });

  d.post(R"(/api/share/([a-z]+)/token)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!session_user(st, req)) return reply_error(res, 401, "Niet ingelogd");
    const json tokens = st.doc["extra"].value("share_tokens", json::object());
    const std::string provider = req.matches[1].str();
    if (!tokens.contains(provider)) return reply_error(res, 400, "Koppel eerst je account");
    reply(res, 200, tokens[provider]);
  });
}

}  // namespace vorlek::cloud_double
