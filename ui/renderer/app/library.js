// The clip library: the page's copy of the clips and folders, the filter
// strip, the card grid with its hover previews, selection, folders and moves.

const LIB_KINDS = [
  ['all', 'Alles', 'grid'],
  ['clip', 'Clips', 'clips'],
  ['recording', 'Opnames', 'rec'],
  ['screenshot', 'Screenshots', 'camera'],
  ['edit', 'Bewerkt', 'pencil'],
];
const LIB_COLLECTIONS = [
  ['fav', 'Favorieten', 'star'],
  ['uploaded', 'Geüpload', 'cloudUp'],
];
const LIB_REMOTE = [
  ['liked', 'Geliket', 'heart', 'Je hebt nog niets geliket.'],
  ['saved', 'Opgeslagen', 'bookmark', 'Sla clips op met 🔖 als je ze bekijkt.'],
  ['sent', 'Verstuurd door vrienden', 'plane', 'Nog niemand heeft je een clip gestuurd.'],
  ['tagged', 'Clips waar je in zit', 'person', 'Je bent nog in geen enkele clip getagd.'],
  ['history', 'Kijkgeschiedenis', 'clock', 'Je hebt nog geen clips bekeken.'],
];
const DEFAULT_FOLDER_COLOR = '#7c5cff';

// A folder's colour as a style may take it: a folders.json written by hand or
// by an older version can hold any text.
function folderColor(f) {
  return typeof f.color === 'string' && HEX_COLOUR.test(f.color) ? f.color : DEFAULT_FOLDER_COLOR;
}

// Bumped by every redraw, so a late answer of an online list that is no
// longer chosen is dropped.
let libDrawSeq = 0;
// The local items of the last drawing, in the grid's order, and the folder
// names their cards show.
let libItems = [];
let libNames = new Map();

async function loadClips() {
  const [clips, folders] = await Promise.all([guard(() => vor.lib.list()), guard(() => vor.lib.folders())]);
  state.clips = Array.isArray(clips) ? clips : [];
  state.folders = Array.isArray(folders) ? folders : [];
  if (state.folder !== 'all' && state.folder !== 'none' && folderName(state.folder) === null) state.folder = 'all';
  const ids = new Set(state.clips.map((c) => c.id));
  for (const id of Array.from(state.picked)) if (!ids.has(id)) state.picked.delete(id);
  renderGrid();
}

function folderName(id) {
  const f = state.folders.find((x) => x.id === id);
  return f ? f.name : null;
}

function gameNames() {
  return Array.from(new Set(state.clips.map((c) => c.game).filter((g) => g))).sort();
}

function filteredClips() {
  const q = $('#q').value.trim().toLowerCase();
  const game = $('#fGame').value;
  const kind = $('#fKind').value;
  const folder = state.folder;
  return state.clips.filter((c) => {
    if (q && !((c.title || '') + ' ' + (c.game || '')).toLowerCase().includes(q)) return false;
    if (game && c.game !== game) return false;
    if (folder === 'none' ? c.folder : folder !== 'all' && c.folder !== folder) return false;
    if (kind === 'fav') return !!c.favorite;
    if (kind === 'uploaded') return !!c.upload;
    return kind === 'all' || c.kind === kind;
  });
}

function sideEntry(attrs, icon, label, count, on, extra = '') {
  const n = count ? `<em>${count}</em>` : '';
  return `<a class="ls-item${on ? ' on' : ''}" ${attrs}>${icon}<span>${esc(label)}</span>${n}${extra}</a>`;
}

function renderLibSide() {
  const clips = state.clips;
  const kind = $('#fKind').value;
  const game = $('#fGame').value;
  const remote = state.remote || '';
  const kindOn = (k) => kind === k && !game && state.folder === 'all' && !remote;
  const count = (pred) => clips.reduce((n, c) => n + (pred(c) ? 1 : 0), 0);
  const parts = [];
  for (const [k, label, icon] of LIB_KINDS) {
    parts.push(sideEntry(`data-kind="${k}"`, ico(icon), label, k === 'all' ? clips.length : count((c) => c.kind === k), kindOn(k)));
  }
  parts.push('<span class="ls-group">Collecties</span>');
  parts.push(sideEntry('data-kind="fav"', ico('star'), 'Favorieten', count((c) => c.favorite), kindOn('fav')));
  parts.push(sideEntry('data-kind="uploaded"', ico('cloudUp'), 'Geüpload', count((c) => c.upload), kindOn('uploaded')));
  const games = gameNames();
  if (games.length) {
    parts.push('<span class="ls-group">Games</span>');
    for (const g of games) {
      parts.push(sideEntry(`data-game="${esc(g)}"`, ico('pad'), g, count((c) => c.game === g), game === g));
    }
  }
  if (state.settings && state.settings.loggedIn) {
    parts.push('<span class="ls-group">Online</span>');
    for (const [k, label, icon] of LIB_REMOTE) parts.push(sideEntry(`data-remote="${k}"`, ico(icon), label, 0, remote === k));
  }
  parts.push('<span class="ls-group">Mappen</span><a class="ls-item ls-add" id="folderAdd" title="Nieuwe map">＋</a>');
  if (!state.folders.length) parts.push('<span class="ls-none muted small">Nog geen mappen</span>');
  for (const f of state.folders) {
    const dot = `<i class="ls-dot" style="--fc:${folderColor(f)}"></i>`;
    const opts = '<b class="ls-opt" title="Opties">⋯</b>';
    parts.push(sideEntry(`data-folder="${esc(f.id)}"`, dot, f.name, f.count, state.folder === f.id && !remote, opts));
  }
  parts.push('<span class="ls-group">Importeren</span>');
  parts.push(sideEntry('data-act="import"', ico('cloudDown'), 'Van je pc toevoegen', 0, false));

  const used = clips.reduce((n, c) => n + (Number(c.size) || 0), 0);
  const limit = (Number(state.settings && state.settings.storageLimitGB) || 0) * 1024 ** 3;
  const share = Math.min(1, used / (limit || 200 * 1024 ** 3));
  const text = fmtSize(used) + (limit ? ' van ' + fmtSize(limit) : ' gebruikt');
  parts.push(
    `<div class="ls-storage"><span class="muted small">Opslag op pc</span><div class="bar"><i style="width:${(share * 100).toFixed(1)}%"></i></div><b>${esc(text)}</b></div>`
  );
  $('#libSide').innerHTML = parts.join('');
}

function renderGrid() {
  libDrawSeq++;
  const fGame = $('#fGame');
  const chosen = fGame.value;
  const games = gameNames();
  fGame.innerHTML = '<option value="">Alle games</option>' + games.map((g) => `<option value="${esc(g)}">${esc(g)}</option>`).join('');
  fGame.value = games.includes(chosen) ? chosen : '';
  renderLibSide();
  const grid = $('#grid');
  if (state.remote) {
    libWin.stop();
    renderRemote();
    return;
  }
  grid.classList.remove('remote');
  const items = filteredClips();
  $('#libCount').textContent = items.length === 1 ? '1 item' : items.length + ' items';
  $('#emptyClips').classList.toggle('hidden', state.clips.length > 0);
  $('#emptyFolder').classList.toggle('hidden', !(state.clips.length && state.folder !== 'all' && !items.length));
  libItems = items;
  libNames = new Map(state.folders.map((f) => [f.id, f.name]));
  libWin.set(items.length);
  renderSel();
}

// The inside of a clip's card; the card element itself is reused for other
// clips as the grid scrolls.
function clipCard(c, names) {
  const video = c.type === 'video';
  const kind = KIND_LABEL[c.kind] ? c.kind : 'clip';
  const folder = state.folder === 'all' && c.folder && names.has(c.folder) ? names.get(c.folder) : null;
  const thumb = c.thumb ? `<img loading="lazy" decoding="async" src="${esc(media(c.thumb, c.createdAt))}" alt="">` : '';
  return (
    `<div class="thumb"${video ? ` data-video="${esc(media(c.path))}"` : ''}>${thumb}` +
    `<span class="badge kind ${esc(kind)}">${esc(KIND_LABEL[kind])}</span>` +
    (c.upload ? '<span class="badge cloud" title="Geüpload">☁</span>' : '') +
    '<span class="sel-box" title="Selecteren"></span>' +
    (folder !== null ? `<span class="badge folder">📁 ${esc(folder)}</span>` : '') +
    (video ? `<span class="badge dur">${fmtDur(c.duration)}</span>` : '') +
    '<div class="acts">' +
    `<button data-act="fav" title="Favoriet"${c.favorite ? ' class="fav"' : ''}>${c.favorite ? '★' : '☆'}</button>` +
    '<button data-act="move" title="Verplaatsen naar map">📂</button>' +
    '<button data-act="copy" title="Kopieer bestand (plak in Discord)">📋</button>' +
    (video ? '<button data-act="share" title="Posten op YouTube Shorts / TikTok">📤</button>' : '') +
    '<button data-act="show" title="Tonen in bestandsbeheer">↗</button>' +
    '<button data-act="del" title="Verwijderen">🗑</button>' +
    '</div></div>' +
    `<div class="info"><div class="t" title="${esc(c.title)}">${esc(c.title)}</div>` +
    `<div class="m"><span>${esc(c.game || 'Geen game')}</span><span>·</span><span>${esc(ago(c.createdAt))}</span>` +
    `<span>·</span><span>${esc(fmtSize(c.size))}</span></div></div>`
  );
}

function drawCard(card, c) {
  card.dataset.id = c.id;
  replaceList(card, clipCard(c, libNames));
  markCard(card);
}

function markCard(card) {
  const on = state.picked.has(card.dataset.id);
  card.classList.toggle('checked', on);
  const box = card.querySelector('.sel-box');
  if (box) box.textContent = on ? '✓' : '';
}

function renderSel() {
  const n = state.picked.size;
  const grid = $('#grid');
  $('#selBar').classList.toggle('hidden', n === 0);
  $('#selCount').textContent = n + ' ' + (n === 1 ? 'clip' : 'clips') + ' geselecteerd';
  grid.classList.toggle('selecting', n > 0);
  for (const card of grid.children) if (card.dataset.id) markCard(card);
}

async function renderRemote() {
  const kind = state.remote;
  const seq = libDrawSeq;
  const grid = $('#grid');
  grid.classList.add('remote');
  $('#emptyClips').classList.add('hidden');
  $('#emptyFolder').classList.add('hidden');
  grid.innerHTML = '<div class="muted">Laden…</div>';
  let answer;
  try {
    answer = await vor.cloud.req('GET', '/api/library/' + kind);
  } catch (e) {
    if (seq === libDrawSeq) grid.innerHTML = `<div class="muted">${esc(e.message)}</div>`;
    return;
  }
  if (seq !== libDrawSeq) return;
  const items = (answer && Array.isArray(answer.clips) && answer.clips) || [];
  state.remoteItems = items;
  $('#libCount').textContent = items.length === 1 ? '1 item' : items.length + ' items';
  if (!items.length) {
    const entry = LIB_REMOTE.find((r) => r[0] === kind);
    grid.innerHTML = `<div class="muted">${esc(entry ? entry[3] : '')}</div>`;
    return;
  }
  grid.innerHTML = typeof feedCards === 'function' ? feedCards(items) : items.map(remoteCard).join('');
  if (kind !== 'sent') return;
  $$('[data-idx]', grid).forEach((card) => {
    const it = items[Number(card.dataset.idx)];
    if (!it || !it.sent) return;
    const from = it.sent.from && typeof it.sent.from === 'object' ? it.sent.from.username : it.sent.from;
    const note = it.sent.note ? ' · “' + esc(it.sent.note) + '”' : '';
    const line = `<div class="sent-by">📨 van <b>${esc(from)}</b>${note}</div>`;
    (card.querySelector('.info') || card).insertAdjacentHTML('afterbegin', line);
  });
}

// A plain card for an online list until the discover view brings its own.
function remoteCard(it, i) {
  const user = it.user || {};
  const pic = it.thumb_url ? `<img loading="lazy" src="${esc(it.thumb_url)}" alt="">` : '';
  return (
    `<div class="card-clip" data-idx="${i}"><div class="thumb">${pic}<span class="badge dur">${fmtDur(it.duration)}</span></div>` +
    `<div class="info"><div class="t" title="${esc(it.title)}">${esc(it.title)}</div>` +
    `<div class="m"><span data-user="${esc(user.username)}">${esc(user.username)}</span><span>·</span><span>${esc(it.game)}</span></div></div></div>`
  );
}

function moveMenu(ids, x, y) {
  const single = ids.length === 1 ? state.clips.find((c) => c.id === ids[0]) : null;
  const items = state.folders.map((f) => ({
    label: f.name,
    color: folderColor(f),
    cur: !!single && single.folder === f.id,
    fn: () => doMove(ids, f.id),
  }));
  if (items.length) items.push({ sep: true });
  items.push({
    label: '＋ Nieuwe map…',
    fn: async () => {
      const answer = await askText('Nieuwe map', '', true);
      if (!answer) return;
      const folder = await guard(() => vor.lib.folderCreate(answer.text, answer.color));
      if (folder) await doMove(ids, folder.id, folder.name);
    },
  });
  if (ids.length > 1 || (single && single.folder)) items.push({ label: '↩ Uit map halen', fn: () => doMove(ids, null) });
  popMenu(x, y, items);
}

// name: the target's name when the folder list does not have it yet.
async function doMove(ids, folderId, name) {
  const moved = await guard(async () => {
    await vor.lib.move(ids, folderId);
    return true;
  });
  if (!moved) return;
  const target = folderId === null ? null : folderName(folderId) || name || '';
  toast(
    (ids.length === 1 ? 'Clip' : ids.length + ' clips') + ' verplaatst',
    folderId === null ? 'Uit de map gehaald' : 'Naar "' + target + '"'
  );
  state.picked.clear();
  await loadClips();
  if (state.current && ids.includes(state.current.id)) {
    state.current = state.clips.find((c) => c.id === state.current.id) || state.current;
  }
}

// A playing preview holds the file open through the media server: let it go
// before the file is deleted.
function releasePreviews(ids) {
  const wanted = new Set(ids);
  for (const card of $('#grid').children) if (wanted.has(card.dataset.id)) releasePreview(card);
}

function releasePreview(card) {
  const v = card.querySelector('video');
  if (!v || !v.hasAttribute('src')) return;
  v.pause();
  v.removeAttribute('src');
  v.load();
  v.classList.remove('ready');
}

// The delete call may answer with the files it could not remove.
function reportUndeleted(answer) {
  const list = Array.isArray(answer) ? answer : answer && Array.isArray(answer.failed) ? answer.failed : [];
  const names = list.map((f) => String(f && typeof f === 'object' ? f.path || f.file || '' : f).split(/[\\/]/).pop()).filter((n) => n);
  if (names.length) toast('Niet alles kon worden verwijderd', 'Deze bestanden staan er nog: ' + names.join(', '), 'err');
}

// what: one clip id (a card's bin) or a list of ids (the selection bar).
async function deleteClips(what) {
  releasePreviews([].concat(what));
  reportUndeleted(await guard(() => vor.lib.remove(what)));
}

async function clipAction(act, clip, btn) {
  const id = clip.id;
  if (act === 'fav') {
    guard(() => vor.lib.update(id, { favorite: !clip.favorite }));
  } else if (act === 'move') {
    const r = btn.getBoundingClientRect();
    moveMenu([id], r.left - 150, r.bottom + 4);
  } else if (act === 'copy') {
    guard(async () => {
      await vor.lib.copyFile(id);
      toast('Bestand gekopieerd', 'Plak het in Discord met Ctrl+V');
    });
  } else if (act === 'share') {
    hook('openShare', clip);
  } else if (act === 'show') {
    vor.lib.show(id).catch(() => {});
  } else if (act === 'del') {
    if (await askConfirm('"' + (clip.title || '') + '" verwijderen? Dit kan niet ongedaan worden.', 'Verwijderen')) {
      await deleteClips(id);
    }
  }
}

function folderMenu(f, x, y) {
  popMenu(x, y, [
    {
      label: '✏️ Hernoemen',
      fn: async () => {
        const answer = await askText('Map hernoemen', f.name);
        if (!answer) return;
        guard(async () => {
          await vor.lib.folderRename(f.id, answer.text);
          await loadClips();
        });
      },
    },
    { sep: true },
    {
      label: '🗑 Map verwijderen (clips blijven bewaard)',
      danger: true,
      fn: async () => {
        const ok = await askConfirm('Map "' + f.name + '" verwijderen? De clips blijven gewoon bewaard.', 'Verwijderen');
        if (!ok) return;
        guard(async () => {
          await vor.lib.folderDelete(f.id);
          state.folder = 'all';
          await loadClips();
        });
      },
    },
  ]);
}

async function newFolder() {
  const answer = await askText('Nieuwe map', '', true);
  if (!answer) return;
  guard(async () => {
    await vor.lib.folderCreate(answer.text, answer.color);
    await loadClips();
    toast('Map aangemaakt', answer.text);
  });
}

$('#libSide').addEventListener('click', (e) => {
  const a = e.target.closest('.ls-item');
  if (!a) return;
  const chooseLocal = (kind, game) => {
    state.remote = '';
    state.folder = 'all';
    $('#fKind').value = kind;
    $('#fGame').value = game;
    renderGrid();
  };
  if (a.id === 'folderAdd') newFolder();
  else if (a.dataset.act === 'import') $('#btnImport').click();
  else if (a.dataset.kind) chooseLocal(a.dataset.kind, '');
  else if (a.dataset.game !== undefined) chooseLocal('all', a.dataset.game);
  else if (a.dataset.remote) {
    state.remote = a.dataset.remote;
    renderGrid();
  } else if (a.dataset.folder) {
    const f = state.folders.find((x) => x.id === a.dataset.folder);
    if (e.target.closest('.ls-opt')) {
      if (f) {
        const r = a.getBoundingClientRect();
        folderMenu(f, r.left, r.bottom + 4);
      }
      return;
    }
    state.remote = '';
    state.folder = a.dataset.folder;
    $('#fKind').value = 'all';
    $('#fGame').value = '';
    renderGrid();
  }
});

$('#q').addEventListener('input', renderGrid);
$('#q').addEventListener('change', renderGrid);

const libGrid = $('#grid');

// Only the cards in sight and about a screen around them are in the page.
const libWin = windowedList(libGrid, {
  scroller: $('#main'),
  make: () => {
    const card = document.createElement('div');
    card.className = 'card-clip';
    card.draggable = true;
    return card;
  },
  draw: (card, i) => drawCard(card, libItems[i]),
  free: releasePreview,
});

// Online lists: their cards open the clip window or the author's profile and
// nothing else of the grid's handling applies.
libGrid.addEventListener(
  'click',
  (e) => {
    if (!libGrid.classList.contains('remote')) return;
    e.stopPropagation();
    const user = e.target.closest('[data-user]');
    if (user) {
      hook('openProfile', user.dataset.user);
      return;
    }
    const card = e.target.closest('[data-idx]');
    if (card) hook('openFeedClip', (state.remoteItems || [])[Number(card.dataset.idx)]);
  },
  true
);

libGrid.addEventListener('click', (e) => {
  const card = e.target.closest('.card-clip');
  if (!card || !card.dataset.id) return;
  const id = card.dataset.id;
  const clip = state.clips.find((c) => c.id === id);
  if (!clip) return;
  const act = e.target.closest('[data-act]');
  if (e.target.closest('.sel-box') || e.ctrlKey || e.shiftKey || (state.picked.size > 0 && !act)) {
    if (state.picked.has(id)) state.picked.delete(id);
    else state.picked.add(id);
    renderSel();
    return;
  }
  if (act) clipAction(act.dataset.act, clip, act);
  else hook('openEditor', id);
});

// Hover preview: mouseenter/leave do not bubble, but a capturing listener sees
// them for every card.
libGrid.addEventListener(
  'mouseenter',
  (e) => {
    const card = e.target;
    if (!card.classList || !card.classList.contains('card-clip') || libGrid.classList.contains('remote')) return;
    const thumb = card.querySelector('.thumb[data-video]');
    if (!thumb) return;
    let v = thumb.querySelector('video');
    // Made at the first hover: two thousand idle media elements slow the grid down.
    if (!v) {
      v = document.createElement('video');
      v.muted = true;
      v.loop = true;
      v.playsInline = true;
      v.addEventListener('canplay', () => v.classList.add('ready'), { once: true });
      v.src = thumb.dataset.video;
      const img = thumb.querySelector('img');
      if (img) img.after(v);
      else thumb.prepend(v);
    }
    try {
      v.currentTime = 0;
    } catch (err) {
      // not seekable yet: it starts from 0 anyway
    }
    const p = v.play();
    if (p) p.catch(() => {});
  },
  true
);
libGrid.addEventListener(
  'mouseleave',
  (e) => {
    const card = e.target;
    if (!card.classList || !card.classList.contains('card-clip')) return;
    const v = card.querySelector('video');
    if (v) v.pause();
  },
  true
);

libGrid.addEventListener('dragstart', (e) => {
  const card = e.target.closest ? e.target.closest('.card-clip') : null;
  if (!card) return;
  e.preventDefault();
  if (card.dataset.id && !libGrid.classList.contains('remote')) vor.lib.drag(card.dataset.id).catch(() => {});
});

$('#btnOpenDir').addEventListener('click', () => vor.lib.openDir().catch(() => {}));
$('#selCancel').addEventListener('click', () => {
  state.picked.clear();
  renderSel();
});
$('#selMove').addEventListener('click', (e) => {
  const r = e.currentTarget.getBoundingClientRect();
  moveMenu(Array.from(state.picked), r.left, r.bottom + 4);
});
$('#selDel').addEventListener('click', async () => {
  const ids = Array.from(state.picked);
  const n = ids.length;
  if (!(await askConfirm(n + ' ' + (n === 1 ? 'clip' : 'clips') + ' definitief verwijderen?', 'Verwijderen'))) return;
  await deleteClips(ids);
  state.picked.clear();
  await loadClips();
});

vor.on('lib:changed', () => loadClips());
