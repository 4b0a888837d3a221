// The capture pump: one endless, clock-paced stream of s16le 48 kHz stereo
// PCM on standard output, one sample per sample time since the start. Sound
// that flows may come up to 250 ms late; a quiet source is filled with
// silence up to the clock, and sound that comes after silence took its place
// (more than 10 ms ahead of the clock) has its oldest part cut.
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
