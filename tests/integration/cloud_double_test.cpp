// The cloud double itself: its fault switches do what the end-to-end tests
// rely on, and its log shows what a client sent.
#include <httplib.h>

#include <future>

#include "support/cloud_double.h"

namespace vorlek::test {
namespace {

using nlohmann::json;

// Each case arms a fault on /api/app-config for one request, checks the first answer against the
// case, then checks that a second request gets a normal 200, so no case's fault is still armed
// when the next case runs.
TEST(CloudDouble, FaultSwitchesAnswerAsAsked) {
  CloudDouble cloud;
  struct Case {
    const char* name;
    json fault;
    // A 0 here takes the branch that expects the client call itself to fail, as the "reset" case
    // does.
    int status;  // 0: no answer at all
    std::string body_start;
    // When non-zero, the body must also be exactly this long and parse as JSON; 3u << 20 is
    // 3,145,728 bytes.
    std::size_t body_size;  // 0: not checked
  };
  const std::vector<Case> cases = {
      {"status with an error", {{"status", 503}, {"json", {{"error", "Onderhoud"}}}}, 503, R"({"error":"Onderhoud"})", 0},
      {"non-JSON body", {{"status", 200}, {"body", "<html>oops"}, {"content_type", "text/html"}}, 200, "<html>", 0},
      {"redirect", {{"redirect", "http://127.0.0.1:1/api/me"}, {"status", 307}}, 307, "", 0},
      {"big body", {{"big", 3 << 20}}, 200, R"({"pad":"aaa)", 3u << 20},
      {"reset", {{"reset", true}}, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied so the const case table stays untouched while path and times are added for each case.
    json f = c.fault;
    f["path"] = "/api/app-config";
    f["times"] = 1;
    cloud.fault(f);
    httplib::Client client("127.0.0.1", cloud.port());
    auto r = client.Get("/api/app-config");
    if (c.status == 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      // rfind with position 0 only matches at the start, so this is a prefix test; an empty
      // body_start always gives 0, which leaves the redirect case checked on status alone.
      EXPECT_EQ(r->body.rfind(c.body_start, 0), 0u) << r->body.substr(0, 80);
      if (c.body_size) {
        EXPECT_EQ(r->body.size(), c.body_size);
        // The non-throwing parse returns a discarded value on invalid input instead of throwing,
        // so a broken body fails the expectation rather than aborting the test.
        EXPECT_FALSE(json::parse(r->body, nullptr, false).is_discarded());
      }
    }
    // "times": 1 spends the switch; the next request is answered normally.
    auto again = client.Get("/api/app-config");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
}

TEST(CloudDouble, StallHoldsTheRequestUntilReleased) {
  CloudDouble cloud;
  cloud.fault({{"path", "/api/me"}, {"stall", true}});
  // The stalled Get blocks until release(), so it runs on its own thread while the test goes on.
  auto pending = std::async(std::launch::async, [&] {
    httplib::Client client("127.0.0.1", cloud.port());
    return client.Get("/api/me");
  });
  // Blocks until the double has logged the held GET, so the checks below run while it is really
  // stalled.
  ASSERT_EQ(cloud.wait_for("GET", "/api/me").size(), 1u);
  // Other routes keep answering meanwhile.
  httplib::Client other("127.0.0.1", cloud.port());
  auto r = other.Get("/api/app-config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A zero-length wait returning timeout shows the held request is still unanswered.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  cloud.release();
  auto held = pending.get();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 401);  // answered normally once released: not signed in
}

TEST(CloudDouble, AccountsSessionsAndTheLog) {
  CloudDouble cloud;
  cloud.add_user("ann", "geheim");
  // Maps login-link code c1 to ann for the exchange requests below.
  cloud.patch_state({{"codes", {{"c1", "ann"}}}});
  httplib::Client client("127.0.0.1", cloud.port());

  auto bad = client.Post("/api/login", R"({"login":"ann","password":"fout"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
  const std::string login = R"({"login":"ann@example.org","password":"geheim"})";
  auto ok = client.Post("/api/login", login, "application/json");
  ASSERT_TRUE(ok);
  json session = json::parse(ok->body);
  const std::string token = session["token"];
  EXPECT_EQ(session["user"]["username"], "ann");
  EXPECT_FALSE(session["user"].contains("password"));

  auto me = client.Get("/api/me", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(me);
  EXPECT_EQ(json::parse(me->body)["user"]["username"], "ann");

  // A login-link code works once.
  for (int expected : {200, 400}) {
    auto ex = client.Post("/api/auth/exchange", R"({"code":"c1"})", "application/json");
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->status, expected);
  }

  auto unknown = client.Get("/api/nothing/here");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json::parse(unknown->body)["error"], "Onbekend API-pad");

  auto entries = cloud.log();
  // Six requests in order: wrong password, good login, /api/me, two exchanges, unknown path; the
  // indexes below rely on this order.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2]["path"], "/api/me");
  // Looked up by a lowercase name although the client sent "Authorization".
  EXPECT_EQ(CloudDouble::header(entries[2], "authorization"), "Bearer " + token);
  EXPECT_EQ(entries[1]["body"]["login"], "ann@example.org");
  EXPECT_EQ(entries[1]["body_size"], login.size());
  // The first request sent no token header at all.
  EXPECT_FALSE(CloudDouble::header(entries[0], "X-Vorlek-Token"));
}

}  // namespace
}  // namespace vorlek::test
