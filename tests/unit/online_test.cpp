// The pure rules of the online core: the server address, the reply rules,
// which routes the pages may reach, login links and their pending state,
// remote defaults and the notification budget.
#include <gtest/gtest.h>

#include "core/ctx.h"
#include "core/store.h"
#include "online/api.h"
#include "online/login_link.h"
#include "online/notifications.h"
#include "online/remote_config.h"

namespace vorlek {
namespace {

// Only trailing slashes are stripped; an empty or null setting falls back to kDefaultServerUrl,
// but a value of only slashes becomes empty text because it was not empty before trimming.
TEST(CloudApi, ServerUrlLosesEveryTrailingSlashAndFallsBackToTheBuiltIn) {
  const std::pair<json, std::string> cases[] = {
      {"https://cloud.example///", "https://cloud.example"},
      {"https://cloud.example/base/", "https://cloud.example/base"},
      {" https://cloud.example ", " https://cloud.example "},  // nothing but slashes is trimmed
      {"", kDefaultServerUrl},
      {nullptr, kDefaultServerUrl},
      {"///", ""},
  };
  for (const auto& [setting, url] : cases) EXPECT_EQ(server_url_of(setting), url) << setting;
  // server_url reads the serverUrl setting from the store and trims it the same way.
  SettingsStore store({}, json{{"serverUrl", "http://127.0.0.1:8/"}});
  EXPECT_EQ(server_url(store), "http://127.0.0.1:8");
}

TEST(CloudApi, RepliesFollowTheRules) {
  struct Case {
    long status;
    const char* body;
    bool auth;
    std::optional<json> value;  // none: fails with `error`
    const char* error;
    bool sign_out;
  };
  // An empty or blank body gives an empty object. A string error fails with that text, an error of
  // another kind fails with HTTP and the status, and a null error counts as absent. A body that is
  // not JSON fails with the fixed unexpected-reply message. sign_out is set for a 401 on an
  // authenticated call whose body is empty or JSON, not when the body cannot be parsed or auth is
  // false.
  const Case cases[] = {
      {204, "", true, json::object(), "", false},
      {200, " \n\t", true, json::object(), "", false},
      {200, "[1,2]", true, json{1, 2}, "", false},
      {200, R"({"error":null,"a":1})", true, json{{"error", nullptr}, {"a", 1}}, "", false},
      {200, R"({"error":false})", true, std::nullopt, "HTTP 200", false},
      {200, R"({"error":"Naam bezet"})", true, std::nullopt, "Naam bezet", false},
      {500, "<html>oops</html>", true, std::nullopt, "Onverwacht antwoord van de server (HTTP 500).", false},
      {401, "not json", true, std::nullopt, "Onverwacht antwoord van de server (HTTP 401).", false},
      {401, "", true, std::nullopt, "HTTP 401", true},
      {401, R"({"error":"Verlopen"})", true, std::nullopt, "Verlopen", true},
      {401, R"({"error":"Fout wachtwoord"})", false, std::nullopt, "Fout wachtwoord", false},
      {404, R"({"error":7})", true, std::nullopt, "HTTP 404", false},
      {302, "{}", true, json::object(), "", false},
  };
  for (const Case& c : cases) {
    // Names the failing row by status and body, since several rows share a status.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    ApiReply r = read_api_reply(c.status, c.body, c.auth);
    EXPECT_EQ(r.sign_out, c.sign_out);
    if (c.value) {
      ASSERT_TRUE(r.result) << r.result.error();
      EXPECT_EQ(*r.result, *c.value);
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error(), c.error);
    }
  }
}

TEST(CloudApi, PagesReachOnlyRoutesBelowApi) {
  // Allowed paths start with /api/ in any case and have something after it. These are refused: a .
  // or .. segment, an escaped dot, slash or backslash in the path, a broken escape, a space, a
  // fragment or a line feed. Escapes after the ? pass.
  const std::pair<const char*, bool> cases[] = {
      {"/api/me", true},
      {"/API/Clips/Mine", true},
      {"/api/feed?page=2&sort=new", true},
      {"/api/search?q=a%2Fb%2e", true},  // escapes in the query stay the page's business
      {"/api/kick/channels/some_name-1", true},
      {"/api/a.b/c..d", true},
      {"/api/", false},
      {"/api", false},
      {"/apix/me", false},
      {"api/me", false},
      {"/api/me now", false},
      {"/api/../admin", false},
      {"/api/clips/../../auth", false},
      {"/api/./me", false},
      {"/api/clips/..", false},
      {"/api/%2e%2e/admin", false},
      {"/api/%2E./admin", false},
      {"/api/clips%2f..%2fadmin", false},
      {"/api/clips%2Fx", false},
      {"/api/x%5c..", false},
      {"/api/x%2", false},
      {"/api/me#frag", false},
      {"/api/me\n", false},
  };
  for (auto [path, allowed] : cases) EXPECT_EQ(cloud_path_allowed(path), allowed) << path;
}

TEST(LoginLink, ParsesOnlyAuthLinksOfTheProgram) {
  using Query = std::map<std::string, std::string>;
  // The scheme matches in any case but auth only in lower case; slashes around auth are optional,
  // a bad escape is kept as written, a later duplicate key wins, a key without value maps to empty
  // text and the fragment is dropped.
  const std::pair<const char*, std::optional<Query>> cases[] = {
      {"vorlek://auth?code=abc&state=123", Query{{"code", "abc"}, {"state", "123"}}},
      {"VORLEK://auth?code=a", Query{{"code", "a"}}},
      {"vorlek:auth?state=s", Query{{"state", "s"}}},
      {"vorlek:///auth/?code=x", Query{{"code", "x"}}},
      {"vorlek://auth/?code=a+b%21&code=last&x", Query{{"code", "last"}, {"x", ""}}},
      {"vorlek://auth?code=%zz#frag", Query{{"code", "%zz"}}},
      {"vorlek://auth", Query{}},
      {"vorlek://AUTH?code=a", std::nullopt},
      {"vorlek://clip?code=a", std::nullopt},
      {"https://auth?code=a", std::nullopt},
      {"vorlek//auth", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [link, query] : cases) EXPECT_EQ(parse_login_link(link), query) << link;
}

TEST(LoginLink, PendingStateWorksOnceAndExpires) {
  AppCtx ctx;
  EXPECT_FALSE(pending_login_take(ctx, "", 0)) << "nothing pending";
  pending_login_start(ctx, "s1", 1000);
  pending_login_start(ctx, "s2", 2000);
  // Starting again replaces the earlier state, so s1 no longer matches.
  EXPECT_FALSE(pending_login_take(ctx, "s1", 2001)) << "replaced by the second";
  EXPECT_FALSE(pending_login_take(ctx, "S2", 2001)) << "exact comparison";
  // The failed takes above did not clear the pending s2.
  EXPECT_TRUE(pending_login_take(ctx, "s2", 2002)) << "a wrong one left it pending";
  EXPECT_FALSE(pending_login_take(ctx, "s2", 2003)) << "used once";

  pending_login_start(ctx, "s3", 10000);
  // The lifetime bound is inclusive: a take at start plus kLoginStateLifetimeMs still succeeds,
  // one millisecond later it fails.
  EXPECT_TRUE(pending_login_take(ctx, "s3", 10000 + kLoginStateLifetimeMs));
  pending_login_start(ctx, "s4", 10000);
  EXPECT_FALSE(pending_login_take(ctx, "s4", 10001 + kLoginStateLifetimeMs)) << "expired";
  // The expired take also leaves no login pending.
  EXPECT_FALSE(ctx.browser_login.has_value());

  EXPECT_EQ(browser_login_url("https://c.example", "ab12", ""), "https://c.example/auth/app?state=ab12");
  // The provider is form-encoded: space becomes +, slash %2F and é its UTF-8 bytes %C3%A9; an
  // empty provider adds no parameter.
  EXPECT_EQ(browser_login_url("https://c.example", "ab12", "goo gle/é"),
            "https://c.example/auth/app?state=ab12&provider=goo+gle%2F%C3%A9");
}

TEST(RemoteConfig, DefaultsChangeOnlyWhatTheUserHasNotSet) {
  const json settings = {{"fps", 60},         {"clipSeconds", 30},  {"hotkeyClip", "F9"},
                         {"soundVolume", 0.7}, {"userSet", {"quality", 5}}, {"quality", "high"},
                         {"saveDir", "/v"},   {"overlay", nullptr}};
  struct Case {
    const char* name;
    json defaults;
    json patch;
  };
  // A default applies only to a remote key not listed in userSet, and only when that key is
  // missing, null, or holds a different value of the same JSON kind. Empty text and null defaults
  // do not apply, and 60.0 differs from 60 because float and integer count as different.
  const Case cases[] = {
      {"new value", {{"fps", 30}}, {{"fps", 30}}},
      {"user set", {{"quality", "low"}}, json::object()},
      {"same value", {{"clipSeconds", 30}}, json::object()},
      {"60.0 is not 60", {{"fps", 60.0}}, {{"fps", 60.0}}},
      {"other kind", {{"fps", "30"}}, json::object()},
      {"empty text", {{"hotkeyClip", ""}}, json::object()},
      {"null", {{"hotkeyClip", nullptr}}, json::object()},
      {"any kind over null", {{"overlay", true}}, {{"overlay", true}}},
      {"not a remote key", {{"saveDir", "/tmp"}}, json::object()},
      {"several", {{"fps", 24}, {"hotkeyRecord", "F10"}, {"soundVolume", 0.5}},
       {{"fps", 24}, {"hotkeyRecord", "F10"}, {"soundVolume", 0.5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remote_defaults_patch({{"defaults", c.defaults}}, settings), c.patch) << c.name;
  }
  // A defaults value that is not an object, or a null reply, gives an empty patch.
  EXPECT_EQ(remote_defaults_patch({{"defaults", "x"}}, settings), json::object());
  EXPECT_EQ(remote_defaults_patch(nullptr, settings), json::object());
  // userSet counts only its texts.
  json odd = settings;
  // Non-text entries in userSet are ignored, so quality counts as unset and the default applies.
  odd["userSet"] = {5, nullptr};
  EXPECT_EQ(remote_defaults_patch({{"defaults", {{"quality", "low"}}}}, odd), json({{"quality", "low"}}));

  EXPECT_TRUE(same_setting_value(json{{"a", {1, 2.5}}}, json{{"a", {1, 2.5}}}));
  EXPECT_FALSE(same_setting_value(json{{"a", {1, 2.5}}}, json{{"a", {1.0, 2.5}}}));
  // Unsigned and signed 5 compare equal, while 1 and 1.0 do not.
  EXPECT_TRUE(same_setting_value(json(5u), json(5)));
}

TEST(Notifications, AtMostThreeUnreadOnTheDesktopAfterTheFirstPoll) {
  const json items = json::array({{{"id", 1}, {"read", true}, {"text", "a"}},
                                  {{"id", 2}, {"text", "b"}},
                                  {{"id", 3}, {"read", true}, {"text", "c"}},
                                  {{"id", 4}, {"text", 5}},
                                  {{"id", 5}, {"text", "e"}},
                                  {{"id", 6}, {"text", "f"}}});
  using Texts = std::vector<std::string>;
  // Of the four items without read true, only the first three are shown, ids 2, 4 and 5; a text
  // that is not a string shows as empty.
  EXPECT_EQ(desktop_notification_texts(items, false, true, false), (Texts{"b", "", "e"}));
  // A null third argument acts like true, while false there, or true in the second or fourth
  // argument, gives nothing.
  EXPECT_EQ(desktop_notification_texts(items, false, nullptr, false), (Texts{"b", "", "e"}));
  EXPECT_EQ(desktop_notification_texts(items, false, false, false), Texts{});
  EXPECT_EQ(desktop_notification_texts(items, true, true, false), Texts{});
  EXPECT_EQ(desktop_notification_texts(items, false, true, true), Texts{});

  // Only an integer that fits std::int64_t counts; a fraction, text, missing key, non-object reply
  // or the largest unsigned 64-bit value gives 0.
  const std::pair<json, std::int64_t> unread[] = {
      {{{"unread", 4}}, 4}, {{{"unread", 3.5}}, 0}, {{{"unread", "4"}}, 0},
      {json::object(), 0}, {{{"unread", 18446744073709551615ull}}, 0}, {json::array(), 0},
  };
  for (const auto& [reply, n] : unread) EXPECT_EQ(notif_unread_count(reply), n) << reply;
}

}  // namespace
}  // namespace vorlek
