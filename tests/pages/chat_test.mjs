// Page tests of the chat view in headless Chromium against the stand-in
// program (mock_host.js), on a paused page clock so the polls run only when a
// test moves it: overlapping polls and chat switches, the unread badge and the
// desktop notification, what the compose field sends. The real program and
// two users of the cloud double are in tests/e2e/chat_e2e_test.cpp.
// Usage: node chat_test.mjs [group…]; exits non-zero on a failure.
import assert from 'node:assert/strict';
import { openPage, runTests } from './harness.mjs';

const tests = [];
const test = (group, name, fn) => tests.push({ group, name, fn });

// The service's answers come from `mock.chat.route(method, route, body)`;
// an answer the test wants to hold is parked in `mock.chat.held` until the
// test releases it. Desktop notifications are recorded in `mock.notes`.
function seed() {
  mock.settings.loggedIn = true;
  mock.settings.serverUrl = 'https://vorlek.app';
  mock.settings.user = { id: 7, username: 'speler' };
  mock.notes = [];
  window.Notification = class {
    constructor(title, opts) { mock.notes.push(title + ': ' + opts.body); }
    static get permission() { return 'granted'; }
    static requestPermission() { return Promise.resolve('granted'); }
  };
  const msg = (id, text, who = 'vriend') => ({ id, kind: 'text', text, user: { id: 9, username: who }, created_at: 1700000000 });
  mock.chat = {
    msg,
    chats: [
      { id: 1, title: 'vriend', group: false, members: [{ username: 'speler' }, { username: 'vriend' }], unread: 0 },
      { id: 2, title: 'Team', group: true, members: [{ username: 'speler' }, { username: 'vriend' }], unread: 0 },
    ],
    history: { 1: [msg(1, 'een'), msg(2, 'twee')], 2: [msg(10, 'groep')] },
    unread: 0,
    hold: null, // a regular expression over "METHOD route": those answers wait
    held: [],
    sent: [],
    route(method, route, body) {
      if (method === 'POST') {
        this.sent.push([route, body]);
        return {};
      }
      if (route === '/api/chats') return { chats: this.chats, unread: this.unread };
      if (route === '/api/chats/unread') return { unread: this.unread };
      if (route === '/api/friends') return { friends: [], incoming: [], outgoing: [] };
      const m = /^\/api\/chats\/(\d+)\/messages(?:\?after=(\d+))?$/.exec(route);
      if (m) return { messages: (this.history[m[1]] || []).filter((x) => x.id > Number(m[2] || 0)) };
      return {};
    },
  };
  mock.answer('cloud:req', (method, route, body) => {
    const c = mock.chat;
    if (c.hold && c.hold.test(method + ' ' + route)) {
      return new Promise((resolve) => c.held.push({ key: method + ' ' + route, go: (answer) => resolve(answer || c.route(method, route, body)) }));
    }
    return c.route(method, route, body);
  });
}

// Moves the paused page clock in small steps (the stand-in answers after 5
// ms) until fn gives a truthy value.
async function runUntil(page, fn, arg, what) {
  for (let i = 0; i < 400; i++) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    await page.clock.runFor(10);
  }
  throw new Error('never happened: ' + what);
}

async function chatPage(b) {
  const p = await openPage(b, { seed, clock: true });
  // The start-up ends by showing its first view and letting the splash go.
  await runUntil(p.page, () => { const s = document.getElementById('splash'); return !s || s.dataset.going; }, null, 'start-up');
  await p.page.evaluate(() => { go('chat'); });
  await runUntil(p.page, () => document.querySelectorAll('#cwList .cw-row').length === 2, null, 'the chat list');
  return p;
}

const shownIds = (page) => page.$$eval('#cwMsgs [data-mid]', (els) => els.map((e) => Number(e.dataset.mid)));
const requests = (page, re) =>
  page.evaluate((src) => mock.calls.filter((c) => c.ch === 'cloud:req' && new RegExp(src).test(c.args[0] + ' ' + c.args[1])).map((c) => c.args[1]), re);

// ---------------------------------------------------------------- polls
test('poll', 'an answer for a chat that is no longer open is dropped', async (b) => {
  const { page, errors } = await chatPage(b);
  await page.evaluate(() => { cwOpen(1); });
  await runUntil(page, () => document.querySelectorAll('#cwMsgs [data-mid]').length === 2, null, 'chat 1');
  // A poll of chat 1 is asked for, then chat 2 is opened before it answers.
  await page.evaluate(() => {
    mock.chat.hold = /after=/;
    mock.chat.history[1].push(mock.chat.msg(3, 'laat'));
    cwPoll();
  });
  await runUntil(page, () => mock.chat.held.length === 1, null, 'the held poll');
  await page.evaluate(() => { mock.chat.hold = null; cwOpen(2); });
  await runUntil(page, () => document.querySelector('#cwMsgs [data-mid="10"]'), null, 'chat 2');
  await page.evaluate(() => mock.chat.held.pop().go());
  await page.clock.runFor(50);
  assert.deepEqual(await shownIds(page), [10]);
  assert.equal(await page.evaluate(() => cw.lastId), 10);
  // The next poll of chat 2 asks from its own last id.
  await page.evaluate(() => { cwPoll(); });
  await runUntil(page, () => mock.calls.some((c) => c.args[1] === '/api/chats/2/messages?after=10'), null, 'the poll of chat 2');
  assert.deepEqual(errors, []);
});

test('poll', 'a poll overlapping the history draws every message once, and only one poll is in flight', async (b) => {
  const { page, errors } = await chatPage(b);
  // The history is held; a poll from id 0 answers first with part of it.
  await page.evaluate(() => {
    mock.chat.hold = /messages$/;
    cwOpen(1);
  });
  await runUntil(page, () => mock.chat.held.length === 1, null, 'the held history');
  await page.evaluate(() => { mock.chat.hold = /after=/; cwPoll(); cwPoll(); });
  await runUntil(page, () => mock.chat.held.length === 2, null, 'the held poll');
  await page.clock.runFor(3000); // a tick of the timer while the poll waits
  assert.deepEqual(await requests(page, 'after='), ['/api/chats/1/messages?after=0']);
  await page.evaluate(() => {
    mock.chat.hold = null;
    mock.chat.held.pop().go(); // the poll: 1, 2
    mock.chat.history[1].push(mock.chat.msg(3, 'drie'));
  });
  await runUntil(page, () => document.querySelectorAll('#cwMsgs [data-mid]').length === 2, null, 'the poll answer');
  await page.evaluate(() => mock.chat.held.pop().go()); // the history: 1, 2, 3
  await runUntil(page, () => document.querySelectorAll('#cwMsgs [data-mid]').length >= 3, null, 'the history');
  await page.clock.runFor(3000);
  await runUntil(page, () => mock.calls.some((c) => c.args[1] === '/api/chats/1/messages?after=3'), null, 'a poll from 3');
  assert.deepEqual(await shownIds(page), [1, 2, 3]);
  assert.deepEqual(errors, []);
});

test('poll', 'the open chat is not polled while another view is shown, and catches up on return', async (b) => {
  const { page, errors } = await chatPage(b);
  await page.evaluate(() => { cwOpen(1); });
  await runUntil(page, () => document.querySelectorAll('#cwMsgs [data-mid]').length === 2, null, 'chat 1');
  await page.evaluate(() => { mock.calls.length = 0; go('clips'); mock.chat.history[1].push(mock.chat.msg(3, 'weg')); });
  await page.clock.runFor(9100);
  assert.deepEqual(await requests(page, 'messages'), []);
  await page.evaluate(() => { go('chat'); });
  await runUntil(page, () => document.querySelector('#cwMsgs [data-mid="3"]'), null, 'the message that came in');
  assert.equal((await requests(page, 'messages'))[0], '/api/chats/1/messages?after=2');
  assert.deepEqual(await shownIds(page), [1, 2, 3]);
  assert.deepEqual(errors, []);
});

test('poll', 'new messages keep a scrolled-up reader in place and follow one at the end', async (b) => {
  const { page, errors } = await chatPage(b);
  await page.evaluate(() => {
    for (let i = 3; i <= 60; i++) mock.chat.history[1].push(mock.chat.msg(i, 'bericht ' + i));
    cwOpen(1);
  });
  await runUntil(page, () => document.querySelectorAll('#cwMsgs [data-mid]').length === 60, null, 'the history');
  const after = async (id, scroll) => {
    await page.evaluate(([n, top]) => {
      const box = document.getElementById('cwMsgs');
      box.scrollTop = top === 'end' ? box.scrollHeight : box.scrollHeight - box.clientHeight - top;
      mock.chat.history[1].push(mock.chat.msg(n, 'nieuw ' + n));
      cwPoll();
    }, [id, scroll]);
    await runUntil(page, (n) => document.querySelector(`#cwMsgs [data-mid="${n}"]`), id, 'message ' + id);
    return page.evaluate(() => {
      const box = document.getElementById('cwMsgs');
      return Math.round(box.scrollHeight - box.clientHeight - box.scrollTop);
    });
  };
  // 61 px up stays put (the new message adds to the distance); 50 px up and
  // at the end follow the new message.
  assert.ok((await after(61, 61)) > 61);
  assert.equal(await after(62, 50), 0);
  assert.equal(await after(63, 'end'), 0);
  assert.deepEqual(errors, []);
});

test('poll', 'a long history opens at its newest end and draws earlier messages as the reader scrolls up', async (b) => {
  const { page, errors } = await chatPage(b);
  await page.evaluate(() => {
    for (let i = 3; i <= 200; i++) mock.chat.history[1].push(mock.chat.msg(i, 'bericht ' + i));
    cwOpen(1);
  });
  await runUntil(page, () => document.querySelector('#cwMsgs [data-mid="200"]'), null, 'the history');
  const ids = await shownIds(page);
  assert.equal(ids.length, 80);
  assert.deepEqual([ids[0], ids[79]], [121, 200]);
  // Scrolling up draws the earlier ones above, keeping the message read in place.
  const [before, after] = await page.evaluate(() => {
    const box = document.getElementById('cwMsgs');
    const read = box.querySelector('[data-mid="121"]');
    const at = () => read.getBoundingClientRect().top - box.getBoundingClientRect().top;
    box.scrollTop = 0;
    const was = at();
    box.dispatchEvent(new Event('scroll'));
    return [was, at()];
  });
  assert.equal((await shownIds(page)).length, 160);
  assert.ok(Math.abs(after - before) <= 2, `the message read stays in place (${before} → ${after})`);
  for (let i = 0; i < 5 && (await shownIds(page)).length < 200; i++) {
    await page.evaluate(() => {
      const box = document.getElementById('cwMsgs');
      box.scrollTop = 0;
      box.dispatchEvent(new Event('scroll'));
    });
  }
  assert.deepEqual(await shownIds(page), Array.from({ length: 200 }, (_, i) => i + 1));
  // A poll still adds below, once.
  await page.evaluate(() => {
    mock.chat.history[1].push(mock.chat.msg(201, 'nieuw'));
    cwPoll();
  });
  await runUntil(page, () => document.querySelector('#cwMsgs [data-mid="201"]'), null, 'the new message');
  assert.deepEqual((await shownIds(page)).slice(-2), [200, 201]);
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------- friends
test('friends', 'names go into the route encoded, without a leading at sign', async (b) => {
  const { page, errors } = await chatPage(b);
  await page.evaluate(() => cwTab('friends'));
  for (const [typed, route] of [
    ['  @vriend ', '/api/friends/vriend'],
    ["o'neil (x)!*~", '/api/friends/o%27neil%20%28x%29%21%2A%7E'],
  ]) {
    await page.evaluate((t) => {
      mock.chat.sent.length = 0;
      document.getElementById('cwAddName').value = t;
      document.getElementById('cwAdd').requestSubmit();
    }, typed);
    await runUntil(page, () => mock.chat.sent.length === 1, null, 'the request');
    assert.equal(await page.evaluate(() => mock.chat.sent[0][0]), route);
  }
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------- groups
test('groups', 'a group needs a name and a friend; a full group offers nobody; leaving closes the room', async (b) => {
  const { page, errors } = await chatPage(b);
  await page.evaluate(() => {
    const route = mock.chat.route.bind(mock.chat);
    mock.chat.route = (m, r, body) => (r === '/api/friends' ? { friends: [{ username: 'vriend' }], incoming: [], outgoing: [] } : route(m, r, body));
    cwNewGroup();
  });
  await runUntil(page, () => document.getElementById('grpGo'), null, 'the group dialog');
  const warnings = [];
  for (const [name, tick] of [['   ', true], ['Team', false]]) {
    await page.evaluate(([n, t]) => {
      document.getElementById('toasts').innerHTML = '';
      document.getElementById('grpName').value = n;
      document.querySelector('#pkList .cw-tick input').checked = t;
      document.getElementById('grpGo').click();
    }, [name, tick]);
    warnings.push(await runUntil(page, () => { const t = document.querySelector('#toasts .toast.warn'); return t && t.innerText.trim(); }, null, 'the warning'));
  }
  assert.deepEqual(warnings, ['Geef een naam en kies vrienden', 'Geef een naam en kies vrienden']);
  assert.equal(await page.$eval('#pickModal', (m) => m.classList.contains('hidden')), false);
  assert.deepEqual(await page.evaluate(() => mock.chat.sent), []);

  // Group 2 already holds vriend; leaving it empties the room.
  await page.evaluate(() => { closePick(); document.getElementById('toasts').innerHTML = ''; cwOpen(2); });
  await runUntil(page, () => cw.cur && cw.cur.id === 2 && !document.getElementById('cwRoom').classList.contains('hidden'), null, 'group 2');
  await page.evaluate(() => { cwAddMember(); });
  assert.equal(await runUntil(page, () => { const t = document.querySelector('#toasts .toast'); return t && t.innerText.trim(); }, null, 'the toast'),
    'Al je vrienden zitten al in deze groep');
  await page.evaluate(() => { cwLeave(); });
  await runUntil(page, () => !document.getElementById('confirmModal').classList.contains('hidden'), null, 'the question');
  assert.equal(await page.$eval('#confirmText', (t) => t.textContent), 'Groep verlaten?');
  const lists = await requests(page, '^GET /api/chats$').then((r) => r.length);
  await page.evaluate(() => document.getElementById('confirmOk').click());
  await runUntil(page, (n) => !cw.cur && mock.calls.filter((c) => c.args[1] === '/api/chats').length > n, lists, 'the room to close');
  assert.deepEqual(await page.evaluate(() => mock.chat.sent), [['/api/chats/2/leave', {}]]);
  assert.equal(await page.$eval('#cwRoom', (r) => r.classList.contains('hidden')), true);
  assert.equal(await page.$eval('#cwEmpty', (r) => r.classList.contains('hidden')), false);
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------- unread
test('unread', 'the badge follows the service; a rise notifies once, and only away from the chat', async (b) => {
  const { page, errors } = await chatPage(b);
  const tick = async (unread, view, winNotifs = true) => {
    await page.evaluate(([n, v, w]) => {
      mock.chat.unread = n;
      state.settings.winNotifs = w;
      if (state.view !== v) go(v);
    }, [unread, view, winNotifs]);
    const before = await requests(page, 'unread').then((r) => r.length);
    await page.clock.runFor(12000);
    await runUntil(page, (n) => mock.calls.filter((c) => c.args[1] === '/api/chats/unread').length > n && lastUnread === mock.chat.unread, before, 'an unread poll');
    await page.clock.runFor(20);
    return page.evaluate(() => {
      const badge = document.getElementById('chatCount');
      return [badge.classList.contains('hidden') ? '' : badge.textContent, mock.notes.splice(0).join('|')];
    });
  };
  assert.deepEqual(
    [await tick(0, 'clips'), await tick(2, 'clips'), await tick(2, 'clips'), await tick(3, 'chat'), await tick(10, 'clips', false), await tick(12, 'clips'), await tick(0, 'clips')],
    [['', ''], ['2', 'Vorlek: Nieuw bericht (2 ongelezen)'], ['2', ''], ['3', ''], ['9+', ''], ['9+', 'Vorlek: Nieuw bericht (12 ongelezen)'], ['', '']]
  );
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------- sending
test('send', 'only a link to a clip page of the own service is sent as a clip', async (b) => {
  const { page, errors } = await chatPage(b);
  const cases = [
    ['https://vorlek.app/c/abc123', { clip: 'abc123' }],
    ['http://vorlek.app/x/c/Abcdef1234567890?t=3#x', { clip: 'Abcdef1234567890' }],
    ['https://elders.example/c/abc123', { text: 'https://elders.example/c/abc123' }],
    ['https://vorlek.app.elders.example/c/abc123', { text: 'https://vorlek.app.elders.example/c/abc123' }],
    ['https://vorlek.app/c/abc123 kijk', { text: 'https://vorlek.app/c/abc123 kijk' }],
    ['https://vorlek.app/c/Abcdef12345678901', { text: 'https://vorlek.app/c/Abcdef12345678901' }],
    ['  regel een\nregel twee  ', { text: 'regel een\nregel twee' }],
  ];
  await page.evaluate(() => { cwOpen(1); });
  await runUntil(page, () => cw.cur && document.activeElement.id === 'cwText', null, 'chat 1 open');
  for (const [typed] of cases) {
    await page.evaluate((t) => {
      document.getElementById('cwText').value = t;
      document.getElementById('cwText').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    }, typed);
  }
  // Only spaces, and Enter with Shift, send nothing.
  await page.evaluate(() => {
    const f = document.getElementById('cwText');
    f.value = '   ';
    f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    f.value = 'half';
    f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true }));
  });
  await runUntil(page, (n) => mock.chat.sent.length >= n, cases.length, 'the messages');
  await page.clock.runFor(50);
  assert.deepEqual(await page.evaluate(() => mock.chat.sent), cases.map(([, body]) => ['/api/chats/1/messages', body]));

  // A message that is refused goes back into the field.
  await page.evaluate(() => {
    mock.fail('cloud:req', 'Bericht te lang');
    const f = document.getElementById('cwText');
    f.value = 'weg?';
    f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await runUntil(page, () => document.querySelector('#toasts .toast.err'), null, 'the error toast');
  assert.equal(await page.$eval('#toasts .toast.err', (t) => t.innerText.replace(/\n/g, ' | ')), 'Niet verstuurd | Bericht te lang');
  assert.equal(await page.$eval('#cwText', (f) => f.value), 'weg?');
  assert.deepEqual(errors, []);
});

await runTests(tests);
