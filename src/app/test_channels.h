// Channels that exist only in builds with VORLEK_TESTING, for the end-to-end
// tests of the window layer: a log line for the test, a slow call, an event
// emitted by the program from another thread, a toast, and an update made
// ready.
#pragma once

namespace vorlek {

class ChannelTable;

// Adds the channels test:log, test:slow, test:emit, test:toast and test:updateReady; adds nothing in a build
// without the test hooks.
void register_shell_test_channels(ChannelTable& table);

}  // namespace vorlek
