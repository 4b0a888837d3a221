// Games: the hub at the top of the discover view and the page of one game
// with its public clips. Everything comes from the cloud service.

// Load counters: only the latest answer of the hub and of the game page is drawn.
let hubSeq = 0;
let gameSeq = 0;

// A game's route, its name percent-encoded.
function gameRoute(name) {
  return '/api/games/' + routePart(name);
}

function gamesHub() {
  let hub = $('#gamesHub');
  if (!hub) {
    hub = document.createElement('div');
    hub.id = 'gamesHub';
    hub.className = 'games-hub';
    $('#view-discover').prepend(hub);
  }
  return hub;
}

const gameFb = (g) => esc(g.header || g.thumb || '');

function gameCard(g, i, src) {
  const pic = g.tall || g.thumb;
  const sub = g.clips !== null && g.clips !== undefined ? g.clips + ' clips op Vorlek' : g.price || '';
  return (
    `<div class="game-card" data-src="${esc(src)}" data-i="${i}"><div class="gc-cover">` +
    `<span class="gc-letter">${esc(String(g.name || '?').charAt(0))}</span>` +
    (pic ? `<img loading="lazy" src="${esc(pic)}" data-fb="${gameFb(g)}" alt="">` : '') +
    (g.following ? '<span class="gc-tag">✓ Volgend</span>' : '') +
    (g.discount ? `<span class="gc-disc">-${esc(g.discount)}%</span>` : '') +
    `</div><div class="gc-name">${esc(g.name)}</div><div class="gc-sub">${esc(sub)}</div></div>`
  );
}

function gameFrom(src, i) {
  const data = state.gamesData || {};
  let list = [];
  if (src === 'trending' || src === 'new') list = data[src];
  else if (String(src).startsWith('steam:')) {
    const row = (data.steam || []).find((r) => 'steam:' + r.key === src);
    list = row && row.items;
  }
  return Array.isArray(list) ? list[Number(i)] : undefined;
}

const followBtn = (g, plain) =>
  `<button class="btn g-follow${g.following ? '' : ' ' + plain}" data-name="${esc(g.name)}">${g.following ? '✓ Volgend' : 'Volgen'}</button>`;

function gameRow(title, list, src) {
  if (!Array.isArray(list) || !list.length) return '';
  return `<h3 class="gh-row-t">${esc(title)}</h3><div class="gh-row">${list.map((g, i) => gameCard(g, i, src)).join('')}</div>`;
}

async function loadGames() {
  const seq = ++hubSeq;
  const hub = gamesHub();
  if (!state.gamesData) hub.innerHTML = '<div class="muted">Games laden…</div>';
  let data;
  try {
    data = await vor.cloud.req('GET', '/api/games');
  } catch (e) {
    if (seq === hubSeq) hub.innerHTML = '';
    return;
  }
  if (seq !== hubSeq) return;
  state.gamesData = data && typeof data === 'object' ? data : {};
  const trending = Array.isArray(state.gamesData.trending) ? state.gamesData.trending : [];
  let at = trending.findIndex((g) => g && (g.hero || g.header));
  if (at < 0 && trending.length) at = 0;
  let html = '';
  if (at >= 0) {
    const g = trending[at];
    const pic = g.hero || g.header || g.thumb;
    html +=
      `<div class="gh-hero" data-src="trending" data-i="${at}">` +
      (pic ? `<img src="${esc(pic)}" data-fb="${gameFb(g)}" alt="">` : '') +
      `<div class="gh-text"><span class="gh-tag">🔥 Trending op Vorlek</span><h1>${esc(g.name)}</h1>` +
      `<p>${esc(g.description || (g.clips || 0) + ' clips deze twee weken')}</p>` +
      `<div class="row"><button class="btn primary">Bekijk clips</button>${followBtn(g, 'light')}</div></div></div>`;
  }
  html += gameRow('Trending op Vorlek', trending, 'trending');
  html += gameRow('Nieuw op Vorlek', state.gamesData.new, 'new');
  const steam = Array.isArray(state.gamesData.steam) ? state.gamesData.steam : [];
  for (const row of steam) html += gameRow(row.title, row.items, 'steam:' + row.key);
  if (steam.length) html += '<div class="muted small">Covers en info van games: Steam-winkel</div>';
  hub.innerHTML = html;
}

async function followGame(btn) {
  if (!(state.settings && state.settings.loggedIn)) {
    toast('Log eerst in', 'Om games te volgen heb je een account nodig', 'warn');
    return;
  }
  const name = btn.dataset.name;
  const on = !btn.textContent.includes('✓');
  const done = await guard(async () => {
    await vor.cloud.req('POST', gameRoute(name) + '/follow', { on });
    return true;
  });
  if (!done) return;
  btn.textContent = on ? '✓ Volgend' : 'Volgen';
  btn.classList.toggle('light', !on);
  btn.classList.remove('primary');
  toast(on ? 'Je volgt ' + name : 'Niet meer gevolgd');
  state.gamesData = null;
}

async function openGame(name, store) {
  const seq = ++gameSeq;
  go('game');
  const view = $('#view-game');
  view.innerHTML = '<div class="muted">Laden…</div>';
  let a;
  try {
    a = await vor.cloud.req('GET', gameRoute(name));
  } catch (e) {
    if (seq === gameSeq && state.view === 'game') view.innerHTML = `<div class="muted">${esc(friendlyErr(e.message))}</div>`;
    return;
  }
  // The user may have opened another game, or left, meanwhile.
  if (seq !== gameSeq || state.view !== 'game') return;
  const g = Object.assign({}, (a && a.game) || {});
  if (store && !g.steam_id) Object.assign(g, { header: store.header, tall: store.tall, store: store.store });
  const list = (v) => (Array.isArray(v) ? v : []);
  state.gameClips = { top: list(a && a.top), new: list(a && a.new) };
  const banner = g.hero || g.header || g.thumb;
  const cover = g.tall || g.header || g.thumb;
  const chips = list(g.genres).map((x) => `<span class="chip">${esc(x)}</span>`);
  if (g.released) chips.push(`<span class="chip">📅 ${esc(g.released)}</span>`);
  if (g.free) chips.push('<span class="chip">Gratis</span>');
  view.innerHTML =
    '<button class="btn ghost sm" data-g="back">← Terug</button>' +
    '<div class="game-head">' +
    (banner ? `<img class="gp-bg" src="${esc(banner)}" data-fb="${gameFb(g)}" alt="">` : '') +
    '<div class="gp-foot">' +
    (cover ? `<img class="gp-cover" src="${esc(cover)}" data-fb="${gameFb(g)}" alt="">` : '') +
    `<div class="gp-info"><h1>${esc(g.name || name)}</h1><div class="gp-chips">${chips.join('')}</div>` +
    (g.description ? `<p>${esc(g.description)}</p>` : '') +
    `<div class="gp-nums"><b>${esc(g.clips || 0)}</b> clips · <b>${esc(g.followers || 0)}</b> volgers</div>` +
    `<div class="row">${followBtn(Object.assign({ name }, g), 'primary')}` +
    (g.store ? '<button class="btn ghost" data-g="store">Bekijk op Steam ↗</button>' : '') +
    '</div></div></div></div>' +
    '<div class="gp-tabs"><button class="tab on" data-tab="top">Populair</button><button class="tab" data-tab="new">Nieuw</button></div>' +
    '<div id="gameGrid" class="grid"></div>';
  view.dataset.store = g.store || '';
  renderGameClips('top');
}

function renderGameClips(tab) {
  const items = (state.gameClips && state.gameClips[tab]) || [];
  state.gameItems = items;
  $$('#view-game .gp-tabs .tab').forEach((t) => t.classList.toggle('on', t.dataset.tab === tab));
  $('#gameGrid').innerHTML = items.length
    ? typeof feedCards === 'function' ? feedCards(items) : items.map(remoteCard).join('')
    : '<div class="muted">Nog geen openbare clips van deze game. Wees de eerste: druk op F8! 🎮</div>';
}

gamesHub().addEventListener('click', (e) => {
  const follow = e.target.closest('.g-follow');
  if (follow) {
    followGame(follow);
    return;
  }
  const el = e.target.closest('[data-src]');
  if (!el) return;
  const g = gameFrom(el.dataset.src, el.dataset.i);
  if (!g) return;
  if (el.dataset.src.startsWith('steam:')) openGame(g.name, g);
  else openGame(g.name);
});

$('#view-game').addEventListener('click', (e) => {
  const t = e.target;
  if (t.closest('.g-follow')) return followGame(t.closest('.g-follow'));
  const g = t.closest('[data-g]');
  if (g && g.dataset.g === 'back') return go('discover');
  if (g && g.dataset.g === 'store') return vor.app.open($('#view-game').dataset.store).catch(() => {});
  const tab = t.closest('.gp-tabs .tab');
  if (tab) return renderGameClips(tab.dataset.tab);
  const user = t.closest('[data-user]');
  if (user) return hook('openProfile', user.dataset.user);
  const card = t.closest('[data-idx]');
  if (card) hook('openFeedClip', (state.gameItems || [])[Number(card.dataset.idx)]);
});
