// Program start: the command line, the single-instance handover and the
// hand-off of the main thread to the window event loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlek {

// Identity of the program, fixed at build time.
struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;   // reverse-domain; names the single-instance socket
  std::string package_name;
  std::string authors;
  std::string description;
};
// Builds the identity handed to the window layer (on its own 8 MiB thread in
// run_app).
AppIdentity build_app_context();

struct StartupArgs {
  std::optional<std::string> startup_link;  // first "vorlek://…" argument, unchanged
  bool hidden = false;                      // "--hidden" or "--autostart"
  bool updated = false;                     // "--updated": restarted by the installer
};

// The argument list includes the program path first.
StartupArgs parse_startup_args(const std::vector<std::string>& argv);
// The first argument whose lower-case form starts with "vorlek://".
std::optional<std::string> find_login_link(const std::vector<std::string>& argv);
bool has_argument(const std::vector<std::string>& argv, const std::string& exact);

// The program's main function; returns the exit code once the event loop ends.
int run_app(int argc, char** argv);

// In the first process, on the event loop, for every later start: forwards a
// login link, or brings the main window forward.
void on_second_instance(const std::vector<std::string>& argv, const std::string& cwd);

// Where login links go (the online services fill it at set-up). Until then a
// link is dropped.
void set_login_link_handler(std::function<void(const std::string& link)> handler);
// Thread bodies: pass a link to the handler (the start-up one after 1.5 s).
void handle_startup_link(std::string link);
void handle_second_instance_link(std::string link);

}  // namespace vorlek
