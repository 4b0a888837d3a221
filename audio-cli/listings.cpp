/*
 * Answers the two listing options by querying the sound server through PulseConn and printing one
 * JSON object per line to standard output. list_sessions resolves the default output to its sink
 * index, gathers the sink inputs that play on it with their owning pid and whether they are
 * uncorked, and then prints each one with its process name. list_mics prints every source that is
 * not a sink monitor and marks the server's default input. Each failed query returns 2 before
 * anything is printed.
 */
#include "listings.h"

#include <cstdio>
#include <string>

#include "procs.h"
#include "pulse.h"
#include "text.h"

namespace vorlek::audio {
namespace {

constexpr int kListFailed = 2;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

int list_sessions() {
  PulseConn conn;
  if (conn.connect() != 0) return kListFailed;
  auto defaults = server_defaults(conn);
  if (!defaults || defaults->sink.empty()) return kListFailed;
  auto sink = sink_by_name(conn, defaults->sink);
  if (!sink) return kListFailed;

  struct Session {
    uint32_t pid;
    bool active;
  };
  std::vector<Session> sessions;
  const uint32_t sink_index = sink->index;
  Collect<pa_sink_input_info> col([&](const pa_sink_input_info& i) {
    // The list query returns the inputs of every sink, so the callback filters them to the default
    // output's index; a corked stream is listed as inactive.
    if (i.sink == sink_index) sessions.push_back({stream_pid(i.proplist), !i.corked});
  });
  if (!conn.finish(pa_context_get_sink_input_info_list(conn.ctx(), Collect<pa_sink_input_info>::callback, &col)) ||
      col.failed) {
    return kListFailed;
  }
  for (const auto& s : sessions) {
    if (s.pid == 0) continue;  // a stream no process owns (a module's)
    print_line("{\"pid\":" + std::to_string(s.pid) + ",\"name\":\"" + jsonEsc(process_name(s.pid)) +
               "\",\"active\":" + flag(s.active) + "}\n");
  }
  std::fflush(stdout);
  return 0;
}

int list_mics() {
  PulseConn conn;
  if (conn.connect() != 0) return kListFailed;
  auto defaults = server_defaults(conn);
  if (!defaults) return kListFailed;
  auto all = sources(conn);
  if (!all) return kListFailed;
  for (const auto& s : *all) {
    if (s.monitor) continue;
    const std::string name = s.description.empty() ? "Microfoon" : s.description;
    print_line("{\"id\":\"" + jsonEsc(s.name) + "\",\"name\":\"" + jsonEsc(name) +
               "\",\"default\":" + flag(s.name == defaults->source) + "}\n");
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace vorlek::audio
