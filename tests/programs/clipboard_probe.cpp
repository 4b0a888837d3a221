// Runs GTK's main loop and, from a worker thread, puts argv[2] on the
// clipboard as text ("text") or as a file ("file"); prints "copied" when the
// call has returned and keeps owning the clipboard until it is killed.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clipboard.h"

int main(int argc, char** argv) {
  if (argc < 3 || !gtk_init_check(&argc, &argv)) return 2;
  std::string mode = argv[1];
  std::string value = argv[2];
  std::thread worker([mode, value] {
    if (mode == "file") {
      vorlek::platform::copy_file_to_clipboard(value);
    } else {
      vorlek::platform::copy_text_to_clipboard(value);
    }
    std::puts("copied");
    std::fflush(stdout);
  });
  worker.detach();
  gtk_main();
}
