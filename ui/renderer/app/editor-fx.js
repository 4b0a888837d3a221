// Timed additions in the editor: texts, sound effects, slow motion, zooms,
// background music and stickers, listed together and previewed live over the
// player; the export renders them into the new clip.

const fx = { texts: [], sounds: [], effects: [], forId: null, sfx: [] };
const fxAssets = { music: [], stickers: [] };
const FX_POS = { top: 'boven', middle: 'midden', bottom: 'onder' };
const FX_STICKER_POS = [
  ['c', 'midden'],
  ['tl', '↖'],
  ['tr', '↗'],
  ['bl', '↙'],
  ['br', '↘'],
];
const FX_AT_LEAST = 'Vanaf het huidige moment, 2 seconden';

$('#edFxSlot').outerHTML = `
<div class="fx-box">
  <b class="fx-h">Tekst &amp; geluid</b>
  <div class="row">
    <input id="fxText" type="text" maxlength="60" placeholder="Tekst in beeld, bijv. WAT EEN SHOT">
    <select id="fxPos" class="fx-narrow"><option value="top">Boven</option><option value="middle">Midden</option><option value="bottom">Onder</option></select>
    <button id="fxAddText" class="btn sm" title="Op het huidige moment, 3 seconden">+ Tekst</button>
  </div>
  <div class="row">
    <select id="fxSound"><option value="__own">Eigen geluid…</option></select>
    <button id="fxPlay" class="btn sm" title="Beluisteren">▶</button>
    <button id="fxAddSound" class="btn sm" title="Op het huidige moment">+ Geluid</button>
  </div>
  <div class="row">
    <button id="fxAddSlow" class="btn sm" title="${FX_AT_LEAST}">🐢 Slow-motion</button>
    <select id="fxSlowSpeed" class="fx-narrow"><option value="0.5">0.5×</option><option value="0.75">0.75×</option></select>
    <button id="fxAddZoom" class="btn sm" title="${FX_AT_LEAST}">🔍 Zoom</button>
    <select id="fxZoomLvl" class="fx-narrow"><option value="1.4">1.4×</option><option value="1.8">1.8×</option><option value="2.4">2.4×</option></select>
  </div>
  <div class="row">
    <select id="fxMusic"><option value="">🎵 Muziek kiezen…</option></select>
    <button id="fxMusicPlay" class="btn sm" title="Voorbeeld">▶</button>
    <select id="fxMusicVol" class="fx-narrow"><option value="0.2">Zacht</option><option value="0.35" selected>Normaal</option><option value="0.6">Hard</option></select>
    <button id="fxMusicAdd" class="btn sm">+ Muziek</button>
  </div>
  <div class="row fx-sticker-row">
    <button id="fxStickerBtn" class="btn sm">🏷️ Sticker</button>
    <select id="fxStickerPos"><option value="c">Midden</option><option value="tl">Linksboven</option><option value="tr">Rechtsboven</option><option value="bl">Linksonder</option><option value="br">Rechtsonder</option></select>
    <div id="fxStickerGrid" class="sticker-grid hidden"></div>
  </div>
  <div id="fxList" class="fx-list"></div>
</div>`;

function fxReset() {
  fx.texts = [];
  fx.sounds = [];
  fx.effects = [];
  fx.forId = state.current ? state.current.id : null;
  renderFx();
  updateFxLive();
}

function fxEnsure() {
  if (!state.current) return false;
  if (fx.forId !== state.current.id) fxReset();
  return true;
}

function fxMine() {
  return !!state.current && fx.forId === state.current.id;
}

// The export's three lists: empty while they belong to another clip.
function fxExport() {
  if (!fxMine()) return { texts: [], sounds: [], effects: [] };
  return {
    texts: fx.texts.map((t) => ({ t: t.t, s: t.s, e: t.e, pos: t.pos })),
    sounds: fx.sounds.map((s) => (s.id ? { id: s.id, at: s.at, volume: s.volume } : { path: s.path, at: s.at, volume: s.volume })),
    effects: fx.effects.map((e) => Object.assign({}, e)),
  };
}

function fxNow() {
  return edVideo.currentTime || 0;
}

function fxSort() {
  // Array sort is stable: equal times keep their order; music counts as 0.
  fx.effects.sort((a, b) => (a.type === 'music' ? 0 : a.at) - (b.type === 'music' ? 0 : b.at));
}

function lenSelect(i, len) {
  return (
    `<select class="fx-len" data-e="${i}">` +
    [1, 2, 3, 4, 5].map((n) => `<option value="${n}"${n === Number(len) ? ' selected' : ''}>${n}s</option>`).join('') +
    '</select>'
  );
}

function renderFx() {
  const list = $('#fxList');
  if (!fxMine()) {
    list.innerHTML = '';
    return;
  }
  const x = (kind, i) => `<button class="sub-x" data-k="${kind}" data-i="${i}">×</button>`;
  const time = (t) => `<button class="sub-t" data-at="${t}">${fmtTime(t)}</button>`;
  const rows = [];
  fx.texts.forEach((t, i) =>
    rows.push(`<div class="fx-item"><span class="fx-k">T</span>${time(t.s)}<b>${esc(t.t)}</b><small>${FX_POS[t.pos] || esc(t.pos)}</small>${x('text', i)}</div>`)
  );
  fx.sounds.forEach((s, i) => rows.push(`<div class="fx-item"><span class="fx-k">♪</span>${time(s.at)}<b>${esc(s.name)}</b>${x('sound', i)}</div>`));
  fx.effects.forEach((e, i) => {
    if (e.type === 'music') {
      rows.push(`<div class="fx-item"><span class="fx-k">🎵</span><b>${esc(e.name)}</b><small>hele clip</small>${x('effect', i)}</div>`);
    } else if (e.type === 'slow') {
      rows.push(`<div class="fx-item"><span class="fx-k">🐢</span>${time(e.at)}<b>Slow-motion ${e.speed}×</b>${lenSelect(i, e.len)}${x('effect', i)}</div>`);
    } else if (e.type === 'zoom') {
      rows.push(`<div class="fx-item"><span class="fx-k">🔍</span>${time(e.at)}<b>Zoom ${e.factor}×</b>${lenSelect(i, e.len)}${x('effect', i)}</div>`);
    } else if (e.type === 'sticker') {
      const pos =
        `<select class="fx-spos" data-e="${i}">` +
        FX_STICKER_POS.map(([v, l]) => `<option value="${v}"${e.pos === v ? ' selected' : ''}>${l}</option>`).join('') +
        '</select>';
      rows.push(
        `<div class="fx-item"><img class="fx-k" src="${esc(media(e.path))}" alt="">${time(e.at)}<b>Sticker ${esc(e.name)}</b>${pos}${lenSelect(i, e.len)}${x('effect', i)}</div>`
      );
    }
  });
  list.innerHTML = rows.join('');
}

$('#fxList').addEventListener('click', (e) => {
  const t = e.target.closest('.sub-t');
  if (t) {
    seekTo(Number(t.dataset.at));
    return;
  }
  const rm = e.target.closest('.sub-x');
  if (!rm) return;
  const lists = { text: fx.texts, sound: fx.sounds, effect: fx.effects };
  const list = lists[rm.dataset.k];
  if (list) list.splice(Number(rm.dataset.i), 1);
  renderFx();
  updateFxLive();
  updateSubLive();
});

$('#fxList').addEventListener('change', (e) => {
  const eff = fx.effects[Number(e.target.dataset.e)];
  if (!eff) return;
  if (e.target.classList.contains('fx-len')) eff.len = Number(e.target.value);
  else if (e.target.classList.contains('fx-spos')) {
    eff.pos = e.target.value;
    updateStickerLive();
  }
});

$('#fxAddText').addEventListener('click', () => {
  const field = $('#fxText');
  const t = field.value.trim().slice(0, 60);
  if (!t || !fxEnsure()) {
    field.focus();
    return;
  }
  const s = fxNow();
  const d = Number(state.current.duration);
  fx.texts.push({ t, s, e: d ? Math.min(s + 3, d) : s + 3, pos: $('#fxPos').value });
  field.value = '';
  renderFx();
  updateFxLive();
});

let fxPreview = null;
$('#fxPlay').addEventListener('click', () => {
  const snd = fx.sfx.find((s) => s.id === $('#fxSound').value);
  if (!snd) return;
  if (fxPreview) fxPreview.pause();
  fxPreview = new Audio(media(snd.path));
  const p = fxPreview.play();
  if (p) p.catch(() => {});
});

$('#fxAddSound').addEventListener('click', () => {
  guard(async () => {
    if (!fxEnsure()) return;
    const chosen = $('#fxSound').value;
    let entry;
    if (chosen === '__own') {
      const path = await vor.app.pickAudio();
      if (!path) return;
      entry = { path, name: String(path).split(/[\\/]/).pop() };
    } else {
      const snd = fx.sfx.find((s) => s.id === chosen);
      if (!snd) return;
      entry = { id: snd.id, name: snd.name };
    }
    // The clip may have changed while the file dialog was open.
    if (!fxEnsure()) return;
    entry.at = fxNow();
    entry.volume = 1;
    fx.sounds.push(entry);
    renderFx();
  });
});

function addEffect(type) {
  if (!fxEnsure()) return;
  const at = fxNow();
  if (type === 'slow') {
    fx.effects = fx.effects.filter((e) => e.type !== 'slow');
    fx.effects.push({ type: 'slow', at, len: 2, speed: Number($('#fxSlowSpeed').value) });
  } else {
    fx.effects.push({ type: 'zoom', at, len: 2, factor: Number($('#fxZoomLvl').value) });
  }
  fxSort();
  renderFx();
  toast(type === 'slow' ? 'Slow-motion toegevoegd' : 'Zoom toegevoegd', 'Zie je in de opgeslagen clip');
}
$('#fxAddSlow').addEventListener('click', () => addEffect('slow'));
$('#fxAddZoom').addEventListener('click', () => addEffect('zoom'));

function chosenMusic() {
  const v = $('#fxMusic').value;
  return v === '' ? null : fxAssets.music[Number(v)] || null;
}

$('#fxMusicAdd').addEventListener('click', () => {
  const track = chosenMusic();
  if (!track || !fxEnsure()) {
    toast('Kies eerst een nummer');
    return;
  }
  fx.effects = fx.effects.filter((e) => e.type !== 'music');
  fx.effects.push({ type: 'music', path: track.path, name: track.name, volume: Number($('#fxMusicVol').value) });
  renderFx();
  syncMusic();
  toast('Muziek toegevoegd', track.name + ' loopt onder je hele clip');
});

const fxMusicPreview = new Audio();
fxMusicPreview.loop = true;
let fxMusicPreviewPath = null;
$('#fxMusicPlay').addEventListener('click', () => {
  const track = chosenMusic();
  if (!track) return;
  if (!fxMusicPreview.paused && fxMusicPreviewPath === track.path) {
    fxMusicPreview.pause();
    return;
  }
  fxMusicPreviewPath = track.path;
  fxMusicPreview.src = media(track.path);
  fxMusicPreview.volume = Number($('#fxMusicVol').value);
  const p = fxMusicPreview.play();
  if (p) p.catch(() => {});
});

$('#fxStickerBtn').addEventListener('click', (e) => {
  e.stopPropagation();
  $('#fxStickerGrid').classList.toggle('hidden');
});
document.addEventListener('click', (e) => {
  const grid = $('#fxStickerGrid');
  if (!grid.classList.contains('hidden') && !grid.contains(e.target)) grid.classList.add('hidden');
});
$('#fxStickerGrid').addEventListener('click', (e) => {
  const b = e.target.closest('[data-st]');
  if (!b) return;
  const st = fxAssets.stickers[Number(b.dataset.st)];
  if (!st || !fxEnsure()) return;
  fx.effects.push({ type: 'sticker', path: st.path, name: st.name, at: fxNow(), len: 2, pos: $('#fxStickerPos').value, size: 0.28 });
  fxSort();
  renderFx();
  updateStickerLive();
  $('#fxStickerGrid').classList.add('hidden');
  toast('Sticker toegevoegd', 'Op het huidige moment, 2 seconden');
});

// Live preview over the player.
function updateFxLive() {
  const layer = $('#edFxLive');
  const now = fxNow();
  const mine = fxMine();
  $$('.fx-live', layer).forEach((s) => s.remove());
  if (mine) {
    const html = fx.texts
      .filter((t) => t.s <= now && now <= t.e)
      .map((t) => `<span class="fx-live ${esc(t.pos)}">${esc(t.t)}</span>`)
      .join('');
    layer.insertAdjacentHTML('afterbegin', html);
  }
  updateStickerLive();
  const active = (type) => (mine ? fx.effects.find((e) => e.type === type && e.at <= now && now < e.at + e.len) : null);
  const slow = active('slow');
  const rate = slow ? Number(slow.speed) : 1;
  if (edVideo.playbackRate !== rate) edVideo.playbackRate = rate;
  const zoom = active('zoom');
  edVideo.style.transform = zoom ? 'scale(' + Number(zoom.factor) + ')' : '';
}

function updateStickerLive() {
  const layer = $('#edFxLive');
  const now = fxNow();
  const on = fxMine() ? fx.effects.filter((e) => e.type === 'sticker' && e.at <= now && now < e.at + e.len) : [];
  const key = (e) => e.path + '@' + e.at;
  const wanted = new Map(on.map((e) => [key(e), e]));
  $$('img.st-live', layer).forEach((img) => {
    if (!wanted.has(img.dataset.key)) img.remove();
  });
  for (const [k, e] of wanted) {
    let img = $$('img.st-live', layer).find((x) => x.dataset.key === k);
    if (!img) {
      img = document.createElement('img');
      img.className = 'st-live';
      img.dataset.key = k;
      img.alt = '';
      img.src = media(e.path);
      layer.appendChild(img);
    }
    img.className = 'st-live p-' + (e.pos || 'c');
  }
}

const fxLiveMusic = new Audio();
fxLiveMusic.loop = true;
let fxLiveMusicPath = null;
function syncMusic() {
  const music = fxMine() ? fx.effects.find((e) => e.type === 'music') : null;
  if (!music || edVideo.paused || state.view !== 'editor') {
    fxLiveMusic.pause();
    return;
  }
  if (fxLiveMusicPath !== music.path) {
    fxLiveMusicPath = music.path;
    fxLiveMusic.src = media(music.path);
  }
  fxLiveMusic.volume = Math.min(1, Number(music.volume) || 0);
  if (Math.abs(fxLiveMusic.currentTime - edVideo.currentTime) > 0.4) {
    try {
      fxLiveMusic.currentTime = edVideo.currentTime;
    } catch (e) {
      // not loaded yet
    }
  }
  const p = fxLiveMusic.play();
  if (p) p.catch(() => {});
}

edVideo.addEventListener('timeupdate', updateFxLive);
edVideo.addEventListener('seeked', updateFxLive);
for (const ev of ['play', 'pause', 'seeked', 'timeupdate']) edVideo.addEventListener(ev, syncMusic);

// The built-in material, once per page load.
vor.lib.sfx().then(
  (list) => {
    fx.sfx = Array.isArray(list) ? list : [];
    $('#fxSound').innerHTML =
      fx.sfx.map((s) => `<option value="${esc(s.id)}">${esc(s.name)}</option>`).join('') + '<option value="__own">Eigen geluid…</option>';
  },
  () => {}
);
vor.lib.fxAssets().then(
  (a) => {
    fxAssets.music = (a && Array.isArray(a.music) && a.music) || [];
    fxAssets.stickers = (a && Array.isArray(a.stickers) && a.stickers) || [];
    $('#fxMusic').innerHTML =
      '<option value="">🎵 Muziek kiezen…</option>' + fxAssets.music.map((m, i) => `<option value="${i}">${esc(m.name)}</option>`).join('');
    $('#fxStickerGrid').innerHTML = fxAssets.stickers
      .map((s, i) => `<button data-st="${i}" title="${esc(s.name)}"><img src="${esc(media(s.path))}" alt=""></button>`)
      .join('');
  },
  () => {}
);
