// Page tests of the discover view, the clip window, profiles and badges in
// headless Chromium against the stand-in program (mock_host.js): the search
// timer, overlapping loads, paging that fails, badge clicks, and the checks
// of style values and route parts. The real program drives these views in
// tests/e2e/discover_e2e_test.cpp. Usage: node discover_test.mjs [group…].
import assert from 'node:assert/strict';
import { openPage, runTests, until } from './harness.mjs';

const tests = [];
const test = (group, name, fn) => tests.push({ group, name, fn });
const callsOf = (page, ch) => page.evaluate((c) => mock.calls.filter((x) => x.ch === c).map((x) => x.args), ch);

// A service of two feed pages (ten clips each), a search and profiles. A
// channel named in mock.hold waits until the test lets it go.
function seedService() {
  const clip = (slug, user, extra) =>
    Object.assign({ slug, title: 'Clip ' + slug, url: 'https://vorlek.app/c/' + slug, video_url: '/media/' + slug + '.mp4',
      thumb_url: '/media/' + slug + '.jpg', game: 'Valorant', duration: 75, views: 3, likes: 1, liked: false,
      created_at: 1700000000, user: { username: user, avatar_url: null, badges: [] } }, extra);
  window.clipOf = clip;
  mock.hold = {};
  mock.held = [];
  const later = (ch, fn) => (...args) => {
    if (!mock.hold[ch]) return fn(...args);
    return new Promise((resolve) => mock.held.push({ ch, go: () => resolve(fn(...args)) }));
  };
  mock.answer('cloud:feed', later('cloud:feed', (page, sort) => {
    if (mock.feedFails) throw 'Server niet bereikbaar';
    const clips = Array.from({ length: 10 }, (_, i) => clip(sort + page + '-' + i, 'ada'));
    return { clips, page, more: page < 2 };
  }));
  mock.answer('cloud:search', later('cloud:search', (q) => {
    if (q === 'niemand') return { users: [], clips: [] };
    if (q === 'mensen') return { users: [{ username: 'ada', clips: 4, views: 9, badges: [] }], clips: [] };
    return { users: [], clips: [clip('found-' + q, 'bo')] };
  }));
  mock.answer('cloud:profile', (name) => ({ user: { username: name, clips: 1 }, clips: [clip('own-' + name, name)] }));
  mock.answer('cloud:view', () => ({}));
  mock.answer('cloud:like', () => ({ liked: true, likes: 2 }));
  mock.answer('app:openExternal', () => null);
  mock.answer('app:copy', () => null);
}

async function discoverPage(b, opts = {}) {
  const p = await openPage(b, Object.assign({ seed: seedService }, opts));
  await until(p.page, () => typeof state !== 'undefined' && state.settings && !document.getElementById('splash'), null, 'start-up');
  return p;
}

const gridTitles = (page) => page.$$eval('#feedGrid .card-clip .t', (ts) => ts.map((t) => t.textContent));
const letGo = (page, ch) => page.evaluate((c) => {
  mock.hold[c] = false;
  for (const h of mock.held.splice(0)) if (h.ch === c) h.go(); else mock.held.push(h);
}, ch);

// ---------------------------------------------------------------- search
test('search', 'the 300 ms timer: a query typed and deleted sends nothing and loads the feed afresh once', async (b) => {
  const { page } = await discoverPage(b, { clock: 'running' });
  await page.evaluate(() => go('discover'));
  await until(page, () => document.querySelectorAll('#feedGrid .card-clip').length === 10, null, 'the feed');
  await page.clock.pauseAt(Date.now() + 60000);
  const feeds = (await callsOf(page, 'cloud:feed')).length;
  await page.fill('#findQ', 'ab');
  await page.clock.runFor(200);
  await page.fill('#findQ', '');
  await page.clock.runFor(200);
  assert.equal((await callsOf(page, 'cloud:feed')).length, feeds, 'nothing before the timer runs out');
  await page.clock.runFor(150);
  assert.deepEqual(await callsOf(page, 'cloud:search'), []);
  assert.equal((await callsOf(page, 'cloud:feed')).length, feeds + 1);

  // A query: searched trimmed, once, when the timer runs out.
  await page.fill('#findQ', '  ace ');
  await page.clock.runFor(350);
  await page.clock.runFor(20);
  await until(page, () => document.querySelector('#feedGrid .card-clip'), null, 'search results');
  assert.deepEqual(await callsOf(page, 'cloud:search'), [['ace']]);
  assert.deepEqual(await gridTitles(page), ['Clip found-ace']);
});

test('search', 'people only, nothing found, clearing the field; each grid keeps its own list', async (b) => {
  const { page } = await discoverPage(b);
  await page.evaluate(() => go('discover'));
  await until(page, () => document.querySelectorAll('#feedGrid .card-clip').length === 10, null, 'the feed');
  const shown = (sel) => page.$eval(sel, (el) => !el.classList.contains('hidden'));

  await page.evaluate(() => runSearch('mensen'));
  await until(page, () => document.querySelector('#findPeople .person'), null, 'people');
  assert.deepEqual(await Promise.all(['#findPeople', '#findClipsTitle', '#feedEmpty', '#feedMore'].map(shown)), [true, true, false, false]);
  assert.equal(await page.textContent('#findPeople .person .muted'), '4 clips · 9 weergaven');
  assert.deepEqual(await gridTitles(page), []);

  await page.evaluate(() => runSearch('niemand'));
  await until(page, () => !document.getElementById('feedEmpty').classList.contains('hidden'), null, 'the empty box');
  assert.equal(await page.textContent('#feedEmptyText'), 'Niets gevonden voor "niemand".');

  // A card of the search grid opens the search's clip, not the feed's clip at that place.
  await page.evaluate(() => runSearch('ace'));
  await until(page, () => document.querySelector('#feedGrid .card-clip'), null, 'a found clip');
  await page.click('#feedGrid .card-clip .t');
  await until(page, () => !document.getElementById('feedModal').classList.contains('hidden'), null, 'the clip window');
  assert.equal(await page.textContent('#fmTitle'), 'Clip found-ace');
  await page.click('#feedModal .x');

  // Clearing the field brings the feed back without the people row and the sub-heading.
  await page.fill('#findQ', 'a');
  await page.fill('#findQ', '');
  await until(page, () => document.querySelectorAll('#feedGrid .card-clip').length === 10, null, 'the feed again');
  assert.deepEqual(await Promise.all(['#findPeople', '#findClipsTitle'].map(shown)), [false, false]);
  await page.click('#feedGrid .card-clip:nth-child(3) .t');
  await until(page, () => document.getElementById('fmTitle').textContent === 'Clip new1-2', null, 'the feed clip');
});

// ---------------------------------------------------------------- loads
test('loads', 'a late feed answer after a search is dropped; a failed page does not count', async (b) => {
  const { page } = await discoverPage(b);
  await page.evaluate(() => go('discover'));
  await until(page, () => document.querySelectorAll('#feedGrid .card-clip').length === 10, null, 'the feed');

  // "Meer laden" held, then a search: the page that comes late is not drawn.
  await page.evaluate(() => { mock.hold['cloud:feed'] = true; });
  await page.click('#feedMore');
  await until(page, () => mock.held.length === 1, null, 'the held page');
  await page.evaluate(() => runSearch('ace'));
  await until(page, () => document.querySelectorAll('#feedGrid .card-clip').length === 1, null, 'the search');
  await letGo(page, 'cloud:feed');
  await until(page, () => mock.calls.filter((c) => c.ch === 'cloud:feed').length === 2, null, 'the late answer');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(await gridTitles(page), ['Clip found-ace']);
  assert.equal(await page.evaluate(() => state.feed.page), 1);

  // Back to the feed; a failing "Meer laden" shows its error and asks the same page again.
  await page.click('#feedRefresh');
  await until(page, () => document.querySelectorAll('#feedGrid .card-clip').length === 10, null, 'the feed again');
  await page.evaluate(() => { mock.feedFails = true; });
  await page.click('#feedMore');
  await until(page, () => !document.getElementById('feedEmpty').classList.contains('hidden'), null, 'the error');
  assert.equal(await page.textContent('#feedEmptyText'), 'Server niet bereikbaar');
  await page.evaluate(() => { mock.feedFails = false; });
  await page.click('#feedMore');
  await until(page, () => document.querySelectorAll('#feedGrid .card-clip').length === 20, null, 'page two');
  const pages = (await callsOf(page, 'cloud:feed')).slice(-3).map((a) => a[0]);
  assert.deepEqual(pages, [1, 2, 2]);
  assert.equal(await page.$eval('#feedMore', (el) => el.classList.contains('hidden')), true, 'no page after the last');
  assert.equal(await page.$eval('#feedEmpty', (el) => el.classList.contains('hidden')), true);
});

// ---------------------------------------------------------------- badges
test('badges', 'unknown types left out, links only http(s), a badge click stops at the badge', async (b) => {
  const { page } = await discoverPage(b);
  const html = await page.evaluate(() => {
    const box = document.createElement('div');
    box.innerHTML = badgeHtml([{ type: 'og' }, { type: 'gold' }, { type: 'twitch', url: 'javascript:alert(1)' }, { type: 'youtube', url: 'https://yt.example/@a' }, null], false);
    return Array.from(box.children).map((el) => [el.className, el.title, el.dataset.url || '']);
  });
  assert.deepEqual(html, [
    ['ubadge ub-og', 'OG', ''],
    ['ubadge ub-twitch', 'Twitch', ''],
    ['ubadge ub-youtube link', 'YouTube · https://yt.example/@a', 'https://yt.example/@a'],
  ]);
  assert.equal(await page.evaluate(() => badgeHtml(undefined, true) + badgeHtml([], false)), '');

  await page.evaluate(() => {
    const c = clipOf('b1', 'ada');
    c.user.badges = [{ type: 'kick', url: 'https://kick.example/ada' }, { type: 'og' }];
    mock.answer('cloud:feed', () => ({ clips: [c], more: false }));
    go('discover');
  });
  await until(page, () => document.querySelector('#feedGrid .ubadge'), null, 'a card with badges');
  await page.click('#feedGrid .ubadge.link');
  await until(page, () => mock.calls.some((c) => c.ch === 'app:openExternal'), null, 'the badge link');
  assert.deepEqual(await callsOf(page, 'app:openExternal'), [['https://kick.example/ada']]);
  assert.equal(await page.evaluate(() => state.view), 'discover', 'the name under it did not open the profile');
  assert.equal(await page.$eval('#feedModal', (el) => el.classList.contains('hidden')), true, 'nor the card the clip');
  // A badge without a link is part of the card.
  await page.click('#feedGrid .ubadge.ub-og');
  await until(page, () => !document.getElementById('feedModal').classList.contains('hidden'), null, 'the clip window');
});

// ---------------------------------------------------------------- clip window and profile
test('profile', 'like signed out, back from the editor, cosmetics through the style check, friend request', async (b) => {
  const { page } = await discoverPage(b);
  await page.evaluate(() => openFeedClip(clipOf('x1', 'ada')));
  await page.click('#fmLike');
  await until(page, () => document.querySelector('#toasts .toast.warn'), null, 'the warning');
  assert.equal(await page.textContent('#toasts .toast.warn b'), 'Log in om te liken');
  assert.deepEqual(await callsOf(page, 'cloud:like'), []);
  await page.click('#feedModal', { position: { x: 5, y: 5 } });
  assert.equal(await page.$eval('#fmVideo', (v) => v.paused && !v.hasAttribute('src')), true);

  await page.evaluate(() => {
    mock.settings.loggedIn = true;
    state.settings.loggedIn = true;
    state.settings.user = { username: 'me' };
    mock.answer('cloud:profile', (name) => ({
      user: { username: name, cosmetics: { bg: { css: 'red;background-image:url(https://evil.example/x.png)' }, frame: { color: '#22d3ee' },
        namecolor: { color: 'linear-gradient(90deg,#ff0000,rgb(0, 0, 255) 80%)' } }, badges: [{ type: 'streamer' }], created_at: 1700000000 },
      clips: [],
    }));
    mock.answer('cloud:req', () => ({ status: 'pending' }));
    go('editor');
  });
  await page.evaluate(() => openProfile("o'neil (x)"));
  await until(page, () => document.querySelector('#profHead .prof-name'), null, 'the profile');
  const head = await page.evaluate(() => {
    const h = document.getElementById('profHead');
    return [h.style.background, h.getAttribute('style') || '', getComputedStyle(document.querySelector('.prof-av')).boxShadow.includes('rgb(34, 211, 238)'),
      document.querySelector('.prof-name').style.backgroundImage, document.querySelector('#profGrid').textContent,
      Array.from(document.querySelectorAll('.prof-nums .pn span')).map((s) => s.textContent)];
  });
  assert.deepEqual(head.slice(0, 2), ['', ''], 'a hostile background is refused');
  assert.equal(head[2], true);
  assert.match(head[3], /^linear-gradient/);
  assert.equal(head[4], 'Nog geen openbare clips');
  assert.deepEqual(head[5], ['clips', 'weergaven', 'likes', 'lid sinds']);

  await page.click('#profHead [data-p="friend"]');
  await until(page, () => document.querySelector('#profHead [data-p="friend"]').textContent === 'Verzoek verstuurd', null, 'the request');
  assert.deepEqual((await callsOf(page, 'cloud:req')).filter((c) => c[0] === 'POST'), [['POST', '/api/friends/o%27neil%20%28x%29', {}]]);
  assert.equal(await page.textContent('#toasts .toast:last-child b'), "Vriendschapsverzoek verstuurd naar o'neil (x)");
  await page.click('#view-profile [data-p="back"]');
  assert.equal(await page.evaluate(() => state.view), 'clips', 'a profile opened from the editor returns to the library');
});

test('profile', 'drawn again, the pictures of the earlier drawing let go of their images', async (b) => {
  const { page } = await discoverPage(b);
  await page.evaluate(() => mock.answer('cloud:profile', (name) => ({
    user: { username: name, avatar_url: '/media/av.jpg' }, clips: [clipOf('p1', name), clipOf('p2', name)],
  })));
  const shown = () => Array.from(document.querySelectorAll('#view-profile img')).map((i) => i.getAttribute('src'));
  await page.evaluate(() => openProfile('ada'));
  await until(page, () => document.querySelectorAll('#profGrid .card-clip').length === 2, null, 'the first drawing');
  assert.deepEqual(await page.evaluate(shown), ['/media/av.jpg', '/media/p1.jpg', '/media/p2.jpg']);
  await page.evaluate(() => { window.earlier = Array.from(document.querySelectorAll('#view-profile img')); });
  await page.evaluate(() => openProfile('ada'));
  await until(page, () => document.querySelectorAll('#profGrid .card-clip').length === 2 && !earlier[1].isConnected, null, 'the second drawing');
  assert.deepEqual(await page.evaluate(() => earlier.map((i) => i.hasAttribute('src'))), [false, false, false]);
  assert.deepEqual(await page.evaluate(shown), ['/media/av.jpg', '/media/p1.jpg', '/media/p2.jpg']);
});

// ---------------------------------------------------------------- helpers
test('helpers', 'style values from the service and route parts', async (b) => {
  const { page } = await discoverPage(b, {
    seed: () => { mock.settings.serverUrl = 'https://cloud.example'; },
  });
  const out = await page.evaluate(() => {
    const cases = [
      ['color', '#abc'], ['color', '#a1b2c3d4'], ['color', 'rgba(1, 2, 3, .5)'], ['color', 'hsl(200 50% 40%)'],
      ['color', '#abcd'], ['color', 'red'], ['color', '#fff;position:fixed'], ['color', 'rgb(1,2,3) url(x)'], ['color', 42],
      ['paint', 'linear-gradient(135deg, #7c4dff, #22d3ee 90%)'], ['paint', 'radial-gradient(circle, #fff 0%, rgba(0,0,0,.2) 100%)'],
      ['paint', 'linear-gradient(#fff)'], ['paint', 'linear-gradient(90deg, #fff, url(https://cloud.example/a.png))'],
      ['paint', 'linear-gradient(90deg, #fff, #000), url(x)'], ['paint', 'expression(alert(1))'],
      ['background', '#123456'], ['background', 'https://cloud.example/bg/a.png'], ['background', 'url("https://cloud.example/b.jpg")'],
      ['background', 'http://cloud.example/a.png'], ['background', 'https://evil.example/a.png'], ['background', 'url(https://cloud.example/a.png) repeat'],
      ['background', 'url(javascript:alert(1))'], ['image', 'https://cloud.example/p.png'], ['other', '#fff'],
    ];
    return {
      style: cases.map(([k, v]) => safeStyleValue(k, v)),
      route: ["o'neil", 'a(b)!~*', 'ä/ b', null, 7].map(routePart),
    };
  });
  assert.deepEqual(out.style, [
    '#abc', '#a1b2c3d4', 'rgba(1, 2, 3, .5)', 'hsl(200 50% 40%)',
    '', '', '', '', '',
    'linear-gradient(135deg, #7c4dff, #22d3ee 90%)', 'radial-gradient(circle, #fff 0%, rgba(0,0,0,.2) 100%)',
    '', '', '', '',
    '#123456', 'url("https://cloud.example/bg/a.png")', 'url("https://cloud.example/b.jpg")',
    '', '', '', '', 'https://cloud.example/p.png', '',
  ]);
  assert.deepEqual(out.route, ['o%27neil', 'a%28b%29%21%7E%2A', '%C3%A4%2F%20b', '', '7']);
});

await runTests(tests);
