// A private D-Bus message bus with python3-dbusmock objects on it.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "support/pulse_daemon.h"

namespace vorlek::test {

class PrivateBus {
 public:
  // Starts dbus-daemon on a socket in a temporary folder; fails the test
  // when it does not answer.
  PrivateBus();

  // Starts a mock that owns `name` and serves `interface` at `path`, and
  // waits until the name is owned.
  void add_mock(const std::string& name, const std::string& path, const std::string& interface);
  // Same, from one of dbusmock's templates (e.g. "notification_daemon").
  void add_template(const std::string& template_name, const std::string& name);

  // Makes the mock owning `name` emit `interface`.`member` from `path` with
  // the given D-Bus signature and gdbus-style argument list ("[<true>]").
  void emit(const std::string& name, const std::string& path, const std::string& interface, const std::string& member,
            const std::string& signature, const std::string& args);

  // gdbus call against this bus; `call` starts with "--method".
  RunResult call(const std::string& dest, const std::string& path, const std::vector<std::string>& call);

  const std::string& address() const { return address_; }

 private:
  void wait_owned(const std::string& name);

  TempDir dir_;
  std::string address_;
  std::optional<BackgroundProcess> daemon_;
  std::list<BackgroundProcess> mocks_;
};

}  // namespace vorlek::test
