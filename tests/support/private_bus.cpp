/*
 * Runs a private dbus-daemon on a socket in the object's temporary folder and puts
 * python3-dbusmock processes on it, reaching both through gdbus calls that each have a 5 s limit.
 * The constructor sets the address that every later call, mock and emit uses. Each mock is a
 * BackgroundProcess kept in the list for the bus object's lifetime, and adding one blocks until
 * the bus reports its name owned.
 */
#include "support/private_bus.h"

#include <gtest/gtest.h>

#include "support/process_util.h"

namespace vorlek::test {
namespace {
// A full path, so execvp runs this interpreter without searching PATH.
const char* kPython = "/usr/bin/python3";  // the one with python3-dbusmock
}

PrivateBus::PrivateBus() {
  address_ = "unix:path=" + (dir_.path() / "bus").string();
  daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address_}, EnvList{});
  // The daemon is forked without waiting for it, so GetId is polled; its first success (exit code
  // 0) shows the socket accepts clients.
  bool up = wait_until(
      [&] { return call("org.freedesktop.DBus", "/org/freedesktop/DBus", {"--method", "org.freedesktop.DBus.GetId"})
                       .exit_code == 0; },
      std::chrono::seconds(10));
  if (!up) ADD_FAILURE() << "dbus-daemon did not come up";
}

void PrivateBus::add_mock(const std::string& name, const std::string& path, const std::string& interface) {
  // dbusmock's --system picks the bus from DBUS_SYSTEM_BUS_ADDRESS.
  mocks_.emplace_back(std::vector<std::string>{kPython, "-m", "dbusmock", "--system", name, path, interface},
                      EnvList{{"DBUS_SYSTEM_BUS_ADDRESS", address_}}, true);
  wait_owned(name);
}

void PrivateBus::add_template(const std::string& template_name, const std::string& name) {
  mocks_.emplace_back(std::vector<std::string>{kPython, "-m", "dbusmock", "--system", "--template", template_name},
                      EnvList{{"DBUS_SYSTEM_BUS_ADDRESS", address_}}, true);
  wait_owned(name);
}

void PrivateBus::emit(const std::string& name, const std::string& path, const std::string& interface,
                      const std::string& member, const std::string& signature, const std::string& args) {
  // EmitSignal is a method on the mock object itself; a nonzero gdbus exit fails the test and
  // shows gdbus's stderr.
  RunResult r = call(name, path, {"--method", "org.freedesktop.DBus.Mock.EmitSignal", interface, member, signature, args});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

RunResult PrivateBus::call(const std::string& dest, const std::string& path, const std::vector<std::string>& call) {
  std::vector<std::string> argv = {"gdbus", "call", "--address", address_, "--dest", dest, "--object-path", path};
  argv.insert(argv.end(), call.begin(), call.end());
  return run(argv, {}, {}, std::chrono::seconds(5));
}

void PrivateBus::wait_owned(const std::string& name) {
  bool owned = wait_until(
      [&] {
        // gdbus prints the reply as a tuple such as (true,), so finding "true" in the output means
        // the name has an owner.
        return call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                    {"--method", "org.freedesktop.DBus.NameHasOwner", name})
                   .out.find("true") != std::string::npos;
      },
      std::chrono::seconds(10));
  if (!owned) ADD_FAILURE() << name << " did not appear on the bus";
}

}  // namespace vorlek::test
