// The user's browser, as the desktop knows it, for tests of the sign-in in
// the browser: a script set as the default handler of web addresses (and as
// BROWSER, for an opener without a desktop database) that writes each
// address it is given to <root>/opened.txt.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/e2e_session.h"

namespace vorlek::test {

inline void install_browser(const E2ESession& s) {
  namespace fs = std::filesystem;
  const fs::path stub = s.root() / "browser";
  write_file(stub, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (s.root() / "opened.txt").string() + "'\n");
  ::chmod(stub.c_str(), 0755);
  fs::create_directories(s.root() / "data" / "applications");
  write_file(s.root() / "data" / "applications" / "test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + stub.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  fs::create_directories(s.root() / "home" / ".config");
  write_file(s.root() / "home" / ".config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
             "x-scheme-handler/https=test-browser.desktop\n");
}

// The first address the browser was given, once there is one.
inline std::string first_opened(const E2ESession& s) {
  const std::string all = read_file(s.root() / "opened.txt");
  const std::size_t nl = all.find('\n');
  return nl == std::string::npos ? std::string() : all.substr(0, nl);
}

}  // namespace vorlek::test
