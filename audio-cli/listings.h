// The two listings: playback streams of the default output, and microphones.
// One JSON line each, fixed key order; exit code 0, or 2 when the sound server
// cannot be asked (nothing printed then).
#pragma once

namespace vorlek::audio {

int list_sessions();
int list_mics();

}  // namespace vorlek::audio
