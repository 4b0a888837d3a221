// Channels that exist only in builds with VORLEK_TESTING, for the end-to-end
// tests of the window layer: a slow call, an event emitted by the program
// from another thread, and a toast.
#pragma once

namespace vorlek {

class ChannelTable;

// Adds "test:slow", "test:emit" and "test:toast"; adds nothing in a build
// without the test hooks.
void register_shell_test_channels(ChannelTable& table);

}  // namespace vorlek
