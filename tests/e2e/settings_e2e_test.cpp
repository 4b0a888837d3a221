// The settings view on the real program: controls of every panel save their
// key with the right JSON type into settings.json, a hotkey is set by real
// key presses, the camera test shows the program's answer, the performance
// tiles stop reading once the view is left, and after a restart every
// control shows what was saved. Screenshots of the panels land in
// <build>/e2e-shots/settings-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "support/e2e_session.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for the page and its settings view, with helpers to change a bound
// control the way a user does.
constexpr const char* kSettingsPrelude = R"JS(
const until = async (fn, ms = 20000) => { for (let t = 0; t < ms; t += 100) { if (fn()) return true; await sleep(100); } return false; };
// The view's controls get their stored values once the device list (the
// microphones, the last list it asks for) has come.
const openView = async () => {
  await until(() => typeof state !== 'undefined' && typeof loadSettingsView === 'function' && !document.getElementById('splash'), 60000);
  go('settings');
  await until(() => document.querySelector('#sMonitor option') && document.querySelector('#sEncoder option') &&
                    document.querySelector('#sMic option'), 60000);
  await sleep(800);
};
const ctl = (panel, key) => document.querySelector(`.panel[data-panel="${panel}"] [data-s="${key}"]`);
// A select or slider gets its value and fires its change; a switch is clicked.
const change = async (panel, key, value) => {
  showPanel(panel);
  const el = ctl(panel, key);
  if (el.type === 'checkbox') { if (el.checked !== value) el.nextElementSibling.click(); }
  else { el.value = String(value); el.dispatchEvent(new Event('change', { bubbles: true })); }
  const ok = await until(() => JSON.stringify(state.settings[key]) === JSON.stringify(value) ||
                               (el.dataset.num !== undefined && state.settings[key] === Number(value)));
  if (!ok) await log('not saved: ' + key);
};
)JS";

// A fixture of its own for the settings tests; it adds nothing to E2ETest.
class SettingsE2E : public E2ETest {};

// Two starts of the program: the first changes controls through the page and presses a real
// hotkey, then settings.json is checked key by key; the second start reads every control back and
// takes a screenshot of each panel.
TEST_F(SettingsE2E, ControlsSaveTheirKeysAndSurviveARestart) {
  fs::create_directories(s.settings_file().parent_path());
  // Seeds settings.json before the first start with recordMode manual and autoStart false; the
  // checks after the first run read this same file back.
  write_file(s.settings_file(), json{{"recordMode", "manual"}, {"autoStart", false}}.dump());
  {
    // The process lives in this block, so it goes out of scope before settings.json is parsed
    // below and the second start begins with a fresh one.
    VorlekProcess p({}, s.env(std::string(kSettingsPrelude) + R"JS(
(async () => {
  await openView();
  await change('opname', 'clipSeconds', 600);
  await change('opname', 'captureSource', 'game');
  await change('opname', 'monitorId', document.querySelector('#sMonitor option').value);
  await change('opname', 'fps', 30);
  await change('audio', 'discordAudio', 'mix');
  await change('audio', 'systemAudio', false);
  await change('audio', 'micVolume', 1.5);
  await change('camera', 'cameraSize', 0.3);
  await change('camera', 'cameraBake', true);
  await change('camera', 'keyOverlay', true);
  await change('sneltoetsen', 'clipHold', true);
  await change('sneltoetsen', 'voicePhrase', 'vorlek clip');
  await change('sneltoetsen', 'soundVolume', 0.4);
  await change('opslag', 'storageLimitGB', 100);
  await change('opslag', 'autoUploadKinds', 'auto');
  showPanel('camera');
  document.querySelector('[data-corner-for="cameraPos"] [data-v="tl"]').click();
  await until(() => state.settings.cameraPos === 'tl');

  // Per game: a game typed by name, then its frame rate.
  showPanel('pergame');
  document.getElementById('pgAdd').value = '__other';
  document.getElementById('pgAddBtn').click();
  await until(() => !document.getElementById('askModal').classList.contains('hidden'));
  document.getElementById('askInput').value = 'Deep Rock';
  document.getElementById('askOk').click();
  await until(() => document.querySelector('.pg-row select[data-k="fps"]'));
  const fps = document.querySelector('.pg-row select[data-k="fps"]');
  fps.value = '144';
  fps.dispatchEvent(new Event('change', { bubbles: true }));
  await until(() => state.settings.gameProfiles['Deep Rock'] && state.settings.gameProfiles['Deep Rock'].fps === 144);

  showPanel('auto');
  await until(() => document.querySelectorAll('#acGames .set-row').length === 4);
  document.querySelector('[data-ac="deaths"]').nextElementSibling.click();
  await until(() => state.settings.autoClip.deaths === true);
  const pre = document.querySelector('[data-ac="pre"]');
  pre.value = '20';
  pre.dispatchEvent(new Event('change', { bubbles: true }));
  await until(() => state.settings.autoClip.deaths === true && state.settings.autoClip.pre === 20);
  await log('auto badges=' + Array.from(document.querySelectorAll('#acGames .sr-ctl')).map((c) => c.innerText.trim()).join('|'));

  // The camera test on a machine without a webcam: the program's sentence.
  showPanel('camera');
  document.getElementById('btnCamTest').click();
  await until(() => document.getElementById('btnCamTest').textContent === 'Opnieuw testen');
  await log('camera test=' + document.getElementById('camTestMsg').textContent);

  // Performance tiles read while the view is open and stop once it is left.
  let reads = 0;
  const metrics = vor.app.metrics;
  vor.app.metrics = () => { reads++; return metrics(); };
  showPanel('prestaties');
  await until(() => document.getElementById('pfRam').textContent !== '–');
  await log('perf ram=' + /^\d+ MB$/.test(document.getElementById('pfRam').textContent) + ' cpu=' + /%$/.test(document.getElementById('pfCpu').textContent));
  go('clips');
  await sleep(2500);
  const after = reads;
  await sleep(4500);
  await log('reads after leaving=' + (reads - after));

  // A real key press in the clip hotkey field.
  go('settings');
  showPanel('sneltoetsen');
  await sleep(500);
  ctl('sneltoetsen', 'hotkeyClip').focus();
  await log('waiting=' + ctl('sneltoetsen', 'hotkeyClip').value);
  await log('press keys');
  await until(() => state.settings.hotkeyClip === 'Shift+F7', 20000);
  await log('hotkey=' + state.settings.hotkeyClip);
  await log('done');
})();
)JS"));
    // An empty id means no main window was found; xdotool needs the id both before the page
    // focuses the field and again before the keys.
    const std::string id = main_window();
    ASSERT_FALSE(id.empty()) << p.all_err();
    // The window has the keyboard focus before the page focuses the field.
    s.x({"xdotool", "windowactivate", "--sync", id});
    // The page logs "press keys" only after it has focused the clip hotkey field and logged its
    // waiting text, so the keys below come after the field listens.
    ASSERT_TRUE(p.wait_line("[test] press keys", 90s)) << p.all_err();
    // The window is activated again right before the keys, and 300 ms pass, so the press goes to
    // the window whose field the page has just focused.
    s.x({"xdotool", "windowactivate", "--sync", id});
    std::this_thread::sleep_for(300ms);
    // xdotool sends shift+F7; the page then waits up to 20 s for state.settings.hotkeyClip to read
    // "Shift+F7", the same form checked in the log and in the file.
    s.x({"xdotool", "key", "shift+F7"});
    ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
    // change() logs "not saved: <key>" when a value does not reach state.settings within its 20 s
    // wait, so no such line means every change() call was saved.
    EXPECT_FALSE(p.has_line("[test] not saved")) << p.all_err();
    EXPECT_TRUE(p.has_line("[test] waiting=Druk een toets…"));
    EXPECT_TRUE(p.has_line("[test] hotkey=Shift+F7")) << p.all_err();
    // Either answer passes: the sentence for a machine without a webcam, or the check mark.
    EXPECT_TRUE(p.has_line("[test] camera test=Geen webcam gevonden.") || p.has_line("[test] camera test=✓")) << p.all_err();
    EXPECT_TRUE(p.has_line("[test] perf ram=true cpu=true")) << p.all_err();
    // vor.app.metrics was wrapped to count calls; after leaving the view the count is taken 2.5 s
    // later, and the next 4.5 s must add no read at all.
    EXPECT_TRUE(p.has_line("[test] reads after leaving=0")) << p.all_err();
    // The four rows of #acGames joined by "|": the first and last show "Niet gevonden", the middle
    // two have empty text.
    EXPECT_TRUE(p.has_line("[test] auto badges=Niet gevonden|||Niet gevonden")) << p.all_err();
  }

  // Read once the first program has gone out of scope. A number that json(600) equals could also
  // be stored as 600.0, so the integer type is checked on its own next.
  const json saved = json::parse(read_file(s.settings_file()));
  EXPECT_EQ(saved["clipSeconds"], json(600));
  EXPECT_TRUE(saved["clipSeconds"].is_number_integer());
  EXPECT_EQ(saved["captureSource"], json("game"));
  EXPECT_TRUE(saved["monitorId"].is_string()) << saved["monitorId"];
  EXPECT_EQ(saved["fps"], json(30));
  EXPECT_EQ(saved["discordAudio"], json("mix"));
  EXPECT_EQ(saved["systemAudio"], json(false));
  EXPECT_EQ(saved["micVolume"], json(1.5));
  EXPECT_EQ(saved["cameraSize"], json(0.3));
  EXPECT_EQ(saved["cameraBake"], json(true));
  EXPECT_EQ(saved["keyOverlay"], json(true));
  EXPECT_EQ(saved["cameraPos"], json("tl"));
  EXPECT_EQ(saved["clipHold"], json(true));
  EXPECT_EQ(saved["voicePhrase"], json("vorlek clip"));
  EXPECT_EQ(saved["soundVolume"], json(0.4));
  EXPECT_EQ(saved["storageLimitGB"], json(100));
  EXPECT_EQ(saved["autoUploadKinds"], json("auto"));
  // gameProfiles must hold exactly one game, the name typed into the prompt that the "__other"
  // choice opened, with fps as its only key.
  EXPECT_EQ(saved["gameProfiles"], (json{{"Deep Rock", {{"fps", 144}}}}));
  EXPECT_EQ(saved["autoClip"]["deaths"], json(true));
  EXPECT_EQ(saved["autoClip"]["pre"], json(20));
  // The page never sets post; the 5 is what the program writes next to the changed deaths and pre.
  EXPECT_EQ(saved["autoClip"]["post"], json(5));
  EXPECT_EQ(saved["hotkeyClip"], json("Shift+F7"));

  // A second start shows every stored value.
  VorlekProcess p2({}, s.env(std::string(kSettingsPrelude) + R"JS(
(async () => {
  await openView();
  const v = (panel, key) => { const el = ctl(panel, key); return el.type === 'checkbox' ? el.checked : el.value; };
  await log('shown=' + [v('opname', 'clipSeconds'), v('opname', 'captureSource'), v('opname', 'fps'), v('audio', 'discordAudio'),
    v('audio', 'systemAudio'), v('audio', 'micVolume'), v('camera', 'cameraSize'), v('camera', 'cameraBake'),
    v('sneltoetsen', 'hotkeyClip'), v('sneltoetsen', 'clipHold'), v('opslag', 'storageLimitGB')].join(','));
  await log('corner=' + document.querySelector('[data-corner-for="cameraPos"] .on').dataset.v);
  await log('profile=' + document.querySelector('.pg-row').dataset.g + ':' + document.querySelector('.pg-row select[data-k="fps"]').value);
  showPanel('auto');
  await until(() => document.querySelectorAll('#acGames .set-row').length === 4);
  await log('auto=' + document.querySelector('[data-ac="deaths"]').checked + ',' + document.querySelector('[data-ac="pre"]').value);
  for (const panel of ['opname', 'audio', 'camera', 'sneltoetsen', 'pergame', 'opslag', 'prestaties', 'auto']) {
    showPanel(panel);
    await sleep(panel === 'audio' || panel === 'prestaties' ? 1500 : 600);
    await log('shot:' + panel);
    await sleep(1500);
  }
  await log('done');
})();
)JS"));
  // Waits panel by panel; after each "shot:" line the page keeps that panel shown for 1500 ms, so
  // the screenshot catches the panel that was just named.
  for (const char* panel : {"opname", "audio", "camera", "sneltoetsen", "pergame", "opslag", "prestaties", "auto"}) {
    ASSERT_TRUE(p2.wait_line(std::string("[test] shot:") + panel, 60s)) << panel << "\n" << p2.all_err();
    s.screenshot(std::string("settings-") + panel);
  }
  ASSERT_TRUE(p2.wait_line("[test] done", 30s)) << p2.all_err();
  // The values follow the order of the page's v() list; switches show as true or false, other
  // controls as their value strings, so 600 and 1.5 come back as text.
  EXPECT_TRUE(p2.has_line("[test] shown=600,game,30,mix,false,1.5,0.3,true,Shift+F7,true,100")) << p2.all_err();
  EXPECT_TRUE(p2.has_line("[test] corner=tl"));
  EXPECT_TRUE(p2.has_line("[test] profile=Deep Rock:144"));
  EXPECT_TRUE(p2.has_line("[test] auto=true,20"));
}

}  // namespace
}  // namespace vorlek::test
