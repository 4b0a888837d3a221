// A stand-in for vorlek-audio whose stream tells time: every frame (4 bytes)
// holds its own frame number + 1 as a little-endian 32-bit value, written at
// 48000 frames per second of wall-clock time. Ignores its arguments except
// an optional first "--for SECONDS": exit after that long (a helper that
// dies); otherwise it runs until the reader leaves.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  double limit = -1;
  if (argc > 2 && std::string(argv[1]) == "--for") limit = std::atof(argv[2]);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t written = 0;
  std::vector<unsigned char> buf;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (limit >= 0 && secs >= limit) return 0;
    const auto due = static_cast<std::uint64_t>(secs * 48000);
    buf.clear();
    for (; written < due; ++written) {
      const std::uint32_t v = static_cast<std::uint32_t>(written + 1);
      for (int i = 0; i < 4; ++i) buf.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    std::size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = write(1, buf.data() + off, buf.size() - off);
      if (n <= 0) return 0;
      off += static_cast<std::size_t>(n);
    }
  }
}
