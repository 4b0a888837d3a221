// A desktop keyring for tests: gnome-keyring-daemon (its Secret Service) on
// a private session bus, with its files in a temporary HOME and its default
// ("login") collection created and unlocked, so storing never prompts.
#pragma once

#include <optional>
#include <string>

#include "support/private_bus.h"

namespace vorlek::test {

class KeyringDaemon {
 public:
  // Fails the test when the service does not come up with an unlocked
  // default collection.
  KeyringDaemon();

  // DBUS_SESSION_BUS_ADDRESS for the program or a client.
  const std::string& bus_address() const { return bus_.address(); }
  // The bus with a keyring on it, and HOME/XDG folders in its own folder.
  EnvList env() const;
  // The bus itself, to ask the service what it holds.
  PrivateBus& bus() { return bus_; }

 private:
  PrivateBus bus_;
  TempDir home_;
  std::optional<BackgroundProcess> daemon_;
};

}  // namespace vorlek::test
