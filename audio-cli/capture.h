// The capture pump: one endless, clock-paced stream of s16le 48 kHz stereo
// PCM on standard output. Gaps are filled with silence; sound that runs ahead
// of the clock waits in a backlog and its oldest part is cut once it is more
// than 250 ms ahead.
#pragma once

#include <atomic>
#include <cstddef>

namespace vorlek::audio {

class Source;

// Cleared by a stop signal or a failed silence write; read once per pass.
extern std::atomic<bool> running;

// Installs onCtrl for SIGINT, SIGTERM and SIGHUP (no restart, so a blocked
// write returns) and ignores SIGPIPE, so a closed reader shows as a failed
// write.
void install_ctrl_handler();
void onCtrl(int sig);

// True when all bytes went to standard output; false when the write failed
// (the reader left) or a stop was requested before it was done.
bool writeAll(const void* bytes, size_t length);

// Runs the pump until stopped; with no source it streams silence. 0 when the
// pump ended, 3 when the source cannot start.
int capture(Source* source);

}  // namespace vorlek::audio
