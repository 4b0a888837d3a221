#include "support/e2e_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorlek::test {
namespace fs = std::filesystem;
namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            int err_fd) {
  // Everything the child needs is built before fork: only async-signal-safe
  // calls may follow it in a process with threads.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(null_fd);
    return pid;
  }
  ::setpgid(0, 0);
  ::dup2(null_fd, 0);
  ::dup2(err_fd, 1);  // page console lines (test builds) land beside the "[test]" lines
  ::dup2(err_fd, 2);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The program starts as a user who has been through the first-run tour,
// whose overlay would cover every view: settings without the key
// "onboarded" get it as true. The tour's own tests store it as false.
void mark_toured(const fs::path& settings) {
  std::error_code ec;
  if (!fs::exists(settings, ec)) return;
  nlohmann::json s = nlohmann::json::parse(read_file(settings), nullptr, false);
  if (!s.is_object() || s.contains("onboarded")) return;
  s["onboarded"] = true;
  write_file(settings, s.dump());
}

// The program of the test's session, for VorlekProcess.
std::mutex g_program_mu;
fs::path g_program;

fs::path session_program() {
  std::lock_guard<std::mutex> g(g_program_mu);
  return g_program.empty() ? fs::path(VORLEK_BIN) : g_program;
}

// Links of the program and its resources in `folder` (copies where links
// cannot be made), so the program's folder is a folder of its own.
fs::path link_program_into(const fs::path& folder) {
  const fs::path built = fs::path(VORLEK_BIN);
  fs::create_directories(folder);
  std::error_code ec;
  fs::copy(built, folder / built.filename(), fs::copy_options::create_hard_links, ec);
  if (ec) fs::copy_file(built, folder / built.filename());
  const fs::path resources = built.parent_path() / "resources";
  if (fs::exists(resources)) {
    ec.clear();
    fs::copy(resources, folder / "resources", fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
    if (ec) fs::copy(resources, folder / "resources", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  return folder / built.filename();
}

}  // namespace

VorlekProcess::VorlekProcess(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv = {session_program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) {
    if (k != "XDG_DATA_HOME") continue;
    log_file_ = fs::path(v) / "Vorlek" / "logs" / "main.log";
    mark_toured(fs::path(v) / "Vorlek" / "settings.json");
  }
  pid_ = spawn(argv, env, fds[1]);
  ::close(fds[1]);
  err_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(mu_);
      err_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

VorlekProcess::~VorlekProcess() {
  if (!status_) stop(pid_);
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
  // A failed test shows what the program itself logged: its standard error
  // holds only the page's lines.
  if (::testing::Test::HasFailure() && !log_file_.empty()) {
    std::ifstream in(log_file_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    constexpr std::size_t kTail = 16 * 1024;
    if (text.size() > kTail) text = "…" + text.substr(text.size() - kTail);
    std::fprintf(stderr, "--- the program's log %s ---\n%s\n--- end of the program's log ---\n", log_file_.c_str(),
                 text.c_str());
  }
}

bool VorlekProcess::has_line(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  return err_.find(text) != std::string::npos;
}

std::optional<std::string> VorlekProcess::wait_line(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      auto at = err_.find(text);
      if (at != std::string::npos) {
        auto begin = err_.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        auto end = err_.find('\n', at);
        return err_.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      }
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string VorlekProcess::all_err() {
  std::lock_guard<std::mutex> g(mu_);
  return err_;
}

bool VorlekProcess::running() {
  if (status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

std::optional<int> VorlekProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

E2ESession::E2ESession() {
  try {
    display_.emplace();
  } catch (const std::exception&) {
    return;
  }
  wm_.emplace(std::vector<std::string>{"openbox"}, EnvList{{"DISPLAY", display()}});
  // openbox is up once it has set its check window on the root.
  for (int i = 0; i < 100; ++i) {
    if (x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  program_ = link_program_into(dir_ / "program");
  // The encoder probe has tests of its own: the program starts with its
  // answer for a machine without a video card encoder.
  write_file(dir_ / "data" / "Vorlek" / "encoders.json",
             nlohmann::json{{"encoders", {"libx264"}}, {"version", VORLEK_VERSION}}.dump());
  // A user with a light buffer: a test that does not look at the recording
  // leaves the machine's cores to what it does look at. A test that writes
  // its own settings replaces these.
  write_file(settings_file(), nlohmann::json{{"fps", 30}, {"resolution", "720"}, {"quality", "low"}}.dump());
  std::lock_guard<std::mutex> g(g_program_mu);
  g_program = program_;
}

E2ESession::~E2ESession() {
  std::lock_guard<std::mutex> g(g_program_mu);
  if (g_program == program_) g_program.clear();
}

fs::path E2ESession::settings_file() const { return dir_ / "data" / "Vorlek" / "settings.json"; }

int E2ESession::buffered_segments() const {
  std::error_code ec;
  int most = 0;
  for (const auto& e : fs::directory_iterator(settings_file().parent_path() / "buffer", ec)) {
    std::ifstream in(e.path() / "list.csv");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    most = std::max(most, n);
  }
  return most;
}

std::vector<std::pair<std::string, std::string>> E2ESession::env(const std::string& script,
                                                                 const std::string& overlay_script) const {
  std::vector<std::pair<std::string, std::string>> e = {
      {"DISPLAY", display()},
      {"HOME", (dir_ / "home").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
      {"XDG_CACHE_HOME", (dir_ / "home" / ".cache").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
      // Any free port for the game-event receiver: tests run side by side.
      {"VORLEK_TEST_GAME_PORT", "0"},
  };
  if (!script.empty()) {
    fs::path file = dir_ / "test.js";
    write_file(file, std::string(kE2EScriptPrelude) + script);
    e.emplace_back("VORLEK_TEST_JS", file.string());
  }
  if (!overlay_script.empty()) {
    fs::path file = dir_ / "test-overlay.js";
    write_file(file, std::string(kE2EScriptPrelude) + overlay_script);
    e.emplace_back("VORLEK_TEST_OVERLAY_JS", file.string());
  }
  return e;
}

RunResult E2ESession::x(const std::vector<std::string>& argv) const {
  return run(argv, {}, {{"DISPLAY", display()}}, std::chrono::seconds(20));
}

std::vector<std::string> E2ESession::visible_windows(const std::string& title_regex) const {
  RunResult r = x({"xdotool", "search", "--onlyvisible", "--name", title_regex});
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

bool E2ESession::window_mapped(const std::string& title_regex) const { return !visible_windows(title_regex).empty(); }

std::string E2ESession::active_window() const { return x({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).out; }

fs::path E2ESession::screenshot(const std::string& name) const {
  fs::path dir = fs::path(VORLEK_BINARY_DIR) / "e2e-shots";
  fs::create_directories(dir);
  fs::path file = dir / (name + ".png");
  // A page's "shot:" line comes once the page has painted the frame after its
  // change (kE2EScriptPrelude), so the screen shows it now.
  x({"import", "-window", "root", file.string()});
  return file;
}

}  // namespace vorlek::test
