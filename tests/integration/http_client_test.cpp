// The HTTP client against real HTTP servers on 127.0.0.1: what the server
// receives (headers, bytes), the caps, the redirect rule, stalls and the
// connection cache.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "support/local_server.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

// A local server whose handler can hold its answer until the test lets go.
class Server : public test::LocalServer {
 public:
  // The derived destructor runs before the LocalServer base is torn down, so any handler blocked
  // in hold() is let go first.
  ~Server() { release(); }
  // Blocks the calling handler thread until release(). released_ is never reset, so every hold()
  // after a release returns at once.
  void hold() {
    std::unique_lock<std::mutex> g(hold_mu_);
    hold_cv_.wait(g, [&] { return released_; });
  }
  void release() {
    std::lock_guard<std::mutex> g(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
  }

 private:
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

TEST(HttpClient, SendsHeadersAndBodiesAndReadsAnyStatus) {
  Server s;
  s.routes().Get("/api/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Extra", "yes");
    res.set_content(R"({"a":1})", "application/json");
  });
  s.routes().Post("/api/post", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 422;
    res.set_content(req.body, "text/plain");
  });
  s.routes().Put("/up", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  s.routes().Patch("/up", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  HttpClient client;

  // With no method given, the request is sent as a GET. header() returns the request, so calls can
  // be chained.
  auto r = client.send(HttpRequest{.url = s.url("/api/x")}.header("Accept", "application/json"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  // Response header lookup ignores case: the server sent "X-Extra".
  EXPECT_EQ(r->header("x-EXTRA"), "yes");
  EXPECT_EQ(r->json_body().value(), json({{"a", 1}}));

  // json_body serialises compactly and sets Content-Type to application/json, which seen[1]
  // checks.
  auto p = client.send(HttpRequest{.method = "POST", .url = s.url("/api/post")}.json_body({{"k", "v"}}));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->status, 422);
  EXPECT_EQ(p->body, R"({"k":"v"})");

  // An empty POST sends length 0; a PUT from part of a file sends those bytes.
  auto e = client.send(HttpRequest{.method = "POST", .url = s.url("/api/post")});
  ASSERT_TRUE(e) << e.error();
  test::TempDir dir;
  const auto file = dir.path() / "data.bin";
  std::ofstream(file) << "0123456789";
  // Offset 3 and length 4 of "0123456789" select "3456". Progress therefore ends at 4 of 4 bytes,
  // not at the file's 10.
  HttpRequest put{.method = "PUT", .url = s.url("/up"), .body = HttpFileRange{file, 3, 4}};
  std::uint64_t last_sent = 0, last_total = 0;
  put.upload_progress = [&](std::uint64_t sent, std::uint64_t total) {
    last_sent = sent;
    last_total = total;
  };
  auto u = client.send(put);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->status, 201);
  EXPECT_EQ(last_sent, 4u);
  EXPECT_EQ(last_total, 4u);
  auto pa = client.send(HttpRequest{.method = "PATCH", .url = s.url("/up"), .body = std::string("x")});
  ASSERT_TRUE(pa) << pa.error();

  // take() returns the requests in arrival order: GET, POST, empty POST, PUT and PATCH.
  const auto seen = s.take();
  ASSERT_EQ(seen.size(), 5u);
  // The client adds its own User-Agent, built from VORLEK_VERSION.
  EXPECT_EQ(seen[0].header("User-Agent"), std::string("Vorlek/") + VORLEK_VERSION);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
  EXPECT_EQ(seen[3].body, "3456");
  EXPECT_EQ(seen[4].method, "PATCH");
  EXPECT_EQ(seen[4].body, "x");
}

TEST(HttpClient, CapsEveryBodyItReads) {
  Server s;
  const std::string big(256 * 1024, 'x');
  s.routes().Get("/sized", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  s.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // Writes 16 KiB at each offset until all 256 KiB are out, 16 chunks in all. No Content-Length
    // is sent, so the cap must be applied while the body is read.
    res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= big.size()) {
        sink.done();
        return true;
      }
      return sink.write(big.data() + offset, 16 * 1024);
    });
  });
  HttpClient client;
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    // A 100 KiB cap below the 256 KiB body fails with the size error. Without max_body the whole
    // body arrives, so the default cap is above 256 KiB.
    auto r = client.send(HttpRequest{.url = s.url(path), .max_body = 100 * 1024});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("te groot"), std::string::npos) << r.error();
    auto whole = client.send(HttpRequest{.url = s.url(path)});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->body.size(), big.size());
  }
}

TEST(HttpClient, RedirectsKeepCredentialsOnlyWithinTheirOrigin) {
  Server a, b;
  a.routes().Get("/same", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
  a.routes().Get("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  a.routes().Post("/away", [&](const httplib::Request&, httplib::Response& res) {
    // The 307 points to server b, which listens on another port and so is another origin.
    res.set_redirect(b.url("/landing"), 307);
  });
  a.routes().Post("/see-other", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(b.url("/landing"), 303);
  });
  a.routes().Get("/loop", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  a.routes().Get("/insecure", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://example.invalid/x");
  });
  b.routes().Post("/landing", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  b.routes().Get("/landing", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  HttpClient client;
  // Only X-Upload-Key is listed in secret_headers, yet the loop below also expects Authorization
  // and X-Vorlek-Token to be dropped across origins.
  auto signed_request = [](std::string method, std::string url) {
    HttpRequest r{.method = std::move(method), .url = std::move(url), .secret_headers = {"X-Upload-Key"}};
    r.header("Authorization", "Bearer T0K").header("X-Vorlek-Token", "T0K").header("X-Upload-Key", "K");
    r.header("X-Plain", "kept");
    return r;
  };

  // A relative Location is resolved against server a, and the response's url is the final address.
  auto same = client.send(signed_request("GET", a.url("/same")));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(same->url, a.url("/target"));

  HttpRequest away = signed_request("POST", a.url("/away"));
  away.json_body({{"x", 1}});
  auto moved = client.send(away);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 200);
  HttpRequest other = signed_request("POST", a.url("/see-other"));
  other.json_body({{"x", 1}});
  ASSERT_TRUE(client.send(other));

  // at_a[0] is /same and at_a[1] is the followed /target, then come /away and /see-other.
  const auto at_a = a.take();
  ASSERT_GE(at_a.size(), 2u);
  EXPECT_EQ(at_a[1].header("X-Vorlek-Token"), "T0K") << "same origin keeps the token";
  // b sees exactly the two redirected requests, first the 307 and then the 303.
  const auto at_b = b.take();
  ASSERT_EQ(at_b.size(), 2u);
  for (const auto& seen : at_b) {
    for (const char* secret : {"Authorization", "X-Vorlek-Token", "X-Upload-Key"})
      EXPECT_EQ(seen.header(secret), "") << secret << " crossed to another port";
    EXPECT_EQ(seen.header("X-Plain"), "kept");
  }
  EXPECT_EQ(at_b[0].method, "POST") << "307 keeps method and body";
  EXPECT_EQ(at_b[0].body, R"({"x":1})");
  EXPECT_EQ(at_b[1].method, "GET") << "303 continues as GET";
  EXPECT_EQ(at_b[1].body, "");

  // /loop redirects to itself, so the client gives up with its too-many-redirects error.
  auto loop = client.send(HttpRequest{.url = a.url("/loop")});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "te veel doorverwijzingen");
  // A redirect from loopback to plain http on another host is refused as unsafe.
  auto insecure = client.send(HttpRequest{.url = a.url("/insecure")});
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().find("onveilig"), std::string::npos);
  // Not following: the redirect itself is the answer.
  auto raw = client.send(HttpRequest{.url = a.url("/same"), .follow_redirects = false});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->header("Location"), "/target");
}

TEST(HttpClient, StalledServerEndsTheCallWithATimeOut) {
  Server s;
  // The handler blocks until s.release() at the end. If an assertion ends the test early, the
  // destructor lets it go instead.
  s.routes().Get("/stall", [&](const httplib::Request&, httplib::Response&) { s.hold(); });
  // Connecting may take up to 15 s, but 1 s with no bytes received ends the call with the stall
  // error.
  HttpClient short_waits(HttpTimeouts{.connect = std::chrono::seconds(15), .read_stall = std::chrono::seconds(1)});
  auto r = short_waits.send(HttpRequest{.url = s.url("/stall")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("niets ontvangen"), std::string::npos) << r.error();

  HttpClient client;
  // The default client with an overall timeout of 1 s also fails, with some non-empty error text.
  auto whole = client.send(HttpRequest{.url = s.url("/stall"), .timeout = std::chrono::seconds(1)});
  ASSERT_FALSE(whole);
  EXPECT_FALSE(whole.error().empty());
  s.release();
}

// Requests that share a remote_port came over the same TCP connection. The call made from another
// thread reuses it as well.
TEST(HttpClient, ReusesItsConnectionAcrossCallsAndThreads) {
  Server s;
  s.routes().Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  HttpClient client;
  ASSERT_TRUE(client.send(HttpRequest{.url = s.url("/ping")}));
  std::thread other([&] { EXPECT_TRUE(client.send(HttpRequest{.url = s.url("/ping")})); });
  other.join();
  ASSERT_TRUE(client.send(HttpRequest{.url = s.url("/ping")}));
  const auto seen = s.take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);

  // A call made from inside another call's body sink, on the same thread,
  // gets a handle of its own; a client that goes away leaves the thread's
  // later calls working.
  std::string inner;
  HttpBodySink sink;
  // The nested send runs on the same thread while the outer call's connection is still busy. It
  // must get a handle of its own and return "{}".
  sink.chunk = [&](const char*, std::size_t) {
    auto r = client.send(HttpRequest{.url = s.url("/ping")});
    inner = r ? r->body : r.error();
    return true;
  };
  ASSERT_TRUE(client.send(HttpRequest{.url = s.url("/ping")}, sink));
  EXPECT_EQ(inner, "{}");
  {
    // Destroying a second client on this thread must not break the first client's later calls
    // here.
    HttpClient brief;
    ASSERT_TRUE(brief.send(HttpRequest{.url = s.url("/ping")}));
  }
  auto after = client.send(HttpRequest{.url = s.url("/ping")});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->body, "{}");
}

TEST(HttpClient, DownloadWritesTheBodyOrLeavesNoFile) {
  Server s;
  s.routes().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'a'), "application/octet-stream");
  });
  s.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  HttpClient client;
  test::TempDir dir;
  std::uint64_t received = 0, expected = 0;
  // The progress callback receives bytes received and bytes expected. The last call reports 5000
  // of 5000.
  auto ok = client.download(HttpRequest{.url = s.url("/file")}, dir.path() / "f", [&](auto r, auto e) {
    received = r;
    expected = e;
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "f"), 5000u);
  EXPECT_EQ(received, 5000u);
  EXPECT_EQ(expected, 5000u);

  // A 404 fails with "HTTP 404". A 1000-byte cap on the 5000-byte file fails with the size error.
  // Neither leaves file g behind.
  for (auto [path, cap, error] : {std::tuple{"/missing", 0ull, "HTTP 404"},
                                  std::tuple{"/file", 1000ull, "antwoord te groot (meer dan 1000 bytes)"}}) {
    SCOPED_TRACE(path);
    auto bad = client.download(HttpRequest{.url = s.url(path), .max_body = cap}, dir.path() / "g");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), error);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "g"));
  }
}

TEST(HttpClient, RefusesPlainHttpBeyondLoopbackAndUnreachableServersFail) {
  HttpClient client;
  // Plain http to a non-loopback host is refused before any connection is made.
  auto r = client.send(HttpRequest{.url = "http://example.invalid/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "alleen https is toegestaan");
  // A closed port on loopback: a transport failure with curl's description.
  // A port that was free a moment ago: bound, read back and closed again.
  int port = 0;
  {
    // Binds port 0 on loopback to get a free port, reads it back and closes the socket, so nothing
    // is listening there when the request is sent.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto closed = client.send(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().empty());
}

}  // namespace
}  // namespace vorlek
