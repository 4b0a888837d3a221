// Page tests of the first-run tour in headless Chromium against the stand-in
// program (mock_host.js). The microphone is a stand-in too: a steady level
// the test sets, offered under one device name, or refused. The real program
// drives the tour's main road in tests/e2e/tour_e2e_test.cpp.
// Usage: node tour_test.mjs; exits non-zero on a failure.
import assert from 'node:assert/strict';
import { openPage, runTests, until } from './harness.mjs';

const tests = [];
const test = (name, fn) => tests.push({ group: 'tour', name, fn });
const saves = (page) => page.evaluate(() => mock.calls.filter((c) => c.ch === 'settings:set').map((c) => c.args[0]));
const toastTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.innerText.replace(/\n/g, ' | ')));
const stepShown = (page) => page.evaluate(() => $$('#onboard .ob-step').filter((s) => !s.classList.contains('hidden')).map((s) => Number(s.dataset.step)));

// A new user's settings answered like the program's store, one microphone,
// and the microphone stand-in: `mic.level(v)` sets its steady level (-1..1),
// `mic.deny` refuses access, `mic.live()` counts open tracks.
function seed(arg) {
  const S = mock.settings;
  Object.assign(S, { onboarded: false, mic: false, micDeviceId: 'default' }, arg.settings || {});
  for (const c of arg.clips || []) mock.clips.push(mock.clip(c));
  mock.answer('settings:set', (patch) => {
    for (const [k, v] of Object.entries(patch || {})) S[k] = v;
    return JSON.parse(JSON.stringify(S));
  });
  mock.answer('settings:devices', () => ({ mics: [{ id: 'm1', name: 'USB-microfoon', default: true }], cams: [] }));
  if (arg.failDevices) mock.fail('settings:devices', 'geen lijst');
  const ac = new AudioContext();
  const level = new ConstantSourceNode(ac, { offset: 0 });
  const out = ac.createMediaStreamDestination();
  level.connect(out);
  level.start();
  const tracks = [];
  window.mic = {
    deny: false,
    asked: [],
    level: (v) => (level.offset.value = v),
    live: () => tracks.filter((t) => t.readyState === 'live').length,
  };
  // The made-up origin of the tests is no secure one: the page gets no
  // microphone interface of the browser's own.
  const devices = {};
  Object.defineProperty(navigator, 'mediaDevices', { value: devices });
  devices.enumerateDevices = async () => [{ kind: 'audioinput', label: 'USB-microfoon', deviceId: 'dev-usb' }];
  devices.getUserMedia = async (c) => {
    mic.asked.push(JSON.stringify(c));
    if (mic.deny) throw new DOMException('Permission denied', 'NotAllowedError');
    const s = out.stream.clone();
    tracks.push(...s.getTracks());
    return s;
  };
}

async function tourPage(browser, arg = {}) {
  const p = await openPage(browser, { seed, seedArg: arg });
  await until(p.page, () => !$('#onboard').classList.contains('hidden'), null, 'the tour');
  return p;
}
const next = (page) => page.click('#obNext');

test('controls are preset from the settings; each step saves its choice; a length off the list saves 30', async (b) => {
  const { page, errors } = await tourPage(b, { settings: { clipSeconds: 45, hotkeyClip: '', mic: true, micDeviceId: 'm1' } });
  assert.equal(await page.$eval('#obKey', (e) => e.value), 'F8');
  assert.deepEqual(await page.$$eval('#obMic option', (os) => os.map((o) => o.value + ':' + o.textContent)), ['default:Standaard (systeem)', 'm1:USB-microfoon']);
  assert.equal(await page.$eval('#obMic', (e) => e.value), 'm1');
  assert.equal(await page.$eval('#obMicOn', (e) => e.checked), true);
  assert.deepEqual(await page.$$eval('#obLen .ob-choice.on', (bs) => bs.length), 0);
  assert.deepEqual(await stepShown(page), [0]);
  assert.equal(await page.$eval('#obBack', (e) => e.classList.contains('hidden')), true);

  // The key is saved when it is pressed; "Volgende" does not save it again.
  await page.click('#obKey');
  await page.keyboard.press('Shift+F6');
  await until(page, () => mock.settings.hotkeyClip === 'Shift+F6', null, 'key saved');
  await next(page);
  await page.uncheck('#obMicOn');
  await page.selectOption('#obMic', 'default');
  await next(page);
  await next(page);
  assert.deepEqual(await stepShown(page), [3]);
  assert.equal(await page.$eval('#obKeyName', (e) => e.textContent), 'Shift+F6');
  assert.equal(await page.$eval('#obNext', (e) => e.textContent), 'Klaar');
  assert.equal(await page.$$eval('#onboard .ob-dots i.on', (d) => d.length), 4);
  await next(page);
  await until(page, () => mock.settings.onboarded === true, null, 'onboarded');
  assert.deepEqual(await saves(page), [{ hotkeyClip: 'Shift+F6' }, { micDeviceId: 'default', mic: false }, { clipSeconds: 30 }, { onboarded: true }]);
  assert.equal(await page.$eval('#onboard', (e) => e.classList.contains('hidden')), true);
  assert.deepEqual(errors, []);
});

test('the meter follows the level, holds the microphone only on its step, and skipping saves nothing of the step', async (b) => {
  const { page, errors } = await tourPage(b);
  await page.evaluate(() => mic.level(40 / 128));
  await next(page);
  // A peak of 40 (silence is 128) fills half the bar.
  const width = await until(page, () => { const w = parseFloat($('#obMeter').style.width); return w > 0 && w; }, null, 'the meter');
  assert.ok(Math.abs(width - 50) <= 1.5, 'bar ' + width);
  assert.deepEqual(await page.evaluate(() => mic.asked), ['{"audio":{"deviceId":{"exact":"dev-usb"}}}'], 'the default device by its name');
  await next(page);
  await until(page, () => mic.live() === 0 && ob.stream === null, null, 'released on the next step');
  await page.click('#obBack');
  await until(page, () => mic.live() === 1, null, 'opened again');
  await page.click('#obSkip');
  await until(page, () => mock.settings.onboarded === true, null, 'onboarded');
  assert.equal(await page.evaluate(() => mic.live()), 0);
  assert.deepEqual(await saves(page), [{ micDeviceId: 'default', mic: false }, { onboarded: true }]);
  assert.deepEqual(errors, []);
});

test('refused microphone access hides the meter; the step is still saved', async (b) => {
  const { page, errors } = await tourPage(b);
  await page.evaluate(() => (mic.deny = true));
  await next(page);
  await until(page, () => $('#onboard .ob-meter').classList.contains('hidden'), null, 'meter hidden');
  await page.selectOption('#obMic', 'm1');
  await page.check('#obMicOn');
  await next(page);
  await page.click('#obBack');
  assert.equal(await page.$eval('#onboard .ob-meter', (e) => e.classList.contains('hidden')), true, 'hidden for the rest of the tour');
  assert.deepEqual(await saves(page), [{ micDeviceId: 'm1', mic: true }]);
  assert.deepEqual(errors, []);
});

test('a first clip is celebrated on the last step only, and the celebration stays through going back', async (b) => {
  const { page, errors } = await tourPage(b);
  const newClip = () => page.evaluate(() => {
    mock.clips.push(mock.clip({}));
    mock.changed();
    // After the tour's own wait on the same event.
    return new Promise((r) => setTimeout(r, 650));
  });
  await next(page);
  await next(page);
  await newClip();
  assert.equal(await page.$eval('#obClipTitle', (e) => e.textContent), 'Maak je eerste clip');
  await next(page);
  await newClip();
  await until(page, () => $('#onboard').classList.contains('party'), null, 'party');
  const texts = () => page.evaluate(() => [$('#obClipIc').textContent, $('#obClipTitle').textContent, $('#obClipText').textContent, $('#obNext').textContent]);
  assert.deepEqual(await texts(), ['🎉', 'Je eerste clip!', 'Hij staat in je bibliotheek. Zo makkelijk is het: druk op je toets als er iets gebeurt.', 'Naar mijn clips']);
  await page.click('#obBack');
  await next(page);
  const [ic, title, text, button] = await texts();
  assert.deepEqual([ic, title, text, button], ['🎉', 'Je eerste clip!', 'Hij staat in je bibliotheek. Zo makkelijk is het: druk op je toets als er iets gebeurt.', 'Klaar']);
  assert.equal(await page.$eval('#onboard', (e) => e.classList.contains('party')), true);
  await next(page);
  await until(page, () => mock.settings.onboarded === true, null, 'onboarded');
  assert.equal(await page.$eval('#onboard', (e) => e.classList.contains('hidden')), true);
  assert.deepEqual(errors, []);
});

test('an existing user gets no tour and no toast; a failed device list does not stop the tour', async (b) => {
  const old = await openPage(b, { seed, seedArg: { clips: [{ title: 'Oud' }] } });
  await until(old.page, () => mock.settings.onboarded === true, null, 'onboarded stored');
  assert.equal(await old.page.$eval('#onboard', (e) => e.classList.contains('hidden')), true);
  assert.deepEqual(await toastTexts(old.page), []);

  const fresh = await openPage(b, { seed, seedArg: { failDevices: true } });
  await until(fresh.page, () => !$('#onboard').classList.contains('hidden'), null, 'the tour');
  await next(fresh.page);
  assert.deepEqual(await stepShown(fresh.page), [1]);
  assert.deepEqual(await fresh.page.$$eval('#obMic option', (os) => os.length), 0);
  assert.deepEqual([...old.errors, ...fresh.errors], []);
});

await runTests(tests);
