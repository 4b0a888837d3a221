// The record mode (`recordMode`): "always" keeps the buffer running, "games"
// runs it while a game is detected, anything else ("manual") leaves it to the
// user. These functions bring the recorder in line with it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vorlek {

class Recorder;
class SettingsStore;

// The name of the detected game, none when no game runs.
using CurrentGameFn = std::function<std::optional<std::string>()>;

// Set-up: where the record mode learns the running game (the game detector).
// Until it is set no game counts as running.
void set_game_source(CurrentGameFn source);
// The running game as the game source tells it; none without a source.
std::optional<std::string> current_game();

// Starts the buffer in "always" (when off) and in "games" while a game runs
// (when off); in "games" without a game stops a running buffer unless a long
// recording needs it.
void apply_record_mode(Recorder& rec, const SettingsStore& store, const CurrentGameFn& current_game);
// The same with the published context and the game source.
void apply_record_mode();

// Thread body after a handled failure: 1.5 s later, outside the quiet
// period, starts the buffer again unless it already runs.
// What the user did between a failure and its restart 1.5 s later.
enum class RestartVerdict {
  restart = 1,  // nothing: start the buffer again
  moved_on,     // the buffer was stopped or started since: leave it
  manual_now,   // switched to "manual": the buffer stays off
};
using RestartCheck = std::function<RestartVerdict()>;

// `check` (when given) is asked after the wait, so a user's stop or a switch
// to "manual" in the meantime is not undone.
void sync_buffer_to_record_mode(Recorder& rec, const std::function<bool()>& quiet, const RestartCheck& check = {});
void sync_buffer_to_record_mode(const RestartCheck& check);

// Taken when the recorder asks for the restart: the buffer's generation and
// whether the mode was "manual" then.
RestartCheck restart_check_since(Recorder& rec, const SettingsStore& store);

// After a wake-up: restarts the buffer in "always", and in "games" while a
// game runs.
void on_record_mode(Recorder& rec, const SettingsStore& store, const CurrentGameFn& current_game);
void on_record_mode();

}  // namespace vorlek
