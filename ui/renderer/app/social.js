// Social pages fed by the cloud service: the pick dialog shared by the
// collection, contest and chat pickers; notifications and their counter;
// the weekly ranking with its contests; saving uploads in collections and
// entering them in contests.

// ---- the pick dialog
// One dialog for every picker; each opening resets heading, list and form.
// A picker that lists buttons sets the list's one click handler itself.
// Openings are numbered: a picker's answer that arrives after the dialog was
// opened again belongs to an earlier opening and is dropped.
let pickSeq = 0;
// The upload the collection picker was last opened for.
let pickClip = null;

function openPick(title) {
  pickSeq++;
  $('#pkTitle').textContent = title;
  const list = $('#pkList');
  list.onclick = null;
  list.onchange = null;
  list.innerHTML = '<div class="muted">Laden…</div>';
  $('#pkNew').classList.add('hidden');
  $('#pkNewName').value = '';
  $('#pickModal').classList.remove('hidden');
}

function closePick() {
  $('#pickModal').classList.add('hidden');
}

$('#pickModal').addEventListener('click', (e) => {
  if (e.target === e.currentTarget || e.target.closest('[data-close]')) closePick();
});

// ---- collections
const PRIVACY_NOTE = { private: 'privé' };

function collectionRowHtml(c) {
  const privacy = String(c.privacy || '');
  const note = privacy === 'public' ? '' : ' · ' + (PRIVACY_NOTE[privacy] || 'link');
  return `<label class="pk"><input type="checkbox" data-col="${esc(c.slug)}"${c.has ? ' checked' : ''}>` +
    `<span class="pk-t">${esc(c.title)}</span>` +
    `<span class="small muted">${esc((Number(c.count) || 0) + ' clips' + note)}</span></label>`;
}

async function pickCollection(slug) {
  pickClip = slug;
  openPick('Opslaan in collectie');
  const seq = pickSeq;
  const ans = await guard(() => vor.cloud.req('GET', '/api/collections?clip=' + routePart(slug), null));
  if (!ans || seq !== pickSeq) return;
  const list = $('#pkList');
  const cols = (Array.isArray(ans.collections) ? ans.collections : []).filter((c) => c && typeof c === 'object');
  list.innerHTML = cols.length
    ? cols.map(collectionRowHtml).join('')
    : '<div class="muted small">Nog geen collecties. Maak er hieronder een.</div>';
  list.onchange = (e) => {
    const box = e.target.closest('input[data-col]');
    if (box) toggleCollection(box, slug);
  };
  $('#pkNewName').value = '';
  $('#pkNew').classList.remove('hidden');
}

// The box shows what the service answered; after a failure it shows again
// what it showed before the click, the state the service still has.
async function toggleCollection(box, clip) {
  const before = !box.checked;
  const ans = await guard(() => vor.cloud.req('POST', '/api/collections/' + routePart(box.dataset.col) + '/toggle', { clip }));
  if (!ans) {
    box.checked = before;
    return;
  }
  box.checked = ans.in === true;
  toast(box.checked ? 'Toegevoegd aan collectie' : 'Uit collectie gehaald');
}

$('#pkNew').addEventListener('submit', async (e) => {
  e.preventDefault();
  const title = $('#pkNewName').value.trim();
  if (!title) return;
  const clip = pickClip;
  const ans = await guard(() => vor.cloud.req('POST', '/api/collections', { title, clip }));
  if (!ans) return;
  toast('Collectie gemaakt', title);
  pickCollection(clip);
});

// ---- contests
async function pickContest(slug) {
  openPick('Meedoen aan een wedstrijd');
  const seq = pickSeq;
  const ans = await guard(() => vor.cloud.req('GET', '/api/ranking', null));
  if (!ans || seq !== pickSeq) return;
  const list = $('#pkList');
  const contests = (Array.isArray(ans.contests) ? ans.contests : []).filter((c) => c && typeof c === 'object');
  list.innerHTML = contests.length
    ? contests.map((c, i) =>
      `<button class="pk pk-btn" data-contest="${i}"><b>${esc(c.title)}</b>` +
      `<div class="small muted">${c.prize ? '🏆 ' + esc(c.prize) + ' · ' : ''}nog ${esc(timeLeft(c.ends_at))}</div></button>`).join('')
    : '<div class="muted small">Er loopt nu geen wedstrijd.</div>';
  list.onclick = async (e) => {
    const b = e.target.closest('[data-contest]');
    if (!b) return;
    const contest = contests[Number(b.dataset.contest)];
    const r = await guard(() => vor.cloud.req('POST', '/api/contests/' + routePart(contest.slug) + '/enter', { clip: slug }));
    if (!r) return;
    closePick();
    toast('Je clip doet mee! 🍀', 'Deel je clip voor meer likes');
    // The answer names the entry's page; only one on the service's own site
    // is handed to the browser.
    if (r.url && serviceUrl(r.url)) vor.app.open(String(r.url)).catch(() => {});
  };
}

// ---- notifications
const NOTIF_ICONS = {
  follow: '👤',
  comment: '💬',
  reply: '💬',
  mention: '@',
  like: '♥',
  viral: '🔥',
  contest_win: '🏆',
  contest_new: '🏆',
  featured: '⭐',
};
let notifSeq = 0;

function notifsViewHtml() {
  return '<div class="toolbar"><h1>Meldingen</h1><span class="spacer"></span>' +
    '<button id="ntReload" class="btn ghost">↻ Vernieuwen</button></div>' +
    '<div id="ntList" class="nt-list"></div>' +
    '<div id="ntEmpty" class="empty hidden"><h3>Nog geen meldingen</h3><p id="ntEmptyText"></p></div>';
}

function notifRowHtml(n) {
  const icon = Object.hasOwn(NOTIF_ICONS, n.type) ? NOTIF_ICONS[n.type] : '';
  const who = n.actor && typeof n.actor === 'object' ? avatarHtml(n.actor) : `<span class="av nt-ic">${esc(icon || '★')}</span>`;
  return `<div class="nt${n.read === true ? '' : ' unread'}" data-url="${esc(n.url)}">${who}` +
    `<div class="nt-body"><div>${esc(n.text)}</div><div class="muted small">${esc(ago(Number(n.created_at) * 1000))}</div></div>` +
    `<span class="nt-t">${esc(icon)}</span></div>`;
}

function setUpNotifsView() {
  const view = $('#view-notifs');
  if ($('#ntList', view)) return;
  view.innerHTML = notifsViewHtml();
  $('#ntReload').addEventListener('click', () => loadNotifs());
  $('#ntList').addEventListener('click', (e) => {
    const row = e.target.closest('.nt');
    if (row && row.dataset.url) vor.app.open(row.dataset.url).catch(() => {});
  });
}

async function loadNotifs() {
  setUpNotifsView();
  const seq = ++notifSeq;
  const list = $('#ntList');
  const empty = $('#ntEmpty');
  if (!(state.settings && state.settings.loggedIn)) {
    list.innerHTML = '';
    $('#ntEmptyText').textContent = 'Log in om meldingen te krijgen over volgers, reacties en likes.';
    empty.classList.remove('hidden');
    return;
  }
  const ans = await guard(() => vor.cloud.req('GET', '/api/notifications', null));
  if (!ans || seq !== notifSeq) return;
  const items = (Array.isArray(ans.items) ? ans.items : []).filter((n) => n && typeof n === 'object');
  $('#ntEmptyText').textContent = 'Hier zie je nieuwe volgers, reacties, likes en clips die viral gaan.';
  empty.classList.toggle('hidden', items.length > 0);
  list.innerHTML = items.map(notifRowHtml).join('');
  if (Number(ans.unread)) {
    const done = await guard(async () => {
      await vor.notif.read();
      return true;
    });
    if (done) setNotifCount(0);
  }
}

vor.on('notif:update', (p) => {
  setNotifCount(p && p.unread);
  if (state.view === 'notifs' && p && Array.isArray(p.items) && p.items.length) loadNotifs();
});

// ---- ranking
const WEEK_DAY_NL = new Intl.DateTimeFormat('nl-NL', { day: 'numeric', month: 'short' });
const PLACE_MARKS = ['🥇', '🥈', '🥉'];
let rankSeq = 0;
// The last drawn answer; a row click opens its clip from here.
let rankData = null;

function rankingViewHtml() {
  return '<div class="toolbar"><h1>Ranking</h1><span id="rkWeek" class="muted"></span><span class="spacer"></span>' +
    '<button id="rkWeb" class="btn ghost">Open op website</button>' +
    '<button id="rkReload" class="btn ghost">↻ Vernieuwen</button></div>' +
    '<div id="rkContests" class="contests"></div>' +
    '<h3 class="rk-sub">Top 20 van deze week</h3>' +
    '<div id="rkList" class="rk-list"></div>' +
    '<div id="rkEmpty" class="empty hidden"><h3>Nog geen clips deze week</h3><p>Upload een clip en sta bovenaan!</p></div>';
}

function contestHtml(c) {
  return `<div class="contest" data-url="${esc(c.url)}">` +
    `<div class="small">🏆 Wedstrijd${c.game ? ' · ' + esc(c.game) : ''}</div>` +
    `<b>${esc(c.title)}</b>` +
    (c.prize ? `<div class="ct-prize">${esc(c.prize)}</div>` : '') +
    `<div class="muted small">Nog ${esc(timeLeft(c.ends_at))} · zend in via Mijn uploads → 🏆 Wedstrijd</div></div>`;
}

function rankRowHtml(c, i) {
  const user = c.user && typeof c.user === 'object' ? c.user : {};
  const pic = c.thumb_url ? `<img loading="lazy" src="${esc(c.thumb_url)}" alt="">` : '';
  return `<div class="rk${i < 3 ? ' top' + (i + 1) : ''}" data-idx="${i}">` +
    `<div class="rk-n">${i < 3 ? PLACE_MARKS[i] : '#' + (i + 1)}</div>` +
    `<div class="rk-pic">${pic}</div>` +
    `<div class="rk-body"><b>${esc(c.title)}</b>` +
    `<div class="muted small">${esc(user.username)}${userBadges(user)} · ${esc(c.game || 'Clip')}</div></div>` +
    `<div class="rk-nums"><span>♥ ${esc(Number(c.likes) || 0)}</span><span>👁 ${esc(Number(c.views) || 0)}</span>` +
    `<span>💬 ${esc(Number(c.comments) || 0)}</span></div></div>`;
}

function setUpRankingView() {
  const view = $('#view-ranking');
  if ($('#rkList', view)) return;
  view.innerHTML = rankingViewHtml();
  $('#rkReload').addEventListener('click', () => loadRanking());
  $('#rkWeb').addEventListener('click', () => {
    const site = String((state.settings && state.settings.serverUrl) || '');
    vor.app.open(site + '/ranking').catch(() => {});
  });
  $('#rkContests').addEventListener('click', (e) => {
    const c = e.target.closest('.contest');
    if (c && c.dataset.url) vor.app.open(c.dataset.url).catch(() => {});
  });
  $('#rkList').addEventListener('click', (e) => {
    const row = e.target.closest('.rk');
    if (row && rankData) hook('openFeedClip', rankData.clips[Number(row.dataset.idx)]);
  });
}

async function loadRanking() {
  setUpRankingView();
  const seq = ++rankSeq;
  const ans = await guard(() => vor.cloud.req('GET', '/api/ranking', null));
  if (!ans || seq !== rankSeq) return;
  const clips = (Array.isArray(ans.clips) ? ans.clips : []).filter((c) => c && typeof c === 'object');
  const contests = (Array.isArray(ans.contests) ? ans.contests : []).filter((c) => c && typeof c === 'object');
  rankData = { week_start: ans.week_start, contests, clips };
  const start = Number(ans.week_start);
  $('#rkWeek').textContent = isFinite(start) && ans.week_start !== null && ans.week_start !== undefined
    ? WEEK_DAY_NL.format(new Date(start * 1000)) + ' – ' + WEEK_DAY_NL.format(new Date((start + 6 * 86400) * 1000))
    : '';
  $('#rkContests').innerHTML = contests.map(contestHtml).join('');
  $('#rkEmpty').classList.toggle('hidden', clips.length > 0);
  $('#rkList').innerHTML = clips.map(rankRowHtml).join('');
}
