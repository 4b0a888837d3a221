// Chats and friend requests. Every route acts for the user of the request's
// session, so a test plays a second user by calling them with that user's
// token. Kept in the state:
//   extra.social.friends:  username -> [friend usernames] (shared with the
//                          friends list of routes_social.cpp)
//   extra.social.requests: [{from, to}] open friend requests
//   extra.chat.chats:      [{id, title, group, members: [usernames],
//                            hidden: [usernames], read: {username: message id}}]
//   extra.chat.messages:   [{id, chat, kind, text, user, clip, created_at}]
// A user's unread messages in a chat are the others' messages after the last
// one that user fetched there.
#include <algorithm>
#include <chrono>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {
namespace {

// Upper bound on a message's text. It is compared with std::string::size(), so it counts bytes:
// 2000 ASCII characters pass, but 1000 characters that take three bytes each in UTF-8 are refused.
constexpr std::size_t kMaxText = 2000;

// Gets extra.<name>.<list>. A missing or wrongly typed section becomes an empty object, and the
// list becomes an empty array, so callers can iterate and push without checks. On an empty state,
// the first call creates extra.chat = {chats: []}.
json& section(State& st, const char* name, const char* list) {
  json& s = st.doc["extra"][name];
  if (!s.is_object()) s = json::object();
  if (!s[list].is_array()) s[list] = json::array();
  return s[list];
}

json& chats(State& st) { return section(st, "chat", "chats"); }
json& messages(State& st) { return section(st, "chat", "messages"); }
json& requests(State& st) { return section(st, "social", "requests"); }

// Even a plain read creates the entry: a user with no friends gets an empty array stored under
// their name, which callers may then push to.
json& friends_of(State& st, const std::string& user) {
  json& f = st.doc["extra"]["social"]["friends"][user];
  if (!f.is_array()) f = json::array();
  return f;
}

// Anything that is not an array, such as a chat's missing hidden list, counts as holding nothing.
bool contains(const json& list, const std::string& v) {
  return list.is_array() && std::find(list.begin(), list.end(), v) != list.end();
}

// Rebuilds the list, so every copy of v is removed, not only the first.
void erase_value(json& list, const std::string& v) {
  json kept = json::array();
  for (const auto& x : list)
    if (x != v) kept.push_back(x);
  list = kept;
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The counters live in extra.chat, one per key, so chat ids and message ids count separately. On a
// fresh state the first id is 1, which lets 0 stand for "nothing read" in the read markers.
std::int64_t next_id(State& st, const char* key) {
  json& n = st.doc["extra"]["chat"][key];
  const std::int64_t id = n.is_number_integer() ? n.get<std::int64_t>() + 1 : 1;
  n = id;
  return id;
}

// A name missing from users still gets a view, with id and avatar_url null and badges empty, so
// its messages can be shown.
json user_view(State& st, const std::string& name) {
  const json u = st.doc["users"].value(name, json::object());
  return {{"id", u.value("id", json())},
          {"username", name},
          {"avatar_url", u.value("avatar_url", json())},
          {"badges", u.value("badges", json::array())}};
}

// Linear search by id. The pointer points into the chats array, so it stays usable only until that
// array gets a new element.
json* find_chat(State& st, std::int64_t id) {
  for (auto& c : chats(st))
    if (c.value("id", std::int64_t{0}) == id) return &c;
  return nullptr;
}

// The chat of the route when the user is among its members; answers the
// request otherwise.
json* member_chat(State& st, const httplib::Request& req, httplib::Response& res, const std::string& me) {
  // The routes capture only digits here. A chat the user is not in gets the same 404 as an unknown
  // id.
  json* c = find_chat(st, std::stoll(req.matches[1].str()));
  if (!c || !contains((*c)["members"], me)) {
    reply_error(res, 404, "Chat niet gevonden");
    return nullptr;
  }
  return c;
}

// Builds the client's view of a stored message. Kind defaults to text, system messages carry no
// user, and a clip reference is filled in from the current clip store.
json message_view(State& st, const json& m) {
  json out = {{"id", m["id"]}, {"kind", m.value("kind", "text")}, {"text", m.value("text", "")},
              {"created_at", m["created_at"]}};
  if (m.value("kind", "") != "system") out["user"] = user_view(st, m.value("user", ""));
  const std::string slug = m.value("clip", "");
  if (!slug.empty()) {
    const json* c = find_clip(st, slug);
    json clip = {{"slug", slug}};
    // When the clip is no longer in the store, only the slug is sent, so the client can still show
    // that a clip was shared.
    if (c)
      for (const char* k : {"title", "game", "thumb_url", "video_url", "url"}) clip[k] = c->value(k, json());
    out["clip"] = clip;
  }
  return out;
}

// Stamps id, chat and created_at over whatever m holds, so callers pass only kind, text, user and
// clip. Ids rise with each call, which keeps the messages array in id order.
void add_message(State& st, json& chat, const json& m) {
  json stored = m;
  stored["id"] = next_id(st, "next_message");
  stored["chat"] = chat["id"];
  stored["created_at"] = now_s();
  messages(st).push_back(stored);
  // A new message brings a hidden chat back for everyone in it.
  chat["hidden"] = json::array();
}

void system_line(State& st, json& chat, const std::string& text) {
  add_message(st, chat, {{"kind", "system"}, {"text", text}});
}

// Counts messages in this chat with an id above the user's read marker that are neither the user's
// own nor system lines. With a marker of 5 and messages 4, 6 by another user, 7 by the user and 8
// a system line, the result is 1.
std::int64_t unread_in(State& st, const json& chat, const std::string& me) {
  const std::int64_t read = chat["read"].value(me, std::int64_t{0});
  std::int64_t n = 0;
  for (const auto& m : messages(st))
    if (m["chat"] == chat["id"] && m["id"].get<std::int64_t>() > read && m.value("user", "") != me &&
        m.value("kind", "") != "system")
      ++n;
  return n;
}

// A member who hid a direct chat neither sees it nor counts its unread messages until add_message
// clears the hidden list.
bool visible_to(const json& chat, const std::string& me) {
  return contains(chat["members"], me) && !contains(chat["hidden"], me);
}

// Builds a chat's list entry as seen by me: the stored title for groups, the other member's name
// and avatar for direct chats, the unread count, and the newest message as last.
json summary(State& st, const json& chat, const std::string& me) {
  const bool group = chat.value("group", false);
  json out = {{"id", chat["id"]}, {"group", group}, {"members", json::array()}, {"unread", unread_in(st, chat, me)}};
  for (const auto& m : chat["members"]) out["members"].push_back({{"username", m}});
  out["title"] = chat.value("title", "");
  if (!group) {
    for (const auto& m : chat["members"])
      if (m != me) {
        out["title"] = m;
        out["avatar_url"] = user_view(st, m.get<std::string>())["avatar_url"];
      }
  }
  // Each matching message overwrites last, so the one left is the last stored, which is the newest
  // because add_message appends with rising ids. A chat without messages gets no last at all.
  for (const auto& m : messages(st))
    if (m["chat"] == chat["id"]) {
      const bool sys = m.value("kind", "") == "system";
      out["last"] = {{"by", sys ? "" : m.value("user", "")}, {"text", m.value("text", "")}, {"system", sys},
                     {"at", m["created_at"]}};
      // A message with a clip and no text gets a placeholder preview instead of an empty one.
      if (!m.value("clip", "").empty() && m.value("text", "").empty()) out["last"]["text"] = "🎬 Clip";
    }
  return out;
}

// Only visible chats count, so hidden direct chats and groups the user has left add nothing to the
// total.
std::int64_t unread_total(State& st, const std::string& me) {
  std::int64_t n = 0;
  for (const auto& c : chats(st))
    if (visible_to(c, me)) n += unread_in(st, c, me);
  return n;
}

// Reads only a's list. The accept path of the friend request route writes both lists, so for
// friendships made there the check holds either way round.
bool are_friends(State& st, const std::string& a, const std::string& b) { return contains(friends_of(st, a), b); }

// Runs `fn` for the signed-in user under the state's lock; 401 without one.
Handler signed_in(State& st, std::function<void(const httplib::Request&, httplib::Response&, const std::string&)> fn) {
  // The lock is held across the session lookup and the whole handler, so no other locked handler
  // changes the state mid-request. fn runs only when there is a signed-in user.
  return [&st, fn](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto me = session_user(st, req);
    if (!me) return reply_error(res, 401, "Niet ingelogd");
    fn(req, res, *me);
  };
}

}  // namespace

// Each handler captures st by reference, so the State must outlive the registered routes.
void add_chat_routes(Double& d) {
  State& st = d.state;

  // Friend requests: asking someone who already asked you makes you friends.
  d.post("/api/friends/([^/]+)", signed_in(st, [&st](const httplib::Request& req, httplib::Response& res, const std::string& me) {
    const std::string who = req.matches[1].str();
    if (who == me) return reply_error(res, 400, "Je kunt jezelf niet toevoegen");
    if (!st.doc["users"].contains(who)) return reply_error(res, 404, "Gebruiker niet gevonden");
    // A pair who are already friends get the friends status, and no request is stored.
    if (are_friends(st, me, who)) return reply(res, 200, json{{"status", "friends"}});
    json& reqs = requests(st);
    // An open request from who to me turns into a friendship. A asks B and {from A, to B} is
    // stored; when B then asks A, that entry is removed and each name is added to the other's
    // list. The loop returns right after the erase, so the invalidated iterator is never advanced.
    for (auto it = reqs.begin(); it != reqs.end(); ++it) {
      if ((*it)["from"] == who && (*it)["to"] == me) {
        reqs.erase(it);
        friends_of(st, me).push_back(who);
        friends_of(st, who).push_back(me);
        return reply(res, 200, json{{"status", "friends"}});
      }
    }
    // Asking again while a request is open stores no second copy but still answers requested.
    bool sent = false;
    for (const auto& r : reqs) sent = sent || (r["from"] == me && r["to"] == who);
    if (!sent) reqs.push_back({{"from", me}, {"to", who}});
    reply(res, 200, json{{"status", "requested"}});
  }));

  // Ends a friendship, refuses a request to you or withdraws your own.
  d.post("/api/friends/([^/]+)/remove", signed_in(st, [&st](const httplib::Request& req, httplib::Response& res, const std::string& me) {
    // Clears the friendship both ways and any open request in either direction. It answers ok even
    // when there was nothing to remove, and does not check that who exists.
    const std::string who = req.matches[1].str();
    erase_value(friends_of(st, me), who);
    erase_value(friends_of(st, who), me);
    json kept = json::array();
    for (const auto& r : requests(st))
      if (!((r["from"] == me && r["to"] == who) || (r["from"] == who && r["to"] == me))) kept.push_back(r);
    requests(st) = kept;
    reply(res, 200, json{{"ok", true}});
  }));

  d.get("/api/chats", signed_in(st, [&st](const httplib::Request&, httplib::Response& res, const std::string& me) {
    json list = json::array();
    for (const auto& c : chats(st))
      if (visible_to(c, me)) list.push_back(summary(st, c, me));
    // Latest activity first.
    std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
      // Chats without messages rank at 0, so they sit after every chat with activity, in stored
      // order because the sort is stable.
      const auto at = [](const json& c) { return c.contains("last") ? c["last"]["at"].get<std::int64_t>() : 0; };
      return at(a) > at(b);
    });
    reply(res, 200, json{{"chats", list}, {"unread", unread_total(st, me)}});
  }));

  d.get("/api/chats/unread", signed_in(st, [&st](const httplib::Request&, httplib::Response& res, const std::string& me) {
    reply(res, 200, json{{"unread", unread_total(st, me)}});
  }));

  // The whole history, or what came after `after`; fetching marks the chat
  // read up to its latest message.
  d.get("/api/chats/(\\d+)/messages", signed_in(st, [&st](const httplib::Request& req, httplib::Response& res, const std::string& me) {
    // Membership is checked before the after parameter, so a non-member gets 404 even with a bad
    // after.
    json* c = member_chat(st, req, res, me);
    if (!c) return;
    std::int64_t after = 0;
    try {
      // A value that stoll cannot read, or one out of range, throws and becomes a 400. Without
      // after the value is 0, which returns every message since ids start at 1.
      if (req.has_param("after")) after = std::stoll(req.get_param_value("after"));
    } catch (...) {
      return reply_error(res, 400, "Ongeldige after");
    }
    json out = json::array();
    // Starting from the stored marker keeps the marker from moving backwards.
    std::int64_t last = (*c)["read"].value(me, std::int64_t{0});
    for (const auto& m : messages(st)) {
      if (m["chat"] != (*c)["id"]) continue;
      // The marker follows every message of the chat, not only the returned ones, so a fetch with
      // after=9 still marks everything up to the newest as read.
      last = std::max(last, m["id"].get<std::int64_t>());
      if (m["id"].get<std::int64_t>() > after) out.push_back(message_view(st, m));
    }
    (*c)["read"][me] = last;
    reply(res, 200, json{{"messages", out}});
  }));

  d.post("/api/chats/(\\d+)/messages", signed_in(st, [&st](const httplib::Request& req, httplib::Response& res, const std::string& me) {
    json* c = member_chat(st, req, res, me);
    if (!c) return;
    const json body = body_json(req);
    const std::string text = text_field(body, "text");
    const std::string slug = text_field(body, "clip");
    // A clip alone is enough, and the text may then be empty; without a clip the text is required.
    // A named clip must exist in the store.
    if (!slug.empty()) {
      if (!find_clip(st, slug)) return reply_error(res, 404, "Clip niet gevonden");
    } else if (text.empty()) {
      return reply_error(res, 400, "Leeg bericht");
    }
    // The length limit holds for clip messages too.
    if (text.size() > kMaxText) return reply_error(res, 400, "Bericht te lang");
    // An empty slug is stored as is; message_view and summary treat it as no clip.
    add_message(st, *c, {{"kind", "text"}, {"text", text}, {"user", me}, {"clip", slug}});
    reply(res, 200, json{{"ok", true}});
  }));

  // The direct chat with another user, found again or made.
  d.post("/api/chats/dm/([^/]+)", signed_in(st, [&st](const httplib::Request& req, httplib::Response& res, const std::string& me) {
    const std::string who = req.matches[1].str();
    // Asking for a chat with yourself gets the same 404 as an unknown user. No friendship is
    // needed here, unlike for groups.
    if (who == me || !st.doc["users"].contains(who)) return reply_error(res, 404, "Gebruiker niet gevonden");
    // The first stored non-group chat holding both names is reused. Reopening it unhides it for
    // the caller only; the other user's hidden state stays.
    for (auto& c : chats(st)) {
      if (!c.value("group", false) && contains(c["members"], me) && contains(c["members"], who)) {
        erase_value(c["hidden"], me);
        return reply(res, 200, json{{"id", c["id"]}});
      }
    }
    // A new direct chat starts without any message, so it has no last entry and sorts after chats
    // with activity.
    const std::int64_t id = next_id(st, "next_chat");
    chats(st).push_back({{"id", id}, {"title", ""}, {"group", false}, {"members", {me, who}},
                         {"hidden", json::array()}, {"read", json::object()}});
    reply(res, 200, json{{"id", id}});
  }));

  // A group of the user and some of the user's friends.
  d.post("/api/chats", signed_in(st, [&st](const httplib::Request& req, httplib::Response& res, const std::string& me) {
    const json body = body_json(req);
    const std::string title = text_field(body, "title");
    const json members = body.is_object() ? body.value("members", json()) : json();
    // The title must be 1 to 80 bytes long.
    if (title.empty() || title.size() > 80) return reply_error(res, 400, "Ongeldige naam");
    if (!members.is_array() || members.empty()) return reply_error(res, 400, "Geen leden");
    // The creator goes first, and each member is added once, so members ["b", "b"] give ["me",
    // "b"].
    json all = json::array({me});
    for (const auto& m : members) {
      // One member who is not a friend, or is not a string, fails the whole request before
      // anything is stored.
      if (!m.is_string() || !are_friends(st, me, m.get<std::string>()))
        return reply_error(res, 400, "Alleen vrienden kunnen in je groep");
      if (!contains(all, m.get<std::string>())) all.push_back(m);
    }
    // The id is taken only after validation, so refused requests use up no chat id.
    const std::int64_t id = next_id(st, "next_chat");
    chats(st).push_back({{"id", id}, {"title", title}, {"group", true}, {"members", all}, {"hidden", json::array()},
                         {"read", json::object()}});
    // back() is the chat just pushed. The system line gives the group its first message and so a
    // time for sorting.
    system_line(st, chats(st).back(), me + " heeft de groep gemaakt");
    reply(res, 200, json{{"id", id}});
  }));

  d.post("/api/chats/(\\d+)/members", signed_in(st, [&st](const httplib::Request& req, httplib::Response& res, const std::string& me) {
    json* c = member_chat(st, req, res, me);
    if (!c) return;
    if (!c->value("group", false)) return reply_error(res, 400, "Geen groep");
    const json body = body_json(req);
    const std::string who = text_field(body, "username");
    // Only the caller's friendship with the new member is checked, not the other members'.
    if (!are_friends(st, me, who)) return reply_error(res, 400, "Alleen vrienden kunnen in je groep");
    // Adding someone already in the group writes no system line, but the member list is still
    // returned.
    if (!contains((*c)["members"], who)) {
      (*c)["members"].push_back(who);
      system_line(st, *c, me + " heeft " + who + " toegevoegd");
    }
    json out = json::array();
    for (const auto& m : (*c)["members"]) out.push_back({{"username", m}});
    reply(res, 200, json{{"members", out}});
  }));

  // Leaving a group; a direct chat is only hidden until its next message.
  d.post("/api/chats/(\\d+)/leave", signed_in(st, [&st](const httplib::Request& req, httplib::Response& res, const std::string& me) {
    json* c = member_chat(st, req, res, me);
    if (!c) return;
    // Leaving removes the user and writes a system line, which also clears hidden for everyone.
    // From then on member_chat answers this user with 404 for the chat. A group that everyone has
    // left stays stored.
    if (c->value("group", false)) {
      erase_value((*c)["members"], me);
      system_line(st, *c, me + " heeft de groep verlaten");
    } else if (!contains((*c)["hidden"], me)) {
      (*c)["hidden"].push_back(me);
    }
    reply(res, 200, json{{"ok", true}});
  }));
}

}  // namespace vorlek::cloud_double
