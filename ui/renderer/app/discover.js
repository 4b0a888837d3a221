// Discover: other users' public clips from the cloud service (a paged feed,
// sorted by newest or most liked), a search over people and clips, the clip
// window, profiles and the small badges beside user names. The card grid, the
// clip window, the profile view and the badges are used by other views too.
//
// Each grid keeps its own list of clips, and a card's data-idx points into
// the list of the grid it is in. Every load is numbered; an answer that a
// newer load has overtaken is dropped.

// ---- badges

const BADGE_ICON = {
  streamer:
    '<circle cx="12" cy="12" r="2.4" fill="currentColor"/><path d="M8.6 8.6a4.8 4.8 0 0 0 0 6.8M15.4 8.6a4.8 4.8 0 0 1 0 6.8M5.8 5.8a8.8 8.8 0 0 0 0 12.4M18.2 5.8a8.8 8.8 0 0 1 0 12.4" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>',
  youtube: '<rect x="2" y="5" width="20" height="14" rx="4.5" fill="currentColor"/><path d="M10 9v6l5.2-3z" fill="#fff"/>',
  twitch:
    '<path d="M4.5 3H21v11.2l-4.6 4.6h-3.6L9.7 22H7.6v-3.2H4.5z" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round"/><path d="M11 7.5v5M16 7.5v5" stroke="currentColor" stroke-width="2.2"/>',
  kick: '<path d="M4 3h5.5v6H11V6.5h2V3h6v6.5h-2v2h-2v1h2v2h2V21h-6v-3.5h-2V15H9.5v6H4z" fill="currentColor"/>',
  og: '<path d="M12 2.5l2.8 6.1 6.7.7-5 4.5 1.4 6.6L12 17.1l-5.9 3.3 1.4-6.6-5-4.5 6.7-.7z" fill="currentColor"/>',
};

const BADGES = {
  streamer: { label: 'Streamer', color: '#a46bff' },
  youtube: { label: 'YouTube', color: '#ff3b3b' },
  twitch: { label: 'Twitch', color: '#9146ff' },
  kick: { label: 'Kick', color: '#53fc18' },
  og: { label: 'OG', color: '#f5c518' },
};

// An address that may be opened in the browser: http(s) only.
function webLink(u) {
  if (typeof u !== 'string') return '';
  try {
    const url = new URL(u.trim());
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : '';
  } catch (e) {
    return '';
  }
}

// The badges of a user, in the list's order; types we do not know are left
// out. wide: the label beside the icon (the profile's header).
function badgeHtml(list, wide) {
  if (!Array.isArray(list)) return '';
  return list
    .filter((b) => b && typeof b.type === 'string' && Object.prototype.hasOwnProperty.call(BADGES, b.type))
    .map((b) => {
      const def = BADGES[b.type];
      const link = webLink(b.url);
      const tip = def.label + (link ? ' · ' + link : '');
      return (
        `<span class="ubadge ub-${b.type}${wide ? ' wide' : ''}${link ? ' link' : ''}" title="${esc(tip)}"` +
        (link ? ` data-url="${esc(link)}"` : '') +
        `><svg viewBox="0 0 24 24" aria-hidden="true">${BADGE_ICON[b.type]}</svg>${wide ? `<span>${esc(def.label)}</span>` : ''}</span>`
      );
    })
    .join('');
}

// A click on a linked badge opens its address and goes no further: caught on
// its way down, so the card, tile or name under it never sees it.
document.addEventListener(
  'click',
  (e) => {
    const b = e.target instanceof Element ? e.target.closest('.ubadge[data-url]') : null;
    if (!b) return;
    e.preventDefault();
    e.stopPropagation();
    vor.app.open(b.dataset.url).catch(() => {});
  },
  true
);

// ---- clip cards

function feedAvatar(user) {
  const name = user && user.username ? String(user.username) : '';
  if (user && user.avatar_url) return `<img class="fa" loading="lazy" src="${esc(user.avatar_url)}" alt="">`;
  return `<span class="fa">${esc(name ? Array.from(name)[0].toUpperCase() : '?')}</span>`;
}

// The cards of a clip grid; each card carries its index in `list`.
function feedCards(list) {
  if (!Array.isArray(list)) return '';
  return list
    .map((c, i) => {
      if (!c || typeof c !== 'object') return '';
      const user = c.user && typeof c.user === 'object' ? c.user : {};
      const comments = Number(c.comments) > 0 ? ` · 💬 ${esc(c.comments)}` : '';
      return (
        `<div class="card-clip feed-card" data-idx="${i}"><div class="thumb">` +
        (c.thumb_url ? `<img loading="lazy" src="${esc(c.thumb_url)}" alt="">` : '') +
        (c.game ? `<span class="badge kind">${esc(c.game)}</span>` : '') +
        `<span class="badge dur">${fmtDur(c.duration)}</span></div>` +
        `<div class="info"><div class="t" title="${esc(c.title)}">${esc(c.title)}</div>` +
        `<div class="m"><span class="fm-author" data-user="${esc(user.username)}">${feedAvatar(user)}${esc(user.username)}</span>` +
        `${badgeHtml(user.badges, false)}<span>· ${esc(c.views || 0)} weergaven · ♥ ${esc(c.likes || 0)}${comments}</span></div></div></div>`
      );
    })
    .join('');
}

// ---- the clip window

let fmClip = null;

function fmDate(ts) {
  const d = new Date(Number(ts) * 1000);
  return isNaN(d) ? '' : d.getDate() + '-' + (d.getMonth() + 1) + '-' + d.getFullYear();
}

function fmDrawLike() {
  const btn = $('#fmLike');
  const c = fmClip || {};
  btn.textContent = '♡ ' + (Number(c.likes) || 0);
  btn.classList.toggle('liked', !!c.liked);
}

function openFeedClip(clip) {
  if (!clip || typeof clip !== 'object') return;
  fmClip = clip;
  const user = clip.user && typeof clip.user === 'object' ? clip.user : {};
  const video = $('#fmVideo');
  video.src = clip.video_url ? String(clip.video_url) : '';
  video.play().catch(() => {});
  $('#fmTitle').textContent = clip.title || '';
  $('#fmMeta').textContent =
    (user.username || '') + ' · ' + (clip.game || 'Geen game') + ' · ' + (Number(clip.views) || 0) + ' weergaven · ' + fmDate(clip.created_at);
  $('#fmTags').innerHTML = '';
  fmDrawLike();
  $('#feedModal').classList.remove('hidden');
  if (clip.slug) vor.cloud.view(String(clip.slug)).catch(() => {});
}

function closeModal() {
  const video = $('#fmVideo');
  video.pause();
  video.removeAttribute('src');
  video.load();
  $('#feedModal').classList.add('hidden');
}

async function fmLike() {
  const clip = fmClip;
  if (!clip) return;
  if (!(state.settings && state.settings.loggedIn)) {
    toast('Log in om te liken', '', 'warn');
    return;
  }
  const a = await guard(() => vor.cloud.like(String(clip.slug || '')));
  if (!a) return;
  clip.liked = !!a.liked;
  clip.likes = Number(a.likes) || 0;
  if (clip === fmClip) fmDrawLike();
}

$('#feedModal').addEventListener('click', async (e) => {
  const t = e.target;
  if (t === e.currentTarget || t.closest('[data-close]')) return closeModal();
  const clip = fmClip;
  if (!clip) return;
  if (t.closest('#fmLike')) return fmLike();
  if (t.closest('#fmCopy')) {
    const done = await guard(async () => {
      await vor.app.copy(String(clip.url || ''));
      return true;
    });
    if (done) toast('Link gekopieerd');
    return;
  }
  if (t.closest('#fmOpen')) {
    const link = webLink(clip.url);
    if (link) vor.app.open(link).catch(() => {});
  }
});

// ---- the feed and search

let feedSeq = 0;
let searchTimer = null;
state.found = { users: [], items: [] };

function feedEmpty(text) {
  const box = $('#feedEmpty');
  box.classList.toggle('hidden', text === null);
  if (text !== null) $('#feedEmptyText').textContent = text;
}

// Draws the feed's clips into the discover grid.
function renderFeedGrid() {
  const grid = $('#feedGrid');
  grid.dataset.list = 'feed';
  replaceList(grid, feedCards(state.feed.items));
  $('#feedMore').classList.toggle('hidden', !state.feed.more);
}

async function loadFeed(reset) {
  const seq = ++feedSeq;
  const f = state.feed;
  if (reset) {
    f.page = 1;
    f.items = [];
    f.more = false;
    replaceList($('#feedGrid'), '');
    $('#feedGrid').dataset.list = 'feed';
    $('#feedMore').classList.add('hidden');
    $('#findPeople').classList.add('hidden');
    $('#findClipsTitle').classList.add('hidden');
  }
  // A further page counts only once it has come.
  const page = reset ? 1 : f.page + 1;
  let a;
  try {
    a = await vor.cloud.feed(page, f.sort);
  } catch (e) {
    if (seq !== feedSeq) return;
    feedEmpty(friendlyErr(e && e.message !== undefined ? e.message : e));
    return;
  }
  if (seq !== feedSeq) return;
  const clips = a && Array.isArray(a.clips) ? a.clips : [];
  f.page = page;
  f.items = f.items.concat(clips);
  f.more = !!(a && a.more);
  feedEmpty(f.items.length ? null : 'Er zijn nog geen openbare clips. Upload de eerste!');
  renderFeedGrid();
}

function personTile(u, i) {
  return (
    `<div class="person" data-pi="${i}">${feedAvatar(u)}<div class="p-text">` +
    `<div class="p-name"><b>${esc(u.username)}</b>${u.is_admin ? '<span class="adm-mark">ADMIN</span>' : ''}${badgeHtml(u.badges, false)}</div>` +
    `<div class="muted small">${esc(u.clips || 0)} clips · ${esc(u.views || 0)} weergaven</div></div></div>`
  );
}

async function runSearch(q) {
  const seq = ++feedSeq;
  const a = await guard(() => vor.cloud.search(q));
  if (!a || seq !== feedSeq) return;
  const users = Array.isArray(a.users) ? a.users.filter((u) => u && u.username) : [];
  const clips = Array.isArray(a.clips) ? a.clips : [];
  state.found = { users, items: clips };
  const people = $('#findPeople');
  replaceList(people, users.map(personTile).join(''));
  people.classList.toggle('hidden', !users.length);
  $('#findClipsTitle').classList.remove('hidden');
  const grid = $('#feedGrid');
  grid.dataset.list = 'search';
  replaceList(grid, feedCards(clips));
  $('#feedMore').classList.add('hidden');
  feedEmpty(users.length || clips.length ? null : 'Niets gevonden voor "' + q + '".');
}

$('#findQ').addEventListener('input', () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    const q = $('#findQ').value.trim();
    if (q) runSearch(q);
    else loadFeed(true);
  }, 300);
});

$('#view-discover').addEventListener('click', (e) => {
  const t = e.target;
  const sort = t.closest('[data-sort]');
  if (sort) {
    $$('#view-discover [data-sort]').forEach((b) => b.classList.toggle('on', b === sort));
    state.feed.sort = sort.dataset.sort;
    return loadFeed(true);
  }
  if (t.closest('#feedRefresh')) return loadFeed(true);
  if (t.closest('#feedMore')) return loadFeed(false);
  const person = t.closest('#findPeople [data-pi]');
  if (person) {
    const u = state.found.users[Number(person.dataset.pi)];
    return u && openProfile(u.username);
  }
  const grid = t.closest('#feedGrid');
  if (!grid) return;
  const user = t.closest('[data-user]');
  if (user && user.dataset.user) return openProfile(user.dataset.user);
  const card = t.closest('[data-idx]');
  const list = grid.dataset.list === 'search' ? state.found.items : state.feed.items;
  if (card) openFeedClip(list[Number(card.dataset.idx)]);
});

// ---- profiles

let profSeq = 0;
let profBack = 'discover';
state.profile = { user: null, items: [] };

function profNum(n, label) {
  return `<div class="pn"><b>${esc(n)}</b><span>${esc(label)}</span></div>`;
}

function profSince(ts) {
  const d = new Date(Number(ts) * 1000);
  if (!ts || isNaN(d)) return '–';
  return new Intl.DateTimeFormat('nl-NL', { month: 'short', year: 'numeric' }).format(d);
}

// Paints the service's cosmetics onto the header: each value is checked and
// set on its one property.
function profCosmetics(head, cos) {
  const c = cos && typeof cos === 'object' ? cos : {};
  const bg = c.bg && safeStyleValue('background', c.bg.css);
  if (bg) {
    head.style.background = bg;
    head.classList.add('has-bg');
  }
  const frame = c.frame && safeStyleValue('color', c.frame.color);
  if (frame) {
    const av = $('.prof-av', head);
    av.style.boxShadow = `0 0 0 4px ${frame}, 0 0 18px ${frame}`;
    av.classList.add('framed');
  }
  const paint = c.namecolor && safeStyleValue('paint', c.namecolor.color);
  if (paint) {
    const name = $('.prof-name', head);
    if (/gradient/i.test(paint)) {
      name.style.backgroundImage = paint;
      name.classList.add('grad-name');
    } else {
      name.style.color = paint;
    }
  }
}

function renderProfile(a) {
  const u = a && a.user && typeof a.user === 'object' ? a.user : {};
  const me = state.settings && state.settings.loggedIn && state.settings.user ? state.settings.user.username : null;
  const head = $('#profHead');
  let acts = '';
  if (me && me === u.username) acts += '<button class="btn" data-p="edit">Profiel bewerken</button>';
  else if (me) acts += '<button class="btn primary" data-p="friend">+ Vriend</button><button class="btn" data-p="dm">💬 Bericht</button>';
  acts += '<button class="btn ghost" data-p="site">Open op website</button>';
  head.className = 'prof-head';
  head.removeAttribute('style');
  head.innerHTML =
    `<div class="prof-av">${u.avatar_url ? `<img src="${esc(u.avatar_url)}" alt="">` : `<span>${esc(u.username ? Array.from(String(u.username))[0].toUpperCase() : '?')}</span>`}</div>` +
    '<div class="prof-main">' +
    `<div class="prof-title"><h1 class="prof-name">${esc(u.username)}</h1>` +
    (u.is_admin ? '<span class="adm-mark">ADMIN</span>' : '') +
    (u.official ? '<span class="off-mark">OFFICIEEL</span>' : '') +
    '</div>' +
    (Array.isArray(u.badges) && u.badges.length ? `<div class="prof-badges">${badgeHtml(u.badges, true)}</div>` : '') +
    (u.bio ? `<p class="prof-bio">${esc(u.bio)}</p>` : '') +
    `<div class="prof-nums">${profNum(u.clips || 0, 'clips')}${profNum(u.views || 0, 'weergaven')}${profNum(u.likes || 0, 'likes')}${profNum(profSince(u.created_at), 'lid sinds')}</div>` +
    `<div class="prof-acts">${acts}</div></div>`;
  profCosmetics(head, u.cosmetics);
  const items = Array.isArray(a && a.clips) ? a.clips : [];
  state.profile = { user: u, items };
  replaceList($('#profGrid'), items.length ? feedCards(items) : '<div class="muted">Nog geen openbare clips</div>');
}

async function openProfile(name) {
  if (!name) return;
  if (state.view !== 'profile') profBack = state.view === 'editor' ? 'clips' : state.view || 'discover';
  const seq = ++profSeq;
  go('profile');
  state.profile = { user: null, items: [] };
  const head = $('#profHead');
  head.className = 'prof-head';
  head.removeAttribute('style');
  replaceList(head, '<div class="muted">Laden…</div>');
  replaceList($('#profGrid'), '');
  const a = await guard(() => vor.cloud.profile(String(name)));
  if (!a || seq !== profSeq) return;
  renderProfile(a);
}

async function profFriend(btn, name) {
  const a = await guard(() => vor.cloud.req('POST', '/api/friends/' + routePart(name), {}));
  if (!a) return;
  if (a.status === 'friends') {
    toast('Jij en ' + name + ' zijn vrienden!');
    btn.textContent = '✓ Vrienden';
  } else {
    toast('Vriendschapsverzoek verstuurd naar ' + name);
    btn.textContent = 'Verzoek verstuurd';
  }
  btn.disabled = true;
}

async function profMessage(name) {
  const a = await guard(() => vor.cloud.req('POST', '/api/chats/dm/' + routePart(name), {}));
  if (!a) return;
  go('chat');
  hook('cwTab', 'chats');
  setTimeout(() => hook('cwOpen', a.id), 300);
}

$('#view-profile').addEventListener('click', (e) => {
  const t = e.target;
  if (t.closest('[data-p="back"]')) return go(profBack);
  const u = state.profile.user;
  const act = t.closest('[data-p]');
  if (act && u) {
    const name = String(u.username || '');
    if (act.dataset.p === 'edit') return openSettings('account');
    if (act.dataset.p === 'friend') return profFriend(act, name);
    if (act.dataset.p === 'dm') return profMessage(name);
    if (act.dataset.p === 'site') {
      const link = webLink(u.profile_url);
      if (link) vor.app.open(link).catch(() => {});
      return;
    }
  }
  const card = t.closest('#profGrid [data-idx]');
  if (card) openFeedClip(state.profile.items[Number(card.dataset.idx)]);
});
