// Page tests of the settings view in headless Chromium against the stand-in
// program (mock_host.js), with the settings channels answered here. Usage:
// node settings_test.mjs [group…]; exits non-zero on a failure.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openPage, runTests, ROOT, sleep, until } from './harness.mjs';

const tests = [];
const test = (group, name, fn) => tests.push({ group, name, fn });
const callsOf = (page, ch) => page.evaluate((c) => mock.calls.filter((x) => x.ch === c).map((x) => x.args), ch);
const toastTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => (t.classList.contains('err') ? 'err:' : '') + t.innerText.replace(/\n/g, ' | ')));
const clearToasts = (page) => page.evaluate(() => (document.getElementById('toasts').innerHTML = ''));

// The settings channels as the program answers them: a store that keeps only
// known keys, displays, encoders, devices and apps the test can change.
function seed(arg) {
  const S = mock.settings;
  Object.assign(S, {
    recordMode: 'always', captureSource: 'screen', monitorId: null, resolution: '1080', fps: 60, quality: 'high', encoder: 'auto',
    systemAudio: true, audioSource: 'game', discordAudio: 'separate', extraApps: [], mic: false, micDeviceId: 'default', micVolume: 1,
    allowVirtualCam: false, camera: false, cameraDeviceId: 'default', cameraPos: 'br', cameraSize: 0.22, cameraBake: false,
    keyOverlay: false, clipHold: false, extraClips: [], voiceClip: false, voicePhrase: 'clip dat', overlay: true, winNotifs: true,
    clipSound: true, soundVolume: 0.7, discordPresence: true, gameProfiles: {}, saveDir: '/home/u/Vorlek', linkAfterClip: true,
    autoUpload: false, autoUploadKinds: 'all', autoUploadPrivacy: 'private', autoUploadRecordings: false,
    autoClip: { enabled: true, kills: true, multiOnly: false, wins: true, deaths: false, pre: 15, post: 5, games: {} },
  }, arg.settings || {});
  Object.assign(mock.rec, arg.rec || {});
  for (const c of arg.clips || []) mock.clips.push(mock.clip(c));
  mock.displays = arg.displays || [{ id: 'a0o0', label: 'Scherm 1 — 1920×1080 @ 60 Hz (hoofdscherm)', width: 1920, height: 1080, hz: 60, primary: true }];
  mock.devices = arg.devices || { mics: [{ id: 'm1', name: 'USB-microfoon', default: true }], cams: [{ id: 'c1', name: 'Webcam HD' }] };
  mock.apps = arg.apps || [{ name: 'Spotify.exe', active: true }, { name: 'Discord.exe', active: true }];
  mock.metrics = 0;
  const answers = {
    'settings:set': (patch) => {
      if (mock.setFails) throw mock.setFails;
      for (const [k, v] of Object.entries(patch || {})) if (k in S) S[k] = v;
      return JSON.parse(JSON.stringify(S));
    },
    'settings:get': () => JSON.parse(JSON.stringify(S)),
    'settings:displays': () => mock.displays,
    'settings:encoders': () => ['h264_nvenc', 'libx264'],
    'settings:devices': () => mock.devices,
    'audio:available': () => true,
    'audio:apps': () => mock.apps,
    'app:info': () => ({ version: '2.3.2' }),
    'app:metrics': () => ({ cpu: 1.5 + mock.metrics++, ramMb: 210, processes: 3 }),
    'app:testSound': () => null,
    'voice:state': () => 'Uit',
    'discord:status': () => ({ ok: true, state: 'verbonden', text: 'Verbonden met Discord.' }),
    'discord:retry': () => null,
    'settings:testCam': (id) => mock.cam || { ok: true, name: 'Webcam HD', path: '/data/camtest.jpg' },
    'settings:chooseDir': () => mock.dir === undefined ? '/media/clips' : mock.dir,
    'auto:status': () => mock.auto || { port: 3741, listening: true, cs2: { found: true, installed: false, live: false }, dota: { found: false } },
    'auto:install': (g) => {
      if (g === 'dota') throw 'Dota 2 niet gevonden in je Steam-bibliotheek.';
      mock.auto = { cs2: { found: true, installed: true, live: false } };
      return 'CS2 gekoppeld. Start CS2 (opnieuw) en het werkt vanzelf.';
    },
  };
  for (const [ch, fn] of Object.entries(answers)) if (!(arg.missing || []).includes(ch)) mock.answer(ch, fn);
}

async function settingsPage(browser, arg = {}) {
  const p = await openPage(browser, { seed, seedArg: arg });
  await until(p.page, () => !document.getElementById('splash') || document.getElementById('splash').classList.contains('out'), null, 'start-up');
  await p.page.evaluate(() => go('settings'));
  await until(p.page, () => mock.calls.some((c) => c.ch === 'app:info'), null, 'settings loaded');
  await sleep(100);
  return p;
}
// A switch is clicked where the user clicks it: its track.
async function flip(page, sel, on) {
  if ((await page.$eval(sel, (e) => e.checked)) !== on) await page.locator(sel).locator('xpath=following-sibling::i').click();
}
const stored = (page) => page.evaluate(() => JSON.parse(JSON.stringify(mock.settings)));

// ---------------------------------------------------------------- frame
test('frame', 'navigation, panels and large icons', async (b) => {
  const { page, errors } = await settingsPage(b);
  const nav = await page.$$eval('#setNav a', (as) => as.map((a) => a.dataset.panel + ':' + a.textContent));
  assert.deepEqual(nav.slice(0, 7), ['opname:🔴Opname', 'audio:🎧Audio', 'camera:📷Camera & overlays', 'pergame:🎮Per game',
    'sneltoetsen:⌨Sneltoetsen', 'chatclip:💬Stream-chat (!clip)', 'auto:⚡Automatisch clippen']);
  assert.equal(await page.$eval('#setPanels .panel.on', (p) => p.dataset.panel), 'opname');
  assert.ok(await page.$eval('#setPanels .panel.on #recHealth', (e) => !!e), 'health card in "Opname"');
  for (const p of ['audio', 'pergame', 'chatclip', 'prestaties']) {
    await page.click(`#setNav a[data-panel="${p}"]`);
    assert.deepEqual(await page.$$eval('.set-nav a.on, .set-panels .panel.on', (els) => els.map((e) => e.dataset.panel)), [p, p]);
  }
  assert.equal(await page.$eval('.panel[data-panel="pergame"] .ph-ico', (e) => e.textContent), '🎮');
  assert.equal(await page.$eval('#setPanels .panel[data-panel="pergame"]', (e) => e.firstElementChild.className), 'ph-ico');
  assert.deepEqual(errors, []);
});

test('frame', 'every control saves its key with the right JSON type', async (b) => {
  const { page } = await settingsPage(b);
  const cases = [
    ['opname', 'recordMode', 'select', 'games', 'games'],
    ['opname', 'clipSeconds', 'select', '600', 600],
    ['opname', 'captureSource', 'select', 'game', 'game'],
    ['opname', 'resolution', 'select', '1440', '1440'],
    ['opname', 'fps', 'select', '120', 120],
    ['opname', 'encoder', 'select', 'libx264', 'libx264'],
    ['opname', 'monitorId', 'select', 'a0o0', 'a0o0'],
    ['audio', 'systemAudio', 'check', false, false],
    ['audio', 'discordAudio', 'select', 'mix', 'mix'],
    ['audio', 'mic', 'check', true, true],
    ['audio', 'micDeviceId', 'select', 'm1', 'm1'],
    ['audio', 'micVolume', 'range', '1.5', 1.5],
    ['camera', 'cameraDeviceId', 'select', 'c1', 'c1'],
    ['camera', 'cameraSize', 'range', '0.3', 0.3],
    ['camera', 'cameraBake', 'check', true, true],
    ['sneltoetsen', 'clipHold', 'select', 'true', true],
    ['sneltoetsen', 'voicePhrase', 'select', 'clip that', 'clip that'],
    ['sneltoetsen', 'soundVolume', 'range', '0.4', 0.4],
    ['opslag', 'storageLimitGB', 'select', '50', 50],
    ['opslag', 'autoUploadPrivacy', 'select', 'public', 'public'],
  ];
  for (const [panel, key, kind, value, want] of cases) {
    await page.click(`#setNav a[data-panel="${panel}"]`);
    const sel = `.panel[data-panel="${panel}"] [data-s="${key}"]`;
    if (kind === 'select') await page.selectOption(sel, String(value));
    else if (kind === 'check') await flip(page, sel, value);
    else await page.$eval(sel, (el, v) => { el.value = v; el.dispatchEvent(new Event('change', { bubbles: true })); }, value);
    await until(page, (k) => mock.calls.some((c) => c.ch === 'settings:set' && c.args[0] && k in c.args[0]), key, key);
    const sets = await callsOf(page, 'settings:set');
    assert.deepEqual(sets.at(-1)[0], { [key]: want }, key);
  }
  await until(page, () => document.querySelectorAll('#toasts .toast').length >= 1, null, 'toast');
  assert.ok((await toastTexts(page)).every((t) => t === 'Opgeslagen'));
});

test('frame', 'a failed save says so and shows the stored values again', async (b) => {
  const { page } = await settingsPage(b);
  await page.evaluate(() => (mock.setFails = 'Sneltoets niet beschikbaar: "F8"'));
  await page.selectOption('.panel[data-panel="opname"] [data-s="fps"]', '30');
  await until(page, () => document.querySelector('#toasts .toast.err'), null, 'error toast');
  assert.deepEqual(await toastTexts(page), ['err:Niet opgeslagen | Sneltoets niet beschikbaar: "F8"']);
  await until(page, () => document.querySelector('.panel[data-panel="opname"] [data-s="fps"]').value === '60', null, 'reloaded');
});

test('frame', 'loading: main display, vanished devices, encoders and failed lists', async (b) => {
  const { page } = await settingsPage(b, {
    displays: [{ id: 'a0o0', label: 'Scherm 1 — 1280×1024', width: 1280, height: 1024, hz: null, primary: false },
      { id: 'a1o0', label: 'Scherm 2 — 2560×1440 @ 144 Hz (hoofdscherm)', width: 2560, height: 1440, hz: 144, primary: true }],
    settings: { micDeviceId: 'gone', encoder: 'h264_amf' },
  });
  assert.equal(await page.$eval('#sMonitor', (e) => e.value), 'a1o0');
  assert.equal(await page.$eval('#sMic', (e) => e.value), 'default');
  assert.deepEqual(await page.$$eval('#sEncoder option', (o) => o.map((x) => x.textContent)), ['Automatisch (GPU als het kan)', 'NVIDIA NVENC', 'CPU (x264)']);
  assert.equal(await page.$eval('#sEncoder', (e) => e.selectedIndex), -1, 'an encoder no longer detected selects nothing');
  assert.deepEqual(await page.$$eval('#sMic option', (o) => o.map((x) => x.textContent)), ['Standaard (systeem)', 'USB-microfoon (standaard)']);
  assert.equal((await stored(page)).monitorId, null, 'shown, not saved');
  assert.equal((await callsOf(page, 'settings:set')).length, 0);
  assert.equal(await page.textContent('#sResInfo'), 'Je scherm: 2560×1440 · 144 Hz');

  const two = await settingsPage(b, { missing: ['settings:displays', 'settings:devices', 'settings:encoders'] });
  assert.equal(await two.page.$$eval('#sMonitor option', (o) => o.length), 0);
  assert.deepEqual(await two.page.$$eval('#sCam option', (o) => o.map((x) => x.textContent)), ['Geen camera gevonden']);
  assert.ok((await toastTexts(two.page)).some((t) => t.startsWith('err:Er ging iets mis')));
  assert.equal(await two.page.textContent('#sResInfo'), '1080p is de beste balans');
});

test('frame', 'resolution and clip-length lines, presets', async (b) => {
  const { page } = await settingsPage(b, {
    displays: [{ id: 'd', label: 'Scherm 1 — 2560×1440 @ 59.9 Hz (hoofdscherm)', width: 2560, height: 1440, hz: 59.9, primary: true }],
    rec: { kbps: 16000 },
  });
  const line = async (sel, key, v) => {
    await page.selectOption(`.panel[data-panel="opname"] [data-s="${key}"]`, v);
    await sleep(150);
    return page.textContent(sel);
  };
  assert.equal(await line('#sClipInfo', 'clipSeconds', '3600'), 'Buffer gebruikt ±7.4 GB schijfruimte, opslaan duurt langer');
  assert.equal(await line('#sClipInfo', 'clipSeconds', '300'), 'Hoe ver terug een clip gaat');
  await page.evaluate(() => (state.rec = null));
  assert.equal(await line('#sClipInfo', 'clipSeconds', '600'), 'Buffer gebruikt ±0.9 GB schijfruimte, opslaan duurt langer');
  assert.equal(await line('#sResInfo', 'fps', '60'), 'Je scherm: 2560×1440 · 60 Hz');
  assert.equal(await line('#sResInfo', 'fps', '120'), 'Je scherm: 2560×1440 · 60 Hz — je scherm doet max 60 fps');
  await page.click('#setNav a[data-panel="sneltoetsen"]');
  await page.selectOption('.panel[data-panel="sneltoetsen"] [data-s="clipSeconds"]', '3600');
  await until(page, () => document.getElementById('sClipInfo').textContent === 'Buffer gebruikt ±5.6 GB schijfruimte, opslaan duurt langer', null, 'line from the other panel');
  assert.equal(await page.$eval('.panel[data-panel="opname"] [data-s="clipSeconds"]', (e) => e.value), '3600');
  await page.click('#setNav a[data-panel="opname"]');
  await clearToasts(page);
  await page.click('[data-preset="4k60"]');
  await until(page, () => document.querySelectorAll('#toasts .toast').length === 2, null, 'two toasts');
  assert.deepEqual(await toastTexts(page), ['Opgeslagen', 'Opname-instelling: 4K · 60 fps | Werkt op een 4K-scherm; ±650 MB per minuut']);
  const s = await stored(page);
  assert.deepEqual([s.resolution, s.fps, s.quality], ['2160', 60, 'high']);
  assert.deepEqual(await page.$$eval('.panel[data-panel="opname"] select', (sels) => sels.filter((x) => ['resolution', 'fps', 'quality'].includes(x.dataset.s)).map((x) => x.selectedOptions[0].textContent)),
    ['4K (2160p)', '60 fps', 'Hoog']);
  await until(page, () => document.getElementById('sResInfo').textContent.includes('4K'), null, '4K warning');
  assert.equal(await page.textContent('#sResInfo'), 'Je scherm: 2560×1440 · 60 Hz — 4K vraagt een 4K-scherm, je neemt op in 1440p');
});

test('frame', 'extra apps, corner picker and the camera test', async (b) => {
  const { page } = await settingsPage(b, { settings: { extraApps: ['obs64.exe'] } });
  await page.click('#setNav a[data-panel="audio"]');
  await until(page, () => document.querySelectorAll('#sApps .chk').length === 2, null, 'apps');
  assert.deepEqual(await page.$$eval('#sApps .chk', (ls) => ls.map((l) => l.innerText.trim() + (l.querySelector('input').checked ? ' ✓' : '') + (l.querySelector('.live') ? ' •' : ''))),
    ['Spotify •', 'obs64 ✓']);
  await page.locator('#sApps input[data-app="Spotify.exe"]').check({ force: true });
  await until(page, () => mock.settings.extraApps.length === 2, null, 'saved apps');
  assert.deepEqual((await stored(page)).extraApps, ['Spotify.exe', 'obs64.exe']);
  await page.locator('#sApps input[data-app="obs64.exe"]').uncheck({ force: true });
  await until(page, () => mock.settings.extraApps.length === 1, null, 'unchecked');
  // Only Discord (on its own track anyway) and nothing chosen: the hint.
  await page.evaluate(() => { mock.apps = [{ name: 'Discord.exe', active: true }]; mock.settings.extraApps = []; state.settings.extraApps = []; });
  await page.click('#sAppsRefresh');
  await until(page, () => !document.querySelector('#sApps .chk'), null, 'empty list');
  assert.equal(await page.textContent('#sApps'), 'Geen apps met geluid gevonden. Start bv. Spotify en klik op verversen.');

  await page.click('#setNav a[data-panel="camera"]');
  await page.click('[data-corner-for="cameraPos"] [data-v="tl"]');
  await until(page, () => mock.settings.cameraPos === 'tl', null, 'corner');
  assert.deepEqual(await page.$$eval('[data-corner-for] .on', (x) => x.map((b) => b.dataset.v)), ['tl']);
  await page.click('#btnCamTest');
  await until(page, () => !document.getElementById('camTestImg').classList.contains('hidden'), null, 'picture');
  assert.equal(await page.textContent('#camTestMsg'), '✓ Webcam HD werkt.');
  assert.equal(await page.textContent('#btnCamTest'), 'Opnieuw testen');
  const first = await page.getAttribute('#camTestImg', 'src');
  await sleep(5);
  await page.click('#btnCamTest');
  await until(page, (f) => document.getElementById('camTestImg').getAttribute('src') !== f, first, 'new picture');
  await page.evaluate(() => (mock.cam = { ok: true, live: true }));
  await page.click('#btnCamTest');
  await until(page, () => document.getElementById('camTestMsg').textContent.includes('replay-buffer'), null, 'live');
  assert.ok(await page.$eval('#camTestImg', (i) => i.classList.contains('hidden')));
  await page.evaluate(() => (mock.cam = { ok: false, error: 'Geen camera gevonden.' }));
  await page.click('#btnCamTest');
  await until(page, () => document.getElementById('camTestMsg').textContent === 'Geen camera gevonden.', null, 'failed');
  assert.deepEqual((await toastTexts(page)).filter((t) => t.startsWith('err')), []);
  assert.deepEqual((await callsOf(page, 'settings:testCam')).at(-1), ['default']);
});

// ---------------------------------------------------------------- hotkeys
test('hotkeys', 'key events give the accelerators of the shared table', async (b) => {
  const cases = JSON.parse(fs.readFileSync(ROOT + '/tests/unit/golden/hotkey_accelerators.json', 'utf8'));
  const { page } = await settingsPage(b);
  const got = await page.evaluate((list) => list.map((c) => keyToAcc(new KeyboardEvent('keydown', c.event))), cases);
  assert.deepEqual(got, cases.map((c) => c.acc));
});

test('hotkeys', 'capturing keys in the fields and extra rows', async (b) => {
  const { page } = await settingsPage(b, { settings: { extraClips: [{ key: 'F6', seconds: 60, hold: false }, { key: 'F7', seconds: 77, hold: true }] } });
  await page.click('#setNav a[data-panel="sneltoetsen"]');
  const clip = page.locator('input.hotkey[data-s="hotkeyClip"]');
  await clip.click();
  assert.equal(await clip.inputValue(), 'Druk een toets…');
  await page.keyboard.down('Shift');
  await sleep(50);
  assert.equal(await clip.inputValue(), 'Druk een toets…');
  await page.keyboard.press('F8');
  await page.keyboard.up('Shift');
  await until(page, () => mock.settings.hotkeyClip === 'Shift+F8', null, 'Shift+F8');
  assert.equal(await clip.inputValue(), 'Shift+F8');
  const n = (await callsOf(page, 'settings:set')).length;
  await clip.click();
  await page.keyboard.press('Escape');
  assert.equal(await clip.inputValue(), 'Shift+F8');
  const shot = page.locator('input.hotkey[data-s="hotkeyScreenshot"]');
  await shot.click();
  await page.click('.panel[data-panel="sneltoetsen"] h2');
  assert.equal(await shot.inputValue(), 'F9');
  await shot.click();
  await page.keyboard.press('Tab');
  await until(page, () => mock.settings.hotkeyScreenshot === 'Tab', null, 'Tab captured');
  assert.equal((await callsOf(page, 'settings:set')).length, n + 1, 'Escape and a click elsewhere save nothing');

  assert.deepEqual(await page.$$eval('#extraClips .sr-label b', (x) => x.map((e) => e.textContent)), ['✂️ Clip 2', '✂️ Clip 3']);
  assert.equal(await page.$eval('#extraClips [data-i="1"] select[data-x="seconds"]', (s) => s.selectedIndex), -1);
  await page.click('#sAddHotkey');
  await until(page, () => document.querySelectorAll('#extraClips [data-i]').length === 3, null, 'added row');
  assert.deepEqual((await stored(page)).extraClips[2], { key: '', seconds: 120, hold: false });
  await page.locator('#extraClips [data-i="2"] input.hotkey').click();
  await page.keyboard.press('Control+Alt+K');
  await until(page, () => mock.settings.extraClips[2].key === 'CommandOrControl+Alt+K', null, 'extra key');
  await page.selectOption('#extraClips [data-i="2"] select[data-x="hold"]', '1');
  await until(page, () => mock.settings.extraClips[2].hold === true, null, 'hold');
  await page.selectOption('#extraClips [data-i="2"] select[data-x="seconds"]', '300');
  await until(page, () => mock.settings.extraClips[2].seconds === 300, null, 'seconds');
  await page.click('#extraClips [data-i="0"] [data-x="del"]');
  await until(page, () => mock.settings.extraClips.length === 2, null, 'deleted');
  assert.deepEqual(await page.$$eval('#extraClips .sr-label b', (x) => x.map((e) => e.textContent)), ['✂️ Clip 2', '✂️ Clip 3']);
  assert.deepEqual((await stored(page)).extraClips, [{ key: 'F7', seconds: 77, hold: true }, { key: 'CommandOrControl+Alt+K', seconds: 300, hold: true }]);
});

test('hotkeys', 'voice and Discord status; a failing poll stays quiet', async (b) => {
  const { page } = await openPage(b, { seed, seedArg: {}, clock: true });
  await page.clock.runFor(8000);
  await page.evaluate(() => go('settings'));
  await page.clock.runFor(4000);
  assert.equal(await page.textContent('#sVoiceState'), 'Uit');
  await page.evaluate(() => mock.emit('voice:state', 'Luisteren…'));
  assert.equal(await page.textContent('#sVoiceState'), 'Luisteren…');
  assert.equal(await page.textContent('#sDcState'), '✓ Verbonden met Discord.');
  assert.equal(await page.$eval('#sDcState', (e) => e.style.color), 'rgb(74, 222, 128)');
  await page.evaluate(() => { document.getElementById('toasts').innerHTML = ''; mock.fail('discord:status', 'kapot'); });
  await page.clock.runFor(10000);
  assert.equal(await page.$$eval('#toasts .toast', (t) => t.length), 0);
  await page.evaluate(() => mock.calls.splice(0));
  await page.evaluate(() => go('clips'));
  await page.clock.runFor(7000);
  assert.equal((await callsOf(page, 'discord:status')).length, 0, 'no polls outside the settings view');
});

test('hotkeys', 'key-overlay preview runs only while shown', async (b) => {
  const { page } = await settingsPage(b);
  assert.equal(await page.$$eval('#koBoard .ko-key', (k) => k.length), 28);
  await page.click('#setNav a[data-panel="camera"]');
  const seen = [];
  for (let i = 0; i < 9; i++) {
    seen.push(await until(page, (prev) => { const k = document.querySelector('#koBoard .ko-key.lit'); return k && k.dataset.k + '@' + koStep !== prev && k.dataset.k + '@' + koStep; }, seen.at(-1), 'lit'));
  }
  const keys = seen.map((s) => s.split('@')[0]);
  assert.ok(keys.includes('rmb') && !keys.includes('r'), keys.join(','));
  await page.click('#setNav a[data-panel="opname"]');
  const step = await page.evaluate(() => koStep);
  await sleep(1000);
  assert.equal(await page.evaluate(() => koStep), step);
});

test('hotkeys', 'posting a clip to Discord through the pick dialog', async (b) => {
  const { page } = await settingsPage(b);
  await page.evaluate(() => {
    mock.answer('cloud:req', (m, route, body) => {
      if (route === '/api/discord/servers') return mock.bot || { enabled: true, add_url: 'https://discord.test/add', servers: [
        { id: 7, name: 'Squad', channel: 'clips', ready: true }, { id: 8, name: 'Half', channel: '', ready: false }] };
      return body.server === 7 ? {} : { error: 'nee' };
    });
  });
  await page.evaluate(() => pickDiscord('abc'));
  await until(page, () => document.querySelector('#pkList [data-srv]'), null, 'servers');
  assert.equal(await page.textContent('#pkTitle'), 'Posten in Discord');
  assert.deepEqual(await page.$$eval('#pkList button', (bs) => bs.map((x) => x.innerText.replace(/\n/g, ' '))), ['Squad # clips', '+ Server toevoegen Zet de Vorlek-bot in je Discord-server']);
  await page.click('#pkList [data-add]');
  await until(page, () => mock.calls.some((c) => c.ch === 'app:openExternal'), null, 'add link');
  await page.click('#pkList [data-srv="0"]');
  await until(page, () => document.getElementById('pickModal').classList.contains('hidden'), null, 'closed');
  assert.deepEqual((await callsOf(page, 'cloud:req')).at(-1), ['POST', '/api/discord/share', { server: 7, clip: 'abc' }]);
  assert.ok((await toastTexts(page)).includes('Gepost in Discord | Met knoppen om te kijken en Vorlek te downloaden'));
  await page.evaluate(() => { mock.bot = { enabled: false }; pickDiscord('abc'); });
  await until(page, () => document.getElementById('pkList').textContent === 'De Vorlek-bot staat nog niet aan op de website.', null, 'bot off');
});

// ---------------------------------------------------------------- per game, storage, performance
test('pergame', 'profiles: add, change, reset, remove, other game, failure', async (b) => {
  const { page } = await settingsPage(b, { clips: [{ game: 'Valorant' }, { game: 'CS2' }, { game: '' }], rec: { game: 'apex' } });
  await page.click('#setNav a[data-panel="pergame"]');
  assert.equal(await page.textContent('#pgList'), 'Nog geen games. Voeg er hieronder een toe.');
  assert.deepEqual(await page.$$eval('#pgAdd option', (o) => o.map((x) => x.value)), ['CS2', 'Valorant', 'apex', '__other']);
  await page.selectOption('#pgAdd', 'CS2');
  await page.click('#pgAddBtn');
  await until(page, () => document.querySelector('.pg-row'), null, 'row');
  assert.deepEqual((await stored(page)).gameProfiles, { CS2: {} });
  assert.deepEqual(await page.$$eval('.pg-row select', (s) => s.map((x) => x.selectedOptions[0].textContent)), Array(5).fill('Standaard'));
  assert.deepEqual(await page.$$eval('#pgAdd option', (o) => o.map((x) => x.value)), ['Valorant', 'apex', '__other']);
  assert.ok((await toastTexts(page)).includes('Opgeslagen | Geldt vanaf de volgende keer dat je deze game speelt'));
  await page.selectOption('.pg-row select[data-k="fps"]', '144');
  await until(page, () => mock.settings.gameProfiles.CS2.fps === 144, null, 'fps');
  await page.selectOption('.pg-row select[data-k="resolution"]', '1440');
  await until(page, () => mock.settings.gameProfiles.CS2.resolution === '1440', null, 'resolution');
  await page.selectOption('.pg-row select[data-k="fps"]', '');
  await until(page, () => !('fps' in mock.settings.gameProfiles.CS2), null, 'back to Standaard');
  assert.deepEqual((await stored(page)).gameProfiles, { CS2: { resolution: '1440' } });

  // "Andere game…": a known name keeps its profile; cancelling saves nothing.
  await page.selectOption('#pgAdd', '__other');
  await page.click('#pgAddBtn');
  await page.fill('#askInput', '  CS2 ');
  await page.click('#askOk');
  await until(page, (n) => mock.calls.filter((c) => c.ch === 'settings:set').length === 5, null, 'save again');
  // The answer redraws the add list; choosing from it before then would be undone.
  await sleep(500);
  assert.deepEqual((await stored(page)).gameProfiles, { CS2: { resolution: '1440' } });
  await page.selectOption('#pgAdd', '__other');
  await page.click('#pgAddBtn');
  await page.click('#askCancel');
  await sleep(200);
  assert.equal((await callsOf(page, 'settings:set')).length, 5);

  await clearToasts(page);
  await page.evaluate(() => (mock.setFails = 'schijf vol'));
  await page.selectOption('.pg-row select[data-k="quality"]', 'low');
  await until(page, () => document.querySelector('#toasts .toast.err'), null, 'error toast');
  assert.deepEqual(await toastTexts(page), ['err:Niet opgeslagen | schijf vol']);
  await until(page, () => document.querySelector('.pg-row select[data-k="quality"]').value === '', null, 'list drawn again');
  await page.evaluate(() => (mock.setFails = null));
  await page.click('.pg-row [data-del]');
  await until(page, () => Object.keys(mock.settings.gameProfiles).length === 0, null, 'removed');
});

test('pergame', 'storage: folder, usage line; performance stops when the view is left', async (b) => {
  const { page } = await openPage(b, { seed, seedArg: {}, clock: true });
  await page.clock.runFor(8000);
  await page.evaluate(() => go('settings'));
  await page.clock.runFor(500);
  assert.equal(await page.textContent('#sDirShow'), '/home/u/Vorlek');
  assert.equal(await page.textContent('#sCloudUse'), 'Log in om te gebruiken');
  await page.evaluate(() => showPanel('opslag'));
  await page.click('#sDirPick');
  await page.clock.runFor(200);
  assert.equal((await stored(page)).saveDir, '/media/clips');
  assert.equal(await page.textContent('#sDirShow'), '/media/clips');
  await page.evaluate(() => (mock.dir = null));
  await page.click('#sDirPick');
  await page.clock.runFor(200);
  assert.equal((await stored(page)).saveDir, '/media/clips');

  await page.evaluate(() => showPanel('prestaties'));
  await page.clock.runFor(300);
  assert.equal(await page.textContent('#pfEnc'), 'NVIDIA');
  assert.match(await page.textContent('#pfCpu'), /^\d+(\.\d)?%$/);
  assert.equal(await page.textContent('#pfRam'), '210 MB');
  await page.clock.runFor(4100);
  const before = (await callsOf(page, 'app:metrics')).length;
  await page.evaluate(() => go('clips'));
  await page.clock.runFor(10000);
  const after = (await callsOf(page, 'app:metrics')).length;
  assert.ok(after - before <= 0, `readings after leaving: ${after - before}`);
  await page.evaluate(() => go('settings'));
  await page.clock.runFor(100);
  assert.ok((await callsOf(page, 'app:metrics')).length > after, 'an immediate reading on return');
});

test('pergame', 'usage line signed in', async (b) => {
  const { page } = await settingsPage(b, { settings: { loggedIn: true } });
  await page.evaluate(() => mock.answer('cloud:mine', () => ({ usage: 1.5 * 1024 ** 3, quota: 5 * 1024 ** 3, clips: [{}, {}, {}] })));
  await page.evaluate(() => renderCloud());
  await until(page, () => document.getElementById('sCloudUse').textContent !== '—', null, 'usage');
  assert.equal(await page.textContent('#sCloudUse'), '1.5 GB van 5 GB · 3 clips online');
});

// ---------------------------------------------------------------- automatic clips
test('auto', 'controls, game badges, linking and a failed save', async (b) => {
  const { page } = await settingsPage(b, { settings: { autoClip: { enabled: true, pre: 17, games: { lol: false } } } });
  await page.click('#setNav a[data-panel="auto"]');
  await until(page, () => document.querySelectorAll('#acGames .set-row').length === 4, null, 'games');
  assert.equal(await page.$eval('[data-ac="pre"]', (s) => s.selectedIndex), -1);
  assert.equal(await page.$eval('[data-ac="post"]', (s) => s.value), '5');
  assert.deepEqual(await page.$$eval('#acGames .set-row', (rows) => rows.map((r) => r.querySelector('b').textContent + ':' +
    r.querySelector('.sr-ctl').innerText.trim() + ':' + r.querySelector('[data-acgame]').checked)),
  ['Counter-Strike 2:Koppelen:true', 'FiveM::true', 'League of Legends::false', 'Dota 2:Niet gevonden:true']);
  await flip(page, '[data-ac="deaths"]', true);
  await until(page, () => mock.settings.autoClip.deaths === true, null, 'deaths');
  assert.deepEqual((await stored(page)).autoClip, { enabled: true, kills: true, multiOnly: false, wins: true, deaths: true, pre: 17, post: 5, games: { lol: false } });
  await page.selectOption('[data-ac="post"]', '12');
  await until(page, () => mock.settings.autoClip.post === 12, null, 'post');
  await flip(page, '[data-acgame="lol"]', true);
  await until(page, () => mock.settings.autoClip.games.lol === true, null, 'lol on');
  assert.equal(await page.$$eval('#toasts .toast', (t) => t.length), 0, 'no toast on success');
  await page.click('#acGames [data-link="cs2"]');
  await until(page, () => document.querySelector('#acGames .set-row .pill') && document.querySelector('#acGames .set-row .pill').textContent === 'Gekoppeld', null, 'linked');
  assert.deepEqual(await toastTexts(page), ['CS2 gekoppeld. Start CS2 (opnieuw) en het werkt vanzelf.']);
  await page.evaluate(() => (mock.setFails = 'schijf vol'));
  await flip(page, '[data-ac="kills"]', false);
  await until(page, () => document.querySelector('#toasts .toast.err'), null, 'error toast');
  assert.ok((await toastTexts(page)).includes('err:Niet opgeslagen | schijf vol'));
});

test('auto', 'live beats the link state; a failed status leaves no badges', async (b) => {
  const { page } = await settingsPage(b);
  await page.evaluate(() => (mock.auto = { cs2: { found: true, installed: false, live: true }, fivem: { live: true } }));
  await page.click('#setNav a[data-panel="auto"]');
  await until(page, () => document.querySelectorAll('#acGames .set-row').length === 4, null, 'games');
  assert.deepEqual(await page.$$eval('#acGames .sr-ctl', (c) => c.map((x) => x.innerText.trim())), ['● Actief', '● Actief', '', 'Niet gevonden']);
  await page.evaluate(() => mock.fail('auto:status', 'weg'));
  await page.click('#setNav a[data-panel="opname"]');
  await page.click('#setNav a[data-panel="auto"]');
  await until(page, () => document.querySelector('#acGames .sr-ctl').innerText.trim() === 'Niet gevonden', null, 'no status');
  assert.deepEqual(await page.$$eval('#acGames .sr-ctl', (c) => c.map((x) => x.innerText.trim())), ['Niet gevonden', '', '', 'Niet gevonden']);
});

// ---------------------------------------------------------------- runner
await runTests(tests);
