// Page tests of the home view in headless Chromium against the stand-in
// program (mock_host.js), with the page's clock fixed: the streak across
// midnight and a change to summer time, the rolling week, the greeting's
// hours, the "NET GECLIPT" mark, a failed home answer, and answers that arrive
// after the user moved on. The real program drives the view against the cloud
// double in tests/e2e/home_e2e_test.cpp. Usage: node home_test.mjs [group…].
import assert from 'node:assert/strict';
import { openPage, runTests, until } from './harness.mjs';

const tests = [];
const test = (group, name, fn) => tests.push({ group, name, fn });

// A zone with summer time, so a day of 23 hours is among the cases.
const ZONE = 'Europe/Amsterdam';

// Opens the page with its clock at a local moment [y, month (0-11), d, h, min].
async function homePage(b, now, settings = {}) {
  const time = new Date(Date.UTC(now[0], now[1], now[2], now[3], now[4] || 0) - 3600 * 1000);
  const p = await openPage(b, { time, timezoneId: ZONE, seed: (s) => Object.assign(mock.settings, s), seedArg: settings });
  await until(p.page, () => state.view === 'home' && document.getElementById('homeGames').children.length, null, 'the home view');
  return p;
}

// Sets the clock to a local moment and the library to `clips` (each
// {at: [y, m, d, h, min], kind?, title?, game?}), then draws the view again.
async function redraw(page, now, clips) {
  const ms = (parts) => page.evaluate((p) => new Date(p[0], p[1], p[2], p[3], p[4] || 0).getTime(), parts);
  await page.clock.setFixedTime(await ms(now));
  const list = [];
  for (const c of clips) list.push(Object.assign({}, c, { createdAt: await ms(c.at) }));
  await page.evaluate(async (l) => {
    mock.clips = l.map((c) => mock.clip({ title: c.title, game: c.game || '', kind: c.kind || 'clip', createdAt: c.createdAt }));
    await loadClips();
    await loadHome();
  }, list);
  return page.evaluate(() => ({
    date: $('#homeDate').textContent,
    hi: $('#homeHi').textContent,
    stats: $$('#homeStats .hs').map((e) => e.innerText.replace(/\s+/g, ' ')),
    streak: $('#homeStreak b').textContent,
    flame: $('#homeStreak .flame').classList.contains('on'),
    // One sign per day Monday to Sunday: x lit, . not; * marks today.
    week: $$('#homeStreak .hs-day').map((d) => (d.classList.contains('today') ? '*' : '') + (d.querySelector('i.on') ? 'x' : '.')).join(''),
    fresh: !!$('#homeRecent .hr-new'),
    recent: $('#homeRecent').innerText.replace(/\s+/g, ' '),
  }));
}

// ---------------------------------------------------------------- streak
test('streak', 'days in a row, the week and the counts, on the calendar', async (b) => {
  const { page, errors } = await homePage(b, [2026, 11, 12, 10]);
  // Saturday 12 December 2026 at 10:00.
  const sat = [2026, 11, 12, 10];
  const cases = [
    {
      what: 'yesterday and the day before, none today',
      now: sat,
      clips: [{ at: [2026, 11, 11, 20] }, { at: [2026, 11, 10, 9] }],
      streak: '2 dagen', week: '...xx*..', stats: ['2 clips deze week', '2 clips totaal', '🔥 2 dagen op rij'],
    },
    {
      what: 'a first clip today makes it three',
      now: sat,
      clips: [{ at: [2026, 11, 12, 9, 55] }, { at: [2026, 11, 11, 20] }, { at: [2026, 11, 10, 9] }],
      streak: '3 dagen', week: '...xx*x.',
    },
    {
      what: 'none yesterday and none today',
      now: sat,
      clips: [{ at: [2026, 11, 10, 9] }],
      streak: '0 dagen', week: '...x.*..', flame: false,
    },
    {
      what: '23:59 and 00:01 are two days',
      now: sat,
      clips: [{ at: [2026, 11, 10, 23, 59] }, { at: [2026, 11, 11, 0, 1] }],
      streak: '2 dagen', week: '...xx*..',
    },
    {
      what: 'one day is "dag"',
      now: sat,
      clips: [{ at: [2026, 11, 12, 8] }],
      streak: '1 dag', week: '.....*x.', stats: ['1 clips deze week', '1 clips totaal', '🔥 1 dag op rij'],
    },
    {
      what: 'screenshots count for nothing',
      now: sat,
      clips: [{ at: [2026, 11, 12, 8], kind: 'screenshot' }, { at: [2026, 11, 11, 8], kind: 'screenshot' }],
      streak: '0 dagen', week: '.....*..', flame: false, stats: ['0 clips deze week', '0 clips totaal', '🔥 0 dagen op rij'],
    },
    {
      what: 'over the night that summer time starts (29 March, 23 hours)',
      now: [2026, 2, 30, 0, 30],
      clips: [{ at: [2026, 2, 28, 12] }, { at: [2026, 2, 29, 12] }, { at: [2026, 2, 30, 0, 10] }],
      streak: '3 dagen', week: '*x......',
    },
    {
      what: 'a Sunday belongs to the week that began the Monday before',
      now: [2026, 11, 13, 22],
      clips: [{ at: [2026, 11, 7, 8] }, { at: [2026, 11, 14, 8] }, { at: [2026, 11, 6, 8] }],
      streak: '0 dagen', week: 'x.....*.',
    },
    {
      what: 'the week is a rolling 7 × 24 hours, not the calendar week',
      now: [2026, 11, 14, 12],
      clips: [{ at: [2026, 11, 7, 12, 1] }, { at: [2026, 11, 7, 11, 59] }],
      stats: ['1 clips deze week', '2 clips totaal', '🔥 0 dagen op rij'],
    },
  ];
  for (const c of cases) {
    const got = await redraw(page, c.now, c.clips);
    if (c.streak) assert.equal(got.streak, c.streak, c.what);
    if (c.week) assert.equal(got.week, c.week, c.what);
    if (c.flame !== undefined) assert.equal(got.flame, c.flame, c.what);
    else if (c.streak) assert.equal(got.flame, c.streak !== '0 dagen', c.what);
    if (c.stats) assert.deepEqual(got.stats, c.stats, c.what);
  }
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------- top of the view
test('top', 'date, greeting hours, and the NET GECLIPT mark at 14 and 15 minutes', async (b) => {
  const { page, errors } = await homePage(b, [2026, 11, 12, 10], { loggedIn: true, user: { username: 'ann' } });
  const clip = [{ at: [2026, 11, 1, 12], title: 'oud', game: 'Apex' }];
  const hours = [
    [[2026, 11, 12, 5, 59], 'Goedenacht, ann'],
    [[2026, 11, 12, 6, 0], 'Goedemorgen, ann'],
    [[2026, 11, 12, 11, 59], 'Goedemorgen, ann'],
    [[2026, 11, 12, 12, 0], 'Goedemiddag, ann'],
    [[2026, 11, 12, 18, 0], 'Goedenavond, ann'],
    [[2026, 11, 12, 0, 0], 'Goedenacht, ann'],
  ];
  for (const [now, hi] of hours) assert.equal((await redraw(page, now, clip)).hi, hi, now.join('-'));
  const sat = await redraw(page, [2026, 11, 12, 18, 0], clip);
  assert.equal(sat.date, 'ZATERDAG 12 DECEMBER');

  // The newest clip decides; the list card holds the others.
  const fresh = await redraw(page, [2026, 11, 12, 12, 0], [{ at: [2026, 11, 12, 11, 46], title: 'nieuw', game: 'Apex' }, ...clip]);
  assert.equal(fresh.fresh, true, '14 minutes');
  assert.match(fresh.recent, /NET GECLIPT .*nieuw Apex · 14 min geleden Bewerken Eerder Alles → .*oud Apex ·/);
  const stale = await redraw(page, [2026, 11, 12, 12, 0], [{ at: [2026, 11, 12, 11, 45], title: 'nieuw' }]);
  assert.equal(stale.fresh, false, '15 minutes');
  assert.match(stale.recent, /nieuw Clip · 15 min geleden Bewerken Eerder Alles → Je andere clips verschijnen hier\./);
  assert.deepEqual(errors, []);
});

test('top', 'signed out, with an empty library', async (b) => {
  const { page } = await homePage(b, [2026, 11, 12, 10], { hotkeyClip: 'Ctrl+K' });
  // Before the service answers, the greeting welcomes.
  await page.evaluate(() => {
    window.held = [];
    mock.answer('cloud:req', () => new Promise((r) => window.held.push(r)));
    loadHome();
  });
  assert.equal(await page.textContent('#homeHi'), 'Welkom bij Vorlek');
  await until(page, () => window.held.length === 1, null, 'the home request');
  await page.evaluate(() => window.held.forEach((r) => r({})));
  await until(page, () => $('#homeHi').textContent === 'Goedemorgen', null, 'the greeting');
  assert.equal(
    (await page.innerText('#homeRecent')).replace(/\s+/g, ' ').trim(),
    'Nog geen clips Start een game en druk op Ctrl+K. Je clip verschijnt dan hier.'
  );
  assert.equal(await page.textContent('#homeRecent .kbdtext'), 'Ctrl+K');
  // Following asks nothing of the service.
  await page.evaluate(() => {
    mock.answer('cloud:req', (m, route) => (route === '/api/home' ? { people: [{ username: 'bo', clips: 3, followers: 1 }] } : {}));
    loadHome();
  });
  await until(page, () => !!$('#homePeople .hp-follow'), null, 'people');
  await page.click('#homePeople .hp-follow');
  await until(page, () => !!$('#toasts .toast'), null, 'a toast');
  assert.equal((await page.innerText('#toasts .toast')).replace(/\n/g, ' | '), 'Log eerst in | Om mensen te volgen heb je een account nodig');
  assert.equal(await page.evaluate(() => mock.calls.filter((c) => c.ch === 'cloud:req' && c.args[0] === 'POST').length), 0);
  assert.equal(await page.textContent('#homePeople .hp-follow'), 'Volgen');
});

// ---------------------------------------------------------------- service
const HOSTILE = '<img src=x onerror=alert(1)>';

test('service', 'a failed home answer, hostile texts, nine games and three contests', async (b) => {
  const { page, errors } = await homePage(b, [2026, 11, 12, 10], { loggedIn: true, user: { username: 'ann' } });
  await redraw(page, [2026, 11, 12, 10], [
    { at: [2026, 11, 12, 9], game: 'Apex' },
    { at: [2026, 11, 12, 8], game: HOSTILE, kind: 'screenshot' },
    { at: [2026, 11, 12, 7], game: 'Apex' },
  ]);
  // Failed: local games (screenshots too, library order), no cards, no toast.
  await page.evaluate(async () => {
    mock.fail('cloud:req', 'Server niet bereikbaar');
    await loadHome();
  });
  const failed = await page.evaluate(() => ({
    chips: $$('#homeGames .hchip').map((c) => c.textContent),
    events: $('#homeEvents').innerText.replace(/\s+/g, ' '),
    invite: $('#homeInvite').classList.contains('hidden'),
    head: $('#homePeopleHead').classList.contains('hidden'),
    people: $('#homePeople').children.length,
    feed: $('#homeFeed').textContent,
    data: state.home.data,
    toasts: $$('#toasts .toast').length,
  }));
  assert.deepEqual(failed, {
    chips: ['Populair', 'Apex', HOSTILE],
    events: '🏆 Events Er loopt nu geen wedstrijd. Bekijk je doelen',
    invite: true,
    head: true,
    people: 0,
    feed: 'Nog geen openbare clips hier.',
    data: null,
    toasts: 0,
  });

  const games = Array.from({ length: 9 }, (_, i) => ({ name: 'G' + i, thumb: i ? undefined : HOSTILE }));
  const contests = [
    { title: HOSTILE, url: 'https://vorlek.test/c/1', game: 'Apex', ends_at: Date.UTC(2026, 11, 14, 21) / 1000, prize: '500 munten' },
    { title: 'Tweede', url: 'https://vorlek.test/c/2', ends_at: Date.UTC(2026, 11, 12, 9, 30) / 1000 },
    { title: 'Derde', url: 'https://vorlek.test/c/3', ends_at: Date.UTC(2026, 11, 20) / 1000 },
  ];
  await page.evaluate(async (home) => {
    mock.fail('cloud:req', null);
    mock.answer('cloud:req', (m, route) => (route === '/api/home' ? home : {}));
    await loadHome();
  }, { games, contests, people: [{ username: HOSTILE, avatar: HOSTILE, clips: 2, followers: 5 }], me: { invite: 'https://vorlek.test/i/abc' } });
  const got = await page.evaluate(() => ({
    chips: $$('#homeGames .hchip').map((c) => c.textContent),
    rows: $$('#homeEvents .hev-row').map((r) => r.innerText.replace(/\s+/g, ' ')),
    person: $('#homePeople').innerText.replace(/\s+/g, ' ').trim(),
    invite: !$('#homeInvite').classList.contains('hidden'),
  }));
  assert.deepEqual(got.chips, ['Populair', 'G0', 'G1', 'G2', 'G3', 'G4', 'G5', 'G6', 'G7']);
  assert.deepEqual(got.rows, [HOSTILE + ' Apex · nog 2 dagen · 🎁 500 munten', 'Tweede nog 30 min']);
  assert.equal(got.person, HOSTILE + ' 2 clips · 5 volgers Volgen');
  assert.equal(got.invite, true);
  assert.equal(await page.locator('#view-home img[src="x"], #view-home img[onerror]').count(), 0);
  // A contest row opens its page in the browser.
  await page.click('#homeEvents .hev-row[data-ci="1"]');
  await until(page, () => mock.calls.some((c) => c.ch === 'app:openExternal'), null, 'the browser');
  assert.deepEqual(await page.evaluate(() => mock.calls.filter((c) => c.ch === 'app:openExternal').map((c) => c.args)), [['https://vorlek.test/c/2']]);

  // A refused follow keeps the button as it was.
  await page.evaluate(() => mock.answer('cloud:req', (m) => { if (m === 'POST') throw 'Gebruiker niet gevonden'; return {}; }));
  await page.click('#homePeople .hp-follow');
  await until(page, () => !!$('#toasts .toast.err'), null, 'an error toast');
  assert.equal((await page.innerText('#toasts .toast.err')).replace(/\n/g, ' | '), 'Er ging iets mis | Gebruiker niet gevonden');
  assert.equal(await page.getAttribute('#homePeople .hp-follow', 'class'), 'btn hp-follow');
  assert.equal(await page.textContent('#homePeople .hp-follow'), 'Volgen');
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------- late answers
test('late', 'answers for a game no longer chosen, and of an older visit, are dropped', async (b) => {
  const { page, errors } = await homePage(b, [2026, 11, 12, 10], { loggedIn: true, user: { username: 'ann' } });
  // Every service answer waits until the test lets it go, in any order.
  await page.evaluate(async () => {
    window.held = {};
    const hold = (key, value) => new Promise((r) => (window.held[key] = () => r(value)));
    let visits = 0;
    mock.answer('cloud:req', (m, route) => {
      if (route === '/api/home') {
        visits++;
        return hold('home' + visits, { games: [{ name: 'Apex' }, { name: "Alpha's (Quest)!" }], top: [{ title: 'top' + visits, user: { username: 'x' } }] });
      }
      const game = decodeURIComponent(route.split('game=')[1] || '');
      return hold(game, { clips: [{ title: 'clip van ' + game, user: { username: 'x' } }] });
    });
    loadHome();
    loadHome();
  });
  const feed = () => page.evaluate(() => $$('#homeFeed .t').map((t) => t.textContent).join(',') || $('#homeFeed').textContent);
  await until(page, () => !!window.held.home2, null, 'two visits');
  await page.evaluate(() => window.held.home2());
  await until(page, () => $$('#homeGames .hchip').length === 3, null, 'chips');
  assert.equal(await feed(), 'top2');
  // The first visit's answer comes last: the view keeps the second one's.
  await page.evaluate(() => window.held.home1());
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await feed(), 'top2');

  await page.click('#homeGames .hchip[data-game="Apex"]');
  await page.click('#homeGames .hchip:nth-child(3)');
  assert.equal(await page.isVisible('#homeFeedAll'), true);
  await until(page, () => !!(window.held["Alpha's (Quest)!"] && window.held.Apex), null, 'both feeds asked');
  const routes = await page.evaluate(() => mock.calls.filter((c) => c.ch === 'cloud:req' && c.args[1].startsWith('/api/feed')).map((c) => c.args[1]));
  assert.deepEqual(routes, ['/api/feed?sort=top&game=Apex', '/api/feed?sort=top&game=Alpha%27s%20%28Quest%29%21']);
  await page.evaluate(() => window.held["Alpha's (Quest)!"]());
  await until(page, () => !!$('#homeFeed .t'), null, 'the chosen feed');
  await page.evaluate(() => window.held.Apex());
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await feed(), "clip van Alpha's (Quest)!");

  // ✕: back to the home data's clips, no chip marked.
  await page.click('#homeFeedAll');
  assert.equal(await feed(), 'top2');
  assert.equal(await page.locator('#homeGames .hchip.on').count(), 0);
  assert.equal(await page.isHidden('#homeFeedAll'), true);
  assert.deepEqual(errors, []);
});

await runTests(tests);
