/*
 * Reads the League of Legends live client's event list over a curl handle and converts the local
 * player's new events into autoclip kills, deaths, wins and immediate clips. LiveClient wraps one
 * reusable easy handle. poll_live_client_events sleeps 2 s and then calls lol_poll_once through a
 * LiveFetch, which lets tests supply canned replies. AutoClipState fields are read and written
 * under st.mu in short sections, while network and autoclip calls happen outside it.
 * lol_last_event_id carries progress between polls: -1 means not started, and after that only
 * events with a higher id are acted on.
 */
#include "triggers/lol_poller.h"

#include <curl/curl.h>

#include <thread>

#include "core/thread_group.h"

namespace vorlek {
namespace {

// The most of one live client reply that is read, as the cloud client holds
// its answers: an event list is a few hundred kilobytes at the end of a long
// match.
constexpr std::size_t kLiveClientMaxBody = 16u * 1024 * 1024;

// A reply over the cap ends the transfer (curl then fails it).
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Returning fewer bytes than offered makes curl abort with a write error, so fetch returns none.
  // CURLOPT_MAXFILESIZE_LARGE catches replies whose declared size is already too large.
  if (body->size() + size * n > kLiveClientMaxBody) return 0;
  body->append(data, size * n);
  return size * n;
}

// The part before the first "#".
std::string name_part(const std::string& s) { return s.substr(0, s.find('#')); }

bool is_own(const json& event, const char* key, const std::string& own) {
  // Until the player name is known, nothing counts as own. Names are compared without their "#"
  // suffix, so "abc#123" matches own "abc".
  if (own.empty()) return false;
  auto it = event.find(key);
  return it != event.end() && it->is_string() && name_part(it->get<std::string>()) == own;
}

std::optional<std::int64_t> event_id(const json& event) {
  auto it = event.find("EventID");
  // Only integer ids count: a float or string EventID gives none.
  if (it == event.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The live client writes Stolen as the text "True"/"False".
bool stolen(const json& event) {
  auto it = event.find("Stolen");
  if (it == event.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && (*it == "True" || *it == "true");
}

}  // namespace

struct LiveClient::Impl {
  CURL* curl = nullptr;
  std::string base;
};

// If the easy handle fails to initialise, curl stays null; ok then reports false and fetch returns
// none.
LiveClient::LiveClient(int port) : impl_(new Impl) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->curl = curl_easy_init();
  impl_->base = "https://127.0.0.1:" + std::to_string(port);
}

LiveClient::~LiveClient() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

bool LiveClient::ok() const { return impl_->curl != nullptr; }

std::optional<json> LiveClient::fetch(const std::string& path) {
  CURL* c = impl_->curl;
  if (!c) return std::nullopt;
  // Clears the options of the previous request while keeping the handle's connection cache, so
  // every option below is set afresh on each call.
  curl_easy_reset(c);
  std::string body;
  const std::string url = impl_->base + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 1500L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kLiveClientMaxBody));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any 2xx or 3xx status is accepted. Redirects are not followed, so a 3xx body is parsed as it
  // is.
  if (status < 200 || status >= 400) return std::nullopt;
  // Parses without exceptions, so malformed text gives a discarded value instead of throwing.
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

void lol_poll_once(AutoClipState& st, const LiveFetch& fetch) {
  {
    std::lock_guard<std::mutex> g(st.mu);
    // The lock is released before any fetch, so network calls never hold st.mu.
    if (!st.lol_active) return;
  }
  if (!autoclip_game_enabled(st, "lol")) return;
  bool have_name = false;
  {
    std::lock_guard<std::mutex> g(st.mu);
    have_name = st.lol_player.has_value();
  }
  // The player name is requested only until one arrives; a failed or non-string reply is retried
  // on the next poll.
  if (!have_name) {
    auto name = fetch("/liveclientdata/activeplayername");
    if (name && name->is_string()) {
      std::lock_guard<std::mutex> g(st.mu);
      st.lol_player = name->get<std::string>();
    }
  }
  auto data = fetch("/liveclientdata/eventdata");
  if (!data || !data->is_object() || !data->contains("Events") || !(*data)["Events"].is_array()) return;
  const json& events = (*data)["Events"];
  autoclip_mark_seen(st, "lol");
  std::string own;
  {
    std::lock_guard<std::mutex> g(st.mu);
    // On the first poll with events, a list of 0 or 1 events is taken as a match just starting,
    // and -2 lets ids 0 and up be handled now. A longer list only raises the mark to its highest
    // id: ids 0 to 7 set it to 7 and nothing is clipped.
    if (st.lol_last_event_id == -1) {
      if (events.size() < 2) {
        st.lol_last_event_id = -2;
      } else {
        // Watching began in a running match: what happened before is skipped.
        for (const auto& e : events) {
          if (auto id = event_id(e); id && *id > st.lol_last_event_id) st.lol_last_event_id = *id;
        }
        return;
      }
    }
    if (st.lol_player) own = name_part(*st.lol_player);
  }
  for (const auto& e : events) {
    if (!e.is_object()) continue;
    // An event without a whole id cannot be told apart from one taken
    // before: skipped, and the last id stays as it is.
    auto id = event_id(e);
    if (!id) continue;
    {
      std::lock_guard<std::mutex> g(st.mu);
      // An event whose id is not above the highest one handled so far is skipped, and this
      // includes repeats in later polls.
      if (*id <= st.lol_last_event_id) continue;
      st.lol_last_event_id = *id;
    }
    // A missing EventName becomes null, which matches none of the names below.
    const json name = e.contains("EventName") ? e["EventName"] : json();
    if (name == "ChampionKill") {
      // If the player is the killer, the event counts as a kill even when the player is also the
      // victim.
      if (is_own(e, "KillerName", own)) {
        autoclip_register_kill(st, "LoL");
      } else if (is_own(e, "VictimName", own)) {
        autoclip_register_death(st, "LoL");
      }
    } else if (name == "DragonKill") {
      if (is_own(e, "KillerName", own)) autoclip_clip_now(st, "LoL", "Draak", 0);
    } else if (name == "BaronKill") {
      if (is_own(e, "KillerName", own)) autoclip_clip_now(st, "LoL", stolen(e) ? "Baron gestolen" : "Baron", 0);
    } else if (name == "Ace") {
      if (is_own(e, "Acer", own)) autoclip_register_win(st, "LoL", std::string("Ace"), true);
    } else if (name == "GameEnd") {
      // GameEnd counts as a win from Result alone, without checking any player name.
      if (e.contains("Result") && e["Result"] == "Win") autoclip_register_win(st, "LoL", std::string("Overwinning"), false);
    }
  }
}

void poll_live_client_events(std::shared_ptr<AutoClipState> st, int port) {
  LiveClient client(port);
  if (!client.ok()) return;
  // The lambda holds client by reference. client lives until this function returns, so it outlives
  // every call.
  LiveFetch fetch = [&client](const std::string& path) { return client.fetch(path); };
  for (;;) {
    // The first poll comes after 2 s; a false return from sleep_unless_stopped ends the thread.
    if (!sleep_unless_stopped(std::chrono::seconds(2))) return;
    // Any exception from one poll is dropped so that polling continues.
    try {
      lol_poll_once(*st, fetch);
    } catch (...) {
    }
  }
}

}  // namespace vorlek
