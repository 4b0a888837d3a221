// Loads the main page in headless Chromium against the stand-in program of
// mock_host.js. The page's files are served from ui/ as the program embeds
// them (app.js joined from ui/renderer/app/ in the order of its ORDER file);
// media URLs are answered with small generated pictures and one short video.
import { chromium } from '../e2e/node_modules/playwright-core/index.mjs';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
export const ORIGIN = 'http://vorlek.test';
const execFileAsync = promisify(execFile);

export function appJs() {
  const dir = path.join(ROOT, 'ui/renderer/app');
  const order = fs.readFileSync(path.join(dir, 'ORDER'), 'utf8').split('\n').map((s) => s.trim()).filter(Boolean);
  return order.map((f) => `// ---- ${f}\n` + fs.readFileSync(path.join(dir, f), 'utf8')).join('\n');
}

// Made once per run by FFmpeg runs side by side, never synchronously: a
// blocked event loop would stall the browser's driver (a click waiting for
// its element to be stable) for as long as FFmpeg runs.
let mediaDir = null;
let media = null;
function mediaFiles() {
  if (media) return media;
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlek-pages-'));
  const ff = (args) => execFileAsync('ffmpeg', ['-v', 'error', '-y', ...args]);
  media = Promise.all([
    ff(['-f', 'lavfi', '-i', 'testsrc2=s=480x270:d=1', '-frames:v', '1', path.join(mediaDir, 'a.jpg')]),
    ff(['-f', 'lavfi', '-i', 'mandelbrot=s=480x270', '-frames:v', '1', path.join(mediaDir, 'b.jpg')]),
    ff(['-f', 'lavfi', '-i', 'smptehdbars=s=480x270', '-frames:v', '1', path.join(mediaDir, 'c.jpg')]),
    ff(['-f', 'lavfi', '-i', 'testsrc2=s=320x180:r=25:d=2', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-movflags', '+faststart',
      path.join(mediaDir, 'v.mp4')]),
  ]).then(() => mediaDir);
  return media;
}

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.png': 'image/png' };

// Serves one request of the page. Counts media requests in `hits`.
async function serve(route, hits) {
  const url = new URL(route.request().url());
  if (url.pathname.startsWith('/media/')) {
    const p = decodeURIComponent(url.pathname.slice(7));
    hits.push(p);
    const dir = await mediaFiles();
    if (p.endsWith('.mp4')) {
      return route.fulfill({ status: 200, contentType: 'video/mp4', body: fs.readFileSync(path.join(dir, 'v.mp4')) });
    }
    if (p.includes('missing')) return route.fulfill({ status: 404, body: '' });
    const pick = ['a.jpg', 'b.jpg', 'c.jpg'][[...p].reduce((n, ch) => n + ch.charCodeAt(0), 0) % 3];
    return route.fulfill({ status: 200, contentType: 'image/jpeg', body: fs.readFileSync(path.join(dir, pick)) });
  }
  if (url.pathname === '/renderer/app.js') return route.fulfill({ contentType: 'text/javascript', body: appJs() });
  let file = path.join(ROOT, 'ui', path.normalize(url.pathname));
  if (url.pathname === '/renderer/vor.js' && !fs.existsSync(file) && process.env.VOR_JS) file = process.env.VOR_JS;
  if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
  return route.fulfill({ contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) });
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
      // The page's origin is a made-up site; the chat doubles listen on 127.0.0.1.
      '--disable-features=LocalNetworkAccessChecks'],
  });
}

// Opens the main page. `seed` runs in the page before any page script, with
// window.mock ready (clips, folders, settings, recorder status).
// `time` fixes the page's clock at that moment (timers still run), `timezoneId`
// its time zone.
export async function openPage(browser, { seed = null, seedArg = null, width = 1400, height = 860, clock = false, time = null,
  timezoneId = undefined } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, timezoneId });
  const page = await context.newPage();
  const hits = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => {
    errors.push('native dialog: ' + d.message());
    d.dismiss();
  });
  await page.route(ORIGIN + '/**', (route) => serve(route, hits));
  if (clock === 'running') {
    // Runs on its own; page.clock.fastForward() jumps it.
    await page.clock.install();
  } else if (clock) {
    // Paused: page timers move only with page.clock.runFor().
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  if (time !== null) await page.clock.setFixedTime(time);
  await page.addInitScript({ path: path.join(here, 'mock_host.js') });
  if (seed) await page.addInitScript(seed, seedArg);
  await page.goto(ORIGIN + '/renderer/index.html');
  return { page, context, hits, errors };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until fn (run in the page) gives a truthy value, and returns it.
// Generous: a loaded machine runs these beside other tests.
export async function until(page, fn, arg, what = 'condition') {
  for (const end = Date.now() + 15000; Date.now() < end;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    await sleep(30);
  }
  throw new Error('timed out waiting for ' + what);
}

export function cleanup() {
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true });
}

// Runs the tests of a script file ({group, name, fn}) in one browser, those of
// the groups named on the command line or all; prints one line per test with
// its time and "N passed, N failed", and exits non-zero on a failure or a
// named group the file does not have. "--groups" prints the file's groups,
// one a line (the build makes a test entry of each).
export async function runTests(tests) {
  const groups = [...new Set(tests.map((t) => t.group))];
  if (process.argv[2] === '--groups') {
    console.log(groups.join('\n'));
    process.exit(0);
  }
  const wanted = process.argv.slice(2);
  const unknown = wanted.filter((g) => !groups.includes(g));
  if (unknown.length) {
    console.log(`no such group: ${unknown.join(', ')} (the file has ${groups.join(', ')})`);
    process.exit(1);
  }
  // The media files are ready before the first page asks for one.
  const [browser] = await Promise.all([launch(), mediaFiles()]);
  let passed = 0;
  let failed = 0;
  for (const t of tests) {
    if (wanted.length && !wanted.includes(t.group)) continue;
    const contexts = [];
    const b = { newContext: async (o) => { const c = await browser.newContext(o); contexts.push(c); return c; } };
    const begun = Date.now();
    const took = () => `(${((Date.now() - begun) / 1000).toFixed(1)} s)`;
    try {
      await t.fn(b);
      passed++;
      console.log(`[ok] ${t.group}: ${t.name} ${took()}`);
    } catch (e) {
      failed++;
      console.log(`[FAIL] ${t.group}: ${t.name} ${took()}\n  ${String(e && e.stack ? e.stack : e).split('\n').slice(0, 6).join('\n  ')}`);
    }
    for (const c of contexts) await c.close();
  }
  await browser.close();
  cleanup();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
