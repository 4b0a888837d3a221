// A private Xvfb for tests that change the display (monitors, clipboard), so
// they never touch the shared test display.
#pragma once

#include <optional>
#include <string>

#include "support/pulse_daemon.h"

namespace vorlek::test {

class PrivateDisplay {
 public:
  // Starts Xvfb on a free display number (-displayfd), 1920×1080, without
  // resetting when its last client leaves. Throws when it does not start.
  PrivateDisplay();
  // ":N"
  const std::string& name() const { return name_; }
  // Runs a command against this display.
  RunResult run(const std::vector<std::string>& argv) const;

 private:
  std::optional<BackgroundProcess> server_;
  std::string name_;
};

}  // namespace vorlek::test
