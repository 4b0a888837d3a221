/*
 * Runs the program from argv to exit. It parses the start switches and builds the identity on a
 * large-stack thread. It then claims the single instance, queues setup_app as the main loop's
 * first job and runs that loop. A second start hands its argv over: a login link goes to the
 * handler stored by set_login_link_handler, and anything else shows the main window. The handler
 * lives behind g_link_mu so any thread sees the latest one; a link arriving while none is set is
 * dropped.
 */
#include "app/start.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/call.h"
#include "app/info.h"
#include "app/setup.h"
#include "app/windows.h"
#include "core/ctx.h"
#include "core/log.h"
#include "core/thread_group.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace vorlek {
namespace {

// 8 MiB (8 × 1024 × 1024 bytes).
constexpr std::size_t kContextThreadStack = 8388608;

std::mutex g_link_mu;
std::function<void(const std::string&)> g_link_handler;

std::string ascii_lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// The identity is built on a thread of its own with a large stack.
AppIdentity build_context_on_big_stack() {
  struct Job {
    AppIdentity out;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t t;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // takes. The result comes back through job, which outlives the thread because of the join below.
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->out = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("Vorlek kon niet starten: geen thread voor de context");
  pthread_join(t, nullptr);
  return job.out;
}

}  // namespace

AppIdentity build_app_context() {
  return AppIdentity{"Vorlek", kAppVersion, "app.vorlek.Vorlek", "vorlek", "Vorlek",
                     "Vorlek \xE2\x80\x94 clips opnemen, bewerken en delen"};
}

std::optional<std::string> find_login_link(const std::vector<std::string>& argv) {
  for (const std::string& a : argv) {
    // Only the first nine bytes are compared, so lower-casing them is enough.
    if (a.size() >= 9 && ascii_lower(a.substr(0, 9)) == "vorlek://") return a;
  }
  return std::nullopt;
}

bool has_argument(const std::vector<std::string>& argv, const std::string& exact) {
  for (const std::string& a : argv) {
    if (a == exact) return true;
  }
  return false;
}

StartupArgs parse_startup_args(const std::vector<std::string>& argv) {
  StartupArgs args;
  // --autostart counts as --hidden. Switches must match exactly, while the link is found by its
  // case-insensitive prefix.
  args.hidden = has_argument(argv, "--hidden") || has_argument(argv, "--autostart");
  args.startup_link = find_login_link(argv);
  args.updated = has_argument(argv, "--updated");
  return args;
}

void set_login_link_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> g(g_link_mu);
  g_link_handler = std::move(handler);
}

void handle_second_instance_link(std::string link) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> g(g_link_mu);
    handler = g_link_handler;
  }
  if (handler) handler(link);
}

void handle_startup_link(std::string link) {
  // A command-line link is handled 1.5 s after this starts, on an app thread, through the same
  // path as a second start's link.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  handle_second_instance_link(std::move(link));
}

void on_second_instance(const std::vector<std::string>& argv, const std::string& cwd) {
  (void)cwd;
#ifdef VORLEK_TESTING
  {
    std::string line = "[test] second instance: " + json(argv).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
#endif
  if (auto link = find_login_link(argv)) {
    // A link is followed only once the context is published; before that it is dropped, not
    // queued.
    if (try_app_ctx()) start_app_thread([link = *link] { handle_second_instance_link(link); });
    return;
  }
  post_show_main_window();
}

int run_app(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  StartupArgs startup = parse_startup_args(args);
  log_info("Vorlek {} start (C++)", kAppVersion);
  // The 1.5 s pause after an update comes before the single-instance claim below.
  if (startup.updated) std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  const AppIdentity identity = build_context_on_big_stack();

  // A second start hands its arguments to the running program and ends here,
  // before anything of the program's state is touched.
  auto claimed = platform::claim_single_instance(identity.identifier, args,
                                                 [](platform::InstanceHandover h) {
                                                   platform::run_on_main([h = std::move(h)] {
                                                     on_second_instance(h.argv, h.cwd);
                                                   });
                                                 });
  // handed_over means another copy is running and now has these arguments, so this one ends with
  // code 0. A failed claim is fatal with exit code 1.
  if (claimed && *claimed == platform::InstanceRole::handed_over) return 0;
  if (!claimed) fatal("Vorlek kon niet starten: " + claimed.error());

  if (!platform::shell_init()) fatal("Vorlek kon niet starten: geen beeldscherm (DISPLAY)");
  platform::set_invoke_handler(
      [](const std::string& command, const json& payload, platform::InvokeResponder respond) {
        return invoke_call_command(command, payload, std::move(respond));
      });
  // setup_app runs as the loop's first job; if it fails, fatal ends the process.
  platform::run_on_main([startup] {
    Result<void> done = setup_app(startup);
    if (!done) fatal("Vorlek kon niet starten: " + done.error());
  });
  const int code = platform::run_main_loop();
  // Quitting joined our own threads, but the libraries' threads (GTK, WebKit,
  // D-Bus) still run: end without static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vorlek
