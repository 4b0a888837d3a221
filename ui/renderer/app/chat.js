// Chat and friends: direct and group chats with friends on the cloud
// service, shared clips, the friend list with its requests, the unread badge
// and the desktop notification for new messages. The page keeps no history
// of its own: it polls the service.

const CW_POLL_MS = 3000;
const CW_UNREAD_MS = 12000;

// The chat state. `seq` numbers each opening of a chat: an answer that was
// asked for under another number belongs to a chat that is no longer open
// and is dropped. `shown` holds the ids drawn in the open chat, so that a
// poll overlapping the history (or another poll) draws nothing twice.
const cw = {
  chats: [],
  cur: null,
  lastId: 0,
  friends: null,
  seq: 0,
  shown: new Set(),
  clips: new Map(),
  older: [],
  polling: false,
  listSeq: 0,
  friendSeq: 0,
};
let lastUnread = -1;

function cwSignedIn() {
  const s = state.settings;
  return !!(s && s.loggedIn);
}

function cwMe() {
  return (state.settings && state.settings.user) || {};
}

function cwMarkup() {
  return `<div class="cw-wrap">
  <aside class="cw-side">
    <div class="tabs cw-tabs">
      <button type="button" data-cwtab="chats" class="on">Chats</button>
      <button type="button" data-cwtab="friends">Vrienden <span id="frCount" class="count hidden">0</span></button>
    </div>
    <div id="cwChats" class="cw-pane">
      <button type="button" id="cwNewGroup" class="btn primary cw-full">+ Nieuwe groep</button>
      <div id="cwList" class="cw-list"></div>
    </div>
    <div id="cwFriends" class="cw-pane hidden">
      <form id="cwAdd" class="cw-add">
        <input id="cwAddName" type="text" required placeholder="Gebruikersnaam…" autocomplete="off" spellcheck="false">
        <button type="submit" class="btn primary">Toevoegen</button>
      </form>
      <div id="cwAddMsg" class="muted small"></div>
      <div id="cwFriendList" class="cw-list"></div>
    </div>
  </aside>
  <div class="cw-main">
    <div id="cwEmpty" class="cw-empty">
      <h2>Chat met je vrienden</h2>
      <p class="muted">Kies een chat, of voeg vrienden toe en maak een groep.</p>
    </div>
    <div id="cwRoom" class="cw-room hidden">
      <div class="cw-head">
        <div class="cw-head-t"><b id="cwTitle"></b><span id="cwSub" class="muted small"></span></div>
        <button type="button" id="cwAddMember" class="btn sm">+ Toevoegen</button>
        <button type="button" id="cwShareClip" class="btn sm">🎬 Clip delen</button>
        <button type="button" id="cwLeave" class="btn sm danger">Verlaten</button>
      </div>
      <div id="cwMsgs" class="cw-msgs"></div>
      <form id="cwCompose" class="cw-compose">
        <textarea id="cwText" rows="1" maxlength="2000" placeholder="Bericht…"></textarea>
        <button type="submit" class="btn primary">Stuur</button>
      </form>
    </div>
  </div>
</div>`;
}

function cwView() {
  const view = $('#view-chat');
  if (view && !$('#cwList', view)) {
    view.innerHTML = cwMarkup();
    cwBind(view);
  }
  return view;
}

async function loadChat() {
  cwView();
  if (!cwSignedIn()) {
    $('#cwList').innerHTML = '<div class="muted cw-note">Log in (Mijn uploads) om met vrienden te chatten.</div>';
    return;
  }
  await cwLoadChats();
  cwLoadFriends();
  // An open chat stays open; its poll goes on from lastId.
  if (cw.cur) cwPoll();
}

function cwTab(t) {
  cwView();
  $$('[data-cwtab]').forEach((b) => b.classList.toggle('on', b.dataset.cwtab === t));
  $('#cwChats').classList.toggle('hidden', t !== 'chats');
  $('#cwFriends').classList.toggle('hidden', t !== 'friends');
  if (t === 'friends') cwLoadFriends();
}

// Today: 14:05; another day: 3 dec.
const CW_CLOCK = new Intl.DateTimeFormat('nl-NL', { hour: '2-digit', minute: '2-digit' });
const CW_DAY = new Intl.DateTimeFormat('nl-NL', { day: 'numeric', month: 'short' });
function cwTime(ts) {
  const d = new Date((Number(ts) || 0) * 1000);
  return d.toDateString() === new Date().toDateString() ? CW_CLOCK.format(d) : CW_DAY.format(d);
}

function cwLetter(text, fallback) {
  const first = Array.from(String(text || ''))[0];
  return first ? first.toUpperCase() : fallback;
}

function cwRow(c) {
  const pic = c.group
    ? `<span class="av">${esc(cwLetter(c.title, '#'))}</span>`
    : avatarHtml({ username: c.title, avatar_url: c.avatar_url });
  let line;
  if (c.last) line = (c.last.system ? '' : (c.last.by || '') + ': ') + (c.last.text || '');
  else line = c.group ? (c.members || []).length + ' leden' : 'Zeg hallo 👋';
  const on = cw.cur && cw.cur.id === c.id ? ' on' : '';
  return `<div class="cw-row${on}" data-id="${esc(c.id)}">${pic}
  <div class="cw-row-t"><b>${esc(c.title)}</b><div class="muted small">${esc(line)}</div></div>
  <div class="cw-row-r">${c.last ? `<span class="muted small">${esc(cwTime(c.last.at))}</span>` : ''}${
    c.unread > 0 ? `<span class="count">${esc(c.unread)}</span>` : ''
  }</div></div>`;
}

async function cwLoadChats() {
  const seq = ++cw.listSeq;
  let a;
  try {
    a = await vor.cloud.req('GET', '/api/chats', null);
  } catch {
    return;
  }
  if (seq !== cw.listSeq) return;
  cw.chats = Array.isArray(a && a.chats) ? a.chats : [];
  setChatCount(a && a.unread);
  const list = $('#cwList');
  if (!list) return;
  list.innerHTML = cw.chats.length
    ? cw.chats.map(cwRow).join('')
    : '<div class="muted cw-note">Nog geen chats. Voeg vrienden toe en stuur een bericht.</div>';
}

function cwFind(id) {
  return cw.chats.find((c) => String(c.id) === String(id));
}

function cwSubLine(c) {
  return c.group ? ' · ' + (c.members || []).map((m) => m.username).join(', ') : ' · privéchat';
}

async function cwOpen(id) {
  cwView();
  let c = cwFind(id);
  if (!c) {
    await cwLoadChats();
    c = cwFind(id);
    if (!c) return;
  }
  const seq = ++cw.seq;
  cw.cur = c;
  cw.lastId = 0;
  cw.shown = new Set();
  cw.clips = new Map();
  cw.older = [];
  $('#cwEmpty').classList.add('hidden');
  $('#cwRoom').classList.remove('hidden');
  $('#cwTitle').textContent = c.title || '';
  $('#cwSub').textContent = cwSubLine(c);
  $('#cwAddMember').classList.toggle('hidden', !c.group);
  $('#cwLeave').textContent = c.group ? 'Verlaten' : 'Verbergen';
  $('#cwMsgs').innerHTML = '';
  const a = await guard(() => vor.cloud.req('GET', '/api/chats/' + c.id + '/messages', null));
  if (a && seq === cw.seq) cwAdd(a.messages, true);
  await cwLoadChats();
  if (seq === cw.seq) $('#cwText').focus();
}

function cwOwn(u) {
  const me = cwMe();
  if (!u) return false;
  return (u.id !== undefined && u.id !== null && u.id === me.id) || (!!u.username && u.username === me.username);
}

function cwMsg(m) {
  if (m.kind === 'system') return `<div class="cw-sys muted small" data-mid="${esc(m.id)}">${esc(m.text)}</div>`;
  const u = m.user || {};
  const own = cwOwn(u);
  const text = m.text ? `<div class="cw-text">${esc(m.text).replace(/\r?\n/g, '<br>')}</div>` : '';
  const clip = m.clip
    ? `<div class="cw-clip" data-clip="${esc(m.id)}"><span class="cw-thumb">${
        m.clip.thumb_url ? `<img src="${esc(m.clip.thumb_url)}" alt="">` : ''
      }</span><b>${esc(m.clip.title)}</b><div class="small">${esc(m.clip.game || 'Clip')} · ▶ afspelen</div></div>`
    : '';
  const who = own
    ? ''
    : `<div class="cw-who"><b>${esc(u.username)}</b>${typeof badgeHtml === 'function' ? badgeHtml(u.badges, false) || '' : ''}</div>`;
  return `<div class="cw-m${own ? ' own' : ''}" data-mid="${esc(m.id)}">${own ? '' : avatarHtml(u)}
  <div class="cw-bubble">${who}${text}${clip}<div class="cw-at small">${esc(cwTime(m.created_at))}</div></div></div>`;
}

// A long history is drawn from its newest end: that many messages when the
// chat opens, the earlier ones a batch at a time as the reader scrolls up to
// them, so a chat with hundreds of messages opens at once.
const CW_BATCH = 80;

// Draws the next batch of earlier messages above those shown, keeping what
// the reader sees in place.
function cwDrawOlder() {
  const box = $('#cwMsgs');
  if (!box || !cw.older || !cw.older.length) return;
  const batch = cw.older.splice(Math.max(0, cw.older.length - CW_BATCH));
  const fromEnd = box.scrollHeight - box.scrollTop;
  box.insertAdjacentHTML('afterbegin', batch.map(cwMsg).join(''));
  box.scrollTop = box.scrollHeight - fromEnd;
}

// Appends messages below those shown, in one change of the list, skipping
// ids already drawn. force: the history of a chat just opened.
function cwAdd(list, force) {
  if (!Array.isArray(list) || !list.length) return;
  const box = $('#cwMsgs');
  const fresh = list.filter((m) => m && !cw.shown.has(String(m.id)));
  for (const m of list) {
    const id = Number(m && m.id);
    if (id > cw.lastId) cw.lastId = id;
  }
  if (!fresh.length) return;
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 60;
  for (const m of fresh) {
    cw.shown.add(String(m.id));
    if (m.clip) cw.clips.set(String(m.id), m.clip);
  }
  let draw = fresh;
  if (force && fresh.length > CW_BATCH) {
    cw.older = (cw.older || []).concat(fresh.slice(0, fresh.length - CW_BATCH));
    draw = fresh.slice(fresh.length - CW_BATCH);
  }
  box.insertAdjacentHTML('beforeend', draw.map(cwMsg).join(''));
  if (force || atEnd) box.scrollTop = box.scrollHeight;
}

// One poll at a time; its answer counts only while the same opening of the
// same chat is current.
async function cwPoll() {
  if (state.view !== 'chat' || !cw.cur || cw.polling) return;
  const seq = cw.seq;
  const c = cw.cur;
  cw.polling = true;
  try {
    const a = await vor.cloud.req('GET', '/api/chats/' + c.id + '/messages?after=' + cw.lastId, null);
    if (seq === cw.seq && cw.cur === c) cwAdd(a && a.messages, false);
  } catch {
    // the next tick tries again
  } finally {
    cw.polling = false;
  }
}

function cwFriendRow(u, buttons) {
  return `<div class="cw-row" data-name="${esc(u.username)}">${avatarHtml(u)}
  <div class="cw-row-t"><b>${esc(u.username)}</b>${typeof badgeHtml === 'function' ? badgeHtml(u.badges, false) || '' : ''}</div>
  <div class="cw-row-r">${buttons}</div></div>`;
}

async function cwLoadFriends() {
  const seq = ++cw.friendSeq;
  let a;
  try {
    a = await vor.cloud.req('GET', '/api/friends', null);
  } catch {
    return;
  }
  if (seq !== cw.friendSeq) return;
  const lists = {
    friends: Array.isArray(a && a.friends) ? a.friends : [],
    incoming: Array.isArray(a && a.incoming) ? a.incoming : [],
    outgoing: Array.isArray(a && a.outgoing) ? a.outgoing : [],
  };
  cw.friends = lists;
  const badge = $('#frCount');
  if (!badge) return;
  badge.textContent = String(lists.incoming.length);
  badge.classList.toggle('hidden', !lists.incoming.length);
  let html = '';
  if (lists.incoming.length) {
    html += '<h4>Verzoeken</h4>';
    html += lists.incoming
      .map((u) => cwFriendRow(u, '<button class="btn sm primary" data-fa="accept">Accepteren</button><button class="btn sm" data-fa="remove">✕</button>'))
      .join('');
  }
  html += `<h4>Vrienden (${lists.friends.length})</h4>`;
  html += lists.friends.length
    ? lists.friends
        .map((u) => cwFriendRow(u, '<button class="btn sm primary" data-fa="dm">Bericht</button><button class="btn sm" data-fa="remove" title="Verwijderen">✕</button>'))
        .join('')
    : '<div class="muted cw-note">Nog geen vrienden.</div>';
  if (lists.outgoing.length) {
    html += '<h4>Verstuurd</h4>';
    html += lists.outgoing.map((u) => cwFriendRow(u, '<button class="btn sm" data-fa="remove">Intrekken</button>')).join('');
  }
  $('#cwFriendList').innerHTML = html;
}

async function cwFriendAction(action, name) {
  const route = '/api/friends/' + routePart(name);
  if (action === 'accept') {
    if (await guard(() => vor.cloud.req('POST', route, {}))) cwLoadFriends();
  } else if (action === 'remove') {
    if (!(await askConfirm(name + ' verwijderen?', 'Verwijderen'))) return;
    if (await guard(() => vor.cloud.req('POST', route + '/remove', {}))) cwLoadFriends();
  } else if (action === 'dm') {
    const a = await guard(() => vor.cloud.req('POST', '/api/chats/dm/' + routePart(name), {}));
    if (!a) return;
    cwTab('chats');
    await cwOpen(a.id);
  }
}

async function cwAddFriend() {
  const name = $('#cwAddName').value.trim().replace(/^@/, '');
  if (!name) return;
  const a = await guard(() => vor.cloud.req('POST', '/api/friends/' + routePart(name), {}));
  if (!a) return;
  $('#cwAddMsg').textContent = a.status === 'friends' ? `Jij en ${name} zijn nu vrienden!` : `Verzoek verstuurd naar ${name}.`;
  $('#cwAddName').value = '';
  cwLoadFriends();
}

// A whole message that is one link to a clip page of the cloud service
// (…/c/<6 to 16 letters or digits>) is sent as that clip. Only links to the
// service's own host count: the same path on another site is just text.
function cwClipSlug(text) {
  const m = /^https?:\/\/\S*\/c\/([A-Za-z0-9]{6,16})(?:[?#]\S*)?$/.exec(text);
  if (!m) return null;
  try {
    const own = new URL((state.settings && state.settings.serverUrl) || SERVER_PLACEHOLDER);
    return new URL(text).host === own.host ? m[1] : null;
  } catch {
    return null;
  }
}

async function cwSend() {
  const field = $('#cwText');
  const text = field.value.trim();
  const c = cw.cur;
  if (!text || !c) return;
  field.value = '';
  const slug = cwClipSlug(text);
  try {
    await vor.cloud.req('POST', '/api/chats/' + c.id + '/messages', slug ? { clip: slug } : { text });
  } catch (e) {
    field.value = text;
    toast('Niet verstuurd', friendlyErr(e && e.message), 'err');
    return;
  }
  cwPoll();
}

async function cwFriendsOrNone() {
  try {
    const a = await vor.cloud.req('GET', '/api/friends', null);
    return Array.isArray(a && a.friends) ? a.friends : [];
  } catch {
    return [];
  }
}

// Fills the pick dialog's list and makes `onPick` its one click handler.
function cwPickList(html, onPick) {
  const list = $('#pkList');
  list.innerHTML = html;
  list.onclick = (e) => {
    const b = e.target.closest('[data-pick]');
    if (b) onPick(b.dataset.pick, b);
  };
}

async function cwNewGroup() {
  const friends = await cwFriendsOrNone();
  if (!friends.length) return toast('Voeg eerst vrienden toe', 'Tabblad Vrienden', 'warn');
  openPick('Nieuwe groep');
  cwPickList(
    `<input id="grpName" type="text" maxlength="80" placeholder="Naam van de groep">
${friends.map((f) => `<label class="cw-tick"><input type="checkbox" value="${esc(f.username)}"> ${esc(f.username)}</label>`).join('')}
<button type="button" id="grpGo" class="btn primary" data-pick="go">Groep maken</button>`,
    async () => {
      const title = $('#grpName').value;
      const members = $$('#pkList .cw-tick input:checked').map((i) => i.value);
      if (!title.trim() || !members.length) return toast('Geef een naam en kies vrienden', '', 'warn');
      const a = await guard(() => vor.cloud.req('POST', '/api/chats', { title, members }));
      if (!a) return;
      closePick();
      await cwLoadChats();
      await cwOpen(a.id);
    }
  );
}

async function cwAddMember() {
  const c = cw.cur;
  if (!c || !c.group) return;
  const inside = new Set((c.members || []).map((m) => m.username));
  const candidates = (await cwFriendsOrNone()).filter((f) => !inside.has(f.username));
  if (!candidates.length) return toast('Al je vrienden zitten al in deze groep');
  openPick('Vriend toevoegen');
  cwPickList(
    candidates.map((f) => `<button type="button" class="pk-item" data-pick="${esc(f.username)}"><b>${esc(f.username)}</b></button>`).join(''),
    async (username) => {
      const a = await guard(() => vor.cloud.req('POST', '/api/chats/' + c.id + '/members', { username }));
      if (!a) return;
      c.members = Array.isArray(a.members) ? a.members : c.members;
      if (cw.cur === c) $('#cwSub').textContent = cwSubLine(c);
      closePick();
      cwPoll();
    }
  );
}

async function cwLeave() {
  const c = cw.cur;
  if (!c) return;
  const ok = c.group ? await askConfirm('Groep verlaten?', 'Verlaten') : await askConfirm('Chat verbergen?', 'Verbergen');
  if (!ok) return;
  if (!(await guard(() => vor.cloud.req('POST', '/api/chats/' + c.id + '/leave', {})))) return;
  if (cw.cur === c) {
    cw.seq++;
    cw.cur = null;
    $('#cwRoom').classList.add('hidden');
    $('#cwEmpty').classList.remove('hidden');
  }
  cwLoadChats();
}

async function cwShareClip() {
  const c = cw.cur;
  if (!c) return;
  const a = await guard(() => vor.cloud.mine());
  if (!a) return;
  const clips = Array.isArray(a.clips) ? a.clips.slice(0, 40) : [];
  if (!clips.length) return toast('Je hebt nog geen geüploade clips', 'Upload eerst een clip', 'warn');
  openPick('Clip delen');
  cwPickList(
    clips
      .map(
        (k) =>
          `<button type="button" class="pk-item" data-pick="${esc(k.slug)}"><b>${esc(k.title)}</b><div class="muted small">${esc(k.game || 'Clip')} · ${esc(
            fmtDur(k.duration)
          )}</div></button>`
      )
      .join(''),
    async (slug) => {
      if (!(await guard(() => vor.cloud.req('POST', '/api/chats/' + c.id + '/messages', { clip: slug })))) return;
      closePick();
      cwPoll();
    }
  );
}

async function pickChatForClip(slug) {
  let chats = [];
  try {
    const a = await vor.cloud.req('GET', '/api/chats', null);
    chats = Array.isArray(a && a.chats) ? a.chats : [];
  } catch {
    chats = [];
  }
  if (!chats.length) return toast('Nog geen chats', 'Voeg vrienden toe in Chat → Vrienden', 'warn');
  openPick('Delen in chat');
  cwPickList(
    chats
      .map(
        (c) =>
          `<button type="button" class="pk-item" data-pick="${esc(c.id)}"><b>${esc(c.title)}</b><div class="muted small">${esc(
            c.group ? (c.members || []).length + ' leden' : 'privéchat'
          )}</div></button>`
      )
      .join(''),
    async (id) => {
      if (!(await guard(() => vor.cloud.req('POST', '/api/chats/' + id + '/messages', { clip: slug })))) return;
      closePick();
      toast('Clip gedeeld in de chat');
    }
  );
}

function cwOpenClip(clip) {
  hook('openFeedClip', {
    slug: clip.slug,
    title: clip.title,
    game: clip.game,
    thumb_url: clip.thumb_url,
    video_url: clip.video_url,
    url: clip.url,
    user: { username: '' },
    views: 0,
    likes: 0,
    created_at: Math.floor(Date.now() / 1000),
  });
}

function cwBind(view) {
  view.addEventListener('click', (e) => {
    const t = e.target;
    const tab = t.closest('[data-cwtab]');
    if (tab) return cwTab(tab.dataset.cwtab);
    const fa = t.closest('[data-fa]');
    if (fa) return cwFriendAction(fa.dataset.fa, fa.closest('[data-name]').dataset.name);
    const clip = t.closest('[data-clip]');
    if (clip) {
      const k = cw.clips.get(clip.dataset.clip);
      return k && cwOpenClip(k);
    }
    const row = t.closest('#cwList .cw-row');
    if (row) return cwOpen(row.dataset.id);
    if (t.closest('#cwNewGroup')) return cwNewGroup();
    if (t.closest('#cwAddMember')) return cwAddMember();
    if (t.closest('#cwShareClip')) return cwShareClip();
    if (t.closest('#cwLeave')) return cwLeave();
  });
  $('#cwMsgs', view).addEventListener('scroll', (e) => {
    if (e.target.scrollTop < 300) cwDrawOlder();
  });
  $('#cwAdd', view).addEventListener('submit', (e) => {
    e.preventDefault();
    cwAddFriend();
  });
  $('#cwCompose', view).addEventListener('submit', (e) => {
    e.preventDefault();
    cwSend();
  });
  const text = $('#cwText', view);
  text.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      cwSend();
    }
  });
  text.addEventListener('input', () => {
    text.style.height = 'auto';
    text.style.height = Math.min(140, Math.max(40, text.scrollHeight)) + 'px';
  });
}

// The desktop notification for new messages. The program grants the main
// page this permission without asking the user.
async function cwNotify(n) {
  if (typeof Notification !== 'function') return;
  try {
    if (Notification.permission !== 'granted' && (await Notification.requestPermission()) !== 'granted') return;
    const note = new Notification('Vorlek', { body: `Nieuw bericht (${n} ongelezen)`, silent: false });
    note.onclick = () => {
      window.focus();
      go('chat');
    };
  } catch {
    // no notification service: the badge still shows the count
  }
}

async function cwUnreadPoll() {
  if (!cwSignedIn()) return;
  let a;
  try {
    a = await vor.cloud.req('GET', '/api/chats/unread', null);
  } catch {
    return;
  }
  const unread = Number(a && a.unread) || 0;
  setChatCount(unread);
  const away = document.hidden || state.view !== 'chat';
  if (lastUnread !== -1 && unread > lastUnread && away && state.settings.winNotifs !== false) cwNotify(unread);
  lastUnread = unread;
  if (state.view === 'chat') cwLoadChats();
}

setInterval(cwPoll, CW_POLL_MS);
setInterval(cwUnreadPoll, CW_UNREAD_MS);
