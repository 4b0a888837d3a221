// Page tests of the games hub in headless Chromium against the stand-in
// program (mock_host.js): what the hub does when the service fails and when
// nobody is signed in. The real program drives the hub and the game page in
// tests/e2e/games_e2e_test.cpp. Usage: node games_test.mjs; exits non-zero on
// a failure.
import assert from 'node:assert/strict';
import { openPage, runTests, until } from './harness.mjs';

const HUB = { trending: [{ name: 'Beta', header: '/missing/b.jpg', clips: 4, following: false }], new: [], steam: [] };

const tests = [];
const test = (group, name, fn) => tests.push({ group, name, fn });

test('games', 'signed-out follow and a failed hub', async (b) => {
  const { page, errors } = await openPage(b, {
    seed: (hub) => mock.answer('cloud:req', (method, route) => {
      if (mock.hubFails) throw 'Server niet bereikbaar';
      return route === '/api/games' ? hub : {};
    }),
    seedArg: HUB,
  });
  await until(page, () => !document.getElementById('splash'), null, 'start-up');
  await page.evaluate(() => go('discover'));
  await until(page, () => document.querySelector('#gamesHub .gh-hero'), null, 'the hub');

  // Signed out: following asks nothing of the service and says why.
  await page.click('.gh-hero .g-follow');
  await until(page, () => document.querySelector('#toasts .toast'), null, 'a toast');
  assert.deepEqual(await page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.className + ':' + t.innerText.replace(/\n/g, ' | '))),
    ['toast warn:Log eerst in | Om games te volgen heb je een account nodig']);
  assert.deepEqual(await page.evaluate(() => mock.calls.filter((c) => String(c.args && c.args[1]).endsWith('/follow'))), []);
  assert.equal(await page.$eval('#view-game', (v) => v.classList.contains('hidden')), true, 'the game did not open');

  // A hub that cannot be loaded is emptied without a toast.
  await page.evaluate(() => { document.getElementById('toasts').innerHTML = ''; mock.hubFails = true; go('discover'); });
  await until(page, () => document.getElementById('gamesHub').innerHTML === '', null, 'an empty hub');
  assert.equal(await page.$$eval('#toasts .toast', (ts) => ts.length), 0);
  assert.deepEqual(errors, []);
});

await runTests(tests);
