#include "support/keyring_daemon.h"

#include <gtest/gtest.h>

#include "support/process_util.h"

namespace vorlek::test {

KeyringDaemon::KeyringDaemon() {
  std::filesystem::create_directories(home_.path() / "home");
  std::filesystem::create_directories(home_.path() / "run");
  std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
  // --unlock reads the login keyring's password from standard input and
  // creates that keyring; with an empty password it would create none.
  daemon_.emplace(std::vector<std::string>{"sh", "-c",
                                           "printf vorlek-test | exec gnome-keyring-daemon --unlock "
                                           "--components=secrets --foreground"},
                  env());
  // Asked only once our daemon owns the name: a call to an unowned name would
  // make the bus start a keyring of its own.
  const bool up = wait_until(
      [&] {
        return bus_.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                         {"--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"})
                       .out.find("true") != std::string::npos &&
               bus_.call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                         {"--method", "org.freedesktop.Secret.Service.ReadAlias", "default"})
                   .out.find("/collection/") != std::string::npos;
      },
      std::chrono::seconds(15));
  if (!up) ADD_FAILURE() << "gnome-keyring-daemon did not come up with a default collection";
}

EnvList KeyringDaemon::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
          {"HOME", (home_.path() / "home").string()},
          {"XDG_DATA_HOME", (home_.path() / "home/.local/share").string()},
          {"XDG_RUNTIME_DIR", (home_.path() / "run").string()}};
}

}  // namespace vorlek::test
