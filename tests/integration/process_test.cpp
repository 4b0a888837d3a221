/*
 * Integration tests of the process layer: spawn_child with piped, null or inherited streams, its
 * working folder, environment and PATH search, start failures returned as errors, which
 * descriptors, session and priority a child gets, default signal handling, reaping on each way a
 * ChildProcess ends, concurrent spawns, spawn_detached and the death signal. Two helper programs
 * built next to the tests report what a child sees. zombie_children scans /proc after several
 * tests so that a child left unreaped fails the test.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process_util.h"
#include "support/test_util.h"

namespace vorlek::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::alive;
using test::read_all;
using test::read_line;
using test::TempDir;
using test::wait_until;

// The test expects this program to print its open descriptors as "fd N" lines, then a "nice N"
// line and a "session-leader 1" line.
const std::string kListFds = VORLEK_BINARY_DIR "/tests/proc_list_fds";
// Takes a pid-file path; the test reads a "child <pid>" line from its stdout and the detached
// process's pid from that file.
const std::string kParent = VORLEK_BINARY_DIR "/tests/proc_parent";

// Zombies among our own children: every child must have been reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& p : list_processes()) {
    if (p.ppid != ::getpid()) continue;
    // A process listed a moment ago may be gone by now; the stream is then empty and the bounds
    // check below skips it.
    std::ifstream stat("/proc/" + std::to_string(p.pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The state letter comes one space after the last ')', since the command name in parentheses
    // may itself hold spaces or ')'. Example: "1234 (sh) Z 1" has close at 8, so all[10] is 'Z'.
    auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') ++zombies;
  }
  return zombies;
}

TEST(SpawnChild, PipesAndExitStatus) {
  auto child = spawn_child({.argv = {"sh", "-c", "read x; echo \"got $x\"; echo oops >&2; exit 3"},
                            .in = Stdio::pipe,
                            .out = Stdio::pipe,
                            .err = Stdio::pipe});
  ASSERT_TRUE(child) << child.error();
  ASSERT_GE(child->stdin_fd(), 0);
  // The four bytes are one full line, which the shell's read takes before echoing.
  ASSERT_EQ(::write(child->stdin_fd(), "hoi\n", 4), 4);
  // close_stdin releases our end and resets stdin_fd to -1, as checked next.
  child->close_stdin();
  EXPECT_EQ(child->stdin_fd(), -1);
  // read_all reads to end of file; stdout is drained before stderr, which works here because
  // "oops\n" is tiny.
  EXPECT_EQ(read_all(child->stdout_fd()), "got hoi\n");
  EXPECT_EQ(read_all(child->stderr_fd()), "oops\n");
  ExitStatus st = child->wait();
  // exit 3 gives code 3 and signal 0, and any nonzero code is not success.
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(st.signal, 0);
  EXPECT_FALSE(st.success());
  // The status stays available after the reap.
  ASSERT_TRUE(child->try_wait());
  EXPECT_EQ(child->try_wait()->code, 3);
}

TEST(SpawnChild, EnvironmentFolderAndProgramSearch) {
  TempDir dir;
  test::write_file(dir / "bin" / "mijn-tool", "#!/bin/sh\necho tool \"$@\"\n");
  fs::permissions(dir / "bin" / "mijn-tool", fs::perms::owner_all);

  auto child = spawn_child({.argv = {"sh", "-c", "echo \"$VORLEK_T\"; pwd"},
                            .cwd = dir.path().string(),
                            .env = {{"VORLEK_T", "waarde met spatie"}},
                            .out = Stdio::pipe});
  ASSERT_TRUE(child) << child.error();
  // pwd prints the resolved folder, so the expected text uses fs::canonical in case the temporary
  // folder sits behind a symlink.
  EXPECT_EQ(read_all(child->stdout_fd()), "waarde met spatie\n" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_TRUE(child->wait().success());

  // A PATH given for the child is the one searched.
  auto tool = spawn_child({.argv = {"mijn-tool", "a b"},
                           .env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}},
                           .out = Stdio::pipe});
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(read_all(tool->stdout_fd()), "tool a b\n");
  EXPECT_TRUE(tool->wait().success());
}

TEST(SpawnChild, StartFailuresComeBackAsErrors) {
  TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  test::write_file(dir / "bad-format", "\x7f" "ELF nonsense");
  fs::permissions(dir / "bad-format", fs::perms::owner_all);

  // Each case pairs options that cannot start with a fragment the error text must contain.
  struct Case {
    SpawnOptions options;
    std::string in_error;
  } cases[] = {
      {{.argv = {}}, "Geen programma"},
      {{.argv = {"vorlek-no-such-program-xyz"}}, "niet gevonden: vorlek-no-such-program-xyz"},
      {{.argv = {"/nonexistent/prog"}}, "Kon /nonexistent/prog niet starten"},
      {{.argv = {(dir / "not-executable").string()}}, "niet starten"},
      {{.argv = {(dir / "bad-format").string()}}, "niet starten"},
      {{.argv = {"true"}, .cwd = (dir / "missing").string()}, "map " + (dir / "missing").string()},
  };
  for (const auto& c : cases) {
    auto child = spawn_child(c.options);
    ASSERT_FALSE(child) << "started: " << (c.options.argv.empty() ? "" : c.options.argv[0]);
    EXPECT_NE(child.error().find(c.in_error), std::string::npos) << child.error();
  }
  // Failed starts must not leave a half-started child unreaped.
  EXPECT_EQ(zombie_children(), 0);
}

TEST(SpawnChild, ChildGetsOnlyItsStreamsOwnSessionAndPriority) {
  // A descriptor of ours that is not close-on-exec must still not leak.
  int leaky[2];
  // pipe() without O_CLOEXEC, so only the spawner's own closing keeps these out of the child.
  ASSERT_EQ(::pipe(leaky), 0);

  for (Priority priority : {Priority::below_normal, Priority::normal}) {
    auto child = spawn_child({.argv = {kListFds}, .priority = priority, .out = Stdio::pipe});
    ASSERT_TRUE(child) << child.error();
    std::string out = read_all(child->stdout_fd());
    EXPECT_TRUE(child->wait().success());
    // Everything before the "nice" line must be exactly the three standard descriptors.
    EXPECT_EQ(out.substr(0, out.find("nice")), "fd 0\nfd 1\nfd 2\n");
    // below_normal means niceness 10; normal keeps our own niceness, read back with getpriority.
    int expected_nice = priority == Priority::below_normal ? 10 : ::getpriority(PRIO_PROCESS, 0);
    EXPECT_NE(out.find("nice " + std::to_string(expected_nice) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("session-leader 1\n"), std::string::npos) << out;
  }
  ::close(leaky[0]);
  ::close(leaky[1]);

  // null is /dev/null; inherit is our own stream.
  auto sleeper = spawn_child({.argv = {"sleep", "30"}, .in = Stdio::null, .out = Stdio::inherit});
  ASSERT_TRUE(sleeper) << sleeper.error();
  std::string fd_dir = "/proc/" + std::to_string(sleeper->pid()) + "/fd/";
  EXPECT_EQ(fs::read_symlink(fd_dir + "0"), "/dev/null");
  // inherit means the child's fd 1 points at the same target as ours.
  EXPECT_EQ(fs::read_symlink(fd_dir + "1"), fs::read_symlink("/proc/self/fd/1"));
  EXPECT_EQ(sleeper->stdout_fd(), -1);
}

TEST(SpawnChild, SignalsStartAtTheirDefaults) {
  // Ignored SIGPIPE (as the program does) must not reach FFmpeg and friends,
  // and the spawner thread's blocked mask must not either.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  // SIGPIPE is ignored only while the two children are spawned, then restored below.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  // With default handling the shell dies from its own SIGPIPE before echoing, so stdout stays
  // empty and wait reports the signal.
  auto child = spawn_child({.argv = {"sh", "-c", "kill -PIPE $$; echo survived"}, .out = Stdio::pipe});
  auto termed = spawn_child({.argv = {"sh", "-c", "kill -TERM $$; echo survived"}, .out = Stdio::pipe});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(termed) << termed.error();
  EXPECT_EQ(read_all(child->stdout_fd()), "");
  EXPECT_EQ(child->wait().signal, SIGPIPE);
  EXPECT_EQ(read_all(termed->stdout_fd()), "");
  EXPECT_EQ(termed->wait().signal, SIGTERM);
}

TEST(ChildProcess, EveryEndReapsTheChild) {
  auto gone = [](pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); };

  auto a = spawn_child({.argv = {"sleep", "30"}});
  ASSERT_TRUE(a) << a.error();
  // A running child: try_wait has no status and wait_for runs out its 100 ms.
  EXPECT_FALSE(a->try_wait());
  EXPECT_FALSE(a->wait_for(100ms));
  // kill sends SIGKILL and reaps, returning the status, so the /proc entry is gone at once.
  ExitStatus killed = a->kill();
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_TRUE(gone(a->pid()));
  a->signal(SIGTERM);  // after the reap: nothing is sent to a pid that may be reused

  auto b = spawn_child({.argv = {"sleep", "30"}});
  ASSERT_TRUE(b) << b.error();
  b->signal(SIGTERM);
  // wait_for returns the status once the child ends within the limit, here after SIGTERM.
  auto termed = b->wait_for(5s);
  ASSERT_TRUE(termed);
  EXPECT_EQ(termed->signal, SIGTERM);
  EXPECT_TRUE(gone(b->pid()));

  pid_t dropped = -1;
  {
    // Dropped at the end of this block while running and with a pipe open; the destructor must end
    // and reap it.
    auto c = spawn_child({.argv = {"sleep", "30"}, .out = Stdio::pipe});
    ASSERT_TRUE(c) << c.error();
    dropped = c->pid();
  }
  EXPECT_TRUE(gone(dropped));

  // Assigning over a running child ends and reaps it.
  auto d = spawn_child({.argv = {"sleep", "30"}});
  auto e = spawn_child({.argv = {"true"}});
  ASSERT_TRUE(d && e);
  pid_t replaced = d->pid();
  *d = std::move(*e);
  EXPECT_TRUE(gone(replaced));
  EXPECT_TRUE(d->wait().success());
  // The moved-from ChildProcess no longer owns a child.
  EXPECT_FALSE(e->valid());
  EXPECT_EQ(zombie_children(), 0);
}

TEST(Spawner, ManyThreadsSpawnAtOnce) {
  // Atomic because all eight threads add to it at once; 8 threads times 10 spawns must give 80.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ok] {
      for (int i = 0; i < 10; ++i) {
        auto child = spawn_child({.argv = {"true"}});
        if (child && child->wait().success()) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(zombie_children(), 0);
}

TEST(SpawnDetached, ReportsWhetherTheProgramStarted) {
  // A missing program, a missing path and an empty argv each report false.
  EXPECT_FALSE(spawn_detached({"vorlek-no-such-program-xyz"}));
  EXPECT_FALSE(spawn_detached({"/nonexistent/prog"}));
  EXPECT_FALSE(spawn_detached({}));
  EXPECT_TRUE(spawn_detached({"true"}));
  EXPECT_EQ(zombie_children(), 0);  // the middle child is reaped, the grandchild is not ours
}

TEST(DeathSignal, ChildDiesWithTheProgramDetachedOneLives) {
  TempDir dir;
  fs::path pid_file = dir / "detached.pid";
  auto parent = spawn_child({.argv = {kParent, pid_file.string()}, .out = Stdio::pipe, .err = Stdio::inherit});
  ASSERT_TRUE(parent) << parent.error();

  std::string line = read_line(parent->stdout_fd(), 10s);
  ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
  // substr(6) skips the "child " prefix checked just above.
  pid_t child = std::stoi(line.substr(6));
  // The pid file appears only once the detached process has been started.
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }, 10s));
  pid_t detached = std::stoi(test::read_file(pid_file));
  test::KillAtEnd cleanup{detached};  // it is not our child: the test ends it

  ASSERT_TRUE(alive(child));
  ASSERT_TRUE(alive(detached));
  EXPECT_NE(::getsid(detached), ::getsid(0));  // left our session

  // SIGKILL gives the parent no chance to clean up, so only the death signal can end its child.
  EXPECT_EQ(parent->kill().signal, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !alive(child); }, 5s)) << "child outlived its parent";
  // Gives the detached process time to die if it were tied to the parent before checking that it
  // lives.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(detached)) << "detached child died with the parent";
}

}  // namespace
}  // namespace vorlek::platform
