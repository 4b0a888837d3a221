// The channels for scripts that drive the pages: "test:log" in every build,
// for a script run by VORLEK_TEST_JS; and, in builds with VORLEK_TESTING, the
// ones the end-to-end tests of the window layer need: a slow call, an event
// emitted by the program from another thread, and a toast.
#pragma once

namespace vorlek {

class ChannelTable;

// Adds "test:log"; with the test hooks also "test:slow", "test:emit" and
// "test:toast".
void register_shell_test_channels(ChannelTable& table);

}  // namespace vorlek
