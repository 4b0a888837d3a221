// Page tests of the notifications, the ranking and the pick dialog's
// collection and contest pickers in headless Chromium against the stand-in
// program (mock_host.js); the service's answers come from the test, some held
// until the test lets them go. The real program drives these views against
// the cloud double in tests/e2e/ranking_e2e_test.cpp. Usage:
// node ranking_test.mjs [group…]; exits non-zero on a failure.
import assert from 'node:assert/strict';
import { openPage, runTests, until } from './harness.mjs';

const tests = [];
const test = (group, name, fn) => tests.push({ group, name, fn });
const SITE = 'https://vorlek.test';
// The service requests of these views; the home view (the start view) and the
// chat's unread poll ask on their own, whatever view is shown.
const reqs = (page) =>
  page.evaluate(() =>
    mock.calls
      .filter((c) => c.ch === 'cloud:req' && !/^\/api\/(home|stories|coins|chats\/unread)\b/.test(c.args[1]))
      .map((c) => c.args.slice(0, 3))
  );
const opened = (page) => page.evaluate(() => mock.calls.filter((c) => c.ch === 'app:openExternal').map((c) => c.args[0]));
// Lets a held answer go and waits until the page has been given it.
const release = async (page, key) => {
  await page.evaluate((k) => mock.release(k), key);
  await until(page, (k) => mock.delivered[k], key, 'held answer of ' + key);
};
const asked = (page, route) => page.evaluate((r) => mock.calls.filter((c) => c.ch === 'cloud:req' && c.args[1] === r).length, route);
const toastTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => (t.classList.contains('err') ? 'err:' : '') + t.innerText.replace(/\n/g, ' | ')));

// The service as the page sees it: `mock.routes` maps "METHOD route" to an
// answer (a function of the body, or a value; a thrown text is a failure);
// `mock.hold(key)` keeps the next answer for that key back until
// `mock.release(key)`; `mock.delivered[key]` counts the held answers given.
function seed() {
  Object.assign(mock.settings, { loggedIn: true, serverUrl: 'https://vorlek.test' });
  mock.routes = {};
  const held = {};
  const waiting = {};
  mock.hold = (key) => (held[key] = (held[key] || 0) + 1);
  mock.release = (key) => (waiting[key] || []).splice(0).forEach((go) => go());
  mock.delivered = {};
  mock.answer('cloud:req', async (method, route, body) => {
    const key = method + ' ' + route;
    // The answer as the service had it when asked, held or not.
    let a = mock.routes[key];
    if (held[key]) {
      held[key]--;
      await new Promise((go) => (waiting[key] = waiting[key] || []).push(go));
      mock.delivered[key] = (mock.delivered[key] || 0) + 1;
    }
    if (a === undefined) throw 'Onbekend pad ' + key;
    if (typeof a === 'function') a = a(body);
    return JSON.parse(JSON.stringify(a));
  });
  mock.answer('notif:read', () => {
    mock.readCalls = (mock.readCalls || 0) + 1;
    return {};
  });
  mock.answer('app:openExternal', () => null);
}

async function socialPage(b) {
  const opened = await openPage(b, { seed });
  await until(opened.page, () => !document.getElementById('splash') && typeof loadRanking === 'function', null, 'start-up');
  return opened;
}

const NOW = () => Math.floor(Date.now() / 1000);

// ---------------------------------------------------------------- notifications
test('notifs', 'counter, marking read, icons, reloads only on new items', async (b) => {
  const { page, errors } = await socialPage(b);
  const counter = () => page.$eval('#notifCount', (c) => (c.classList.contains('hidden') ? 'hidden' : c.textContent));
  for (const [n, shown] of [[10, '9+'], [9, '9'], [0, 'hidden'], [3, '3']]) {
    await page.evaluate((u) => mock.emit('notif:update', { unread: u }), n);
    assert.equal(await counter(), shown, 'unread ' + n);
  }
  const t = NOW() - 7200;
  await page.evaluate((t) => (mock.routes['GET /api/notifications'] = { unread: 2, items: [
    { id: 3, type: 'follow', text: 'anna volgt je', url: 'https://vorlek.test/u/anna', actor: { username: 'anna' }, read: false, created_at: t },
    { id: 2, type: 'viral', text: 'Je clip <b>gaat</b> viral', url: 'https://vorlek.test/c/x', read: false, created_at: t },
    { id: 1, type: 'onbekend', text: 'iets anders', url: '', read: true, created_at: t },
  ] }), t);
  await page.evaluate(() => go('notifs'));
  await until(page, () => document.querySelectorAll('#ntList .nt').length === 3, null, 'rows');
  const rows = await page.$$eval('#ntList .nt', (rs) => rs.map((r) => [r.className, r.querySelector('.nt-ic') ? r.querySelector('.nt-ic').textContent : 'avatar',
    r.querySelector('.nt-body').innerText.replace(/\n/g, ' | '), r.querySelector('.nt-t').textContent]));
  assert.deepEqual(rows, [
    ['nt unread', 'avatar', 'anna volgt je | 2 uur geleden', '👤'],
    ['nt unread', '🔥', 'Je clip <b>gaat</b> viral | 2 uur geleden', '🔥'],
    ['nt', '★', 'iets anders | 2 uur geleden', ''],
  ]);
  assert.equal(await page.$eval('#ntEmpty', (e) => e.classList.contains('hidden')), true);
  // Marked read at the service, the counter cleared; the rows keep their marks.
  await until(page, () => document.getElementById('notifCount').classList.contains('hidden'), null, 'counter cleared');
  assert.equal(await page.evaluate(() => mock.readCalls), 1);
  assert.equal(await page.$$eval('#ntList .nt.unread', (rs) => rs.length), 2);

  await page.click('#ntList .nt:nth-child(2) .nt-body');
  await until(page, () => mock.calls.some((c) => c.ch === 'app:openExternal'), null, 'row opened');
  assert.deepEqual(await opened(page), ['https://vorlek.test/c/x']);

  // An update without new items only sets the counter; one with items reloads the shown view.
  await page.evaluate(() => { mock.routes['GET /api/notifications'] = { unread: 0, items: [] }; mock.emit('notif:update', { unread: 1, items: [] }); });
  assert.equal(await counter(), '1');
  assert.equal(await page.$$eval('#ntList .nt', (rs) => rs.length), 3);
  await page.evaluate(() => mock.emit('notif:update', { unread: 0, items: [{ id: 4 }] }));
  await until(page, () => !document.getElementById('ntEmpty').classList.contains('hidden'), null, 'reloaded empty');
  assert.equal(await page.textContent('#ntEmptyText'), 'Hier zie je nieuwe volgers, reacties, likes en clips die viral gaan.');
  assert.equal(await page.evaluate(() => mock.readCalls), 1, 'nothing unread, nothing marked');
  assert.deepEqual(errors, []);
});

test('notifs', 'signed out, a failed load, and a late answer of an older load', async (b) => {
  const { page } = await socialPage(b);
  await page.evaluate(() => {
    mock.routes['GET /api/notifications'] = { unread: 0, items: [{ id: 1, type: 'like', text: 'oud', read: true, created_at: 1 }] };
    go('notifs');
  });
  await until(page, () => document.querySelectorAll('#ntList .nt').length === 1, null, 'first rows');
  // A failure keeps what the list showed and says why.
  await page.evaluate(() => { mock.routes['GET /api/notifications'] = () => { throw 'Server niet bereikbaar'; }; loadNotifs(); });
  await until(page, () => document.querySelector('#toasts .toast.err'), null, 'error toast');
  assert.deepEqual(await toastTexts(page), ['err:Er ging iets mis | Server niet bereikbaar']);
  assert.equal(await page.$eval('#ntList .nt-body div', (d) => d.textContent), 'oud');
  // An older load answering last is dropped.
  await page.evaluate(() => {
    mock.routes['GET /api/notifications'] = { unread: 0, items: [{ id: 1, type: 'like', text: 'oud antwoord', read: true, created_at: 1 }] };
    mock.hold('GET /api/notifications');
    loadNotifs();
  });
  await until(page, () => mock.calls.filter((c) => c.ch === 'cloud:req' && c.args[1] === '/api/notifications').length === 3, null, 'held load asked');
  await page.evaluate(() => { mock.routes['GET /api/notifications'] = { unread: 0, items: [{ id: 2, type: 'like', text: 'nieuw', read: true, created_at: 1 }] }; return loadNotifs(); });
  await release(page, 'GET /api/notifications');
  assert.equal(await page.$eval('#ntList .nt-body div', (d) => d.textContent), 'nieuw');
  // Signed out: no call, the sign-in hint.
  await page.evaluate(() => { mock.settings.loggedIn = false; state.settings.loggedIn = false; loadNotifs(); });
  assert.equal(await page.textContent('#ntEmptyText'), 'Log in om meldingen te krijgen over volgers, reacties en likes.');
  assert.equal(await page.$$eval('#ntList .nt', (rs) => rs.length), 0);
  assert.equal(await asked(page, '/api/notifications'), 4);
});

// ---------------------------------------------------------------- ranking
const clip = (i, over) => Object.assign({ slug: 'k' + i, title: 'Clip ' + i, likes: 10 - i, views: 100, game: 'Spel',
  user: { username: 'speler' + i, badges: [] } }, over);

test('ranking', 'places, contests, week line, clicks and a late answer', async (b) => {
  const { page, errors } = await socialPage(b);
  const ends = NOW() + 3 * 86400 + 600;
  await page.evaluate(([ends, clips]) => {
    window.openFeedClip = (c) => (window.openedClip = c);
    mock.routes['GET /api/ranking'] = { week_start: 1767614400, clips, contests: [
      { slug: 'c1', title: 'Beste clutch', game: 'Spel', prize: '€ 50', ends_at: ends, url: 'https://vorlek.test/contests/c1' },
      { slug: 'c2', title: 'Open ronde', game: '', prize: '', ends_at: ends, url: 'https://vorlek.test/contests/c2' },
    ] };
    go('ranking');
  }, [ends, [clip(1), clip(2), clip(3), clip(4, { game: '', comments: 7 })]]);
  await until(page, () => document.querySelectorAll('#rkList .rk').length === 4, null, 'rows');
  assert.equal(await page.textContent('#rkWeek'), '5 jan – 11 jan');
  assert.deepEqual(await page.$$eval('#rkList .rk', (rs) => rs.map((r) => [r.className, r.querySelector('.rk-n').textContent])),
    [['rk top1', '🥇'], ['rk top2', '🥈'], ['rk top3', '🥉'], ['rk', '#4']]);
  assert.equal(await page.$eval('#rkList .rk:nth-child(4)', (r) => r.querySelector('.rk-body .muted').textContent + ' ' + r.querySelector('.rk-nums').innerText.replace(/\n/g, ' ')),
    'speler4 · Clip ♥ 6 👁 100 💬 7');
  assert.deepEqual(await page.$$eval('#rkContests .contest', (cs) => cs.map((c) => c.innerText.split('\n'))), [
    ['🏆 Wedstrijd · Spel', 'Beste clutch', '€ 50', 'Nog 3 dagen · zend in via Mijn uploads → 🏆 Wedstrijd'],
    ['🏆 Wedstrijd', 'Open ronde', 'Nog 3 dagen · zend in via Mijn uploads → 🏆 Wedstrijd'],
  ]);
  assert.equal(await page.$eval('#rkEmpty', (e) => e.classList.contains('hidden')), true);

  await page.click('#rkList .rk:nth-child(3)');
  assert.equal(await until(page, () => window.openedClip && window.openedClip.slug, null, 'clip window'), 'k3');
  await page.click('#rkContests .contest:nth-child(2)');
  await page.click('#rkWeb');
  await until(page, () => mock.calls.filter((c) => c.ch === 'app:openExternal').length === 2, null, 'links');
  assert.deepEqual(await opened(page), ['https://vorlek.test/contests/c2', 'https://vorlek.test/ranking']);

  // An older load answering after a newer one is dropped, and a click uses the drawn answer.
  await page.evaluate(() => { mock.hold('GET /api/ranking'); loadRanking(); });
  await until(page, () => mock.calls.filter((c) => c.ch === 'cloud:req' && c.args[1] === '/api/ranking').length === 2, null, 'held load');
  await page.evaluate(() => { mock.routes['GET /api/ranking'] = { week_start: 1767614400, contests: [], clips: [] }; return loadRanking(); });
  await release(page, 'GET /api/ranking');
  assert.equal(await page.$$eval('#rkList .rk', (rs) => rs.length), 0);
  assert.equal(await page.$eval('#rkEmpty', (e) => e.classList.contains('hidden')), false);
  assert.equal(await page.$$eval('#rkContests .contest', (cs) => cs.length), 0);
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------- pick dialog: collections and contests
test('pick', 'collections: notes, ticking, a failed toggle, making one', async (b) => {
  const { page, errors } = await socialPage(b);
  // A slug the program's route rule refuses raw.
  const slug = "o'k(1)!~*";
  const enc = "o%27k%281%29%21%7E%2A";
  await page.evaluate((enc) => {
    const cols = [
      { slug: 'pub', title: 'Openbaar', count: 3, privacy: 'public', has: true },
      { slug: 'eigen', title: 'Eigen', count: 1, privacy: 'private', has: false },
      { slug: "m'n(best)", title: 'Link', count: 0, privacy: 'unlisted', has: false },
    ];
    mock.routes['GET /api/collections?clip=' + enc] = () => ({ collections: cols });
    mock.routes["POST /api/collections/m%27n%28best%29/toggle"] = { in: true };
    mock.routes['POST /api/collections/pub/toggle'] = { in: false };
    mock.routes['POST /api/collections/eigen/toggle'] = () => { throw 'Niet gelukt'; };
    mock.routes['POST /api/collections'] = (body) => { cols.push({ slug: 'nieuw', title: body.title, count: 1, privacy: 'private', has: true }); return {}; };
  }, enc);
  await page.evaluate((s) => pickCollection(s, 'Titel'), slug);
  await until(page, () => document.querySelectorAll('#pkList .pk').length === 3, null, 'collections');
  assert.equal(await page.textContent('#pkTitle'), 'Opslaan in collectie');
  assert.deepEqual(await page.$$eval('#pkList .pk', (rs) => rs.map((r) => [r.querySelector('input').checked, r.innerText.replace(/\n/g, ' | ')])), [
    [true, 'Openbaar | 3 clips'], [false, 'Eigen | 1 clips · privé'], [false, 'Link | 0 clips · link']]);
  assert.equal(await page.$eval('#pkNew', (f) => f.classList.contains('hidden')), false);

  const box = (n) => `#pkList .pk:nth-child(${n}) input`;
  await page.click(box(3));
  await until(page, () => document.querySelector('#toasts .toast'), null, 'added');
  await page.click(box(1));
  await until(page, () => document.querySelectorAll('#toasts .toast').length === 2, null, 'removed');
  await page.click(box(2));
  await until(page, () => document.querySelector('#toasts .toast.err'), null, 'failed toggle');
  // The failed one shows again what the service still has.
  assert.deepEqual(await page.$$eval('#pkList .pk input', (bs) => bs.map((x) => x.checked)), [false, false, true]);
  assert.deepEqual(await toastTexts(page), ['Toegevoegd aan collectie', 'Uit collectie gehaald', 'err:Er ging iets mis | Niet gelukt']);
  const toggles = (await reqs(page)).filter((r) => r[1].endsWith('/toggle'));
  assert.deepEqual(toggles.map((r) => r[2]), [{ clip: slug }, { clip: slug }, { clip: slug }]);

  // A blank name calls nothing; a name makes the collection and reloads the list.
  const before = (await reqs(page)).length;
  await page.fill('#pkNewName', '   ');
  await page.click('#pkNew button');
  await page.fill('#pkNewName', '  Beste  ');
  await page.click('#pkNew button');
  await until(page, () => document.querySelectorAll('#pkList .pk').length === 4, null, 'new collection listed');
  const after = (await reqs(page)).slice(before);
  assert.deepEqual(after, [['POST', '/api/collections', { title: 'Beste', clip: slug }], ['GET', '/api/collections?clip=' + enc, null]]);
  assert.ok((await toastTexts(page)).includes('Collectie gemaakt | Beste'));
  assert.equal(await page.inputValue('#pkNewName'), '');

  // No collections yet.
  await page.evaluate((enc) => { mock.routes['GET /api/collections?clip=' + enc] = { collections: [] }; }, enc);
  await page.evaluate((s) => pickCollection(s), slug);
  await until(page, () => document.querySelector('#pkList .muted.small'), null, 'empty note');
  assert.equal(await page.textContent('#pkList'), 'Nog geen collecties. Maak er hieronder een.');
  // The backdrop closes the dialog.
  await page.mouse.click(5, 5);
  assert.equal(await page.$eval('#pickModal', (m) => m.classList.contains('hidden')), true);
  assert.deepEqual(errors, []);
});

test('pick', 'contests: lines, entering, which links open, a late answer', async (b) => {
  const { page, errors } = await socialPage(b);
  const ends = NOW() + 5 * 3600 + 600;
  await page.evaluate((ends) => {
    mock.routes['GET /api/ranking'] = { week_start: 0, clips: [], contests: [
      { slug: 'met', title: 'Met prijs', prize: 'Headset', ends_at: ends },
      { slug: 'zonder', title: 'Zonder prijs', prize: '', ends_at: ends },
      { slug: "r'(x)", title: 'Vreemd', ends_at: ends },
    ] };
    mock.routes['POST /api/contests/met/enter'] = { url: 'https://vorlek.test/contests/met?entry=1' };
    mock.routes['POST /api/contests/zonder/enter'] = { url: 'https://elders.example/vorlek.test' };
    mock.routes['POST /api/contests/r%27%28x%29/enter'] = { url: 'http://vorlek.test/contests/x' };
  }, ends);
  await page.evaluate(() => pickContest('up1'));
  await until(page, () => document.querySelectorAll('#pkList .pk-btn').length === 3, null, 'contests');
  assert.equal(await page.textContent('#pkTitle'), 'Meedoen aan een wedstrijd');
  assert.deepEqual(await page.$$eval('#pkList .pk-btn', (bs) => bs.map((x) => x.innerText.replace(/\n/g, ' | '))),
    ['Met prijs | 🏆 Headset · nog 5 uur', 'Zonder prijs | nog 5 uur', 'Vreemd | nog 5 uur']);
  assert.equal(await page.$eval('#pkNew', (f) => f.classList.contains('hidden')), true);

  // Each entry closes the dialog; only a link on the service's own site opens.
  for (const n of [1, 2, 3]) {
    if (n > 1) {
      await page.evaluate(() => pickContest('up1'));
      await until(page, () => document.querySelectorAll('#pkList .pk-btn').length === 3, null, 'contests again');
    }
    await page.click(`#pkList .pk-btn:nth-child(${n})`);
    await until(page, () => document.getElementById('pickModal').classList.contains('hidden'), null, 'closed ' + n);
  }
  assert.deepEqual((await reqs(page)).filter((r) => r[0] === 'POST'), [
    ['POST', '/api/contests/met/enter', { clip: 'up1' }], ['POST', '/api/contests/zonder/enter', { clip: 'up1' }],
    ['POST', '/api/contests/r%27%28x%29/enter', { clip: 'up1' }]]);
  assert.deepEqual(await opened(page), ['https://vorlek.test/contests/met?entry=1']);
  assert.deepEqual(await toastTexts(page), Array(3).fill('Je clip doet mee! 🍀 | Deel je clip voor meer likes'));

  // The collection picker opened while the contests are still on their way keeps its own list.
  await page.evaluate(() => {
    mock.routes['GET /api/collections?clip=up1'] = { collections: [{ slug: 'a', title: 'A', count: 0, privacy: 'public', has: false }] };
    mock.hold('GET /api/ranking');
    pickContest('up1');
  });
  await until(page, () => mock.calls.filter((c) => c.ch === 'cloud:req' && c.args[1] === '/api/ranking').length === 4, null, 'held contests');
  await page.evaluate(() => pickCollection('up1'));
  await until(page, () => document.querySelector('#pkList .pk input'), null, 'collections shown');
  await release(page, 'GET /api/ranking');
  assert.equal(await page.textContent('#pkTitle'), 'Opslaan in collectie');
  assert.equal(await page.$$eval('#pkList .pk-btn', (bs) => bs.length), 0);

  // No contest running.
  await page.evaluate(() => { mock.routes['GET /api/ranking'] = { contests: [], clips: [] }; pickContest('up1'); });
  await until(page, () => document.getElementById('pkList').textContent === 'Er loopt nu geen wedstrijd.', null, 'none running');
  assert.deepEqual(errors, []);
});

await runTests(tests);
