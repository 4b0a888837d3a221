// One program per user: a later start hands its arguments to the first over
// the Unix socket; a connection from another user is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/single_instance.h"
#include "support/test_util.h"

namespace vorlek::platform {
namespace {

using namespace std::chrono_literals;

// Collects handovers delivered to the first instance's callback; the mutex and condition variable
// let the test wait for them from its own thread.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<InstanceHandover> got;
  // The lambda captures `this`, so the Received must stay alive as long as the callback can be
  // called.
  HandoverCallback callback() {
    return [this](InstanceHandover h) {
      std::lock_guard<std::mutex> g(mu);
      got.push_back(std::move(h));
      cv.notify_all();
    };
  }
};

TEST(SingleInstance, LaterStartsHandOverArgumentsAndFolder) {
  test::TempDir dir;
  Received first;
  auto a = claim_single_instance_in(dir.path(), "t.app", {"/bin/vorlek"}, first.callback());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, InstanceRole::first);

  // The arguments include a URL, a space and non-ASCII UTF-8 bytes, so the handover must keep each
  // argument intact.
  const std::vector<std::string> argv = {"/bin/vorlek", "vorlek://auth?code=1", "met spatie", "\xC3\xA9"};
  Received unused;
  // The same name in the same folder makes this claim hand over rather than become first; its own
  // callback must never run.
  auto b = claim_single_instance_in(dir.path(), "t.app", argv, unused.callback());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, InstanceRole::handed_over);

  std::unique_lock<std::mutex> lock(first.mu);
  ASSERT_TRUE(first.cv.wait_for(lock, 5s, [&] { return !first.got.empty(); }));
  EXPECT_EQ(first.got[0].argv, argv);
  EXPECT_EQ(first.got[0].cwd, std::filesystem::current_path().string());
  EXPECT_TRUE(unused.got.empty());
}

TEST(SingleInstance, AnotherUserCannotHandOverArguments) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir dir;
  Received first;
  auto a = claim_single_instance_in(dir.path(), "t.app", {"/bin/vorlek"}, first.callback());
  ASSERT_TRUE(a.ok()) << a.error();
  // Open the way on the file system, so only the peer check stands.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  // The socket file is named after the app name given to the claim.
  const std::string sock = (dir.path() / "t.app.sock").string();
  std::filesystem::permissions(sock, std::filesystem::perms::all);

  pid_t child = fork();
  if (child == 0) {
    // The child runs as a user other than root, so only the server's peer-credential check can
    // refuse it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    const char msg[] = R"({"argv":["/bin/vorlek","vorlek://auth?code=evil"],"cwd":"/"})";
    (void)!send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);  // the server may have closed already
    // Closing the write side marks the end of the message; a reply of any bytes (exit 5) would
    // mean the server accepted it.
    shutdown(fd, SHUT_WR);
    char reply[8];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    _exit(n > 0 ? 5 : 0);  // refused: closed without an answer
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Gives the server time to deliver the handover had it wrongly accepted it.
  std::this_thread::sleep_for(200ms);
  std::lock_guard<std::mutex> g(first.mu);
  EXPECT_TRUE(first.got.empty());
}

}  // namespace
}  // namespace vorlek::platform
