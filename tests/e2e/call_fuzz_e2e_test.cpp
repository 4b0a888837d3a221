// Random `call` envelopes from the real page, through the bridge the pages
// use (__VORLEK_HOST__.invoke → the shell's message handler → the worker
// pool → the dispatcher), over every channel the program registers: each
// call settles, with a value or a non-empty error text; a malformed envelope
// and an unknown channel get their own refusals; the program keeps running
// and answering, and the update's install, called last, ends it cleanly.
// Programs the channels would open are replaced by a stub that only notes
// its arguments. The slowest answer of each channel is printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <signal.h>
#include <sys/stat.h>

#include "app/call.h"
#include "core/dispatch.h"
#include "support/e2e_session.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CallFuzzE2E : public E2ETest {};

TEST_F(CallFuzzE2E, RandomEnvelopesOverEveryChannel) {
  // Left out of the storm: what sleeps as long as it is told, what waits for
  // a person (the file dialogs, and the import, which opens one), and what
  // ends the page sending the calls (the window's close). The update's
  // install comes last: with nothing ready it must leave the program be.
  const std::set<std::string> apart = {"test:slow",  "settings:chooseDir", "app:pickFile",
                                       "lib:import", "win:close",          "upd:install"};
  std::vector<std::string> channels;
  for (const auto& name : channel_table().names()) {
    if (!apart.contains(name)) channels.push_back(name);
  }
  ASSERT_GT(channels.size(), 30u);

  // xdg-open and friends only note what they were asked to open.
  const fs::path bin = s.root() / "bin";
  const fs::path opened = s.root() / "opened.txt";
  fs::create_directories(bin);
  for (const char* tool : {"xdg-open", "xdg-mime", "gio"}) {
    write_file(bin / tool, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
    ::chmod((bin / tool).c_str(), 0755);
  }
  fs::create_directories(s.settings_file().parent_path());
  // The update server and the video site are a closed port here: the storm
  // reaches nothing outside this machine.
  write_file(s.settings_file(), json{{"recordMode", "manual"},
                                     {"autoStart", false},
                                     {"linkAfterClip", false},
                                     {"serverUrl", "http://127.0.0.1:9"},
                                     {"chatYoutubeServer", "http://127.0.0.1:9"}}
                                    .dump());

  std::string script = "const CHANNELS = " + json(channels).dump() + ";\nconst BAD_ENVELOPE = " +
                       json(kBadCallEnvelope).dump() + ";\n";
  script += R"JS(
(async () => {
  for (let i = 0; i < 300 && !window.vor; i++) await sleep(100);
  // A seeded generator, so a failing run can be repeated.
  let seed = 20261213;
  const rnd = () => { seed |= 0; seed = (seed + 0x6d2b79f5) | 0; let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t; return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const text = (n) => { let s = ''; for (let i = Math.floor(rnd() * n); i > 0; i--) s += String.fromCodePoint(pick([32 + Math.floor(rnd() * 95), Math.floor(rnd() * 0x2fff), 0x1f3ae, 0])); return s; };
  const value = (depth) => {
    switch (Math.floor(rnd() * (depth > 2 ? 6 : 8))) {
      case 0: return null;
      case 1: return rnd() < 0.5;
      case 2: return Math.floor(rnd() * 2 ** 32) - 2 ** 31;
      case 3: return pick([0, -1, 2, 7200, 1e308, -1e-9, 0.5, 2 ** 53]);
      case 4: return pick(['', 'a', '..', '../../etc/passwd', 'https://example.invalid/x', '/tmp', '💥']);
      case 5: return text(12);
      case 6: { const a = []; for (let i = Math.floor(rnd() * 4); i > 0; i--) a.push(value(depth + 1)); return a; }
      default: { const o = {}; for (let i = Math.floor(rnd() * 4); i > 0; i--) o[pick(['id', 'title', 'name', text(4)])] = value(depth + 1); return o; }
    }
  };
  const known = new Set(CHANNELS);
  const envelope = () => {
    const r = rnd();
    if (r < 0.1) return { kind: 'bad', payload: pick([null, 5, 'rec:save', [], { ch: 5, args: [] }, { ch: 'app:info' }, { ch: 'app:info', args: {} }, { args: [] }]) };
    const args = []; for (let i = Math.floor(rnd() * 4); i > 0; i--) args.push(value(1));
    if (r < 0.6) return { kind: 'known', payload: { ch: pick(CHANNELS), args } };
    let ch = rnd() < 0.5 ? text(16) : pick(CHANNELS) + pick([' ', 'x', ':', '\u0000']);
    if (rnd() < 0.3) ch = ch.toUpperCase();
    return { kind: known.has(ch) ? 'known' : 'unknown', payload: { ch, args } };
  };
  const settle = (p) => new Promise((done) => {
    const timer = setTimeout(() => done({ hung: true }), 90000);
    p.then((v) => { clearTimeout(timer); done({ ok: true, v }); }, (e) => { clearTimeout(timer); done({ ok: false, e }); });
  });

  const counts = { sent: 0, settled: 0, hung: 0, badEnvelope: 0, unknownWrong: 0, knownUnknown: 0, notText: 0 };
  const called = new Set();
  const slowest = {};  // channel -> its slowest answer in ms
  const wrong = [];
  const check = (env, r) => {
    if (r.hung) { counts.hung++; wrong.push('hung ' + JSON.stringify(env.payload)); return; }
    counts.settled++;
    if (!r.ok && (typeof r.e !== 'string' || r.e === '')) { counts.notText++; wrong.push('reason ' + String(r.e)); }
    if (env.kind === 'bad' && (r.ok || r.e !== BAD_ENVELOPE)) { counts.badEnvelope++; wrong.push('bad ' + JSON.stringify(env.payload)); }
    if (env.kind === 'unknown' && (r.ok || r.e !== 'Onbekende functie: ' + env.payload.ch)) { counts.unknownWrong++; wrong.push('unknown ' + JSON.stringify(env.payload)); }
    if (env.kind === 'known' && !r.ok && String(r.e).startsWith('Onbekende functie')) { counts.knownUnknown++; wrong.push('known ' + env.payload.ch); }
  };
  // Every channel once, then random envelopes; at most 40 in flight, so a
  // slow channel (a save waiting for the one before it) holds only its slot.
  const envelopes = CHANNELS.map((ch) => ({ kind: 'known', payload: { ch, args: [value(1), value(1)] } }));
  while (envelopes.length < 400) envelopes.push(envelope());
  let next = 0;
  const lane = async () => {
    while (next < envelopes.length) {
      const env = envelopes[next++];
      if (env.kind === 'known') called.add(env.payload.ch);
      counts.sent++;
      const t0 = performance.now();
      const r = await settle(window.__VORLEK_HOST__.invoke('call', env.payload));
      const ms = performance.now() - t0;
      const key = env.kind === 'known' ? env.payload.ch : env.kind;
      if (!slowest[key] || slowest[key] < ms) slowest[key] = ms;
      check(env, r);
    }
  };
  const startedAt = Date.now();
  await Promise.all(Array.from({ length: 40 }, lane));
  const took = Date.now() - startedAt;
  const missed = CHANNELS.filter((c) => !called.has(c));
  await log('fuzz ' + Object.entries(counts).map(([k, v]) => k + '=' + v).join(' ') + ' missed=' + JSON.stringify(missed) + ' took=' + took + 'ms');
  for (const w of wrong.slice(0, 10)) await log('wrong ' + w);
  await log('slowest ' + Object.entries(slowest).sort((a, b) => b[1] - a[1]).slice(0, 12).map(([k, v]) => k + '=' + Math.round(v)).join(' '));
  const info = await vor.app.info();
  await log('after version=' + info.version);
  await log('done');
  // Last, the update's install with nothing ready: answered, and no quit.
  const installed = await window.__VORLEK_HOST__.invoke('call', { ch: 'upd:install', args: [] });
  await log('install answered ' + JSON.stringify(installed) + ' ' + (await vor.upd.status()).status);
})();
)JS";
  auto env = s.env(script);
  env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  VorlekProcess p({}, env);

  // 400 calls take about 20 s on a machine loaded well past its cores.
  auto result = p.wait_line("[test] fuzz ", 180s);
  ASSERT_TRUE(result) << p.all_err();
  EXPECT_NE(result->find("sent=400 settled=400 hung=0 badEnvelope=0 unknownWrong=0 knownUnknown=0 notText=0 missed=[]"),
            std::string::npos)
      << *result << "\n" << p.all_err();
  // The slowest channels go into the test's record (a figure to look at, not a check).
  auto slow = p.wait_line("[test] slowest ", 30s);
  ASSERT_TRUE(slow) << p.all_err();
  RecordProperty("fuzz", *result);
  RecordProperty("slowest", *slow);
  ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] after version=2.3.2"));
  EXPECT_TRUE(p.running());
  auto installed = p.wait_line("[test] install answered ", 60s);
  ASSERT_TRUE(installed) << p.all_err();
  EXPECT_EQ(installed->find("[test] install answered null ready"), std::string::npos) << *installed;
  EXPECT_NE(installed->find("[test] install answered null "), std::string::npos) << *installed;
  EXPECT_FALSE(p.has_line("Vorlek afsluiten")) << p.all_err();
  // The session's end ends it at once, however busy it was.
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(60s), std::optional<int>(0)) << p.all_err();

  // Only web addresses and the program's own files reach the opener.
  std::istringstream lines(fs::exists(opened) ? read_file(opened) : std::string());
  for (std::string line; std::getline(lines, line);) {
    const bool web = line.rfind("https://", 0) == 0 || line.rfind("http://", 0) == 0;
    const bool own = line.rfind(s.root().string(), 0) == 0 || line.find("x-scheme-handler/vorlek") != std::string::npos;
    EXPECT_TRUE(web || own) << line;
  }
}

}  // namespace
}  // namespace vorlek::test
