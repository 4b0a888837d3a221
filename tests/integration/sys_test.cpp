// Leftover-helper sweep, the opener and the file manager, against real
// processes, a stand-in opener on PATH and a private session bus.
#include "core/sys.h"
#include "platform/desktop.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/process.h"
#include "support/process_util.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::spawn_child;
using platform::Stdio;
using test::ScopedEnv;
using test::TempDir;
using test::wait_until;

// ---- leftover helpers ---------------------------------------------------------------

class LeftoverSweep : public ::testing::Test {
 protected:
  // A copy of sleep under `name`, so /proc shows it with that path.
  fs::path sleeper(const fs::path& rel) {
    fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(fs::canonical("/bin/sleep"), p);
    return p;
  }
  ChildProcess start(const fs::path& program, std::vector<std::string> prefix = {}) {
    prefix.push_back(program.string());
    prefix.push_back("30");
    auto child = spawn_child({.argv = prefix});
    EXPECT_TRUE(child) << child.error();
    // Wait for the exec (setpriv runs first, then becomes the sleeper).
    pid_t pid = child->pid();
    EXPECT_TRUE(wait_until([&] { return platform::process_exe(pid) == program.string(); }, 5s)) << program;
    return std::move(child.value());
  }

  test::DataHome home_;
  TempDir dir_;
};

TEST_F(LeftoverSweep, EndsOnlyOurHelpersInTheProgramFolder) {
  fs::path prog = dir_.path() / "prog";
  std::vector<ChildProcess> ours;
  ours.push_back(start(sleeper("prog/resources/bin/ffmpeg")));
  ours.push_back(start(sleeper("prog/FFMPEG")));  // names compare ignoring case
  ours.push_back(start(sleeper("prog/bin/vorlek-audio")));
  ours.push_back(start(sleeper("prog/vorlek-whisper")));

  std::vector<ChildProcess> others;
  others.push_back(start(sleeper("prog2/ffmpeg")));                  // sibling folder with the same prefix
  others.push_back(start(sleeper("Prog/ffmpeg")));                   // another folder on a case-sensitive disk
  others.push_back(start(sleeper("prog/resources/bin/ffprobe")));    // not a helper name
  others.push_back(start(sleeper("prog/resources/bin/ffmpeg-old")));
  // A link in the folder to a program elsewhere runs that program, not ours.
  fs::create_symlink(fs::canonical("/bin/sleep"), prog / "resources" / "bin" / "vorlek-audio");
  {
    auto linked = spawn_child({.argv = {(prog / "resources" / "bin" / "vorlek-audio").string(), "30"}});
    ASSERT_TRUE(linked) << linked.error();
    others.push_back(std::move(linked.value()));
  }

  EXPECT_EQ(kill_leftover_helpers_in(prog), 4);
  for (auto& c : ours) {
    auto st = c.wait_for(5s);
    ASSERT_TRUE(st) << "helper " << c.pid() << " still runs";
    EXPECT_EQ(st->signal, SIGKILL);
  }
  for (auto& c : others) EXPECT_FALSE(c.try_wait()) << "process " << c.pid() << " was ended";
  EXPECT_NE(test::read_file(log_path()).find("] [info] [proc] 4 achtergebleven proces(sen) gestopt\n"),
            std::string::npos);

  // A trailing slash or a link to the folder names the same folder.
  others.clear();
  ChildProcess again = start(sleeper("prog/resources/bin/vorlek-whisper"));
  fs::create_symlink(prog, dir_.path() / "link-to-prog");
  EXPECT_EQ(kill_leftover_helpers_in(dir_.path() / "link-to-prog/"), 1);
  ASSERT_TRUE(again.wait_for(5s));
}

TEST_F(LeftoverSweep, UnknownFolderEndsNothing) {
  ChildProcess helper = start(sleeper("ffmpeg"));
  EXPECT_EQ(kill_leftover_helpers_in(""), 0);
  EXPECT_EQ(kill_leftover_helpers_in("relative/folder"), 0);
  EXPECT_FALSE(helper.try_wait());
}

TEST_F(LeftoverSweep, LeavesOtherUsersAlone) {
  if (::getuid() != 0 || !test::have_program("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  // The other user must be able to reach and run the copy.
  fs::path program = sleeper("prog/resources/bin/ffmpeg");
  for (fs::path p = program.parent_path(); p != dir_.path().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  ChildProcess foreign =
      start(program, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(kill_leftover_helpers_in(dir_.path() / "prog"), 0);
  EXPECT_FALSE(foreign.try_wait());
}

// ---- opener ------------------------------------------------------------------------------

// Stand-ins for xdg-open and gio on a PATH of their own: each writes its
// arguments, one a line, to <name>.args.
class Opener : public ::testing::Test {
 protected:
  Opener() : path_("PATH", (dir_.path() / "bin").string()) {}

  void install(const std::string& name) {
    fs::path script = dir_.path() / "bin" / name;
    fs::path out = dir_.path() / (name + ".args");
    test::write_file(script, "#!/bin/sh\nPATH=/usr/bin:/bin\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                 out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // The arguments the stand-in got; empty when it did not run in time.
  std::string args_of(const std::string& name, std::chrono::milliseconds timeout = 5s) {
    fs::path out = dir_.path() / (name + ".args");
    wait_until([&] { return fs::exists(out); }, timeout);
    return fs::exists(out) ? test::read_file(out) : std::string();
  }

  TempDir dir_;
  ScopedEnv path_;
};

TEST_F(Opener, StartExplorerPassesTheArgumentUnchanged) {
  fs::create_directories(dir_.path() / "bin");
  EXPECT_FALSE(start_explorer("/tmp"));  // no opener installed
  install("xdg-open");
  EXPECT_TRUE(start_explorer("/tmp/a b\"c $HOME;`x`"));
  EXPECT_EQ(args_of("xdg-open"), "/tmp/a b\"c $HOME;`x`\n");
}

TEST_F(Opener, OpenPathUsesTheOpenerElseGio) {
  install("xdg-open");
  open_path("/srv/clips/Mijn \"beste\" clip.mp4");  // a quote needs no special path here
  EXPECT_EQ(args_of("xdg-open"), "/srv/clips/Mijn \"beste\" clip.mp4\n");

  fs::remove(dir_.path() / "bin" / "xdg-open");
  install("gio");
  open_path("-rf");
  EXPECT_EQ(args_of("gio"), "open\n--\n-rf\n");
}

TEST_F(Opener, RevealWithoutABusOpensTheFolder) {
  install("xdg-open");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().string());  // holds no "bus" socket
  reveal_in_explorer("/srv/clips/game/clip.mp4");
  EXPECT_EQ(args_of("xdg-open"), "/srv/clips/game\n");
}

// A private session bus, optionally with a file manager on it that records
// what ShowItems was asked to show.
class PrivateBus {
 public:
  PrivateBus() {
    // The tests' PATH holds only the stand-in opener.
    auto daemon = spawn_child({.argv = {"dbus-daemon", "--session", "--nofork", "--print-address"},
                               .env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}},
                               .out = Stdio::pipe});
    if (!daemon) return;
    daemon_ = std::move(daemon.value());
    address_ = test::read_line(daemon_.stdout_fd(), 10s);
  }
  ~PrivateBus() {
    if (loop_) {
      g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    if (thread_.joinable()) thread_.join();
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
  }
  const std::string& address() const { return address_; }

  // Starts serving org.freedesktop.FileManager1; true once the name is ours.
  bool serve_file_manager() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> owned;
    auto ready = owned.get_future();
    thread_ = std::thread([this, &owned] { run_service(owned); });
    return ready.wait_for(10s) == std::future_status::ready && ready.get();
  }

  // The calls received so far, as "uris|startup-id".
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  void run_service(std::promise<bool>& owned) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    static const char kXml[] =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kXml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &uris, &startup);
          std::string call;
          const gchar* uri = nullptr;
          while (g_variant_iter_loop(uris, "&s", &uri)) call += std::string(uri) + ",";
          g_variant_iter_free(uris);
          call += "|" + std::string(startup);
          auto* bus = static_cast<PrivateBus*>(self);
          {
            std::lock_guard lock(bus->m_);
            bus->calls_.push_back(call);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    bool ok = node && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                        &vtable, this, nullptr, &error) > 0;
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &error);
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      ok = result == 1;  // primary owner
    }
    g_clear_error(&error);
    owned.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }

  ChildProcess daemon_;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> calls_;
};

TEST_F(Opener, RevealAsksTheFileManagerOnTheSessionBus) {
  install("xdg-open");
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ASSERT_TRUE(bus.serve_file_manager());

  reveal_in_explorer("/srv/clips/Mijn clip #1.mp4");
  ASSERT_EQ(bus.calls().size(), 1u);
  EXPECT_EQ(bus.calls()[0], "file:///srv/clips/Mijn%20clip%20%231.mp4,|");
  EXPECT_EQ(args_of("xdg-open", 300ms), "");  // the folder was not opened as well
}

TEST_F(Opener, RevealWithoutAFileManagerOpensTheFolder) {
  install("xdg-open");
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  reveal_in_explorer("/srv/clips/clip.mp4");
  EXPECT_EQ(args_of("xdg-open"), "/srv/clips\n");
}

}  // namespace
}  // namespace vorlek
