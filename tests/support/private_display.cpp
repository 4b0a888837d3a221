/*
 * With -displayfd 1 the server writes the display number it picked as a line on its stdout; the
 * constructor reads it into the name that every run uses.
 */
#include "support/private_display.h"

#include <stdexcept>

namespace vorlek::test {

PrivateDisplay::PrivateDisplay() {
  server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                                           "1920x1080x24"},
                  EnvList{}, true);
  std::string out;
  // At most 400 reads of 25 ms, about 10 s, until a line feed arrives.
  for (int i = 0; i < 400 && out.find('\n') == std::string::npos; ++i) {
    out += server_->read_for(std::chrono::milliseconds(25));
  }
  std::size_t end = out.find('\n');
  if (end == std::string::npos) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + out.substr(0, end);
}

RunResult PrivateDisplay::run(const std::vector<std::string>& argv) const {
  return test::run(argv, {}, {{"DISPLAY", name_}}, std::chrono::seconds(10));
}

}  // namespace vorlek::test
