// A stand-in for the video site's live chat on 127.0.0.1, built on the cloud
// double's server, request log, fault switches and /_double/ side door
// (tests/doubles/cloud/README.md). It serves what a chat reader walks through,
// made from the shared fixtures (youtube-chat/):
//
//   GET  /{handle}/live          the channel's live page: the fixture's watch
//                                page, its canonical link pointing here
//   GET  /live_chat?is_popout=1&v={id}   the popout chat page with the page
//                                key, the client version and the first
//                                continuation ("c0")
//   POST /youtubei/v1/live_chat/get_live_chat?key={key}&prettyPrint=false
//                                one reply per continuation "cN", naming
//                                "cN+1" and waiting `--timeout-ms`
//
// The reply to "c0" holds the fixture's own (old) message; later replies hold
// what the test queued in the state "youtube.queue" ([{"user", "text",
// "role"?}], "moderator" or "member" taking those fixtures' badges). The state
// "youtube.served" lists each queued message as it went out, with the
// monotonic clock in nanoseconds; "youtube.ended": true makes replies say the
// stream ended.
//
//   vorlek-ytchat-double --fixtures DIR [--handle @name] [--timeout-ms N]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "../cloud/control.h"
#include "../cloud/double.h"
#include "../serve.h"

namespace vorlek::cloud_double {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text between `marker` and the next `end` in `text`.
std::string between(const std::string& text, const std::string& marker, char end) {
  auto at = text.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return text.substr(at, text.find(end, at) - at);
}

struct Fixtures {
  std::string live_page;
  json normal, moderator, member;
  std::string key, version, video;
};

// The text-message renderer of a fixture reply.
json renderer_of(const json& reply) {
  return reply["continuationContents"]["liveChatContinuation"]["actions"][0]["addChatItemAction"]["item"]
              ["liveChatTextMessageRenderer"];
}

json action_with(const Fixtures& f, const json& said) {
  const std::string role = said.value("role", "");
  json r = renderer_of(role == "moderator" ? f.moderator : role == "member" ? f.member : f.normal);
  r["authorName"]["simpleText"] = said.value("user", "kijker");
  r["message"]["runs"] = json::array({{{"text", said.value("text", "")}}});
  r["id"] = "msg-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return {{"addChatItemAction", {{"item", {{"liveChatTextMessageRenderer", r}}}, {"clientId", ""}}}};
}

void add_youtube_routes(Double& d, const Fixtures& f, int timeout_ms) {
  State& st = d.state;
  d.get("/(@[^/]+)/live", [&st, &f](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (req.matches[1].str() != st.doc["youtube"]["handle"].get<std::string>()) return reply_error(res, 404, "Not Found");
    std::string page = f.live_page;
    const std::string watch = "https://www.youtube.com/watch?v=" + f.video;
    for (auto at = page.find(watch); at != std::string::npos; at = page.find(watch, at)) {
      page.replace(at, watch.size(), Double::base_url(req) + "/watch?v=" + f.video);
    }
    res.set_content(page, "text/html; charset=utf-8");
  });
  d.get("/live_chat", [&f](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("is_popout") != "1" || req.get_param_value("v") != f.video) {
      return reply_error(res, 404, "Not Found");
    }
    json cfg{{"INNERTUBE_API_KEY", f.key}, {"INNERTUBE_CONTEXT_CLIENT_NAME", 1}, {"clientVersion", f.version}};
    json initial{{"contents",
                  {{"liveChatRenderer",
                    {{"continuations", {{{"invalidationContinuationData", {{"timeoutMs", 10000}, {"continuation", "c0"}}}}}}}}}}};
    res.set_content("<!DOCTYPE html><html><head><script>ytcfg.set(" + cfg.dump() +
                        ");</script></head><body><script>window[\"ytInitialData\"] = " + initial.dump() +
                        ";</script></body></html>",
                    "text/html; charset=utf-8");
  });
  d.post("/youtubei/v1/live_chat/get_live_chat", [&st, &f, timeout_ms](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("key") != f.key) {
      return reply(res, 400, {{"error", {{"code", 400}, {"message", "API key not valid."}, {"status", "INVALID_ARGUMENT"}}}});
    }
    json body = json::parse(req.body, nullptr, false);
    const json cont = body.is_object() ? body.value("continuation", json()) : json();
    if (!cont.is_string() || cont.get<std::string>().rfind('c', 0) != 0 ||
        body["context"]["client"].value("clientName", "") != "WEB") {
      return reply(res, 400, {{"error", {{"code", 400}, {"status", "INVALID_ARGUMENT"}}}});
    }
    const long n = std::strtol(cont.get<std::string>().c_str() + 1, nullptr, 10);
    std::lock_guard<std::mutex> g(st.mu);
    json& yt = st.doc["youtube"];
    json reply_doc = f.normal;
    if (yt.value("ended", false)) {
      reply_doc.erase("continuationContents");
      return reply(res, 200, reply_doc);
    }
    json& c = reply_doc["continuationContents"]["liveChatContinuation"];
    auto& next = c["continuations"][0]["invalidationContinuationData"];
    next["continuation"] = "c" + std::to_string(n + 1);
    next["timeoutMs"] = timeout_ms;
    if (n > 0) {
      c["actions"] = json::array();
      for (const json& said : yt["queue"]) {
        c["actions"].push_back(action_with(f, said));
        json served = said;
        served["served_ns"] = std::chrono::steady_clock::now().time_since_epoch().count();
        yt["served"].push_back(served);
      }
      yt["queue"] = json::array();
    }
    reply(res, 200, reply_doc);
  });
}

}  // namespace
}  // namespace vorlek::cloud_double

int main(int argc, char** argv) {
  using namespace vorlek::cloud_double;
  std::string dir, handle = "@vorlektest";
  int timeout_ms = 1500;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--fixtures") dir = argv[i + 1];
    if (a == "--handle") handle = argv[i + 1];
    if (a == "--timeout-ms") timeout_ms = std::atoi(argv[i + 1]);
  }
  Fixtures f;
  f.live_page = read_all(dir + "/lina_live-page.html");
  f.normal = json::parse(read_all(dir + "/lina_get_live_chat.normal.json"), nullptr, false);
  f.moderator = json::parse(read_all(dir + "/lina_get_live_chat.from-moderator.json"), nullptr, false);
  f.member = json::parse(read_all(dir + "/lina_get_live_chat.from-member.json"), nullptr, false);
  // The watch page writes its settings with single quotes.
  f.key = between(f.live_page, "'INNERTUBE_API_KEY': '", '\'');
  f.version = between(f.live_page, "'INNERTUBE_CONTEXT_CLIENT_VERSION': '", '\'');
  if (f.version.empty()) f.version = between(f.live_page, "clientVersion': '", '\'');
  f.video = between(f.live_page, "<link rel=\"canonical\" href=\"https://www.youtube.com/watch?v=", '"');
  if (f.key.empty() || f.video.empty() || f.normal.is_discarded() || f.moderator.is_discarded() || f.member.is_discarded()) {
    std::fprintf(stderr, "youtube double: fixtures not found in %s\n", dir.c_str());
    return 1;
  }

  Double d;
  d.state.doc["youtube"] = {{"handle", handle}, {"video", f.video}, {"key", f.key}, {"version", f.version},
                            {"queue", json::array()}, {"served", json::array()}, {"ended", false}};
  add_control_routes(d);
  add_youtube_routes(d, f, timeout_ms);
  d.add_fallback();
  return vorlek::doubles::serve_on_free_port(d.server, d.port, "youtube double");
}
