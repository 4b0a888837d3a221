/*
 * Follows a YouTube live chat without an account by reading its web pages. A reference is turned
 * into a video id, either directly or through the channel's live page. The popout chat page then
 * yields an API key, a client version and a first continuation, and each poll posts the current
 * continuation to get chat lines plus the next one. A process-wide generation number decides which
 * reader may act: starting a reader or quitting increments it, which wakes the old reader's waits
 * and makes it return, and every emit checks the generation under the same mutex. ChatWorld
 * bundles the site, HTTP, waiting and emitting as functions, and run_youtube_chat works only
 * through it.
 */
#include "online/ytchat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/store.h"
#include "core/sys.h"
#include "core/text.h"
#include "core/thread_group.h"
#include "platform/http_client.h"

namespace vorlek {
namespace {

// Video ids are taken as exactly this many bytes; longer candidates are cut to their first 11.
constexpr std::size_t kVideoIdBytes = 11;

std::string_view trim_space(std::string_view s) {
  // Only these ASCII white-space characters are trimmed; other blanks stay.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The text after the first `sep` up to the second one (or the end); none
// when `sep` does not occur.
std::optional<std::string_view> after_first(std::string_view s, std::string_view sep) {
  const auto at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  // Example: after_first("a/live/x/live/y", "/live/") gives "x".
  std::string_view rest = s.substr(at + sep.size());
  const auto again = rest.find(sep);
  return again == std::string_view::npos ? rest : rest.substr(0, again);
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void strip_leading(std::string_view& s, std::string_view prefix) {
  while (!prefix.empty() && s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
}

// A path piece: percent-encoded, a blank as "%20" (not the form's "+").
std::string path_piece(std::string_view text) {
  std::string out;
  // Every "+" in percent_encode's output becomes "%20".
  for (char c : percent_encode(text)) out += c == '+' ? std::string("%20") : std::string(1, c);
  return out;
}

// Returns a pointer into `v`, so nothing is copied; the pointer is null for a non-object or a
// missing key.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const json* path_of(const json& v, std::initializer_list<const char*> keys) {
  // Each key steps one level down; a missing level or a non-object on the way gives null.
  const json* at = &v;
  for (const char* k : keys) {
    at = member(*at, k);
    if (!at) return nullptr;
  }
  return at;
}

// Returns empty when the badge names no known role, and chat_line_of drops empty roles.
std::string role_of_badge(const json& badge) {
  const json* r = member(badge, "liveChatAuthorBadgeRenderer");
  if (!r) return {};
  // The icon types OWNER, MODERATOR and VERIFIED map to broadcaster, moderator and vip.
  if (const json* type = path_of(*r, {"icon", "iconType"}); type && type->is_string()) {
    const std::string t = type->get<std::string>();
    if (t == "OWNER") return "broadcaster";
    if (t == "MODERATOR") return "moderator";
    if (t == "VERIFIED") return "vip";
  }
  // A member badge is a picture of the channel's own.
  if (member(*r, "customThumbnail")) return "subscriber";
  return {};
}

}  // namespace

// Returns the text from just after the first marker up to the next delimiter, which may be empty;
// returns none when either one is missing.
std::optional<std::string> scrape_after_marker(std::string_view page, std::string_view marker, char delimiter) {
  const auto at = page.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + marker.size();
  const auto end = page.find(delimiter, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(page.substr(from, end - from));
}

// The checks run in this order: a "v=" value, a short-host link, a "/live/" path, a bare
// 11-character id, and only then a channel.
ChatTarget chat_target_of(std::string_view reference) {
  const std::string_view ref = trim_space(reference);
  const auto id = [](std::string_view candidate) { return ChatTarget{std::string(candidate.substr(0, kVideoIdBytes)), {}}; };

  // A watch address: the value of "v=".
  if (auto v = after_first(ref, "v=")) {
    // Example: "…/watch?v=abcdefghijk&t=5" gives "abcdefghijk"; a value shorter than 11 bytes
    // falls through to the later checks.
    std::string_view candidate = v->substr(0, v->find('&'));
    if (candidate.size() >= kVideoIdBytes) return id(candidate);
  }
  // A short-host link whose id is too short also skips the "/live/" check, and the reference ends
  // up read as a channel.
  bool short_link = false;
  const std::string short_host = std::string(kYoutubeShortHost) + "/";
  if (auto s = after_first(ref, short_host)) {
    if (s->size() >= kVideoIdBytes) return id(*s);
    short_link = true;
  }
  if (!short_link) {
    if (auto live = after_first(ref, "/live/"); live && live->size() >= kVideoIdBytes) return id(*live);
  }
  // A bare id must be exactly 11 id characters; anything else is taken as a channel.
  if (ref.size() == kVideoIdBytes && ref.front() != '@' && std::all_of(ref.begin(), ref.end(), id_char)) return id(ref);

  // Otherwise a channel: its handle is the first path piece.
  std::string_view rest = ref;
  strip_leading(rest, "https://");
  strip_leading(rest, "www.");
  strip_leading(rest, std::string(kYoutubeHost) + "/");
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string handle(rest.substr(0, rest.find('/')));
  // A first piece that starts with neither "@" nor "channel" gets an "@" added, so "name" becomes
  // "@name".
  if (handle.rfind('@', 0) != 0 && handle.rfind("channel", 0) != 0) handle = "@" + handle;
  return ChatTarget{{}, handle};
}

std::optional<std::string> video_id_in_live_page(std::string_view page, std::string_view site) {
  // The channel's live page names the running stream in its canonical link. The id is the first 11
  // bytes of that link's v= value, and a shorter value counts as no stream.
  const std::string marker = "<link rel=\"canonical\" href=\"" + std::string(site) + "/watch?v=";
  auto rest = scrape_after_marker(page, marker, '"');
  if (!rest || rest->size() < kVideoIdBytes) return std::nullopt;
  return rest->substr(0, kVideoIdBytes);
}

json chat_line_of(const json& renderer) {
  // A line without a readable author name is shown as coming from "kijker".
  std::string user = "kijker";
  if (const json* name = path_of(renderer, {"authorName", "simpleText"}); name && name->is_string()) {
    user = name->get<std::string>();
    // Leading "@" signs are removed: "@@bob" becomes "bob", and a name made only of "@" signs
    // becomes empty.
    user.erase(0, user.find_first_not_of('@') == std::string::npos ? user.size() : user.find_first_not_of('@'));
  }
  json roles = json::array();
  if (const json* badges = member(renderer, "authorBadges"); badges && badges->is_array()) {
    for (const json& b : *badges) {
      if (std::string role = role_of_badge(b); !role.empty()) roles.push_back(role);
    }
  }
  std::string text;
  if (const json* runs = path_of(renderer, {"message", "runs"}); runs && runs->is_array()) {
    // The message is the runs' text fields joined together; a run without a text string adds
    // nothing.
    for (const json& run : *runs) {
      if (const json* t = member(run, "text"); t && t->is_string()) text += t->get<std::string>();
    }
  }
  return json{{"roles", roles}, {"text", text}, {"user", user}};
}

ChatReply read_chat_reply(const json& reply) {
  ChatReply out;
  const json* c = path_of(reply, {"continuationContents", "liveChatContinuation"});
  // A reply without a liveChatContinuation object is read as the end of the stream's chat.
  if (!c || !c->is_object()) {
    out.ended = true;
    return out;
  }
  if (const json* actions = member(*c, "actions"); actions && actions->is_array()) {
    for (const json& a : *actions) {
      // Only text messages become lines; every other action is skipped.
      const json* r = path_of(a, {"addChatItemAction", "item", "liveChatTextMessageRenderer"});
      if (r && r->is_object()) out.lines.push_back(chat_line_of(*r));
    }
  }
  const json* conts = member(*c, "continuations");
  if (!conts || !conts->is_array() || conts->empty()) return out;
  const json* data = nullptr;
  // Only the first continuation entry is read, using the first of these three kinds it holds. When
  // it holds none, next stays empty and the poll loop stops.
  for (const char* kind : {"invalidationContinuationData", "timedContinuationData", "reloadContinuationData"}) {
    const json* d = member(conts->front(), kind);
    if (d && d->is_object()) {
      data = d;
      break;
    }
  }
  if (!data) return out;
  if (const json* next = member(*data, "continuation"); next && next->is_string()) out.next = next->get<std::string>();
  // Only a non-negative integer is read, and it is clamped to 1.5–10 s: 500 becomes 1500 and 20000
  // becomes 10000. Otherwise wait_ms keeps its default.
  if (const json* t = member(*data, "timeoutMs"); t && (t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() >= 0))) {
    out.wait_ms = static_cast<int>(std::clamp<std::uint64_t>(t->get<std::uint64_t>(), 1500, 10000));
  }
  return out;
}

std::string channel_live_url(std::string_view site, std::string_view handle) {
  // The "@" of a handle is a plain path character.
  const bool at = !handle.empty() && handle.front() == '@';
  // Example: "@name" gives "{site}/@name/live"; only the part after the "@" is encoded.
  return std::string(site) + "/" + (at ? "@" : "") + path_piece(at ? handle.substr(1) : handle) + "/live";
}

std::string live_chat_url(std::string_view site, std::string_view video_id) {
  return std::string(site) + "/live_chat?is_popout=1&v=" + percent_encode(video_id);
}

std::string chat_poll_url(std::string_view site, std::string_view key) {
  return std::string(site) + "/youtubei/v1/live_chat/get_live_chat?key=" + percent_encode(key) + "&prettyPrint=false";
}

std::string chat_poll_body(std::string_view client_version, std::string_view continuation) {
  // The poll body names a web client with the scraped version and the "nl" language, plus the
  // continuation to resume from.
  json body{{"context", {{"client", {{"clientName", "WEB"}, {"clientVersion", client_version}, {"hl", "nl"}}}}},
            {"continuation", continuation}};
  return body.dump();
}

std::string youtube_site(const SettingsStore& store) {
  // Reads the chatYoutubeServer setting, trimmed and without trailing slashes; an empty setting
  // means the default site.
  std::string site(trim_space(store.get_string("chatYoutubeServer")));
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site.empty() ? std::string(kYoutubeSite) : site;
}

// Loops until superseded. Each pass searches for the stream, opens its chat, polls it until it
// ends, waits 10 s and starts over. Any wait or check that finds the generation gone makes it
// return at once.
void run_youtube_chat(const std::string& reference, std::uint64_t generation, const ChatWorld& w) {
  const auto state = [&](const std::string& text) { w.emit(generation, "chat:ytstate", json(text)); };
  for (;;) {
    if (!w.current(generation)) return;
    // The back-off applies only to an unreachable chat page and is reset each pass: 5, 10, 20, 40,
    // 80, then at most 120 s.
    std::int64_t open_wait_ms = 5000;
    // The site is read once per pass, so a changed setting applies from the next search.
    const std::string site = w.site();
    std::string video_id, key, version, continuation;
    // Search until the chat is open.
    for (;;) {
      state("zoeken naar je livestream…");
      // The reference is parsed again on every try, so a channel that goes live later is found
      // after a 60 s wait.
      ChatTarget target = chat_target_of(reference);
      if (!target.handle.empty()) {
        Result<std::string> page = w.get(channel_live_url(site, target.handle));
        std::optional<std::string> id;
        std::string failure = "geen livestream gevonden op dit kanaal";
        if (page) {
          id = video_id_in_live_page(*page, site);
        } else {
          failure = page.error();
        }
        if (!id) {
          state(failure);
          if (!w.wait(60000, generation)) return;
          continue;
        }
        target.video_id = *id;
      }
      video_id = target.video_id;
      Result<std::string> chat_page = w.get(live_chat_url(site, video_id));
      if (!chat_page) {
        state("chat niet bereikbaar: " + chat_page.error());
        const std::int64_t waited = open_wait_ms;
        open_wait_ms = std::min<std::int64_t>(open_wait_ms * 2, 120000);
        if (!w.wait(waited, generation)) return;
        continue;
      }
      auto k = scrape_after_marker(*chat_page, "\"INNERTUBE_API_KEY\":\"", '"');
      auto v = scrape_after_marker(*chat_page, "\"clientVersion\":\"", '"');
      auto c = scrape_after_marker(*chat_page, "\"continuation\":\"", '"');
      // The key and the continuation are required; a missing client version falls back to a fixed
      // one.
      if (!k || !c) {
        state("chat van deze stream niet gevonden (staat de chat aan?)");
        if (!w.wait(30000, generation)) return;
        continue;
      }
      key = *k;
      version = v ? *v : std::string(kYoutubeFallbackClientVersion);
      continuation = *c;
      break;
    }
    state("verbonden met de chat van " + video_id);

    // Poll while a continuation is known. The first reply holds what was
    // said before we came: it is not passed on.
    bool first = true;
    std::optional<std::string> next = continuation;
    while (next && w.current(generation)) {
      Result<std::string> body = w.post(chat_poll_url(site, key), chat_poll_body(version, *next));
      // A transport failure and a non-JSON body both become a discarded value; that waits 5 s and
      // retries the same continuation.
      json reply = body ? json::parse(*body, nullptr, false) : json(json::value_t::discarded);
      if (reply.is_discarded()) {
        if (!w.wait(5000, generation)) return;
        continue;
      }
      ChatReply r = read_chat_reply(reply);
      // An ended chat leaves the poll loop; the outer loop then waits 10 s and searches again. The
      // same happens when a reply brings no next continuation.
      if (r.ended) {
        state("stream is gestopt, wachten op een nieuwe…");
        break;
      }
      // The first reply is still read for its continuation and its wait, but its lines are
      // dropped.
      if (!first) {
        for (const json& line : r.lines) w.emit(generation, "chat:yt", line);
      }
      next = r.next;
      if (!w.wait(r.wait_ms, generation)) return;
      first = false;
    }
    if (!w.wait(10000, generation)) return;
  }
}

namespace {

// current() reads this without the lock, but it only changes under g_mu, so a waiter cannot miss
// the notification between its check and its sleep.
std::atomic<std::uint64_t> g_generation{0};
std::mutex g_mu;  // held across an emit, and by a start or stop
std::condition_variable g_changed;

}  // namespace

// Increments the generation and wakes every waiting reader; an old reader's wait then returns
// false and that reader stops.
std::uint64_t next_chat_generation() {
  std::lock_guard<std::mutex> g(g_mu);
  const std::uint64_t gen = ++g_generation;
  g_changed.notify_all();
  return gen;
}

bool chat_generation_current(std::uint64_t generation) { return g_generation.load() == generation; }

// Returns true only when the full time passed with the generation unchanged; a change wakes it
// early and makes it return false.
bool wait_chat_generation(std::int64_t ms, std::uint64_t generation) {
  std::unique_lock<std::mutex> g(g_mu);
  g_changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return g_generation.load() != generation; });
  return g_generation.load() == generation;
}

// Checking and emitting under g_mu means that once next_chat_generation has returned, no older
// reader's emit can still run.
void emit_for_generation(std::uint64_t generation, const std::function<void()>& emit) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_generation.load() == generation) emit();
}

namespace {

// One request of the chat client: a browser's name, 15 s at most, and a cap
// on what it reads. Any answer but a readable page is a failure.
Result<std::string> chat_request(HttpRequest request) {
  request.header("User-Agent",
                 "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 "
                 "Safari/537.36");
  request.timeout = std::chrono::seconds(15);
  request.max_body = kYoutubePageCap;
  Result<HttpResponse> got = api_agent().send(request);
  if (!got) return Err{got.error()};
  if (got->status >= 400) return Err{"HTTP " + std::to_string(got->status)};
  // A body that to_valid_utf8 would change is not valid UTF-8, so it is refused.
  if (to_valid_utf8(got->body) != got->body) return Err{"antwoord is geen UTF-8-tekst"};
  return std::move(got->body);
}

}  // namespace

ChatWorld youtube_chat_world(std::shared_ptr<SettingsStore> store,
                             std::function<void(const std::string&, const json&)> emit) {
  ChatWorld w;
  // The site is looked up through the store at each call, not fixed when the world is built.
  w.site = [store] { return youtube_site(*store); };
  w.get = [](const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.header("Accept-Language", "nl,en;q=0.8");
    // Each page request prefers Dutch in Accept-Language and sends a fixed consent cookie.
    r.header("Cookie", "CONSENT=YES+1; SOCS=CAI");
    return chat_request(std::move(r));
  };
  w.post = [](const std::string& url, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = body;
    r.header("Content-Type", "application/json");
    return chat_request(std::move(r));
  };
  w.wait = wait_chat_generation;
  w.current = chat_generation_current;
  // The callback is reached only through emit_for_generation, so a superseded reader's events are
  // dropped.
  w.emit = [emit = std::move(emit)](std::uint64_t generation, const std::string& name, const json& payload) {
    emit_for_generation(generation, [&] { emit(name, payload); });
  };
  return w;
}

void spawn_chat_reader(const std::string& reference, ChatWorld world) {
  const std::uint64_t generation = next_chat_generation();
  // The generation moves on before the empty check, so an empty reference stops the running reader
  // and starts none.
  if (trim_space(reference).empty()) return;
  // A reader's only end is being superseded, which wakes its wait; it holds
  // nothing a later reader needs. Quitting supersedes the last one, so its
  // join does not wait out a poll.
  static std::once_flag quit_ends_reader;
  std::call_once(quit_ends_reader, [] { app_threads().on_stop([] { (void)next_chat_generation(); }); });
  // The thread captures the reference, its generation and the world by value.
  start_app_thread([reference, generation, world = std::move(world)] {
    run_youtube_chat(reference, generation, world);
  });
}

}  // namespace vorlek
