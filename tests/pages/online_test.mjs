// Page tests of the main page's online parts in headless Chromium against the
// stand-in program (mock_host.js): the server configuration (versions,
// colours, feature switches, the banner), the update box, the administration
// list and the share dialog's rules. Usage: node online_test.mjs [group…];
// exits non-zero on a failure.
import assert from 'node:assert/strict';
import { openPage, runTests, until } from './harness.mjs';

const tests = [];
const test = (group, name, fn) => tests.push({ group, name, fn });

// The start-up ends by showing its first view and letting the splash go; a
// view opened before that would be replaced by the start view.
const started = (page) => until(page, () => { const s = document.getElementById('splash'); return !s || s.dataset.going; }, null, 'start-up');
const callsOf = (page, ch) => page.evaluate((c) => mock.calls.filter((x) => x.ch === c).map((x) => x.args), ch);

async function onlinePage(b, opts = {}) {
  const p = await openPage(b, opts);
  await started(p.page);
  return p;
}

// The administration is shown to an administrator only.
const asAdmin = {
  seed: () => {
    mock.settings.loggedIn = true;
    mock.settings.user = { id: 1, username: 'beheer', is_admin: true };
  },
};

// ---------------------------------------------------------------- remote
test('remote', 'versions, colours and feature values', async (b) => {
  const { page } = await onlinePage(b);
  const out = await page.evaluate(() => {
    const sign = (n) => Math.sign(n);
    const ver = [['2.4', '2.3.10'], ['2.3', '2.3.0'], ['2.3.1.9', '2.3.1.1'], ['1.10.0', '1.9.9'], ['2.3.1', '2.3.2'], ['2.x.1', '2.0.1'], [null, '0']]
      .map(([a, c]) => sign(cmpVer(a, c)));
    const root = document.documentElement.style;
    const colours = [{ accent: '#abc' }, { accent2: '#112233' }, { accent: 'red' }, { accent: '#ABCDEF', accent2: 'url(x)' }, {}].map((cfg) => {
      applyRemote(cfg);
      return [root.getPropertyValue('--accent'), root.getPropertyValue('--accent2'), root.getPropertyValue('--grad')];
    });
    applyRemote({ features: { ranking: 0, chat: null, share: 'false', autoclip: false, uploads: false } });
    const classes = ['ranking', 'chat', 'share', 'autoclip'].filter((k) => document.body.classList.contains('no-' + k));
    const uploadsHidden = document.querySelector('.tb-icons a[data-view="uploads"]').getClientRects().length === 0;
    applyRemote({});
    const uploadsBack = document.querySelector('.tb-icons a[data-view="uploads"]').getClientRects().length > 0;
    go('chat');
    applyRemote({ features: { chat: false } });
    return { ver, colours, classes, uploadsHidden, uploadsBack, view: state.view };
  });
  assert.deepEqual(out.ver, [1, 0, 0, 1, -1, 0, 0]);
  assert.deepEqual(out.colours, [
    ['', '', ''],
    ['', '#112233', 'linear-gradient(135deg, #7c5cff 0%, #112233 100%)'],
    ['', '', ''],
    ['#ABCDEF', '', 'linear-gradient(135deg, #ABCDEF 0%, #22d3ee 100%)'],
    ['', '', ''],
  ]);
  assert.deepEqual(out.classes, ['autoclip']);
  assert.equal(out.uploadsHidden, true);
  assert.equal(out.uploadsBack, true);
  assert.equal(out.view, 'clips');
});

test('remote', 'banner: required update by version, closing, a version that cannot be read, the latest config wins', async (b) => {
  const { page } = await onlinePage(b);
  const banner = () =>
    page.evaluate(() => ({
      shown: !document.getElementById('remoteBanner').classList.contains('hidden'),
      text: document.getElementById('rbText').textContent,
      act: document.getElementById('rbAct').classList.contains('hidden') ? null : document.getElementById('rbAct').textContent,
      close: !document.getElementById('rbClose').classList.contains('hidden'),
    }));
  await page.evaluate(() => mock.answer('app:info', () => ({ version: '2.3.2' })));
  await page.evaluate(() => applyRemote({ minVersion: '2.3.2', banner: { text: 'Hoi', url: 'ftp://x', button: 'Kijk' } }));
  assert.deepEqual(await banner(), { shown: true, text: 'Hoi', act: null, close: true });
  await page.evaluate(() => applyRemote({ minVersion: '2.3.3', banner: { text: 'Hoi' } }));
  assert.deepEqual(await banner(), {
    shown: true,
    text: 'Er is een belangrijke update (versie 2.3.3 of nieuwer). Werk Vorlek bij om alles te blijven gebruiken.',
    act: 'Nu bijwerken',
    close: false,
  });
  // Closed: the same text stays away, a changed one comes back.
  await page.evaluate(() => applyRemote({ banner: { text: 'Hoi', url: 'https://x.example' } }));
  assert.deepEqual(await banner(), { shown: true, text: 'Hoi', act: 'Bekijken', close: true });
  await page.click('#rbClose');
  await page.evaluate(() => applyRemote({ banner: { text: 'Hoi' } }));
  assert.equal((await banner()).shown, false);
  await page.evaluate(() => applyRemote({ banner: { text: 'Hoi!' } }));
  assert.equal((await banner()).text, 'Hoi!');
  // Without a version nothing says the program is too old.
  await page.evaluate(() => mock.fail('app:info', 'weg'));
  await page.evaluate(() => applyRemote({ minVersion: '9.0.0', banner: { text: 'Gewoon nieuws' } }));
  assert.deepEqual(await banner(), { shown: true, text: 'Gewoon nieuws', act: null, close: true });
  // Two configurations close together: the version answer of the first
  // arrives last, yet the second one's banner stays.
  await page.evaluate(() => {
    mock.fail('app:info', null);
    let n = 0;
    mock.answer('app:info', () => new Promise((r) => setTimeout(() => r({ version: '2.3.2' }), n++ === 0 ? 300 : 0)));
    return Promise.all([applyRemote({ banner: { text: 'Eerste' } }), applyRemote({ banner: { text: 'Tweede' } })]);
  });
  assert.equal((await banner()).text, 'Tweede');
});

// ---------------------------------------------------------------- updates
test('updates', 'the box and the status line follow every status; the buttons call without waiting', async (b) => {
  const { page } = await onlinePage(b);
  await page.evaluate(() => {
    mock.answer('upd:check', () => new Promise(() => {}));
    mock.answer('upd:install', () => null);
  });
  const rows = await page.evaluate(() => {
    const draw = (st) => {
      mock.emit('upd:status', st);
      const shown = (id) => !document.getElementById(id).classList.contains('hidden');
      return [shown('updateBox'), document.getElementById('updTitle').textContent, document.querySelector('#updBar i').style.width,
        shown('updBar'), shown('updInstall'), document.getElementById('sUpdState').textContent];
    };
    return [
      draw({ status: 'idle', progress: 0 }),
      draw({ status: 'checking' }),
      draw({ status: 'downloading', available: '2.4.0', progress: 0.426 }),
      draw({ status: 'downloading', progress: null }),
      draw({ status: 'ready', available: '2.4.0', progress: 1 }),
      draw({ status: 'error', error: 'Schijf vol' }),
      draw({ status: 'constructor' }),
    ];
  });
  assert.deepEqual(rows, [
    [false, 'Update  downloaden…', '0%', true, false, ''],
    [false, 'Update  downloaden…', '0%', true, false, 'Zoeken naar updates…'],
    [true, 'Update 2.4.0 downloaden…', '43%', true, false, 'Update 2.4.0 downloaden (43%)…'],
    [true, 'Update  downloaden…', '0%', true, false, 'Update  downloaden (0%)…'],
    [true, 'Versie 2.4.0 staat klaar', '100%', false, true, 'Versie 2.4.0 is gedownload en wordt geïnstalleerd bij herstarten.'],
    [false, 'Update  downloaden…', '0%', true, false, 'Updatefout: Schijf vol'],
    [false, 'Update  downloaden…', '0%', true, false, ''],
  ]);
  await page.evaluate(() => {
    openSettings('app');
    document.getElementById('sCheckUpd').click();
    document.getElementById('updInstall').click();
  });
  await until(page, () => mock.calls.some((c) => c.ch === 'upd:install'), null, 'install call');
  assert.equal((await callsOf(page, 'upd:check')).length, 1);
});

// ---------------------------------------------------------------- admin
test('admin', 'a late answer never replaces a newer list; rows keep id and name as data', async (b) => {
  const { page } = await onlinePage(b, asAdmin);
  await page.evaluate(() => {
    mock.answer('admin:stats', () => ({ stats: { users: 2, clips: 5, storage: 3 * 1024 * 1024 } }));
    // The first list asked for answers last.
    let n = 0;
    mock.answer('admin:users', () => {
      const first = n++ === 0;
      const u = first ? { id: 1, username: 'oud' } : { id: 7, username: '<b>x</b> "y"' };
      const answer = { users: [Object.assign({ email: 'e', clips: 2, used: 0, quota: 0 }, u)] };
      return new Promise((r) => setTimeout(() => { r(answer); if (first) window.lateAnswered = true; }, first ? 400 : 0));
    });
    mock.answer('admin:action', () => ({ message: 'Geblokkeerd' }));
    openSettings('beheer');
  });
  // The panel's own load asks first; a second load overtakes it.
  await until(page, () => mock.calls.some((c) => c.ch === 'admin:users'), null, 'first list call');
  await page.evaluate(() => loadAdmin());
  await until(page, () => window.lateAnswered, null, 'late answer');
  const row = await page.evaluate(() => {
    const r = document.querySelector('#admList .adm-row');
    return { n: document.querySelectorAll('#admList .adm-row').length, id: r.dataset.id, name: r.dataset.name, bold: r.querySelector('b').textContent };
  });
  assert.deepEqual(row, { n: 1, id: '7', name: '<b>x</b> "y"', bold: '<b>x</b> "y"' });
  // Blocking asks with the name as the service gave it and sends the id as a number.
  await page.click('#admList [data-adm="block"]');
  await until(page, () => !document.getElementById('confirmModal').classList.contains('hidden'), null, 'question');
  assert.equal(await page.textContent('#confirmText'), '"<b>x</b> "y"" blokkeren? Hij wordt direct uitgelogd.');
  await page.click('#confirmOk');
  await until(page, () => mock.calls.some((c) => c.ch === 'admin:action'), null, 'action');
  assert.deepEqual(await callsOf(page, 'admin:action'), [[7, 'block', 0]]);
  // A first load that fails says why instead of loading for ever.
  const { page: p2 } = await onlinePage(b, asAdmin);
  await p2.evaluate(() => {
    mock.fail('admin:stats', 'Geen toegang');
    mock.fail('admin:users', 'Geen toegang');
    openSettings('beheer');
  });
  await until(p2, () => document.querySelector('#admList .err'), null, 'error in the list');
  assert.equal(await p2.textContent('#admList'), 'Geen toegang');
});

// ---------------------------------------------------------------- share
async function sharePage(b, status) {
  const p = await onlinePage(b, {
    clock: 'running',
    seed: (st) => {
      mock.settings.loggedIn = true;
      mock.answer('cloud:req', (method, route) => (route === '/api/share/status' ? st : {}));
      mock.answer('app:openExternal', () => null);
    },
    seedArg: status,
  });
  return p;
}

test('share', 'an unlinked platform opens its linking page and counts as linked; 15 s later the dialog is filled again and shown', async (b) => {
  const { page } = await sharePage(b, { providers: { tiktok: { enabled: true, connected: false, connect_url: 'https://link.example/tt' }, other: { enabled: true } } });
  await page.evaluate(() => {
    mock.answer('share:upload', () => ({ id: 'u1', inbox: true }));
    openShare({ id: 'c1', title: '⚡  Ace', duration: 12, width: 1080, height: 1920 });
  });
  await until(page, () => document.querySelector('#shTargets .share-t'), null, 'targets');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#shTargets .share-t').length), 1);
  assert.equal(await page.inputValue('#shTitle'), 'Ace');
  await page.click('#shTargets .share-t.tiktok');
  await until(page, () => mock.calls.some((c) => c.ch === 'app:openExternal'), null, 'link page');
  assert.deepEqual(await callsOf(page, 'app:openExternal'), [['https://link.example/tt']]);
  assert.equal(await page.textContent('#shMsg'), 'Koppel je account in de browser en klik daarna nog een keer.');
  assert.equal(await page.getAttribute('#shTargets .share-t.tiktok', 'data-linked'), '1');
  // The next click uploads, without asking the service first.
  await page.click('#shTargets .share-t.tiktok');
  await until(page, () => /^Klaar!/.test(document.getElementById('shMsg').textContent), null, 'the upload');
  assert.deepEqual(await callsOf(page, 'share:upload'), [['c1', 'tiktok', { title: 'Ace', privacy: 'public' }]]);
  assert.equal((await callsOf(page, 'app:openExternal')).length, 1);
  // Another clip's dialog, closed with a changed title: the refill is for
  // the clip the dialog holds by then, and shows it again.
  await page.evaluate(() => openShare({ id: 'c2', title: 'Bee', duration: 30, width: 1920, height: 1080 }));
  await until(page, () => document.querySelector('#shTargets .share-t'), null, 'targets of the second clip');
  await page.fill('#shTitle', 'Anders');
  await page.click('#shareModal [data-close]');
  assert.equal(await page.evaluate(() => document.getElementById('shareModal').classList.contains('hidden')), true);
  // Other views poll the service on their own timers; only the share status counts here.
  const statusAsks = async () => (await callsOf(page, 'cloud:req')).filter((c) => c[1] === '/api/share/status').length;
  const asked = await statusAsks();
  await page.clock.fastForward(16000);
  await until(page, () => !document.getElementById('shareModal').classList.contains('hidden'), null, 'the dialog again');
  await until(page, () => document.querySelector('#shTargets .share-t'), null, 'targets again');
  assert.equal(await statusAsks(), asked + 1);
  assert.equal(await page.inputValue('#shTitle'), 'Bee');
  assert.equal(await page.textContent('#shMsg'), '');
  // The service still has no link: the button is unlinked again.
  assert.equal(await page.getAttribute('#shTargets .share-t.tiktok', 'data-linked'), '0');
});

test('share', 'progress stops at 99 %; the dialog stays open while an upload runs and shows its failure', async (b) => {
  const { page } = await sharePage(b, { providers: { youtube: { enabled: true, connected: true, account: 'Kanaal' } } });
  await page.evaluate(() => {
    mock.answer('share:upload', () => new Promise((_, reject) => (window.failUpload = () => reject('YouTube-upload mislukt: weg'))));
    openShare({ id: 'c1', title: 'Ace', duration: 181, width: 1080, height: 1920 });
  });
  await until(page, () => document.querySelector('#shTargets .share-t.youtube'), null, 'targets');
  assert.equal(await page.textContent('#shTip'), 'Let op: YouTube Shorts mogen maximaal 3 minuten zijn.');
  await page.click('#shTargets .share-t.youtube');
  await until(page, () => typeof window.failUpload === 'function', null, 'upload call');
  await page.evaluate(() => {
    mock.emit('share:progress', { id: 'other', provider: 'youtube', pct: 50 });
    mock.emit('share:progress', { id: 'c1', provider: 'youtube', pct: 100 });
  });
  assert.equal(await page.evaluate(() => document.getElementById('shBar').style.width), '99%');
  const hidden = () => page.evaluate(() => document.getElementById('shareModal').classList.contains('hidden'));
  await page.click('#shareModal', { position: { x: 5, y: 5 } });
  assert.equal(await hidden(), false);
  await page.click('#shareModal [data-close]');
  assert.equal(await hidden(), false);
  await page.evaluate(() => window.failUpload());
  await until(page, () => !shareBusy, null, 'the upload to end');
  assert.equal(await page.textContent('#shMsg'), 'YouTube-upload mislukt: weg');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#toasts .toast').length), 0);
  await page.click('#shareModal [data-close]');
  assert.equal(await hidden(), true);
});

test('share', 'every question box is 380 px wide', async (b) => {
  const { page } = await onlinePage(b, {
    seed: () => {
      mock.settings.loggedIn = true;
      mock.answer('cloud:req', (method, route) => (route === '/api/invite' ? { link: 'https://vorlek.test/i/a', joined: 1 } : route === '/api/friends' ? { friends: [] } : {}));
    },
  });
  const widths = await page.evaluate(async () => {
    const width = (sel) => {
      const box = document.querySelector(sel);
      const w = box.offsetWidth;  // the layout width: the confirmation box enters scaled
      box.closest('.modal').classList.add('hidden');
      return w;
    };
    const out = {};
    askText('Naam');
    out.ask = width('#askModal .box');
    askConfirm('Weg?');
    out.confirm = width('#confirmModal .box');
    openShare({ id: 'c1', title: 'Ace', duration: 5 });
    out.share = width('#shareModal .box');
    await openInvite();
    out.invite = width('#inviteModal .box');
    await sendClipDialog('s1', 'Ace');
    out.send = width('.send-box');
    return out;
  });
  assert.deepEqual(widths, { ask: 380, confirm: 380, share: 380, invite: 380, send: 380 });
});

// The engine draws a select in its native, light look unless the page turns
// that off: every select, the share dialog's "Zichtbaarheid" among them, is
// dark like the text fields.
test('share', 'every select draws its own dark box', async (b) => {
  const { page } = await onlinePage(b, { seed: () => { mock.settings.loggedIn = true; } });
  const selects = await page.evaluate(() => {
    openShare({ id: 'c1', title: 'Ace', duration: 5 });
    const field = getComputedStyle(document.querySelector('#shareModal input, #q')).backgroundColor;
    return Array.from(document.querySelectorAll('select')).map((s) => {
      const cs = getComputedStyle(s);
      return { id: s.id, native: cs.appearance !== 'none', likeField: cs.backgroundColor === field };
    });
  });
  assert.ok(selects.some((s) => s.id === 'shPrivacy'), JSON.stringify(selects));
  assert.deepEqual(selects.filter((s) => s.native || !s.likeField), []);
});

test('share', 'clip window: bookmark on and off, tags as links, sending; slugs percent-encoded', async (b) => {
  const { page } = await onlinePage(b, {
    seed: () => {
      mock.settings.loggedIn = true;
      mock.answer('cloud:req', (method, route, body) => (route.endsWith('/tags') ? { tags: [{ username: '<i>ada</i>' }, { username: 'bo' }] } : route === '/api/friends' ? { friends: [] } : {}));
      mock.answer('cloud:view', () => ({}));
      mock.answer('cloud:profile', (name) => ({ user: { username: name }, clips: [] }));
    },
  });
  await page.evaluate(() => openFeedClip({ slug: 'a/b c', title: 'Ace' }));
  await until(page, () => document.querySelector('#fmTags a'), null, 'tag line');
  assert.equal(await page.textContent('#fmTags'), 'Met @<i>ada</i>, @bo');
  assert.equal(await page.textContent('#fmSave'), '🔖 Opslaan');
  await page.click('#fmSave');
  await until(page, () => document.getElementById('fmSave').textContent === '🔖 Opgeslagen', null, 'saved');
  await page.click('#fmSave');
  await until(page, () => document.getElementById('fmSave').textContent === '🔖 Opslaan', null, 'unsaved');
  const posts = (await callsOf(page, 'cloud:req')).filter((c) => c[0] === 'POST');
  assert.deepEqual(posts, [['POST', '/api/clips/a%2Fb%20c/save', { on: true }], ['POST', '/api/clips/a%2Fb%20c/save', { on: false }]]);
  await page.click('#fmSend');
  await until(page, () => document.querySelector('.send-box'), null, 'send dialog');
  await page.fill('.send-extra', 'cleo');
  await page.click('.send-box [data-send="go"]');
  await until(page, () => !document.querySelector('.send-box'), null, 'sent');
  assert.deepEqual((await callsOf(page, 'cloud:req')).filter((c) => c[1].endsWith('/send')), [['POST', '/api/clips/a%2Fb%20c/send', { to: ['cleo'], note: '' }]]);
  // A tagged name closes the window and opens that profile.
  await page.click('#fmTags a[data-user="bo"]');
  await until(page, () => document.querySelector('#profHead .prof-name'), null, 'profile');
  assert.equal(await page.textContent('#profHead .prof-name'), 'bo');
  assert.equal(await page.evaluate(() => document.getElementById('feedModal').classList.contains('hidden')), true);
});

await runTests(tests);
