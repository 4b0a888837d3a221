// Page tests of the main page in headless Chromium against the stand-in
// program (mock_host.js). Usage: node page_test.mjs [group…]; prints one line
// per test and "N passed, N failed"; exits non-zero on a failure.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, runTests, ROOT, sleep, until } from './harness.mjs';

const tests = [];
const test = (group, name, fn) => tests.push({ group, name, fn });
const started = (page) => until(page, () => !document.getElementById('splash') || document.getElementById('splash').classList.contains('out'), null, 'start-up');
const callsOf = (page, ch) => page.evaluate((c) => mock.calls.filter((x) => x.ch === c).map((x) => x.args), ch);
const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => ({ cls: t.className, text: t.innerText })));

function seedClips(list) {
  return [
    (arg) => {
      for (const c of arg.clips) mock.clips.push(mock.clip(c));
      for (const f of arg.folders || []) mock.folders.push(f);
      Object.assign(mock.settings, arg.settings || {});
      Object.assign(mock.rec, arg.rec || {});
    },
    list,
  ];
}
async function libPage(browser, arg, opts = {}) {
  const [seed, seedArg] = seedClips(arg);
  const p = await openPage(browser, Object.assign({ seed, seedArg }, opts));
  // The page starts on the home view; the user opens the library from the title bar.
  await until(p.page, () => state.view === 'home', null, 'the start view');
  await p.page.click('#topNav a[data-view="clips"]');
  await until(p.page, () => document.querySelectorAll('#grid > *').length || !document.getElementById('emptyClips').classList.contains('hidden'), null, 'library');
  return p;
}

// ---------------------------------------------------------------- helpers
test('helpers', 'formats, escaping and the server notice', async (b) => {
  const { page } = await openPage(b);
  const out = await page.evaluate(() => {
    const now = 1700000000000;
    Date.now = () => now;
    const MiB = 1024 * 1024;
    return {
      dur: [75, 3725, -5, null, 59.6].map(fmtDur),
      time: [65.25, 59.96, 0, 3.04].map(fmtTime),
      size: [1536, 1.5 * MiB, 0, MiB, 3 * 1024 * MiB, 1.25 * 1024 * MiB].map(fmtSize),
      len: [90, 120, 5400, 3600, 45, null, 0, 'x'].map(fmtLen),
      left: [now / 1000 + 86400, now / 1000 - 50, now / 1000 + 90000, now / 1000 + 30].map(timeLeft),
      ago: [now - 59000, now - 60000, now - 86400000, now + 5000, now - 3 * 3600000].map(ago),
      old: ago(now - 7 * 86400000),
      esc: [esc(null), esc(undefined), esc(`&<>"'x`), esc(5)],
      friendly: friendlyErr('Fout: Onbekend API-pad /api/x'),
      plain: friendlyErr('HTTP 500'),
      kinds: [KIND_LABEL.montage, KIND_LABEL.import, FOLDER_COLORS[0], FOLDER_COLORS.length],
    };
  });
  assert.deepEqual(out.dur, ['1:15', '1:02:05', '0:00', '0:00', '1:00']);
  assert.deepEqual(out.time, ['1:05.3', '1:00.0', '0:00.0', '0:03.0']);
  assert.deepEqual(out.size, ['2 kB', '1.5 MB', '0 kB', '1 MB', '3 GB', '1.3 GB']);
  assert.deepEqual(out.len, ['90s', '2 min', '90 min', '1 uur', '45s', '30s', '30s', '30s']);
  assert.deepEqual(out.left, ['24 uur', '1 min', '1 dagen', '1 min']);
  assert.deepEqual(out.ago, ['zojuist', '1 min geleden', '1 d geleden', 'zojuist', '3 uur geleden']);
  assert.match(out.old, /^\d+ \S+ \d{4}$/);
  assert.deepEqual(out.esc, ['', '', '&amp;&lt;&gt;&quot;&#39;x', '5']);
  assert.match(out.friendly, /^Deze functie staat nog niet op de server\. Upload de nieuwste website-update op \S+\.$/);
  assert.equal(out.plain, 'HTTP 500');
  assert.deepEqual(out.kinds, ['Project', 'Geïmporteerd', '#7c5cff', 7]);
});

test('helpers', 'program toasts: busy and game stay off the page, rec looks like warn', async (b) => {
  const { page } = await openPage(b);
  await started(page);
  await page.evaluate(() => {
    document.getElementById('toasts').innerHTML = '';
    mock.toast('Bezig', '', 'busy');
    mock.toast('Game', 'x', 'game');
    mock.toast('Opname gestart', 'Stoppen met F10', 'rec');
    mock.toast('<b>Clip</b>', '<i>sub</i>', 'err');
  });
  const t = await toasts(page);
  assert.equal(t.length, 2);
  assert.equal(t[0].cls, 'toast warn');
  assert.equal(t[1].cls, 'toast err');
  assert.equal(t[1].text, '<b>Clip</b>\n<i>sub</i>');
});

test('helpers', 'guard turns a rejected call into an error toast and null', async (b) => {
  const { page } = await openPage(b);
  await started(page);
  const r = await page.evaluate(async () => {
    document.getElementById('toasts').innerHTML = '';
    mock.fail('lib:copyFile', 'Schijf vol');
    const a = await guard(() => vor.lib.copyFile('x'));
    const c = await guard(() => Promise.reject(new Error('')), 'Opslaan mislukt');
    return [a, c];
  });
  assert.deepEqual(r, [null, null]);
  const t = await toasts(page);
  assert.equal(t[0].text, 'Er ging iets mis\nSchijf vol');
  assert.equal(t[1].text, 'Opslaan mislukt');
});

// ---------------------------------------------------------------- dialogs
test('dialogs', 'confirmation: the caller names the button; Enter, Escape, backdrop and cancel', async (b) => {
  const { page } = await openPage(b);
  await started(page);
  const ask = (text, label) => page.evaluate(([t, l]) => { window.answer = undefined; askConfirm(t, l).then((a) => (window.answer = a)); }, [text, label]);
  const answer = () => until(page, () => window.answer !== undefined && { v: window.answer }, null, 'answer').then((x) => x.v);

  await ask('"Verlaten stad" verwijderen? Dit kan niet ongedaan worden.', 'Verwijderen');
  assert.equal(await page.textContent('#confirmOk'), 'Verwijderen');
  await sleep(60);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirmOk');
  await page.keyboard.press('Enter');
  assert.equal(await answer(), true);
  assert.equal(await page.isHidden('#confirmModal'), true);

  await ask('Groep verlaten?', 'Verlaten');
  assert.equal(await page.textContent('#confirmOk'), 'Verlaten');
  await page.keyboard.press('Escape');
  assert.equal(await answer(), false);

  await ask('Chat verbergen?');
  assert.equal(await page.textContent('#confirmOk'), 'Verwijderen');
  await page.mouse.click(5, 400);
  assert.equal(await answer(), false);

  await ask('x', 'Blokkeren');
  await page.click('#confirmCancel');
  assert.equal(await answer(), false);
  await ask('x', 'Blokkeren');
  await page.click('#confirmOk');
  assert.equal(await answer(), true);
});

test('dialogs', 'text dialog: blank stays open, colours, Escape, backdrop does nothing', async (b) => {
  const { page } = await openPage(b);
  await started(page);
  const ask = (args) => page.evaluate((a) => { window.answer = undefined; askText(...a).then((x) => (window.answer = x)); }, args);
  const answer = () => until(page, () => window.answer !== undefined && { v: window.answer }, null, 'answer').then((x) => x.v);

  await ask(['Nieuwe map', '', true]);
  await sleep(60);
  assert.equal(await page.locator('#askColors .swatch').count(), 7);
  await page.keyboard.type('   ');
  await page.keyboard.press('Enter');
  await sleep(50);
  assert.equal(await page.isVisible('#askModal'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'askInput');
  await page.mouse.click(5, 400);
  assert.equal(await page.isVisible('#askModal'), true);
  await page.click('#askColors .swatch:nth-child(3)');
  assert.equal(await page.locator('#askColors .swatch.on').count(), 1);
  await page.fill('#askInput', '  Clutches ');
  await page.click('#askOk');
  assert.deepEqual(await answer(), { text: 'Clutches', color: '#22c55e' });

  await ask(['Map hernoemen', 'Oud']);
  await sleep(60);
  assert.equal(await page.isHidden('#askColors'), true);
  assert.deepEqual(await page.evaluate(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd]), [0, 3]);
  await page.keyboard.press('Enter');
  assert.deepEqual(await answer(), { text: 'Oud', color: null });
  await ask(['Map hernoemen', 'Oud']);
  await sleep(60);
  await page.keyboard.press('Escape');
  assert.equal(await answer(), null);
});

test('dialogs', 'pop-up menu: stays inside the window, separators, one menu per click', async (b) => {
  const { page } = await openPage(b, { width: 900, height: 600 });
  await started(page);
  await page.evaluate(() => {
    window.picked = [];
    const items = [{ label: 'Een', fn: () => picked.push(1) }, { sep: true }, { label: 'Twee', fn: () => picked.push(2), cur: true, color: '#22d3ee' }];
    popMenu(895, 595, items);
    const btn = document.createElement('button');
    btn.id = 'opener';
    btn.textContent = 'menu';
    btn.style.cssText = 'position:fixed;left:300px;top:300px;z-index:99';
    btn.onclick = () => popMenu(300, 330, items);
    document.body.appendChild(btn);
    const late = btn.cloneNode(true);
    late.id = 'late';
    late.style.left = '400px';
    late.onclick = () => setTimeout(() => popMenu(400, 330, items), 20);
    document.body.appendChild(late);
  });
  const box = await page.locator('#popMenu').boundingBox();
  assert.ok(box.x + box.width <= 890.5 && box.y + box.height <= 590.5, JSON.stringify(box));
  assert.match(await page.textContent('#popMenu .pm-item.cur'), /Twee ✓/);
  await page.click('#popMenu .pm-sep');
  assert.equal(await page.isHidden('#popMenu'), true);
  assert.deepEqual(await page.evaluate(() => picked), []);

  await page.click('#opener');
  assert.equal(await page.isVisible('#popMenu'), true);
  await page.click('#opener');
  assert.equal(await page.isHidden('#popMenu'), true, 'a click on an opener while open only closes');
  await page.click('#opener');
  assert.equal(await page.isVisible('#popMenu'), true);
  await page.click('#late');
  await sleep(80);
  assert.equal(await page.isVisible('#popMenu'), true, 'a menu opened after a wait does open');
  await page.click('#popMenu .pm-item >> nth=1');
  assert.deepEqual(await page.evaluate(() => picked), [2]);
  assert.equal(await page.isHidden('#popMenu'), true);
});

// ---------------------------------------------------------------- shell
test('shell', 'splash stays 1100 ms, fades, and is removed', async (b) => {
  const { page } = await openPage(b, { clock: true });
  await page.clock.runFor(1000);
  assert.equal(await page.getAttribute('#splash', 'class'), 'splash');
  await page.clock.runFor(200);
  assert.equal(await page.getAttribute('#splash', 'class'), 'splash out');
  await page.clock.runFor(600);
  assert.equal(await page.locator('#splash').count(), 0);
  assert.equal(await page.evaluate(() => state.view), 'home');
});

test('shell', 'a failing settings call leaves the library on screen and the splash goes at 6 s', async (b) => {
  const { page } = await openPage(b, { clock: true, seed: () => mock.fail('settings:get', 'kapot') });
  await page.clock.runFor(5900);
  assert.equal(await page.getAttribute('#splash', 'class'), 'splash');
  await page.clock.runFor(700);
  assert.equal(await page.locator('#splash').count(), 0);
  assert.equal(await page.isVisible('#view-clips'), true);
  assert.deepEqual(await callsOf(page, 'rec:status'), []);
});

test('shell', 'navigation, the editor marks the library, counters, window buttons', async (b) => {
  const { page } = await openPage(b);
  await started(page);
  const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('.view:not(.hidden)')).map((s) => s.id));
  const active = () => page.evaluate(() => Array.from(document.querySelectorAll('.titlebar a.active')).map((a) => a.dataset.view));
  await page.click('#topNav a[data-view="ranking"]');
  assert.deepEqual(await shown(), ['view-ranking']);
  assert.deepEqual(await active(), ['ranking']);
  await page.click('.tb-icons a[data-view="settings"]');
  assert.deepEqual(await shown(), ['view-settings']);
  assert.deepEqual(await active(), ['settings']);
  await page.evaluate(() => go('editor'));
  assert.deepEqual(await active(), ['clips']);
  assert.equal(await page.getAttribute('body', 'data-view'), 'editor');
  await sleep(300);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('capBar')).pointerEvents), 'none');
  await page.evaluate(() => go('profile'));
  assert.deepEqual(await active(), []);
  await page.click('#topNav a[data-view="clips"]');
  assert.deepEqual(await shown(), ['view-clips']);
  await sleep(300);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('capBar')).opacity), '1');

  await page.evaluate(() => { setNotifCount(12); setChatCount(1); });
  assert.equal(await page.textContent('#notifCount'), '9+');
  assert.equal(await page.isVisible('#notifCount'), true);
  assert.equal(await page.isVisible('#chatCount'), true);
  await page.evaluate(() => setChatCount(0));
  assert.equal(await page.isHidden('#chatCount'), true);

  for (const id of ['wMin', 'wMax', 'wClose']) await page.click('#' + id);
  await sleep(50);
  const wins = await page.evaluate(() => mock.calls.filter((c) => c.ch.startsWith('win:')).map((c) => c.ch + JSON.stringify(c.args)));
  assert.deepEqual(wins, ['win:min[]', 'win:max[]', 'win:close[]']);
});

// The title bar at the window's default size (1320) and its smallest (980),
// signed out and signed in (coin chip and account), and with an update
// ready: no two of its items overlap, and none runs past the window's edge.
test('shell', 'title bar items stand clear at the default and the smallest window size', async (b) => {
  const items = (page) => page.evaluate(() => {
    const sel = ['.brand img', '.brand', '#topNav a', '#updateBox', '#coinChip', '.tb-ic', '#meBox', '.wbtn'];
    return sel.flatMap((s) => Array.from(document.querySelectorAll('.titlebar ' + s)).map((el, i) => {
      const r = el.getBoundingClientRect();
      return { name: s + '#' + i, l: r.left, r: r.right, t: r.top, b: r.bottom, shown: r.width > 0 && r.height > 0 };
    })).filter((x) => x.shown);
  });
  const cases = [
    { width: 1320, height: 820, signedIn: false, names: true },
    { width: 1320, height: 820, signedIn: true },
    { width: 980, height: 620, signedIn: false },
    { width: 980, height: 620, signedIn: true },
    { width: 980, height: 620, signedIn: true, update: true },
  ];
  for (const c of cases) {
    const what = `${c.width} px, ${c.signedIn ? 'signed in' : 'signed out'}${c.update ? ', update ready' : ''}`;
    const { page, context } = await openPage(b, { width: c.width, height: c.height,
      seed: (si) => { if (si) Object.assign(mock.settings, { loggedIn: true, user: { username: 'speler_met_een_naam', avatar: null } }); },
      seedArg: c.signedIn });
    await started(page);
    if (c.signedIn) {
      await page.evaluate(() => { mock.answer('cloud:req', () => ({ coins: 1234567 })); loadCoins(); });
      await until(page, () => !document.getElementById('coinChip').classList.contains('hidden'), null, 'the coin chip');
    }
    if (c.update) {
      await page.evaluate(() => mock.emit('upd:status', { status: 'ready', version: '2.3.2', available: '2.4.0', progress: 100, error: null }));
      await until(page, () => !document.getElementById('updateBox').classList.contains('hidden'), null, 'the update box');
    }
    // The fit runs on the next frame after a change.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const got = await items(page);
    assert.ok(got.length >= 12, what + ': ' + JSON.stringify(got));
    for (const x of got) assert.ok(x.l >= 0 && x.r <= c.width + 0.5, `${what}: ${x.name} runs past the window (${x.l}–${x.r})`);
    for (let i = 0; i < got.length; i++) {
      for (let j = i + 1; j < got.length; j++) {
        const [x, y] = [got[i], got[j]];
        if (x.name.startsWith('.brand') && y.name.startsWith('.brand')) continue;
        const apart = x.r <= y.l + 0.5 || y.r <= x.l + 0.5 || x.b <= y.t + 0.5 || y.b <= x.t + 0.5;
        assert.ok(apart, `${what}: ${x.name} (${x.l}–${x.r}) overlaps ${y.name} (${y.l}–${y.r})`);
      }
    }
    // Where there is room the tabs keep their names.
    if (c.names) assert.equal(await page.isVisible('#topNav a[data-view="ranking"] span'), true, what);
    await context.close();
  }
});

test('shell', 'the settings navigation fills the height of the view at any scroll position', async (b) => {
  const { page } = await openPage(b, { width: 1320, height: 820 });
  await started(page);
  await page.click('.tb-icons a[data-view="settings"]');
  await until(page, () => document.querySelector('#setNav a'), null, 'the settings view');
  const nav = (to) => page.evaluate((y) => {
    const main = document.getElementById('main');
    main.scrollTop = y === 'end' ? main.scrollHeight : y;
    const r = document.getElementById('setNav').getBoundingClientRect();
    const first = document.querySelector('#setNav a').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, firstTop: first.top, view: innerHeight, scrolled: main.scrollTop };
  }, to);
  for (const at of [0, 300, 'end']) {
    const r = await nav(at);
    assert.equal(Math.round(r.top), 56, `scrolled to ${at}: ${JSON.stringify(r)}`);
    assert.equal(Math.round(r.bottom), r.view, `scrolled to ${at}: ${JSON.stringify(r)}`);
    assert.ok(r.firstTop >= 56, `scrolled to ${at}: the first item went out of sight ${JSON.stringify(r)}`);
  }
  assert.ok((await nav('end')).scrolled > 300, 'the panel is long enough to scroll');
});

test('shell', 'images that fail: hidden, or one fallback and then removed', async (b) => {
  const { page } = await openPage(b);
  await started(page);
  await page.evaluate(() => {
    const add = (id, fb) => {
      const img = document.createElement('img');
      img.id = id;
      if (fb !== undefined) img.setAttribute('data-fb', fb);
      img.src = '/media/missing-' + id + '.png';
      document.getElementById('main').appendChild(img);
    };
    add('plain');
    add('good', '/media/fallback.png');
    add('bad', '/media/missing-too.png');
    add('empty', '');
  });
  await until(page, () => !document.getElementById('bad') && !document.getElementById('empty'), null, 'removal');
  assert.equal(await page.evaluate(() => document.getElementById('plain').style.visibility), 'hidden');
  await until(page, () => document.getElementById('good').complete && document.getElementById('good').naturalWidth > 0, null, 'fallback');
  assert.equal(await page.evaluate(() => document.getElementById('good').style.visibility), '');
});

// ---------------------------------------------------------------- capture bar
test('capture', 'the bar follows the status: lengths, clock, starting, game', async (b) => {
  const { page } = await openPage(b, { clock: true });
  await page.clock.runFor(2000);
  await started(page);
  const emit = (st) => page.evaluate((s) => { Object.assign(mock.rec, s); mock.status(); }, st);
  const pill = () => page.evaluate(() => [document.getElementById('statusPill').className, document.getElementById('statusText').textContent]);
  assert.deepEqual(await pill(), ['status', 'Buffer uit']);
  assert.equal(await page.isDisabled('#btnClip'), true);
  for (const [secs, text] of [[120, '2 min'], [90, '90s'], [3600, '1 uur'], [0, '30s']]) {
    await emit({ state: 'buffering', clipSeconds: secs });
    assert.deepEqual(await pill(), ['status on', 'Replay-buffer actief · ' + text]);
  }
  assert.equal(await page.isDisabled('#btnClip'), false);
  assert.equal(await page.getAttribute('#btnBuffer', 'title'), 'Replay-buffer pauzeren (dan kun je niet clippen)');
  assert.equal(await page.getAttribute('#btnBuffer', 'class'), 'hk buf on');

  // The clock counts from recordingSince and ticks on its own (the page's
  // clock stands still until the test moves it).
  await page.evaluate(() => { mock.rec.recording = true; mock.rec.recordingSince = Date.now() - 65000; mock.status(); });
  assert.deepEqual(await pill(), ['status on rec', 'Opname · 1:05']);
  assert.equal(await page.textContent('#recLabel'), 'Stop');
  await page.clock.runFor(999);
  assert.equal((await pill())[1], 'Opname · 1:05');
  await page.clock.runFor(1);
  assert.equal((await pill())[1], 'Opname · 1:06');
  await page.evaluate(() => { mock.rec.recordingSince = Date.now() - 7200000; mock.status(); });
  assert.equal((await pill())[1], 'Opname · 2:00:00');
  await emit({ recording: false, recordingSince: null, state: 'starting' });
  assert.deepEqual(await pill(), ['status', 'Buffer starten…']);
  assert.match(await page.textContent('#btnBuffer'), /Pauze/);
  assert.equal(await page.getAttribute('#btnBuffer', 'title'), 'Replay-buffer starten');
  assert.equal(await page.isDisabled('#btnClip'), true);
  assert.equal(await page.textContent('#recLabel'), 'Opnemen');
  await page.click('#btnBuffer');
  await sleep(50);
  assert.deepEqual(await callsOf(page, 'rec:stop'), [[]]);

  await page.evaluate(() => mock.emit('game:changed', '<b>Valorant</b>'));
  assert.equal(await page.textContent('#gamePill'), '🎮 <b>Valorant</b>');
  await page.evaluate(() => mock.emit('game:changed', null));
  assert.equal(await page.isHidden('#gamePill'), true);
});

test('capture', 'buttons make one call each; processing toast; labels from settings', async (b) => {
  const { page } = await openPage(b, { seed: () => Object.assign(mock.settings, { hotkeyClip: '', hotkeyRecord: 'Ctrl+F10', clipSeconds: 120 }) });
  await started(page);
  await page.evaluate(() => { mock.rec.state = 'buffering'; mock.status(); });
  await page.click('#btnClip');
  await page.click('#btnRecord');
  await page.click('#btnShot');
  await sleep(60);
  assert.deepEqual(await callsOf(page, 'rec:save'), [[null, null]]);
  assert.deepEqual(await callsOf(page, 'rec:toggleRecord'), [[]]);
  assert.deepEqual(await callsOf(page, 'rec:screenshot'), [[]]);
  assert.equal(await page.textContent('#kbdClip'), '—');
  assert.equal(await page.textContent('#kbdRec'), 'Ctrl+F10');
  assert.equal(await page.textContent('#clipLen'), 'Clip 2 min');
  assert.equal(await page.textContent('#emptyClips .kbdtext'), 'F8');
  await page.evaluate(() => { document.getElementById('toasts').innerHTML = ''; mock.emit('rec:processing', false); mock.emit('rec:processing', true); });
  assert.deepEqual((await toasts(page)).map((t) => t.text), ['Lange video verwerken…\nDit kan even duren, je kunt gewoon doorgaan']);
});

test('capture', 'a game change before the first status changes nothing', async (b) => {
  // The first status answers only when the test lets it.
  const { page } = await openPage(b, {
    seed: () => mock.answer('rec:status', () => new Promise((r) => { window.answerStatus = () => r(mock.rec); })),
  });
  await until(page, () => typeof window.answerStatus === 'function', null, 'the status asked');
  await page.evaluate(() => mock.emit('game:changed', 'Apex'));
  assert.equal(await page.evaluate(() => state.rec), null);
  assert.equal(await page.textContent('#statusText'), 'Laden…');
  await page.evaluate(() => window.answerStatus());
  await until(page, () => state.rec, null, 'status');
  assert.equal(await page.isHidden('#gamePill'), true);
});

test('capture', 'health card texts and its button', async (b) => {
  const { page } = await openPage(b, { clock: true });
  await page.clock.runFor(2000);
  await started(page);
  const now = await page.evaluate(() => Date.now());
  await page.evaluate(() => document.getElementById('main').insertAdjacentHTML('afterbegin', '<div id="recHealth"></div>'));
  const card = async (st) => {
    await page.evaluate((s) => { Object.assign(mock.rec, { degraded: 0, disabled: [], tracks: [], camera: false, cameraMsg: null, lastError: null, recording: false }, s); mock.status(); }, st);
    return page.evaluate(() => { const c = document.getElementById('recHealth'); return [c.className, c.querySelector('b').textContent, c.querySelector('.muted').textContent, c.querySelector('#recRestart').textContent]; });
  };
  assert.deepEqual(await card({ state: 'buffering', degraded: 1, clipSeconds: 30 }),
    ['status-card ok', 'Replay-buffer actief — je kunt altijd clippen', 'Laatste 30s · geen audio', 'Herstarten']);
  assert.deepEqual((await card({ state: 'buffering', tracks: ['Systeem', 'Microfoon'], camera: true, cameraMsg: 'gepauzeerd' }))[2],
    'Laatste 30s · Systeem, Microfoon · camera · camera uit');
  assert.deepEqual((await card({ state: 'buffering', disabled: ['discord', 'mic'] })).slice(0, 3),
    ['status-card warn', 'Actief in herstelmodus — clippen werkt gewoon', 'Uitgezet: Discord-audio, mic. Klik op Herstarten om alles opnieuw te proberen.']);
  assert.equal((await card({ state: 'buffering', degraded: 2 }))[2], 'Standaard-audio in plaats van audio per app. Klik op Herstarten om alles opnieuw te proberen.');
  const safe = await card({ state: 'buffering', degraded: 3, recording: true, recordingSince: now - 5000 });
  assert.deepEqual([safe[2], safe[3]], ['Veilige modus (zonder camera, standaard-audio). Klik op Herstarten om alles opnieuw te proberen.', 'Herstarten']);
  // The clock counts from recordingSince (the page's clock stands still).
  assert.equal(await page.textContent('#statusText'), 'Opname · 0:05');
  assert.deepEqual(await card({ state: 'starting', lastError: '<img src=x onerror=alert(1)>' }),
    ['status-card warn', 'Buffer start op…', 'Herstellen na: <img src=x onerror=alert(1)>', 'Aanzetten']);
  await page.click('#recRestart');
  assert.deepEqual(await card({ state: 'off' }), ['status-card err', 'Buffer staat uit', 'Zet hem aan om clips te kunnen maken', 'Aanzetten']);
  await page.click('#recRestart');
  await sleep(60);
  assert.deepEqual(await callsOf(page, 'rec:restart'), [[]]);
  assert.deepEqual(await callsOf(page, 'rec:start'), [[]]);
});

// ---------------------------------------------------------------- library
const HOSTILE = '<img src=x onerror=alert(1)>';

test('library', 'hostile texts stay text; strip order, counts and search', async (b) => {
  const { page, errors } = await libPage(b, {
    clips: [
      { title: HOSTILE, game: '<svg onload=alert(2)>', folder: 'f1' },
      { title: 'CS2 ace', game: 'Valorant', createdAt: Date.now() - 10 },
      { title: 'ace', game: 'Counter-Strike 2', kind: 'recording' },
      { title: 'shot', game: 'apex', kind: 'screenshot', type: 'screenshot' },
      { title: 'b', game: 'Apex', favorite: true, upload: { slug: 's' } },
    ],
    folders: [{ id: 'f1', name: '"><img src=y onerror=alert(3)>', color: '#22d3ee', createdAt: 1 }],
  });
  assert.deepEqual(errors, []);
  assert.equal(await page.locator('#grid img[src="x"], #libSide img, #grid svg[onload]').count(), 0);
  const titles = await page.locator('#grid .card-clip .t').allTextContents();
  assert.ok(titles.includes(HOSTILE));
  assert.ok(await page.locator('#libSide', { hasText: '"><img src=y onerror=alert(3)>' }).count());
  assert.ok(await page.locator('.badge.folder', { hasText: '📁 "><img src=y' }).count());
  const games = await page.locator('#libSide [data-game] span').allTextContents();
  assert.deepEqual(games, ['<svg onload=alert(2)>', 'Apex', 'Counter-Strike 2', 'Valorant', 'apex']);
  const kinds = await page.locator('#libSide [data-kind]').allInnerTexts();
  assert.deepEqual(kinds.map((s) => s.replace(/\s+/g, ' ').trim()), ['Alles 5', 'Clips 3', 'Opnames 1', 'Screenshots 1', 'Bewerkt', 'Favorieten 1', 'Geüpload 1']);
  assert.equal(await page.locator('#libSide [data-remote]').count(), 0);
  await page.fill('#q', '  CS2 ');
  assert.deepEqual(await page.locator('#grid .t').allTextContents(), ['CS2 ace']);
  assert.equal(await page.textContent('#libCount'), '1 item');
  await page.fill('#q', 'zzz');
  assert.equal(await page.textContent('#libCount'), '0 items');
  assert.equal(await page.isHidden('#emptyFolder'), true);
  await page.fill('#q', '');
  await page.click('#libSide [data-game="Apex"]');
  assert.deepEqual(await page.locator('#grid .t').allTextContents(), ['b']);
  assert.equal(await page.getAttribute('#libSide [data-kind="all"]', 'class'), 'ls-item');
  await page.click('#libSide [data-kind="screenshot"]');
  const shot = page.locator('#grid .card-clip');
  assert.equal(await shot.count(), 1);
  assert.equal(await shot.locator('video, .badge.dur, [data-act="share"]').count(), 0);
});

test('library', 'empty library, empty folder, storage meter', async (b) => {
  const { page } = await libPage(b, { clips: [] });
  assert.equal(await page.isVisible('#emptyClips'), true);
  assert.equal(await page.textContent('#libCount'), '0 items');
  assert.match(await page.textContent('#libSide'), /Nog geen mappen/);
  assert.match(await page.textContent('.ls-storage'), /0 kB gebruikt/);
  const p2 = await libPage(b, {
    clips: [{ title: 'a', size: 3 * 1024 ** 3 }],
    folders: [
      { id: 'f9', name: 'Leeg', color: null, createdAt: 1 },
      // A stored colour that is no colour never reaches the style.
      { id: 'f8', name: 'Rood', color: '#fff;background:url(http://x.example/a)', createdAt: 2 },
    ],
    settings: { storageLimitGB: 10 },
  });
  await p2.page.click('#libSide [data-folder="f9"]');
  assert.equal(await p2.page.isVisible('#emptyFolder'), true);
  assert.equal(await p2.page.isHidden('#emptyClips'), true);
  assert.match(await p2.page.textContent('.ls-storage'), /3 GB van 10 GB/);
  assert.equal(await p2.page.getAttribute('.ls-storage .bar i', 'style'), 'width:30.0%');
  assert.equal(await p2.page.getAttribute('#libSide [data-folder="f9"] .ls-dot', 'style'), '--fc:#7c5cff');
  assert.equal(await p2.page.getAttribute('#libSide [data-folder="f8"] .ls-dot', 'style'), '--fc:#7c5cff');
});

test('library', 'delete one clip: caller-named button, preview released first, leftovers reported', async (b) => {
  const { page } = await libPage(b, {
    clips: [{ title: 'Verlaten stad', createdAt: Date.now() - 5 }, { title: 'Andere' }],
  });
  await page.evaluate(() => {
    const real = mock.calls;
    mock.undeletable.push(mock.clips[0].id);
    mock.answer('lib:delete', (v) => {
      window.srcAtDelete = !!document.querySelector(`[data-id="${v}"] video[src]`);
      const kept = mock.clips.filter((c) => c.id === v).map((c) => c.path);
      mock.clips = mock.clips.filter((c) => c.id !== v);
      mock.changed();
      return kept;
    });
  });
  const card = page.locator('#grid .card-clip').first();
  await card.hover();
  await until(page, () => document.querySelector('#grid .card-clip video.ready'), null, 'preview ready');
  await card.locator('[data-act="del"]').click();
  assert.equal(await page.textContent('#confirmText'), '"Verlaten stad" verwijderen? Dit kan niet ongedaan worden.');
  assert.equal(await page.textContent('#confirmOk'), 'Verwijderen');
  await page.click('#confirmOk');
  await until(page, () => document.querySelectorAll('#grid .card-clip').length === 1, null, 'reload');
  assert.equal(await page.evaluate(() => window.srcAtDelete), false);
  const del = await callsOf(page, 'lib:delete');
  assert.equal(del.length, 1);
  assert.equal(typeof del[0][0], 'string');
  const t = await toasts(page);
  assert.ok(t.some((x) => x.cls === 'toast err' && /Niet alles kon worden verwijderd/.test(x.text) && /c1\.mp4/.test(x.text)), JSON.stringify(t));
});

test('library', 'selection: plain clicks select, bin acts alone, bar deletes and moves', async (b) => {
  const { page } = await libPage(b, {
    clips: [{ title: 'A', createdAt: Date.now() - 1 }, { title: 'B', createdAt: Date.now() - 2 }, { title: 'C', createdAt: Date.now() - 3 }],
    folders: [{ id: 'f1', name: 'Map', color: '#22c55e', createdAt: 1 }],
  });
  const cards = page.locator('#grid .card-clip');
  await cards.nth(0).hover();
  await cards.nth(0).locator('.sel-box').click();
  await cards.nth(1).click({ position: { x: 100, y: 210 } });
  assert.equal(await page.textContent('#selCount'), '2 clips geselecteerd');
  assert.deepEqual(await callsOf(page, 'lib:delete'), []);
  await cards.nth(2).hover();
  await cards.nth(2).locator('[data-act="del"]').click();
  assert.equal(await page.textContent('#confirmText'), '"C" verwijderen? Dit kan niet ongedaan worden.');
  await page.click('#confirmCancel');
  await cards.nth(2).click({ modifiers: ['Control'] });
  assert.equal(await page.textContent('#selCount'), '3 clips geselecteerd');
  await cards.nth(2).click({ modifiers: ['Shift'] });
  await page.click('#selMove');
  assert.deepEqual(await page.locator('#popMenu .pm-item').allTextContents(), ['Map', '＋ Nieuwe map…', '↩ Uit map halen']);
  await page.click('#popMenu .pm-item >> text=Map');
  await until(page, () => state.picked.size === 0 && document.querySelectorAll('.badge.folder').length === 2, null, 'move');
  assert.match((await toasts(page)).map((t) => t.text).join('|'), /2 clips verplaatst\nNaar "Map"/);
  await cards.nth(0).click({ modifiers: ['Control'] });
  await cards.nth(1).click({ modifiers: ['Control'] });
  await page.click('#selDel');
  assert.equal(await page.textContent('#confirmText'), '2 clips definitief verwijderen?');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelectorAll('#grid .card-clip').length === 1, null, 'deleted');
  const del = await callsOf(page, 'lib:delete');
  assert.equal(del.length, 1);
  assert.equal(del[0][0].length, 2);
  assert.equal(await page.isHidden('#selBar'), true);
});

test('library', 'folders: create with colour, duplicate refused, rename, delete; moving one clip', async (b) => {
  const { page } = await libPage(b, { clips: [{ title: 'A' }] });
  await page.click('#folderAdd');
  await page.fill('#askInput', 'Clutches');
  await page.click('#askColors .swatch:nth-child(5)');
  await page.click('#askOk');
  await until(page, () => state.folders.length === 1, null, 'created');
  assert.equal(await page.getAttribute('#libSide [data-folder] .ls-dot', 'style'), '--fc:#ff4d6d');
  assert.match((await toasts(page)).map((t) => t.text).join('|'), /Map aangemaakt\nClutches/);
  await page.click('#folderAdd');
  await page.fill('#askInput', 'clutches');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('#toasts .toast.err'), null, 'error toast');
  assert.match((await toasts(page)).map((t) => t.text).join('|'), /Er ging iets mis\nEr bestaat al een map met deze naam\./);

  const card = page.locator('#grid .card-clip').first();
  await card.hover();
  await card.locator('[data-act="move"]').click();
  assert.deepEqual(await page.locator('#popMenu .pm-item').allTextContents(), ['Clutches', '＋ Nieuwe map…']);
  await page.click('#popMenu .pm-item >> text=Clutches');
  await until(page, () => state.clips[0].folder, null, 'moved');
  await card.hover();
  await card.locator('[data-act="move"]').click();
  assert.deepEqual(await page.locator('#popMenu .pm-item').allTextContents(), ['Clutches ✓', '＋ Nieuwe map…', '↩ Uit map halen']);
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 300);

  const entry = page.locator('#libSide [data-folder]');
  await entry.click();
  assert.equal(await page.evaluate(() => state.folder.startsWith('f')), true);
  await entry.hover();
  await entry.locator('.ls-opt').click();
  await page.click('#popMenu .pm-item >> text=Hernoemen');
  await page.fill('#askInput', 'Beste');
  await page.keyboard.press('Enter');
  await until(page, () => state.folders[0] && state.folders[0].name === 'Beste', null, 'renamed');
  await entry.hover();
  await entry.locator('.ls-opt').click();
  await page.click('#popMenu .pm-item.danger');
  assert.equal(await page.textContent('#confirmText'), 'Map "Beste" verwijderen? De clips blijven gewoon bewaard.');
  await page.click('#confirmOk');
  await until(page, () => state.folders.length === 0, null, 'folder deleted');
  assert.equal(await page.evaluate(() => state.folder), 'all');
  assert.equal(await page.locator('#grid .card-clip').count(), 1);
});

test('library', 'favourite, copy, reveal, drag and hover preview', async (b) => {
  const { page, hits } = await libPage(b, { clips: [{ title: 'A', path: '/save/a b.mp4' }] });
  const card = page.locator('#grid .card-clip').first();
  assert.equal(hits.filter((h) => h.endsWith('.mp4')).length, 0, 'no video before the first hover');
  await card.hover();
  await until(page, () => document.querySelector('#grid video.ready'), null, 'ready');
  assert.ok(hits.includes('/save/a b.mp4'));
  assert.equal(await page.evaluate(() => document.querySelector('#grid video').paused), false);
  await page.mouse.move(5, 5);
  assert.equal(await page.evaluate(() => document.querySelector('#grid video').paused), true);
  await card.hover();
  await card.locator('[data-act="fav"]').click();
  await until(page, () => document.querySelector('[data-act="fav"].fav'), null, 'favourite');
  assert.deepEqual((await callsOf(page, 'lib:update'))[0][1], { favorite: true });
  await card.hover();
  await card.locator('[data-act="copy"]').click();
  await card.locator('[data-act="show"]').click();
  await until(page, () => mock.calls.some((c) => c.ch === 'lib:show'), null, 'show');
  assert.match((await toasts(page)).map((t) => t.text).join('|'), /Bestand gekopieerd\nPlak het in Discord met Ctrl\+V/);
  await card.dragTo(page.locator('#libSide'));
  await until(page, () => mock.calls.some((c) => c.ch === 'lib:drag'), null, 'drag');
});

test('library', 'an online list left before its answer never covers the local grid', async (b) => {
  const { page } = await libPage(b, { clips: [{ title: 'Lokaal' }], settings: { loggedIn: true } });
  // The online lists answer only when the test lets them: first all held
  // back, then at once.
  await page.evaluate(() => {
    window.heldAnswers = [];
    window.holdAnswers = true;
    mock.answer('cloud:req', (m, route) => {
      if (!route.startsWith('/api/library/')) return {};
      return new Promise((r, j) => {
        const reply = () => (route.endsWith('liked') ? r({ clips: [{ title: 'Online', user: { username: 'x' } }] }) : j('kapot'));
        if (window.holdAnswers) window.heldAnswers.push(reply);
        else reply();
      });
    });
  });
  assert.equal(await page.locator('#libSide [data-remote]').count(), 5);
  await page.click('#libSide [data-remote="liked"]');
  assert.equal(await page.textContent('#grid'), 'Laden…');
  await page.click('#libSide [data-kind="all"]');
  await page.click('#libSide [data-remote="saved"]');
  await page.click('#libSide [data-kind="clip"]');
  // The late answers of both left lists arrive now, and are all handled.
  assert.equal(await page.evaluate(() => window.heldAnswers.length), 2);
  await page.evaluate(async () => {
    window.holdAnswers = false;
    window.heldAnswers.splice(0).forEach((reply) => reply());
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
  assert.deepEqual(await page.locator('#grid .t').allTextContents(), ['Lokaal']);
  await page.click('#libSide [data-remote="liked"]');
  await until(page, () => document.querySelector('#grid [data-idx]'), null, 'online list');
  assert.equal(await page.textContent('#libCount'), '1 item');
  assert.equal(await page.getAttribute('#libSide [data-remote="liked"]', 'class'), 'ls-item on');
  await page.click('#libSide [data-remote="history"]');
  await until(page, () => document.querySelector('#grid').textContent === 'kapot', null, 'error text');
});

// The card of a title, scrolled to as a user looks for it: to where the list
// has it, until it is drawn and wholly in sight.
async function scrollToCard(page, title) {
  for (let i = 0; i < 100; i++) {
    const found = await page.evaluate(async (t) => {
      const main = document.getElementById('main');
      const view = main.getBoundingClientRect();
      const drawn = Array.from(document.querySelectorAll('#grid .card-clip'));
      const card = drawn.find((c) => c.querySelector('.t').textContent === t);
      let dy;
      if (card) {
        const r = card.getBoundingClientRect();
        if (r.top >= view.top + 80 && r.bottom <= view.bottom) return true;
        dy = r.top - view.top - view.height / 3;
      } else {
        // As many rows on as the list has between the first card drawn and it.
        const items = filteredClips();
        const grid = document.getElementById('grid');
        const cols = getComputedStyle(grid).gridTemplateColumns.split(' ').length;
        const first = items.findIndex((x) => x.id === drawn[0].dataset.id);
        const rows = Math.floor(items.findIndex((x) => x.title === t) / cols) - Math.floor(first / cols);
        dy = rows * (drawn[0].getBoundingClientRect().height + parseFloat(getComputedStyle(grid).rowGap));
      }
      main.scrollTop += dy;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return false;
    }, title);
    if (found) return page.locator('#grid .card-clip', { has: page.locator('.t', { hasText: new RegExp('^' + title + '$') }) });
  }
  throw new Error('never scrolled to ' + title);
}

test('library', 'a large library: only cards around the view; one far down selected, dragged, moved and deleted', async (b) => {
  const many = Array.from({ length: 700 }, (_, i) => ({ title: 'K' + i, createdAt: Date.now() - i * 1000 }));
  const { page, errors } = await libPage(b, { clips: many, folders: [{ id: 'f1', name: 'Map', color: '#22c55e', createdAt: 1 }] });
  await until(page, () => state.clips.length === 700 && document.querySelector('#grid .card-clip'), null, 'the library');
  assert.equal(await page.textContent('#libCount'), '700 items');
  // The page holds the cards around the view, while the grid is as high as
  // all 700 in their rows.
  const shape = () => page.evaluate(() => {
    const grid = document.getElementById('grid');
    const card = grid.querySelector('.card-clip').getBoundingClientRect();
    const cols = getComputedStyle(grid).gridTemplateColumns.split(' ').length;
    const titles = Array.from(grid.querySelectorAll('.t')).map((t) => t.textContent);
    return { height: grid.getBoundingClientRect().height, rows: Math.ceil(700 / cols), card: card.height, titles };
  });
  let s = await shape();
  assert.ok(Math.abs(s.height - (s.rows * (s.card + 16) - 16)) < 2, JSON.stringify(s));
  assert.equal(s.titles[0], 'K0');
  assert.ok(!s.titles.includes('K699'));

  const card = await scrollToCard(page, 'K650');
  await card.click({ modifiers: ['Control'] });
  assert.equal(await page.textContent('#selCount'), '1 clip geselecteerd');
  // The selection outlives the card's element, which shows other clips while
  // the grid is far away.
  await scrollToCard(page, 'K3');
  assert.equal(await page.locator('#grid .card-clip.checked').count(), 0);
  assert.equal(await (await scrollToCard(page, 'K650')).getAttribute('class'), 'card-clip checked');
  s = await shape();
  assert.ok(!s.titles.includes('K0') && s.titles.includes('K649') && s.titles.includes('K651'), s.titles.join());

  await card.dragTo(page.locator('#selCount'));
  await until(page, () => mock.calls.some((c) => c.ch === 'lib:drag'), null, 'drag');
  const id = await page.evaluate(() => state.clips.find((c) => c.title === 'K650').id);
  assert.deepEqual(await callsOf(page, 'lib:drag'), [[id]]);
  const scrolled = await page.evaluate(() => document.getElementById('main').scrollTop);
  await page.click('#selMove');
  await page.click('#popMenu .pm-item >> text=Map');
  await until(page, () => state.picked.size === 0 && document.querySelector('#grid .card-clip .badge.folder'), null, 'moved');
  assert.deepEqual(await callsOf(page, 'lib:move'), [[[id], 'f1']]);
  assert.equal(await card.locator('.badge.folder').textContent(), '📁 Map');
  assert.equal(await page.evaluate(() => document.getElementById('main').scrollTop), scrolled);

  // A clip that arrives while the view is open comes first; the view stays
  // where it is.
  await page.evaluate(() => { mock.clips.push(mock.clip({ title: 'Nieuw', createdAt: Date.now() })); mock.changed(); });
  await until(page, () => state.clips.length === 701, null, 'the new clip');
  await card.hover();
  await card.locator('[data-act="del"]').click();
  assert.equal(await page.textContent('#confirmText'), '"K650" verwijderen? Dit kan niet ongedaan worden.');
  await page.click('#confirmOk');
  await until(page, () => state.clips.length === 700, null, 'deleted');
  assert.deepEqual(await callsOf(page, 'lib:delete'), [[id]]);
  s = await shape();
  assert.ok(!s.titles.includes('K650') && s.titles.includes('K649') && s.titles.includes('K651'), s.titles.join());
  assert.equal(await page.evaluate(() => document.getElementById('main').scrollTop), scrolled);
  await scrollToCard(page, 'Nieuw');

  // A filter draws from the data of the whole list; the selection of a card
  // far down shows again when the filter is cleared.
  await page.evaluate(() => state.picked.add(state.clips.find((c) => c.title === 'K690').id));
  await page.fill('#q', 'K69');
  assert.deepEqual(await page.locator('#grid .t').allTextContents(), ['K69', ...Array.from({ length: 10 }, (_, i) => 'K69' + i)]);
  await page.fill('#q', '');
  await scrollToCard(page, 'K690');
  assert.equal(await page.locator('#grid .card-clip.checked .t').textContent(), 'K690');
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------- stream-chat clips
// The chat services are local doubles (tests/support/chat_double.py) speaking
// the services' own frames, built from the shared fixtures.
const FIXTURES = [path.resolve(ROOT, '../shared/fixtures'), path.resolve(ROOT, '../../shared/fixtures')].find((d) => fs.existsSync(d));
const fixture = (rel) => fs.readFileSync(path.join(FIXTURES, rel), 'utf8');
const fixtureLine = (rel, pick) => fixture(rel).split(/\r?\n/).find(pick);

class ChatDouble {
  constructor(args) {
    this.lines = [];
    this.proc = spawn('python3', [path.join(ROOT, 'tests/support/chat_double.py'), ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    let rest = '';
    this.proc.stdout.on('data', (d) => {
      rest += d;
      const parts = rest.split('\n');
      rest = parts.pop();
      this.lines.push(...parts);
    });
  }
  async port() {
    const line = await this.wait((l) => l.startsWith('port '));
    return Number(line.slice(5));
  }
  async wait(pick, what = 'a line of the double', from = 0) {
    for (let i = 0; i < 500; i++) {
      const hit = this.lines.slice(from).find(pick);
      if (hit !== undefined) return hit;
      await sleep(30);
    }
    throw new Error('timed out waiting for ' + what + '; got ' + JSON.stringify(this.lines));
  }
  received() {
    return this.lines.filter((l) => l.startsWith('recv ')).map((l) => JSON.parse(l.slice(5)));
  }
  count(prefix) {
    return this.lines.filter((l) => l.startsWith(prefix)).length;
  }
  send(text) {
    this.proc.stdin.write('send ' + JSON.stringify(text) + '\n');
  }
  drop() {
    this.proc.stdin.write('close\n');
  }
  end() {
    this.proc.kill();
  }
}

async function waitPage(page, fn, arg, what) {
  for (let i = 0; i < 500; i++) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    await sleep(30);
  }
  throw new Error('timed out waiting for ' + what);
}

// The main page with chat settings, a running fake clock and the settings
// view's chat pane (made here while no settings frame provides it).
async function chatPage(browser, settings) {
  const seed = (s) => Object.assign(mock.settings, s);
  const p = await openPage(browser, { seed, seedArg: settings, clock: 'running' });
  await started(p.page);
  await p.page.evaluate(() => {
    if (!document.querySelector('.panel[data-panel="chatclip"]')) {
      const pane = document.createElement('div');
      pane.className = 'panel';
      pane.dataset.panel = 'chatclip';
      document.getElementById('view-settings').appendChild(pane);
    }
    chatStatus();
  });
  return p;
}
const chatLine = (page) => page.evaluate(() => document.getElementById('sChatState').textContent);
const saves = (page) => callsOf(page, 'rec:save');

test('chatclip', 'panel rows, and the filter: command, roles, global wait, one clip per viewer a minute', async (b) => {
  const { page } = await chatPage(b, { chatClip: false, chatWho: 'mods', chatCooldown: 15, chatCommand: '', chatTwitch: '', chatKick: '', chatYoutube: '' });
  const labels = await page.evaluate(() => Array.from(document.querySelectorAll('[data-panel="chatclip"] .set-row b')).map((x) => x.textContent));
  assert.deepEqual(labels, ['!clip uit de chat', 'Twitch-kanaal', 'YouTube-kanaal', 'Kick-kanaal', 'Wie mag clippen?', 'Wachttijd tussen clips', 'Commando']);
  assert.equal(await page.evaluate(() => document.querySelector('[data-s="chatWho"]').value), 'mods');
  assert.equal(await page.evaluate(() => document.querySelector('[data-s="chatCooldown"]').value), '15');
  assert.equal(await chatLine(page), 'Uit');

  await page.evaluate(() => (state.settings.chatClip = true));
  await page.clock.fastForward(2100);
  await waitPage(page, () => document.getElementById('sChatState').textContent === 'Vul hieronder je kanaal in', null, 'status');
  const yt = (user, roles, text) => page.evaluate((m) => mock.emit('chat:yt', m), { user, roles, text });
  // An emptied command field means "!clip"; spaces and capitals around it count.
  await yt('anna', ['broadcaster'], '   !CLIP dat was mooi');
  await waitPage(page, () => mock.calls.filter((c) => c.ch === 'rec:save').length === 1, null, 'first save');
  assert.deepEqual((await saves(page))[0], [null, '!clip door anna (YouTube)']);
  await page.clock.fastForward(20000);
  await yt('bob', ['subscriber'], '!clip');         // "mods": a subscriber may not
  await yt('carl', ['moderator'], 'clip');          // no command
  await yt('carl', ['moderator'], '!clipper');      // a longer word that begins with it counts
  await page.clock.fastForward(5000);
  await yt('dave', ['moderator'], '!clip');         // global wait of 15 s since carl
  await page.clock.fastForward(11000);
  await yt('anna', ['broadcaster'], '!clip');       // 36 s after her own clip
  await yt('eve', ['moderator'], '!clip');
  await page.clock.fastForward(25000);
  await yt('anna', ['broadcaster'], '!clip');       // 61 s after her first
  await waitPage(page, () => mock.calls.filter((c) => c.ch === 'rec:save').length === 4, null, 'four saves');
  await sleep(200);
  assert.deepEqual((await saves(page)).map((a) => a[1]), [
    '!clip door anna (YouTube)', '!clip door carl (YouTube)', '!clip door eve (YouTube)', '!clip door anna (YouTube)']);

  // "subs" lets VIPs, founders and the like through; "all" anyone.
  await page.evaluate(() => Object.assign(state.settings, { chatWho: 'subs', chatCommand: ' !Replay ' }));
  await page.clock.fastForward(16000);
  await yt('fay', [], '!replay');
  await yt('gus', ['vip'], '!clip');
  await yt('gus', ['vip'], '!REPLAY nu');
  await waitPage(page, () => mock.calls.filter((c) => c.ch === 'rec:save').length === 5, null, 'vip save');
  assert.equal((await saves(page))[4][1], '!clip door gus (YouTube)');
  // Any viewer name is only a key.
  await page.clock.fastForward(16000);
  await yt('__proto__', ['vip'], '!replay');
  await page.clock.fastForward(16000);
  await yt('__proto__', ['vip'], '!replay');
  await waitPage(page, () => mock.calls.filter((c) => c.ch === 'rec:save').length === 6, null, 'odd name save');
  await sleep(200);
  assert.equal((await saves(page)).length, 6);
  assert.equal(await chatLine(page), 'Vul hieronder je kanaal in · 6 clips');

  // The program's YouTube status is shown as text, and a failed save undoes nothing.
  await page.evaluate((h) => mock.emit('chat:ytstate', h), HOSTILE);
  assert.equal(await chatLine(page), 'YouTube: ' + HOSTILE + ' · 6 clips');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.panel[data-panel="chatclip"] img').length), 0);
  await page.evaluate(() => mock.fail('rec:save', 'Buffer staat uit'));
  await page.clock.fastForward(16000);
  await yt('hal', ['moderator'], '!replay');
  await yt('ivy', ['moderator'], '!replay');
  await waitPage(page, () => mock.calls.filter((c) => c.ch === 'rec:save').length === 7, null, 'failed save');
  await sleep(200);
  assert.equal((await saves(page)).length, 7);
});

test('chatclip', 'Twitch: anonymous login, tags, PING, JOIN status, reconnect after 5 s, stop without reconnect', async (b) => {
  const dbl = new ChatDouble(['twitch']);
  try {
    const port = await dbl.port();
    const { page } = await chatPage(b, { chatClip: true, chatTwitch: '#MijnKanaal ', chatKick: '', chatYoutube: '', chatWho: 'all',
      chatCooldown: 30, chatCommand: '!clip', chatTwitchServer: 'ws://127.0.0.1:' + port + '/', chatTwitchPass: 'QUALENBORT' });
    await page.clock.fastForward(2100);
    await dbl.wait((l) => l.startsWith('recv "JOIN'), 'JOIN');
    const sent = dbl.received();
    assert.equal(sent.length, 4);
    assert.equal(sent[0], 'CAP REQ :twitch.tv/tags');
    assert.equal(sent[1], 'PASS QUALENBORT');
    assert.match(sent[2], /^NICK justinfan\d{5}$/);
    const n = Number(sent[2].slice(14));
    assert.ok(n >= 10000 && n <= 89999);
    assert.equal(sent[3], 'JOIN #mijnkanaal');
    await waitPage(page, () => document.getElementById('sChatState').textContent === 'Twitch: verbonden met #mijnkanaal', null, 'joined');

    // Real lines from the fixtures, their text changed into the command.
    const tagless = fixtureLine('twitch/twitch_docs_session_examples.irc', (l) => l.includes(' PRIVMSG #channel :message here'))
      .replace(':message here', ':!clip nu');
    const badgy = fixtureLine('twitch/chatterino_lines.irc', (l) => l.includes('display-name=badgy;') && l.includes(' PRIVMSG '))
      .replace(/ :badge$/, ' :!Clip');
    dbl.send('PING :tmi.twitch.tv\r\n' + tagless + '\r\n');
    await dbl.wait((l) => l === 'recv "PONG :tmi.twitch.tv"', 'PONG');
    await waitPage(page, () => mock.calls.filter((c) => c.ch === 'rec:save').length === 1, null, 'tagless save');
    await page.evaluate(() => (state.settings.chatWho = 'subs'));
    await page.clock.fastForward(31000);
    dbl.send(badgy + '\r\n');
    await waitPage(page, () => mock.calls.filter((c) => c.ch === 'rec:save').length === 2, null, 'badge save');
    assert.deepEqual((await saves(page)).map((a) => a[1]), ['!clip door twitch_username (Twitch)', '!clip door badgy (Twitch)']);

    // The service drops the socket: a new one 5 s later, not before.
    const opens = dbl.count('open ');
    dbl.drop();
    await waitPage(page, () => document.getElementById('sChatState').textContent.includes('Twitch: opnieuw verbinden…'), null, 'retry status');
    await page.clock.fastForward(4000);
    await sleep(300);
    assert.equal(dbl.count('open '), opens);
    await page.clock.fastForward(1100);
    await dbl.wait(() => dbl.count('open ') === opens + 1, 'reconnect');
    await dbl.wait(() => dbl.received().filter((m) => m.startsWith('JOIN')).length === 2, 'second JOIN');

    // Switching chat clips off closes the socket for good.
    await page.evaluate(() => (state.settings.chatClip = false));
    await page.clock.fastForward(2100);
    await dbl.wait(() => dbl.count('closed') === 2, 'closed');
    await page.clock.fastForward(6000);
    await sleep(300);
    assert.equal(dbl.count('open '), opens + 1);
    assert.equal(await chatLine(page), 'Uit');
  } finally {
    dbl.end();
  }
});

test('chatclip', 'Kick: chat room from the service, subscribe, ping, chat events; unknown channel; off while looking up', async (b) => {
  const dbl = new ChatDouble(['kick', '--hello', path.join(FIXTURES, 'kick/frame_pusher_connection_established.json')]);
  try {
    const port = await dbl.port();
    const seed = { chatClip: true, chatTwitch: '', chatKick: ' MijnKick ', chatYoutube: '', chatWho: 'mods', chatCooldown: 15,
      chatCommand: '!clip', chatKickServer: 'ws://127.0.0.1:' + port, chatKickKey: 'a51e0f8d27c4e3b6d0a1' };
    const { page } = await chatPage(b, seed);
    await page.evaluate(() => mock.answer('cloud:req', (m, route) => {
      if (m === 'GET' && route === '/api/kick/mijnkick') return { chatroom: 2507974 };
      throw 'HTTP 404';
    }));
    await page.clock.fastForward(2100);
    assert.equal(await dbl.wait((l) => l.startsWith('open '), 'open'), 'open /app/a51e0f8d27c4e3b6d0a1?protocol=7&client=js&version=8.4.0&flash=false');
    await dbl.wait((l) => l.startsWith('recv '), 'subscribe');
    assert.deepEqual(JSON.parse(dbl.received()[0]), { event: 'pusher:subscribe', data: { auth: '', channel: 'chatrooms.2507974.v2' } });
    await waitPage(page, () => document.getElementById('sChatState').textContent === 'Kick: verbonden met mijnkick', null, 'subscribed');
    dbl.send('{"event":"pusher:ping","data":{}}');
    await dbl.wait((l) => l.startsWith('recv ') && JSON.parse(JSON.parse(l.slice(5))).event === 'pusher:pong', 'pong');

    const asCommand = (rel, text) => {
      const frame = JSON.parse(fixture(rel));
      const data = JSON.parse(frame.data);
      data.content = text;
      frame.data = JSON.stringify(data);
      return JSON.stringify(frame);
    };
    dbl.send('not json {');
    dbl.send(asCommand('kick/frame_ChatMessageEvent.json', '!clip'));               // a subscriber: not under "mods"
    dbl.send(fixture('kick/frame_GiftedSubscriptionsEvent.json').trim());
    dbl.send(asCommand('kick/frame_real_chat_emote_moderator.json', '!CLIP haha'));  // a moderator
    await waitPage(page, () => mock.calls.filter((c) => c.ch === 'rec:save').length === 1, null, 'kick save');
    // The chat message as an object instead of a JSON text, without sender.
    await page.clock.fastForward(16000);
    dbl.send(JSON.stringify({ event: 'App\\Events\\ChatMessageEvent', data: { content: '!clip' }, channel: 'chatrooms.2507974.v2' }));
    await page.evaluate(() => (state.settings.chatWho = 'all'));
    dbl.send(JSON.stringify({ event: 'App\\Events\\ChatMessageEvent', data: { content: '!clip' }, channel: 'chatrooms.2507974.v2' }));
    await waitPage(page, () => mock.calls.filter((c) => c.ch === 'rec:save').length === 2, null, 'object save');
    assert.deepEqual((await saves(page)).map((a) => a[1]), ['!clip door CrispyLegs (Kick)', '!clip door kijker (Kick)']);

    // A dropped socket: the room is looked up again 5 s later.
    const lookups = (await callsOf(page, 'cloud:req')).length;
    dbl.drop();
    await waitPage(page, () => document.getElementById('sChatState').textContent === 'Kick: opnieuw verbinden… · 2 clips', null, 'retry');
    await page.clock.fastForward(5100);
    await dbl.wait(() => dbl.count('open ') === 2, 'reconnect');
    assert.equal((await callsOf(page, 'cloud:req')).length, lookups + 1);

    // An unknown channel is not retried.
    await page.evaluate(() => (state.settings.chatKick = 'bestaatniet'));
    await page.clock.fastForward(2100);
    await waitPage(page, () => document.getElementById('sChatState').textContent === 'Kick: kanaal niet gevonden · 2 clips', null, 'not found');
    await page.clock.fastForward(11000);
    await sleep(300);
    assert.equal(dbl.count('open '), 2);

    // Off while the room is being looked up: no socket afterwards.
    await page.evaluate(() => {
      mock.answer('cloud:req', () => new Promise((r) => setTimeout(() => r({ chatroom: 5 }), 1500)));
      state.settings.chatKick = 'traag';
    });
    await page.clock.fastForward(2100);
    await waitPage(page, () => mock.calls.filter((c) => c.ch === 'cloud:req').length >= 1 && mock.calls.slice(-3).some((c) => c.ch === 'cloud:req' && c.args[1] === '/api/kick/traag'), null, 'slow lookup');
    await page.evaluate(() => (state.settings.chatClip = false));
    await page.clock.fastForward(2100);
    await page.clock.fastForward(1600);
    await sleep(500);
    assert.equal(dbl.count('open '), 2);
    assert.equal(await chatLine(page), 'Uit');
  } finally {
    dbl.end();
  }
});

// ---------------------------------------------------------------- account
const signedInSeed = (user) => ({ seed: (u) => Object.assign(mock.settings, { loggedIn: true, user: u }), seedArg: user });

test('account', 'invitation: "Gekopieerd ✓" only once the copy went through', async (b) => {
  const { page } = await openPage(b, signedInSeed({ username: 'ann' }));
  await started(page);
  await page.evaluate(() => {
    mock.answer('cloud:req', (method, route) => (route === '/api/invite' ? { link: 'https://vorlek.app/i/ann', joined: 3 } : {}));
    window.copies = [];
    mock.answer('app:copy', () => new Promise((resolve, reject) => window.copies.push({ resolve, reject })));
    document.getElementById('toasts').innerHTML = '';
    openInvite();
  });
  await until(page, () => !document.getElementById('inviteModal').classList.contains('hidden'), null, 'dialog');
  const btn = () => page.evaluate(() => document.getElementById('invCopy').textContent);
  assert.deepEqual(await page.evaluate(() => [invLink.value, invJoined.textContent]), ['https://vorlek.app/i/ann', '3']);
  await page.click('#invCopy');
  await until(page, () => window.copies.length === 1, null, 'copy call');
  assert.equal(await btn(), 'Kopiëren');
  await page.evaluate(() => window.copies[0].reject('Klembord bezet'));
  await until(page, () => document.querySelectorAll('#toasts .toast').length === 1, null, 'error toast');
  assert.equal(await btn(), 'Kopiëren');
  assert.equal((await toasts(page))[0].text, 'Er ging iets mis\nKlembord bezet');
  await page.click('#invCopy');
  await until(page, () => window.copies.length === 2, null, 'second copy call');
  await page.evaluate(() => window.copies[1].resolve(null));
  await until(page, () => document.getElementById('invCopy').textContent === 'Gekopieerd ✓', null, 'copied');
  assert.deepEqual((await callsOf(page, 'app:copy')).map((a) => a[0]), ['https://vorlek.app/i/ann', 'https://vorlek.app/i/ann']);
});

test('account', 'service texts stay text; administrator parts; signed out asks nothing', async (b) => {
  const evil = '<img src=x onerror="window.hit=1">';
  const { page } = await openPage(b, signedInSeed({ username: evil, is_admin: true }));
  await started(page);
  await page.evaluate((t) => {
    mock.answer('cloud:mine', () => ({
      clips: [{ slug: 'a"b', url: 'https://x/c/"><b>', title: t, game: t, privacy: 'private', thumb_url: 'x" onerror="window.hit=2', duration: 5,
        views: 1, likes: 0, created_at: null }],
      usage: 10, quota: 5,
    }));
    go('uploads');
  }, evil);
  await until(page, () => document.querySelectorAll('#upList .up-row').length === 1, null, 'row');
  const r = await page.evaluate(() => {
    document.getElementById('meBox').click();
    return {
      hit: window.hit || 0,
      title: document.querySelector('#upList .t').textContent,
      slug: document.querySelector('#upList .up-row').dataset.slug,
      url: document.querySelector('#upList .up-row').dataset.url,
      meter: document.querySelector('#upUsage .meter i').style.width,
      initial: document.querySelector('#meBox .av').textContent,
      admin: document.querySelector('#meBox .pro.admin') !== null,
      menu: Array.from(document.querySelectorAll('#meMenu [data-me]')).map((a) => a.dataset.me).join(','),
      adminOnly: Array.from(document.querySelectorAll('.admin-only')).every((el) => !el.classList.contains('hidden')),
    };
  });
  assert.deepEqual(r, { hit: 0, title: evil, slug: 'a"b', url: 'https://x/c/"><b>', meter: '100%', initial: '<', admin: true,
    menu: 'profile,account,invite,admin,logout', adminOnly: true });

  const out = await openPage(b);
  await started(out.page);
  await out.page.evaluate(() => go('uploads'));
  await until(out.page, () => !document.getElementById('upLogin').classList.contains('hidden'), null, 'sign-in card');
  assert.deepEqual(await callsOf(out.page, 'cloud:mine'), []);
  assert.equal(await out.page.evaluate(() => document.querySelectorAll('.admin-only:not(.hidden)').length), 0);
});

await runTests(tests);
