// The local media server over real loopback sockets: ranges, refusals, and
// what it never hands out.
#include "platform/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/store.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using platform::MediaServer;

// One parsed response; raw_head is the status line and headers without the closing blank line, and
// status stays 0 when no blank line arrived.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw_head;
};

// One request on its own connection; reads until the server closes.
Reply http(std::uint16_t port, const std::string& request) {
  // Connection failures are recorded with EXPECT so the test goes on and reports its status
  // mismatch too.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL keeps a connection the server already closed from raising SIGPIPE in the test
  // process.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Reply r;
  std::size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.raw_head = all.substr(0, end);
  r.body = all.substr(end + 4);
  // "HTTP/1.0 " and "HTTP/1.1 " are both nine characters, so the status code always starts at
  // offset 9.
  r.status = std::stoi(r.raw_head.substr(9, 3));
  // Headers start after the status line; each is split at its first colon, the value taken two
  // characters later, past ": ", and a repeated name keeps its last value.
  std::size_t pos = r.raw_head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = r.raw_head.find("\r\n", pos + 2);
    std::string line = r.raw_head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(colon + 2);
    pos = next;
  }
  return r;
}

// encodeURIComponent, as the page bridge builds the URL.
std::string encode(const std::string& s) {
  // Keeps the characters encodeURIComponent leaves alone and percent-encodes every other byte in
  // upper-case hex, so "/" becomes %2F and "a+b 100%.png" becomes "a%2Bb%20100%25.png"; hex holds
  // "%XX" plus the terminating NUL.
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save = home.root() / "save";
    fs::create_directories(save);
    store = std::make_shared<SettingsStore>(home.data() / "settings.json", json{{"saveDir", save.string()}});
    // The roots come from a callback over the store rather than a fixed list, so a later change of
    // saveDir reaches the running server, as the data-folder test relies on.
    auto started = MediaServer::start([this] { return media_roots(store.get()); });
    ASSERT_TRUE(started.ok()) << started.error();
    server = std::move(started.value());
  }

  std::string get(const std::string& encoded_path, const std::string& extra = {}, const std::string& method = "GET") {
    return method + " /" + server->secret() + "/" + encoded_path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(server->port()) + "\r\n" + extra + "Connection: close\r\n\r\n";
  }
  Reply fetch(const fs::path& file, const std::string& range = {}) {
    // A Range header is sent only when a range is given; an empty range means a plain whole-file
    // request.
    return http(server->port(), get(encode(file.string()), range.empty() ? "" : "Range: " + range + "\r\n"));
  }

  test::DataHome home;
  fs::path save;
  std::shared_ptr<SettingsStore> store;
  std::unique_ptr<MediaServer> server;
};

TEST_F(MediaServerTest, RangeTableOnATenMillionByteClip) {
  fs::path clip = save / "clip.mp4";
  { std::FILE* f = std::fopen(clip.c_str(), "w"); std::fclose(f); }
  // Growing an empty file to ten million bytes allocates no data, so the large answers stay cheap
  // to produce.
  fs::resize_file(clip, 10000000);  // sparse

  struct Case {
    std::string range;  // empty: no Range header
    int status;
    std::string content_range;
    std::size_t body;
  };
  // Ranges that run to the end are answered whole (the web view's player
  // reads the rest of the file from such an answer); a range with an end of
  // its own carries at most 4 MiB.
  const std::vector<Case> cases = {
      {"", 200, "", 10000000},
      {"bytes=0-", 206, "bytes 0-9999999/10000000", 10000000},
      {"bytes=9000000-", 206, "bytes 9000000-9999999/10000000", 1000000},
      {"bytes=5-9", 206, "bytes 5-9/10000000", 5},
      {"bytes=0-9999999", 206, "bytes 0-4194303/10000000", 4194304},
      {"bytes=-500", 206, "bytes 9999500-9999999/10000000", 500},
      {"bytes=-20000000", 206, "bytes 0-9999999/10000000", 10000000},
      {"bytes=abc-def", 206, "bytes 0-9999999/10000000", 10000000},
      {"bytes=+100-+199", 206, "bytes 100-199/10000000", 100},
      {"bytes=9999999-99999999999", 206, "bytes 9999999-9999999/10000000", 1},
      {"bytes=10000000-", 416, "bytes */10000000", 0},
      {"bytes=100-50", 416, "bytes */10000000", 0},
      {"bytes=-0", 416, "bytes */10000000", 0},
      // Starts near 2^64 must not wrap around when the chunk cap is added.
      {"bytes=18446744073709551615-", 416, "bytes */10000000", 0},
      {"bytes=18446744073709551000-18446744073709551615", 416, "bytes */10000000", 0},
      {"bytes=18446744073709551616-", 206, "bytes 0-9999999/10000000", 10000000},  // not a u64: 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = fetch(clip, c.range);
    EXPECT_EQ(r.status, c.status);
    // A missing Content-Range compares as empty, which is what the 200 case expects.
    EXPECT_EQ(r.headers.count("content-range") ? r.headers["content-range"] : "", c.content_range);
    EXPECT_EQ(r.body.size(), c.body);
    if (c.status == 206) {
      EXPECT_EQ(r.headers["content-type"], "video/mp4");
      EXPECT_EQ(r.headers["content-length"], std::to_string(c.body));
      EXPECT_EQ(r.headers["accept-ranges"], "bytes");
      // Partial answers carry no Cache-Control, while whole 200 answers carry no-cache, as the
      // next test checks.
      EXPECT_EQ(r.headers.count("cache-control"), 0u);
    }
    // A missing header reads as "", so this holds when the header is absent or names anything but
    // the wildcard.
    EXPECT_NE(r.headers["access-control-allow-origin"], "*");
  }

  // HEAD: the same head, no body.
  Reply head = http(server->port(), get(encode(clip.string()), "Range: bytes=9000000-\r\n", "HEAD"));
  // HEAD gets the same status and Content-Length as the GET of that range, 1000000 bytes, but no
  // body.
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers["content-length"], "1000000");
  EXPECT_EQ(head.body, "");
}

TEST_F(MediaServerTest, SmallFilesTypesNamesAndQueries) {
  std::string pattern;
  // The pattern cycles a..z, so bytes 26 to 30 are the sixth run's first five letters, "abcde".
  for (int i = 0; i < 1000; ++i) pattern += static_cast<char>('a' + i % 26);
  test::write_file(save / "small.mp4", pattern);
  test::write_file(save / "anim.gif", "GIF89a");
  test::write_file(save / "rec.MKV", "mkv");
  test::write_file(save / "a+b 100%.png", "png");
  test::write_file(save / "empty.mp4", "");

  Reply whole = fetch(save / "small.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, pattern);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["cache-control"], "no-cache");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["access-control-allow-origin"], "app://localhost");

  Reply part = fetch(save / "small.mp4", "bytes=26-30");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "abcde");

  // gif has no mapped type and falls back to octet-stream; the upper-case .MKV extension still
  // matches and is served as video/webm.
  EXPECT_EQ(fetch(save / "anim.gif").headers["content-type"], "application/octet-stream");
  EXPECT_EQ(fetch(save / "rec.MKV").headers["content-type"], "video/webm");
  Reply odd = fetch(save / "a+b 100%.png");
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.headers["content-type"], "image/png");

  // In an empty file no range can be satisfied, so even "bytes=0-" gets 416 with a total of 0.
  Reply empty = fetch(save / "empty.mp4", "bytes=0-");
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.headers["content-range"], "bytes */0");

  // A query string after the encoded path does not change which file is looked up.
  Reply busted = http(server->port(), get(encode((save / "small.mp4").string()) + "?v=12345"));
  EXPECT_EQ(busted.status, 200);
  EXPECT_EQ(busted.body, pattern);
  // url_for builds the same base plus encoded path that the page bridge would build with
  // encodeURIComponent.
  EXPECT_EQ(server->url_for((save / "a+b 100%.png").string()),
            server->base_url() + encode((save / "a+b 100%.png").string()));

  // A folder under a root is no file.
  EXPECT_EQ(fetch(save).status, 404);
}

TEST_F(MediaServerTest, RefusesWhatLiesOutsideTheRootsOrIsPrivate) {
  fs::path outside = home.root() / "documents";
  fs::create_directories(outside);
  test::write_file(outside / "secret.mp4", "private");
  fs::create_directories(home.root() / "save-other");
  test::write_file(home.root() / "save-other" / "x.mp4", "sibling");
  fs::create_symlink(outside / "secret.mp4", save / "link.mp4");
  fs::create_directory_symlink(outside, save / "linkdir");
  test::write_file(save / "ok.mp4", "ok");

  const std::string save_enc = encode(save.string());
  struct Case {
    std::string what;
    std::string url_path;  // after the secret
    int status;
  };
  // A missing file inside the save folder is refused with 403 like a forbidden path; the sibling
  // "save-other" checks that a root matches whole path components, not a string prefix; both links
  // point outside and are refused although they sit inside the save folder.
  const std::vector<Case> cases = {
      {"in the save folder", encode((save / "ok.mp4").string()), 200},
      {"outside the roots", encode((outside / "secret.mp4").string()), 403},
      {"missing file", encode((save / "nope.mp4").string()), 403},
      {"dot-dot", encode((save / ".." / "documents" / "secret.mp4").string()), 403},
      {"raw dot-dot segments", save.string().substr(1) + "/../documents/secret.mp4", 403},
      {"percent-encoded dots", save_enc + "%2F%2e%2e%2Fdocuments%2Fsecret.mp4", 403},
      {"double-encoded dots", save_enc + "%252F..%252Fdocuments%252Fsecret.mp4", 403},
      {"link to a file outside", encode((save / "link.mp4").string()), 403},
      {"link to a folder outside", encode((save / "linkdir" / "secret.mp4").string()), 403},
      {"folder sharing the root's name prefix", encode((home.root() / "save-other" / "x.mp4").string()), 403},
      {"empty path", "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = http(server->port(), get(c.url_path));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      // Refusals carry an empty body.
      EXPECT_EQ(r.body, "");
    }
  }
}

// The data folder holds the session token (where no keyring answers), the
// game receiver's token, the settings and the logs: the pages get only the
// camera's test picture from it. The secrets stay out also when the user
// makes the data folder (or a folder above it) the save folder.
TEST_F(MediaServerTest, FromTheDataFolderOnlyTheCameraPictureIsServed) {
  const fs::path data = home.data();
  fs::create_directories(data / "logs");
  fs::create_directories(data / "models");
  fs::create_directories(data / "buffer" / "s1");
  test::write_file(data / "camtest.jpg", "jpg");
  test::write_file(data / "session-token.secret", "sessie-geheim");
  test::write_file(data / "session-token.secret.tmp-ab12cd", "sessie-geheim");
  test::write_file(data / "game-token", "0123456789abcdef0123456789abcdef");
  test::write_file(data / "game-token.tmp-ab12cd", "0123456789abcdef0123456789abcdef");
  test::write_file(data / "settings.json", "{\"token\":\"t\"}");
  test::write_file(data / "settings.json.bad-1", "{\"token\":\"t\"}");
  test::write_file(data / "logs" / "main.log", "log");
  test::write_file(data / "models" / "m.bin", "model");
  test::write_file(data / "encoders.json", "{}");
  test::write_file(data / "buffer" / "s1" / "seg0001.mkv", "mkv");
  test::write_file(data / "settings.json-notes.png", "png");
  test::write_file(data / "game-tokens.png", "png");

  struct Case {
    std::string what;
    fs::path file;
    int status;               // with a save folder of its own
    int status_data_as_save;  // with the data folder's parent as the save folder
  };
  const std::vector<Case> cases = {
      {"camera test picture", data / "camtest.jpg", 200, 200},
      {"session token", data / "session-token.secret", 403, 403},
      {"session token being written", data / "session-token.secret.tmp-ab12cd", 403, 403},
      {"game token", data / "game-token", 403, 403},
      {"game token being written", data / "game-token.tmp-ab12cd", 403, 403},
      {"settings file", data / "settings.json", 403, 403},
      {"settings kept aside", data / "settings.json.bad-1", 403, 403},
      {"log", data / "logs" / "main.log", 403, 403},
      {"model", data / "models" / "m.bin", 403, 403},
      {"other data file", data / "encoders.json", 403, 200},
      {"buffer piece", data / "buffer" / "s1" / "seg0001.mkv", 403, 200},
      {"name that only starts like the settings file", data / "settings.json-notes.png", 403, 200},
      {"name that only starts like the game token", data / "game-tokens.png", 403, 200},
  };
  // The first pass uses the separate save folder, where the data folder serves only camtest.jpg.
  // The second sets saveDir to the data folder's parent, so ordinary data files and buffer pieces
  // become servable, while the tokens, settings and their .tmp- and .bad- companions, logs and
  // models stay refused; names that merely begin like settings.json or game-token are served, so
  // the refusal is not a plain name-prefix match.
  for (const bool data_as_save : {false, true}) {
    if (data_as_save) store->set("saveDir", data.parent_path().string());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (data_as_save ? " (data folder inside the save folder)" : ""));
      Reply r = fetch(c.file);
      EXPECT_EQ(r.status, data_as_save ? c.status_data_as_save : c.status);
      if (r.status == 403) {
        EXPECT_EQ(r.body, "");
      }
    }
  }
}

TEST_F(MediaServerTest, RefusesWrongSecretHostOrMethod) {
  test::write_file(save / "ok.mp4", "ok");
  const std::string path = encode((save / "ok.mp4").string());
  const std::string port = std::to_string(server->port());
  std::string wrong_secret = server->secret();
  // Changing only the first character yields a secret of the right length that differs in one
  // place.
  wrong_secret[0] = wrong_secret[0] == '0' ? '1' : '0';
  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"right", "GET /" + server->secret() + "/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 200},
      {"wrong secret", "GET /" + wrong_secret + "/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 403},
      {"secret prefix only", "GET /" + server->secret().substr(0, 16) + "/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 403},
      {"no secret", "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 403},
      {"host by name", "GET /" + server->secret() + "/" + path + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 403},
      {"foreign host", "GET /" + server->secret() + "/" + path + " HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 403},
      {"no host", "GET /" + server->secret() + "/" + path + " HTTP/1.0\r\n\r\n", 403},
      {"post", "POST /" + server->secret() + "/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 0\r\n\r\n", 405},
      {"options", "OPTIONS /" + server->secret() + "/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 405},
      {"garbage", "HELLO\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request = c.request;
    // Inserting before the final CRLF puts Connection: close in as the last header, so even
    // "HELLO" becomes a request the server closes after answering.
    request.insert(request.size() - 2, "Connection: close\r\n");
    EXPECT_EQ(http(server->port(), request).status, c.status);
  }
}

TEST_F(MediaServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  test::write_file(save / "a.png", "AAAA");
  const std::string one = "GET /" + server->secret() + "/" + encode((save / "a.png").string()) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  // Two requests go out in one write, the first without Connection: close, so both answers come
  // back on the same connection.
  Reply r = http(server->port(), one + "\r\n" + one + "Connection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // http() splits at the first blank line, so the first body, "AAAA", runs straight into the
  // second answer's status line.
  EXPECT_NE(r.body.find("AAAAHTTP/1.1 200 OK"), std::string::npos);
}

TEST(MediaServerRead, AFileThatShrinksCutsTheAnswerInsteadOfFillingIt) {
  test::TempDir dir;
  std::string bytes(1 << 20, 'x');
  test::write_file(dir / "f.mp4", bytes);
  int in = ::open((dir / "f.mp4").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  // The descriptor was opened at 1 MiB; the truncation leaves 1000 bytes behind it before sending
  // starts.
  fs::resize_file(dir / "f.mp4", 1000);  // shrinks after it was measured
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Asked for the full 1 MiB, send_file_range reports failure, and the peer receives only the 1000
  // bytes that still exist, with nothing added to make up the difference.
  EXPECT_FALSE(platform::send_file_range(in, 0, bytes.size(), sv[0]));
  ::close(sv[0]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(sv[1], buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, std::string(1000, 'x'));
  ::close(sv[1]);
  ::close(in);
}

TEST(MediaServerRead, ALongAnswerIsPacedAfterItsFirstEightMebibytes) {
  test::TempDir dir;
  // Two 8 MiB halves: the first goes unpaced and the second is paced.
  const std::size_t size = (8u << 20) + (8u << 20);
  test::write_file(dir / "lang.mp4", std::string(size, 'y'));
  int in = ::open((dir / "lang.mp4").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::size_t got = 0;
  // The reader drains the other end alongside the sender so a full socket buffer never blocks
  // send_file_range; shutdown after sending gives it EOF.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(sv[1], buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::send_file_range(in, 0, size, sv[0]));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::shutdown(sv[0], SHUT_WR);
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
  ::close(in);
  // Pacing slows the answer but drops no bytes: all 16 MiB arrive. The 0.19 s bound leaves 0.01 s
  // under the 0.2 s that 8 MiB at 40 MiB a second takes.
  EXPECT_EQ(got, size);
  // The second 8 MiB at 40 MiB a second take a fifth of a second at least.
  EXPECT_GE(took, 0.19);
}

}  // namespace
}  // namespace vorlek
