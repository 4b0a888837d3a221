// Page tests of the events view, the stories row and viewer, quests and
// profile items in headless Chromium against the stand-in program
// (mock_host.js) with a small in-page cloud service. The real program drives
// the same pages against the cloud double in tests/e2e/events_e2e_test.cpp.
// Usage: node events_test.mjs [group…]; exits non-zero on a failure.
import assert from 'node:assert/strict';
import { openPage, runTests, until } from './harness.mjs';

const tests = [];
const test = (group, name, fn) => tests.push({ group, name, fn });

// The page's cloud: window.cloud holds the answers by route (a function, a
// value, or an Error to fail with); every request lands in mock.calls.
function seedCloud(opts) {
  Object.assign(mock.settings, opts.settings || {});
  const now = Date.now();
  mock.clips = (opts.clips || []).map((c) => mock.clip(Object.assign({}, c, c.ago !== undefined ? { createdAt: now - c.ago } : {})));
  window.cloud = opts.routes || {};
  mock.answer('cloud:req', (method, route, body) => {
    const key = method + ' ' + route;
    let a = key in window.cloud ? window.cloud[key] : route in window.cloud ? window.cloud[route] : {};
    if (typeof a === 'function') a = a(body);
    if (a && a.fail) throw a.fail;
    return JSON.parse(JSON.stringify(a));
  });
  mock.answer('cloud:view', () => ({ views: 1 }));
}

async function open(b, opts) {
  const p = await openPage(b, { seed: seedCloud, seedArg: opts });
  await until(p.page, () => !document.getElementById('splash') && typeof loadEvents === 'function', null, 'start-up');
  return p;
}

const cloudCalls = (page, re) =>
  page.evaluate((src) => mock.calls.filter((c) => c.ch === 'cloud:req' && new RegExp(src).test(c.args[0] + ' ' + c.args[1]))
    .map((c) => [c.args[0] + ' ' + c.args[1], c.args[2]]), re.source);
const toasts = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.className + ':' + t.innerText.replace(/\n/g, ' | ')));

const HOUR = 3600;
const nowS = () => Math.floor(Date.now() / 1000);

test('events', 'contests running and ended, goals from the library, signed out', async (b) => {
  const { page, errors } = await open(b, {
    settings: { loggedIn: false, hotkeyClip: 'F9' },
    clips: [
      // Three clips today in two games, one uploaded; a screenshot counts for nothing.
      { ago: 1000, game: 'Alpha', upload: { slug: 'u1' } },
      { ago: 2000, game: 'Beta' },
      { ago: 3000, game: '' },
      { ago: 4000, game: 'Gamma', kind: 'screenshot' },
    ],
    routes: {
      '/api/home': {
        contests: [
          { title: 'Beste <b>ace</b>', url: 'https://x.test/c1', game: 'Alpha', ends_at: nowS() + 2 * 86400 + HOUR, prize: 'Headset', description: 'Laat zien wat je kunt' },
          { title: 'Oude wedstrijd', url: 'https://x.test/c2', ends_at: nowS() - 60 },
        ],
      },
    },
  });
  await page.evaluate(() => go('events'));
  await until(page, () => document.querySelectorAll('#evContests .ev-card').length === 2, null, 'contests');
  assert.deepEqual(await page.$$eval('#evContests .ev-card', (cs) => cs.map((c) => [c.className, c.querySelector('b').textContent,
    c.querySelector('.ev-left').textContent, (c.querySelector('.ev-tag') || {}).textContent || '', (c.querySelector('p') || {}).textContent || ''])), [
    ['ev-card', 'Beste <b>ace</b>', 'Nog 2 dagen · 🎁 Headset', 'Alpha', 'Laat zien wat je kunt'],
    // An ended contest is not "1 min" from ending.
    ['ev-card ended', 'Oude wedstrijd', 'Afgelopen', '', ''],
  ]);
  await page.click('#evContests .ev-card >> nth=0 >> text=Meedoen');
  await until(page, () => mock.calls.some((c) => c.ch === 'app:openExternal'), null, 'the contest page');
  assert.deepEqual(await page.evaluate(() => mock.calls.filter((c) => c.ch === 'app:openExternal').map((c) => c.args[0])), ['https://x.test/c1']);

  // The goals count clips, not screenshots; F8 is named whatever the hotkey is.
  assert.deepEqual(await page.$$eval('#evGoals .goal', (rs) => rs.map((r) => [r.querySelector('b').textContent, r.classList.contains('done'),
    r.querySelector('.ev-count').textContent, r.querySelector('.ev-bar i').style.width])), [
    ['Je eerste clip', true, '✓', '100%'],
    ['3 clips vandaag', true, '✓', '100%'],
    ['3 dagen op rij', false, '1/3', '33.3%'],
    ['3 verschillende games', false, '2/3', '66.7%'],
    ['Deel je eerste clip', true, '✓', '100%'],
    ['100 clips', false, '3/100', '3%'],
  ]);
  assert.equal(await page.textContent('#evGoals .goal .muted'), 'Druk op F8 tijdens het gamen');

  // Signed out: the sign-in line, no profile items, no quest request.
  assert.equal(await page.textContent('#evQuests'), 'Log in om quests te doen en beloningen te verdienen.');
  assert.equal(await page.innerHTML('#evCosm'), '');
  assert.deepEqual(await cloudCalls(page, /quests/), []);

  // Fresh home data without contests, then a home answer that fails.
  await page.evaluate(() => { state.home.data = null; window.cloud['/api/home'] = { fail: 'Server niet bereikbaar' }; go('events'); });
  await until(page, () => document.querySelector('#evContests .ev-none'), null, 'no contests');
  assert.equal(await page.innerText('#evContests'), 'Er loopt nu geen wedstrijd\nHou deze pagina in de gaten: hier verschijnen de clip-wedstrijden met prijzen.');
  assert.deepEqual(await toasts(page), []);
  assert.deepEqual(errors, []);
});

const QUESTS = {
  quests: [
    { id: 1, title: 'Tien likes', description: 'Krijg tien likes', progress: 14, goal: 10, done: true, claimed: false,
      reward: { type: 'bg', css: 'linear-gradient(90deg, #ff3b5c, #7c4dff)', label: 'Zonsondergang' } },
    { id: 2, title: 'Vijf uploads', description: 'Upload vijf clips', progress: 2, goal: 5, done: false, claimed: false,
      reward: { type: 'frame', css: '#22d3ee', label: 'IJsrand' } },
    { id: 3, title: 'Eerste clip', description: 'Maak je eerste clip', progress: 1, goal: 1, done: true, claimed: true,
      reward: { type: 'badge', css: '', label: 'Starter' } },
    // A preview that is not a plain colour or gradient is left out.
    { id: 4, title: 'Vreemd', description: '', progress: 0, goal: 3, done: false, claimed: false,
      reward: { type: 'bg', css: 'red; background-image: url(https://elders.test/x.png)', label: 'Raar' } },
  ],
  current: { bg: { key: 'bg-sun' } },
  items: [
    { key: 'bg-sun', kind: 'bg', name: 'Zonsondergang', value: 'linear-gradient(90deg, #ff3b5c, #7c4dff)', owned: true },
    { key: 'fr-ice', kind: 'frame', name: 'IJsrand', value: '#22d3ee', owned: true },
    { key: 'nc-rainbow', kind: 'namecolor', name: 'Regenboog', value: 'linear-gradient(90deg, #ff0000, #00ff00)', owned: false },
    { key: 'nc-gold', kind: 'namecolor', name: 'Goud', value: 'expression(alert(1))', owned: true },
  ],
};

test('quests', 'quests, claiming and choosing profile items', async (b) => {
  const { page, errors } = await open(b, {
    settings: { loggedIn: true, user: { username: 'speler' } },
    routes: { 'GET /api/quests': QUESTS },
  });
  await page.evaluate(() => go('events'));
  await until(page, () => document.querySelectorAll('#evQuests .quest').length === 4, null, 'quests');
  assert.deepEqual(await page.$$eval('#evQuests .quest', (rs) => rs.map((r) => [r.className, r.querySelector('.ev-bar i').style.width,
    r.lastElementChild.textContent, r.querySelector('.ev-icon').firstElementChild ? r.querySelector('.ev-icon > *').style.background : r.querySelector('.ev-icon').textContent])), [
    // Progress above the goal fills the bar, not more.
    ['ev-row quest done', '100%', 'Ophalen', 'linear-gradient(90deg, rgb(255, 59, 92), rgb(124, 77, 255))'],
    ['ev-row quest', '40%', '2/5', 'rgb(34, 211, 238)'],
    ['ev-row quest claimed', '100%', '✓ Opgehaald', '🏅'],
    ['ev-row quest', '0%', '0/3', ''],
  ]);

  // Profile items: in use, owned, locked; unsafe values are not applied.
  assert.deepEqual(await page.$$eval('#evCosm h3', (hs) => hs.map((h) => h.textContent)), ['Achtergronden', 'Randen om je foto', 'Naamkleuren']);
  assert.deepEqual(await page.$$eval('#evCosm .cm-card', (cs) => cs.map((c) => [c.className, c.querySelector('.cm-label').textContent,
    c.lastElementChild.textContent, c.firstElementChild.style.cssText])), [
    ['cm-card on', 'Zonsondergang', '✓ Aan', 'background: linear-gradient(90deg, rgb(255, 59, 92), rgb(124, 77, 255));'],
    ['cm-card', 'IJsrand', 'Gebruiken', 'background: rgb(34, 211, 238);'],
    ['cm-card locked', 'Regenboog', '🔒 Quest',
      'background: linear-gradient(90deg, rgb(255, 0, 0), rgb(0, 255, 0)) text; color: transparent;'],
    ['cm-card', 'Goud', 'Gebruiken', ''],
  ]);

  // Claiming, then switching the background off and the frame on.
  await page.click('#evQuests [data-claim]');
  await until(page, () => document.querySelector('#toasts .toast'), null, 'the claim toast');
  await until(page, () => mock.calls.filter((c) => c.ch === 'cloud:req' && c.args[1] === '/api/quests').length === 2, null, 'a reload');
  await page.click('#evCosm .cm-card.on button');
  await until(page, () => mock.calls.filter((c) => c.ch === 'cloud:req' && c.args[1] === '/api/quests').length === 3, null, 'a reload');
  await page.click('#evCosm .cm-card >> nth=1 >> button');
  await until(page, () => mock.calls.filter((c) => c.ch === 'cloud:req' && c.args[1] === '/api/quests').length === 4, null, 'a reload');
  assert.deepEqual(await cloudCalls(page, /^POST /), [
    ['POST /api/quests/1/claim', {}],
    ['POST /api/me/cosmetics', { bg: '' }],
    ['POST /api/me/cosmetics', { frame: 'fr-ice' }],
  ]);
  assert.deepEqual(await toasts(page), [
    'toast ok:🎁 Beloning opgehaald! | Zet hem aan bij "Je profiel"',
    'toast ok:Profiel bijgewerkt',
    'toast ok:Profiel bijgewerkt',
  ]);

  // A refused choice changes and reloads nothing; a failed list keeps the items.
  await page.evaluate(() => { document.getElementById('toasts').innerHTML = ''; window.cloud['POST /api/me/cosmetics'] = { fail: 'Dit item heb je nog niet' }; });
  await page.click('#evCosm .cm-card >> nth=3 >> button');
  await until(page, () => document.querySelector('#toasts .toast'), null, 'the error toast');
  assert.deepEqual(await toasts(page), ['toast err:Er ging iets mis | Dit item heb je nog niet']);
  assert.equal(await page.evaluate(() => mock.calls.filter((c) => c.ch === 'cloud:req' && c.args[1] === '/api/quests').length), 4);
  await page.evaluate(() => { window.cloud['GET /api/quests'] = { fail: 'HTTP 500' }; loadQuests(); });
  await until(page, () => document.getElementById('evQuests').textContent === 'HTTP 500', null, 'the error text');
  assert.equal(await page.$$eval('#evCosm .cm-card', (cs) => cs.length), 4);
  assert.deepEqual(errors, []);
});

const clip = (slug, title, extra = {}) => ({ slug, title, video_url: 'http://vorlek.test/media/' + slug + '.mp4', created_at: nowS() - 2 * HOUR, ...extra });
const STORIES = {
  stories: [
    { username: 'anna', avatar_url: null, mine: false, frame: { color: 'linear-gradient(90deg, #ffd166, #ff3b5c)' },
      items: [{ id: 11, clip: clip('a1', 'Anna één') }, { id: 12, clip: clip('a2', 'Anna twee') }] },
    { username: 'speler', mine: true, items: [{ id: 21, clip: clip('s1', 'Mijn clip') }] },
    { username: 'bob', mine: false, frame: { color: '#fff;background:url(https://elders.test/x.png)' },
      items: [{ id: 31, clip: clip('b1', 'Bob start nooit', { video_url: 'http://vorlek.test/nowhere/b1.mp4' }) }] },
  ],
};

test('stories', 'the row, the clip menu and stepping through the viewer', async (b) => {
  const { page, errors } = await open(b, {
    settings: { loggedIn: true, user: { username: 'speler' } },
    routes: {
      'GET /api/stories': STORIES,
      'GET /api/clips/mine': {
        clips: [
          { slug: 'v1', title: 'x'.repeat(42) + 'ABCDEFGH', type: 'video' },
          { slug: 'p1', title: 'Plaatje', type: 'image' },
          ...Array.from({ length: 20 }, (_, i) => ({ slug: 'n' + i, title: 'Clip ' + i, type: 'video' })),
        ],
      },
    },
  });
  await page.evaluate(() => go('home'));
  await until(page, () => document.querySelectorAll('#homeStories .story').length === 3, null, 'the row');
  assert.deepEqual(await page.$$eval('#homeStories .story', (bs) => bs.map((x) => [x.className, x.querySelector('.story-name').textContent,
    x.querySelector('.ring').style.background])), [
    ['story live', 'Jouw story', ''],
    ['story live', 'anna', 'linear-gradient(90deg, rgb(255, 209, 102), rgb(255, 59, 92))'],
    ['story live', 'bob', ''],
  ]);

  // The "+" badge opens the menu of uploaded videos, titles cut to 42 characters.
  await page.click('#storyAdd .story-plus');
  await until(page, () => !document.getElementById('popMenu').classList.contains('hidden'), null, 'the clip menu');
  const labels = await page.$$eval('#popMenu .pm-item', (as) => as.map((a) => a.textContent));
  assert.equal(labels.length, 15);
  assert.equal(labels[0], '⭕ ' + 'x'.repeat(42));
  assert.ok(!labels.includes('⭕ Plaatje'));
  await page.click('#popMenu .pm-item >> nth=1');
  await until(page, () => document.querySelector('#toasts .toast'), null, 'the story toast');
  assert.deepEqual(await cloudCalls(page, /^POST /), [['POST /api/stories', { clip: 'n0' }]]);
  assert.deepEqual(await toasts(page), ['toast ok:In je story gezet | 24 uur zichtbaar']);

  // The ring itself plays the own story; stepping goes across groups and closes at both ends.
  const pos = () => page.evaluate(() => (document.getElementById('storyView').classList.contains('hidden') ? 'closed' :
    state.storyPos.join(',') + ' ' + document.querySelector('#storyView .sv-title').textContent));
  await page.click('#storyAdd .story-name');
  await until(page, () => document.getElementById('storyView'), null, 'the viewer');
  assert.equal(await pos(), '1,0 Mijn clip');
  assert.equal(await page.isVisible('#storyView .sv-del'), true);
  await page.click('#storyView .sv-prev');
  assert.equal(await pos(), '0,1 Anna twee');
  assert.equal(await page.isVisible('#storyView .sv-del'), false);
  assert.deepEqual(await page.$$eval('#storyView .sv-bars span', (ss) => ss.map((s) => s.className)), ['full', 'cur']);
  await page.click('#storyView .sv-prev');
  await page.click('#storyView .sv-prev');
  assert.equal(await pos(), 'closed');
  await page.click('#homeStories [data-story="2"]');
  assert.equal(await pos(), '2,0 Bob start nooit');
  await page.click('#storyView .sv-next');
  assert.equal(await pos(), 'closed');
  assert.deepEqual(errors, []);
});

test('stories', 'a view per showing, whether or not its video plays, and deleting the only item', async (b) => {
  const { page, errors } = await open(b, {
    settings: { loggedIn: true, user: { username: 'speler' } },
    routes: { 'GET /api/stories': STORIES },
  });
  await page.evaluate(() => go('home'));
  await until(page, () => document.querySelectorAll('#homeStories .story').length === 3, null, 'the row');
  const views = () => page.evaluate(() => mock.calls.filter((c) => c.ch === 'cloud:view').map((c) => c.args[0]));

  // Bob's video never starts: shown is seen, so one view. Anna's first item
  // plays: one view, also when playback stalls and goes on.
  await page.click('#homeStories [data-story="2"]');
  await page.waitForFunction(() => document.querySelector('#storyView .sv-video').error);
  assert.deepEqual(await views(), ['b1']);
  await page.click('#storyView .sv-x');
  await page.click('#homeStories [data-story="0"]');
  await page.waitForFunction(() => {
    const v = document.querySelector('#storyView .sv-video');
    return v.src.includes('/a1.mp4') && !v.paused && v.currentTime > 0;
  });
  await page.evaluate(() => document.querySelector('#storyView .sv-video').dispatchEvent(new Event('playing')));
  assert.deepEqual(await views(), ['b1', 'a1']);

  // Onwards and straight back: each item shown counts, the second too.
  await page.evaluate(() => { storyStep(1); storyStep(-1); });
  assert.deepEqual(await views(), ['b1', 'a1', 'a2', 'a1']);

  // Deleting the only item of the own story closes the viewer and reloads the row.
  const loads = await page.evaluate(() => mock.calls.filter((c) => c.args && c.args[1] === '/api/stories').length);
  await page.evaluate(() => { window.cloud['GET /api/stories'] = { stories: [] }; openStory(1, 0); });
  await page.click('#storyView .sv-del');
  await until(page, () => document.getElementById('storyView').classList.contains('hidden'), null, 'the viewer to close');
  await until(page, (n) => mock.calls.filter((c) => c.args && c.args[1] === '/api/stories').length > n, loads, 'a reload');
  assert.deepEqual(await cloudCalls(page, /^POST /), [['POST /api/stories/21/delete', {}]]);
  assert.deepEqual(await toasts(page), ['toast ok:Uit je story gehaald']);
  // Nothing of the user's and no others: only "Jouw story", unlit.
  await until(page, () => document.querySelectorAll('#homeStories .story').length === 1, null, 'the row drawn again');
  assert.equal(await page.getAttribute('#homeStories .story', 'class'), 'story');
  assert.deepEqual(errors, []);
});

test('stories', 'signed out: only other posters, the row hidden without them; no uploads', async (b) => {
  const { page, errors } = await open(b, { settings: { loggedIn: false }, routes: { 'GET /api/stories': { stories: [STORIES.stories[0]] } } });
  await page.evaluate(() => go('home'));
  await until(page, () => document.querySelectorAll('#homeStories .story').length === 1, null, 'the row');
  assert.equal(await page.textContent('#homeStories .story-name'), 'anna');
  await page.evaluate(() => { window.cloud['GET /api/stories'] = { fail: 'Server niet bereikbaar' }; loadStories(); });
  await until(page, () => document.getElementById('homeStories').classList.contains('hidden'), null, 'a hidden row');

  // Signed in with no uploads (or a failed list): the warning toast.
  await page.evaluate(() => { mock.settings.loggedIn = true; state.settings.loggedIn = true; window.cloud['GET /api/clips/mine'] = { fail: 'HTTP 500' }; loadStories(); });
  await until(page, () => document.getElementById('storyAdd'), null, 'Jouw story');
  await page.click('#storyAdd');
  await until(page, () => document.querySelector('#toasts .toast'), null, 'the toast');
  assert.deepEqual(await toasts(page), ['toast warn:Nog geen geüploade clips | Upload eerst een clip, dan kun je hem in je story zetten']);
  assert.equal(await page.isVisible('#popMenu'), false);
  assert.deepEqual(errors, []);
});

await runTests(tests);
