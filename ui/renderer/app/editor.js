// The clip editor: one library item large, played inside a trim range, with
// the details, rename, favourite, file actions, export as a new clip and the
// cloud upload. The mixer, camera, subtitles and effects fill its side pane
// from their own files.

const ED_LAYOUTS = [
  ['auto', 'Automatisch'],
  ['camtop', 'Camera boven, game onder'],
  ['crop', 'Midden bijsnijden'],
  ['blur', 'Passend met vervaagde achtergrond'],
];
const ED_MIN_RANGE = 0.5;

$('#view-editor').innerHTML = `
<div class="toolbar ed-bar">
  <button id="edBack" class="btn ghost sm">← Terug</button>
  <input id="edTitle" type="text" maxlength="120" autocomplete="off">
  <span class="spacer"></span>
  <button id="edFav" class="ic-btn ed-fav" title="Favoriet">☆</button>
  <button id="edCopy" class="btn sm" title="Bestand kopiëren (plakken in Discord)">📋 Kopieer</button>
  <button id="edShow" class="btn sm">📁 Tonen</button>
  <button id="edDelete" class="btn sm danger">Verwijderen</button>
</div>
<div class="editor">
  <div class="player">
    <video id="edVideo"></video>
    <video id="edCam" class="cam-pip br hidden" muted></video>
    <div id="edSubLive" class="sub-live hidden"><span></span></div>
    <div id="edFxLive" class="fx-layer"></div>
    <img id="edImage" class="hidden" alt="">
    <div id="edDrag" class="ed-drag" draggable="true" title="Sleep naar Discord, bestandsbeheer, …">⇲ Sleep bestand</div>
  </div>
  <div id="edControls" class="ed-controls">
    <button id="edPlay" class="btn sm ed-play">▶</button>
    <span id="edTime" class="ed-time">0:00 / 0:00</span>
    <div id="tl" class="tl"><div id="tlSel" class="tl-sel"></div><div id="hStart" class="tl-h"></div><div id="hEnd" class="tl-h"></div><div id="tlHead" class="tl-head"></div></div>
    <button id="edSetIn" class="btn sm" title="Begin hier (I)">[ In</button>
    <button id="edSetOut" class="btn sm" title="Einde hier (O)">Uit ]</button>
    <input id="edVol" type="range" min="0" max="1" step="0.05" value="1" title="Volume">
  </div>
  <div class="ed-panel">
    <div id="edEditCol" class="ed-col">
      <h3>Bewerken</h3>
      <div id="edRange" class="ed-range">Selectie: —</div>
      <label class="ed-check"><input type="checkbox" id="edVertical"> Verticaal 9:16 (TikTok / Shorts / Reels)</label>
      <div id="edVertBox" class="vert-box hidden">
        <label class="ed-field">Indeling <select id="edLayout">${ED_LAYOUTS.map(([v, l]) => `<option value="${v}">${l}</option>`).join('')}</select></label>
        <img id="edVertPrev" class="vert-prev" alt="">
        <div id="edVertNote" class="muted small">Voorbeeld laden…</div>
      </div>
      <label class="ed-check"><input type="checkbox" id="edMute"> Geluid uit</label>
      <div id="edSubsSlot"></div>
      <div id="edFxSlot"></div>
      <button id="edExport" class="btn primary">Opslaan als nieuwe clip</button>
      <button id="edGif" class="btn" title="Selectie (max. 15 s) als GIF, direct gekopieerd voor Discord">🎞 Maak GIF</button>
      <div id="edExportBar" class="bar hidden"><i></i></div>
    </div>
    <div id="edShareCol" class="ed-col">
      <h3>Delen</h3>
      <div id="edSocial"></div>
      <div id="edShareInfo" class="muted small">Nog niet geüpload.</div>
      <div class="row">
        <select id="edPrivacy"><option value="public">Openbaar</option><option value="unlisted">Verborgen (alleen met link)</option><option value="private">Privé</option></select>
        <button id="edUpload" class="btn primary">Uploaden</button>
      </div>
      <div id="edUploadBar" class="bar hidden"><i></i></div>
      <div id="edLinkRow" class="row hidden">
        <input id="edLink" type="text" readonly>
        <button id="edLinkCopy" class="btn sm">Kopieer</button>
        <button id="edLinkOpen" class="btn sm">Open</button>
        <button id="edLinkDiscord" class="btn sm">Discord</button>
      </div>
    </div>
    <div id="edMeta" class="ed-col"></div>
  </div>
  <div class="ed-panel">
    <div id="edMixer" class="ed-col"><h3>Mixer</h3><div id="edTracks" class="tracks"></div></div>
    <div id="edCamCol" class="ed-col hidden">
      <h3 class="ed-h">Camera</h3>
      <label class="ed-check"><input type="checkbox" id="edCamShow" checked> Camera tonen in de export</label>
      <div class="ed-field">Positie <div id="edCamPos" class="cam-pos">
        <button class="btn sm" data-v="tl">↖</button><button class="btn sm" data-v="tr">↗</button><button class="btn sm" data-v="bl">↙</button><button class="btn sm" data-v="br">↘</button>
      </div></div>
      <label class="ed-field">Grootte <input id="edCamSize" type="range" min="0.12" max="0.45" step="0.01" value="0.22"></label>
    </div>
  </div>
</div>`;

// Rail icons, 20 px outlined.
const ED_RAIL_ICONS = {
  cut: '<circle cx="6" cy="6" r="3"/><circle cx="6" cy="18" r="3"/><path d="M8.1 8.1 20 20M8.1 15.9 20 4"/>',
  text: '<path d="M5 5h14M12 5v15M9 20h6"/>',
  fx: '<path d="m12 3 2.7 5.6 6.1.9-4.4 4.3 1 6.1-5.4-2.9-5.4 2.9 1-6.1-4.4-4.3 6.1-.9z"/>',
  music: '<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/>',
  sound: '<path d="M4 9v6h4l5 4V5L8 9z"/><path d="M16 9a4 4 0 0 1 0 6M18.5 6.5a7.5 7.5 0 0 1 0 11"/>',
  share: '<path d="M12 15V3M7 8l5-5 5 5"/><path d="M4 13v6a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-6"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.5"/>',
};
const ED_TABS = [
  ['edit', 'Bewerken'],
  ['audio', 'Geluid & camera'],
  ['share', 'Delen'],
  ['meta', 'Details'],
];
const ED_RAIL = [
  ['Knippen', 'cut', 'edit', ''],
  ['Tekst', 'text', 'edit', 'Tekst'],
  ['Effecten', 'fx', 'edit', 'Slow'],
  ['Muziek', 'music', 'edit', 'Muziek'],
  ['Geluid', 'sound', 'audio', ''],
  ['Delen', 'share', 'share', ''],
  ['Details', 'info', 'meta', ''],
];

// Player and controls on the left, a tool rail and one tabbed side pane on
// the right; built once.
function buildEditorPanes() {
  const editor = $('#view-editor .editor');
  if (!editor || $('.ed-side', editor)) return;
  const main = document.createElement('div');
  main.className = 'ed-main';
  for (const child of Array.from(editor.children)) if (!child.classList.contains('ed-panel')) main.appendChild(child);
  const side = document.createElement('aside');
  side.className = 'ed-side';
  side.innerHTML =
    '<div class="ed-tabs">' + ED_TABS.map(([k, l], i) => `<button class="ed-tab${i ? '' : ' on'}" data-t="${k}">${l}</button>`).join('') + '</div>' +
    ED_TABS.map(([k], i) => `<div class="ed-pane${i ? ' hidden' : ' on'}" data-t="${k}"></div>`).join('');
  const pane = (k) => $(`.ed-pane[data-t="${k}"]`, side);
  pane('edit').appendChild($('#edEditCol'));
  pane('audio').appendChild($('#edMixer'));
  pane('audio').appendChild($('#edCamCol'));
  pane('share').appendChild($('#edShareCol'));
  pane('meta').appendChild($('#edMeta'));
  $$('.ed-panel', editor).forEach((p) => p.remove());
  editor.appendChild(main);
  editor.appendChild(side);
  editor.classList.add('ed-v3');
  const rail = document.createElement('nav');
  rail.className = 'ed-rail';
  rail.innerHTML = ED_RAIL.map(
    ([label, icon, t, find], i) =>
      `<button class="${i ? '' : 'on'}" data-t="${t}" data-find="${find}"><svg class="ico" viewBox="0 0 24 24" fill="none" aria-hidden="true">${ED_RAIL_ICONS[icon]}</svg><span>${label}</span></button>`
  ).join('');
  editor.insertBefore(rail, side);
  editor.classList.add('ed-v4');
}
buildEditorPanes();

function edShowTab(key) {
  $$('.ed-tab').forEach((b) => b.classList.toggle('on', b.dataset.t === key));
  $$('.ed-pane').forEach((p) => {
    const on = p.dataset.t === key;
    p.classList.toggle('on', on);
    p.classList.toggle('hidden', !on);
  });
}

$('.ed-side .ed-tabs').addEventListener('click', (e) => {
  const b = e.target.closest('.ed-tab');
  if (b) edShowTab(b.dataset.t);
});

$('.ed-rail').addEventListener('click', (e) => {
  const b = e.target.closest('button');
  if (!b) return;
  $$('.ed-rail button').forEach((x) => x.classList.toggle('on', x === b));
  $(`.ed-tab[data-t="${b.dataset.t}"]`).click();
  const pane = $(`.ed-pane[data-t="${b.dataset.t}"]`);
  const word = (b.dataset.find || '').toLowerCase();
  const found = word
    ? $$('h3, h4, b, strong, label, button, .ed-h', pane).find((el) => el.textContent.trim().toLowerCase().includes(word))
    : null;
  if (!found) {
    $('.ed-side').scrollTop = 0;
    pane.scrollTop = 0;
    return;
  }
  found.scrollIntoView({ behavior: 'smooth', block: 'start' });
  found.classList.add('ed-flash');
  setTimeout(() => found.classList.remove('ed-flash'), 900);
});

const edVideo = $('#edVideo');

function isVideoOpen() {
  return !!state.current && state.current.type === 'video';
}

function dur() {
  const d = edVideo.duration;
  if (isFinite(d) && d > 0) return d;
  return Number(state.current && state.current.duration) || 1;
}

// Leaving the editor lets go of its clip and camera track: a player with a
// source goes on downloading its whole file from the media server, which held
// up the start of the next clip opened. Every opening sets the sources anew.
function releaseEditorMedia() {
  for (const v of [edVideo, $('#edCam')]) {
    if (!v.getAttribute('src')) continue;
    v.removeAttribute('src');
    v.load();
  }
}

function openEditor(id) {
  const clip = state.clips.find((c) => c.id === id);
  if (!clip) return;
  state.current = clip;
  fxEnsure();
  subsForClip(clip);
  $('#edTitle').value = clip.title || '';
  renderFav();
  const video = clip.type === 'video';
  const img = $('#edImage');
  if (!video) {
    img.style.visibility = '';
    img.src = media(clip.path, clip.createdAt);
    img.classList.remove('hidden');
    edVideo.pause();
    edVideo.removeAttribute('src');
    edVideo.load();
  } else {
    img.classList.add('hidden');
    img.removeAttribute('src');
    // Preload comes with a source: an idle player marked for preloading
    // held up the loading of the library's hover previews.
    edVideo.preload = 'auto';
    edVideo.src = media(clip.path);
    const d = Number(clip.duration) || 0;
    state.sel = { start: 0, end: d };
  }
  edVideo.classList.toggle('hidden', !video);
  $('#edControls').classList.toggle('hidden', !video);
  $('#edEditCol').classList.toggle('hidden', !video);
  $$('#tl .mark').forEach((m) => m.remove());
  const d = Number(clip.duration) || 0;
  if (video && d > 0 && Array.isArray(clip.marks)) {
    const tl = $('#tl');
    for (const t of clip.marks) {
      const at = Number(t);
      if (!isFinite(at)) continue;
      const m = document.createElement('i');
      m.className = 'mark';
      m.dataset.t = String(at);
      m.style.left = Math.max(0, Math.min(100, (at / d) * 100)) + '%';
      m.title = 'Bladwijzer op ' + fmtDur(at) + ' (klik om te springen)';
      tl.appendChild(m);
    }
  }
  renderMeta();
  renderShare();
  setupMixer(clip);
  setupCamera(clip);
  $('#edVertical').checked = false;
  $('#edVertBox').classList.add('hidden');
  $('#edLayout').value = 'auto';
  $('#edVertPrev').removeAttribute('src');
  $('#edMute').checked = false;
  $('#edExportBar').classList.add('hidden');
  $('#edUploadBar').classList.add('hidden');
  go('editor');
  renderTimeline();
}

function renderFav() {
  const fav = !!(state.current && state.current.favorite);
  const star = $('#edFav');
  star.textContent = fav ? '★' : '☆';
  star.classList.toggle('fav-on', fav);
}

function renderMeta() {
  const c = state.current;
  const folders = state.folders
    .map((f) => `<option value="${esc(f.id)}"${c.folder === f.id ? ' selected' : ''}>${esc(f.name)}</option>`)
    .join('');
  const row = (label, value, attrs = '') => `<div class="meta-row"${attrs}><span class="muted">${label}</span>${value}</div>`;
  const created = new Date(Number(c.createdAt) || 0).toLocaleString('nl-NL');
  $('#edMeta').innerHTML =
    '<h3>Details</h3>' +
    row('Map:', `<select id="edFolder" class="sm"><option value="">Geen map</option>${folders}</select>`) +
    row('Game:', c.game ? `<b>${esc(c.game)}</b>` : '—') +
    row('Type:', esc(KIND_LABEL[c.kind] || 'Clip')) +
    (c.type === 'video' ? row('Duur:', esc(fmtDur(c.duration))) : '') +
    row('Resolutie:', Number(c.width) ? esc(c.width + '×' + c.height) : '—') +
    row('Grootte:', esc(fmtSize(c.size))) +
    row('Gemaakt:', esc(created)) +
    row('Bestand:', `<b class="meta-file">${esc(c.file)}</b>`, ` title="${esc(c.path)}"`);
}

$('#edMeta').addEventListener('change', (e) => {
  if (e.target.id !== 'edFolder' || !state.current) return;
  doMove([state.current.id], e.target.value || null);
});

function renderTimeline() {
  const d = dur();
  const { start, end } = state.sel;
  const now = edVideo.currentTime || 0;
  const at = (t) => Math.max(0, Math.min(100, (t / d) * 100)) + '%';
  $('#tlSel').style.left = at(start);
  $('#tlSel').style.width = Math.max(0, Math.min(100, ((end - start) / d) * 100)) + '%';
  $('#hStart').style.left = at(start);
  $('#hEnd').style.left = at(end);
  $('#tlHead').style.left = at(now);
  $('#edTime').textContent = fmtTime(now) + ' / ' + fmtTime(d);
  $('#edRange').textContent = 'Selectie: ' + fmtTime(start) + ' → ' + fmtTime(end) + ' (' + (end - start).toFixed(1) + 's)';
}

function seekTo(t) {
  // A seek to the time a running seek is heading for would only start it over.
  if (edVideo.seeking && Math.abs(edVideo.currentTime - t) < 0.001) return;
  try {
    edVideo.currentTime = t;
  } catch (e) {
    // not seekable yet: the range still holds the time
  }
}

edVideo.addEventListener('loadedmetadata', () => {
  const c = state.current;
  const vd = edVideo.duration;
  if (c && isFinite(vd) && vd > 0) {
    if (!Number(c.duration) || Math.abs(vd - Number(c.duration)) > 1) c.duration = vd;
    if (state.sel.end === 0 || state.sel.end > vd) state.sel.end = vd;
  }
  edVideo.volume = Number($('#edVol').value);
  renderTimeline();
});

edVideo.addEventListener('timeupdate', () => {
  if (!edVideo.paused && edVideo.currentTime >= state.sel.end - 0.02) seekTo(state.sel.start);
  renderTimeline();
});
edVideo.addEventListener('play', () => ($('#edPlay').textContent = '❚❚'));
edVideo.addEventListener('pause', () => ($('#edPlay').textContent = '▶'));
edVideo.addEventListener('seeked', renderTimeline);

function togglePlay() {
  if (!isVideoOpen()) return;
  if (edVideo.paused) {
    const t = edVideo.currentTime;
    if (t < state.sel.start || t >= state.sel.end - 0.05) seekTo(state.sel.start);
    const p = edVideo.play();
    if (p) p.catch(() => {});
  } else {
    edVideo.pause();
  }
}

function setIn() {
  state.sel.start = Math.min(edVideo.currentTime || 0, state.sel.end - ED_MIN_RANGE);
  renderTimeline();
}

function setOut() {
  state.sel.end = Math.max(edVideo.currentTime || 0, state.sel.start + ED_MIN_RANGE);
  renderTimeline();
}

$('#edPlay').addEventListener('click', togglePlay);
$('#edSetIn').addEventListener('click', setIn);
$('#edSetOut').addEventListener('click', setOut);
$('#edVol').addEventListener('input', () => applyMixer());

// Dragging on the time line: a handle moves its end of the range (never
// closer than half a second to the other), anywhere else seeks.
const edTl = $('#tl');
let tlMode = null;
function tlDragAt(e) {
  const r = edTl.getBoundingClientRect();
  const x = Math.max(0, Math.min(1, r.width ? (e.clientX - r.left) / r.width : 0)) * dur();
  if (tlMode === 'start') {
    state.sel.start = Math.min(x, state.sel.end - ED_MIN_RANGE);
    seekTo(state.sel.start);
  } else if (tlMode === 'end') {
    state.sel.end = Math.max(x, state.sel.start + ED_MIN_RANGE);
    seekTo(state.sel.end);
  } else {
    seekTo(x);
  }
  renderTimeline();
}
edTl.addEventListener('pointerdown', (e) => {
  tlMode = e.target.id === 'hStart' ? 'start' : e.target.id === 'hEnd' ? 'end' : 'seek';
  try {
    edTl.setPointerCapture(e.pointerId);
  } catch (err) {
    // a synthetic pointer cannot be captured; the drag still follows it
  }
  tlDragAt(e);
});
// Followed on the whole document: a drag that leaves the time line still
// moves the handle, also where the web view does not capture the pointer.
document.addEventListener('pointermove', (e) => {
  if (tlMode) tlDragAt(e);
});
// The release point counts as the drag's last position.
document.addEventListener('pointerup', (e) => {
  if (tlMode) tlDragAt(e);
  tlMode = null;
});
document.addEventListener('pointercancel', () => (tlMode = null));

// A bookmark press jumps to just before it, and no drag starts under it.
document.addEventListener(
  'pointerdown',
  (e) => {
    const m = e.target && e.target.closest ? e.target.closest('#tl .mark') : null;
    if (!m) return;
    e.stopPropagation();
    e.preventDefault();
    seekTo(Math.max(0, Number(m.dataset.t) - 5));
    renderTimeline();
  },
  true
);

document.addEventListener('keydown', (e) => {
  if (state.view !== 'editor' || e.defaultPrevented) return;
  const t = e.target;
  if (t && t.closest && t.closest('input, select, textarea')) return;
  if (e.key === 'Escape') {
    go('clips');
    return;
  }
  if (!isVideoOpen()) return;
  if (e.code === 'Space') {
    e.preventDefault();
    $('#edPlay').click();
  } else if (e.key === 'i') setIn();
  else if (e.key === 'o') setOut();
  else if (e.key === 'ArrowLeft') {
    seekTo(Math.max(0, (edVideo.currentTime || 0) - (e.shiftKey ? 5 : 1 / 30)));
    renderTimeline();
  } else if (e.key === 'ArrowRight') {
    seekTo(Math.min(dur(), (edVideo.currentTime || 0) + (e.shiftKey ? 5 : 1 / 30)));
    renderTimeline();
  }
});

$('#edBack').addEventListener('click', () => go('clips'));

$('#edTitle').addEventListener('change', () => {
  const c = state.current;
  if (!c) return;
  const title = $('#edTitle').value.trim() || c.title;
  guard(async () => {
    const fresh = await vor.lib.update(c.id, { title });
    if (fresh && state.current && state.current.id === c.id) {
      state.current = fresh;
      $('#edTitle').value = fresh.title || '';
    }
  });
});

$('#edFav').addEventListener('click', () => {
  const c = state.current;
  if (!c) return;
  guard(async () => {
    const fresh = await vor.lib.update(c.id, { favorite: !c.favorite });
    if (fresh && state.current && state.current.id === c.id) {
      state.current = fresh;
      renderFav();
    }
  });
});

$('#edCopy').addEventListener('click', () => {
  const c = state.current;
  if (!c) return;
  guard(async () => {
    await vor.lib.copyFile(c.id);
    toast('Bestand gekopieerd', 'Plak het in Discord met Ctrl+V');
  });
});

$('#edShow').addEventListener('click', () => {
  if (state.current) vor.lib.show(state.current.id).catch(() => {});
});

$('#edDrag').addEventListener('dragstart', (e) => {
  e.preventDefault();
  if (state.current) vor.lib.drag(state.current.id).catch(() => {});
});

$('#edDelete').addEventListener('click', async () => {
  const c = state.current;
  if (!c) return;
  if (!(await askConfirm('"' + (c.title || '') + '" verwijderen?'))) return;
  // The media server holds the file open while the player reads it.
  edVideo.pause();
  edVideo.removeAttribute('src');
  edVideo.load();
  stopMixerAudio();
  reportUndeleted(await guard(() => vor.lib.remove(c.id)));
  go('clips');
});

// The editor's own fields of an export, without the range, title and volumes.
function exportOpts() {
  const f = fxExport();
  return {
    texts: f.texts,
    sounds: f.sounds,
    effects: f.effects,
    subtitles: subsExport(),
    vertical: $('#edVertical').checked,
    layout: $('#edLayout').value,
    mute: $('#edMute').checked,
    camera: { show: camOpts.show, pos: camOpts.pos, size: camOpts.size },
  };
}

function setBar(sel, progress) {
  const fill = $(sel + ' > i');
  if (fill) fill.style.width = Math.round((Number(progress) || 0) * 100) + '%';
}

$('#edExport').addEventListener('click', async () => {
  const c = state.current;
  if (!c) return;
  const btn = $('#edExport');
  btn.disabled = true;
  $('#edExportBar').classList.remove('hidden');
  setBar('#edExportBar', 0);
  const opts = Object.assign({ start: state.sel.start, end: state.sel.end }, exportOpts(), {
    title: $('#edTitle').value.trim(),
    volumes: mixerVolumes(),
  });
  try {
    const made = await guard(() => vor.lib.exportEdit(c.id, opts), 'Opslaan mislukt');
    if (made && made.id) {
      await loadClips();
      openEditor(made.id);
    }
  } finally {
    btn.disabled = false;
  }
});

vor.on('export:progress', (p) => setBar('#edExportBar', p && p.progress));
vor.on('upload:progress', (p) => setBar('#edUploadBar', p && p.progress));

const ED_PRIVACY = { public: 'openbaar', unlisted: 'verborgen', private: 'privé' };

function renderShare() {
  const c = state.current;
  const up = c && c.upload;
  $('#edLinkRow').classList.toggle('hidden', !up);
  if (up) {
    $('#edLink').value = up.url || '';
    $('#edShareInfo').textContent = 'Geüpload ' + ago(up.at) + ' (' + (ED_PRIVACY[up.privacy] || up.privacy) + ')';
  } else {
    $('#edShareInfo').textContent =
      state.settings && state.settings.loggedIn ? 'Nog niet geüpload.' : 'Log in (Mijn uploads) om te uploaden en te delen.';
  }
  $('#edUpload').textContent = up ? 'Opnieuw uploaden' : 'Uploaden';
}

$('#edUpload').addEventListener('click', async () => {
  const c = state.current;
  if (!c) return;
  if (!(state.settings && state.settings.loggedIn)) {
    toast('Niet ingelogd', 'Log eerst in via Mijn uploads', 'warn');
    go('uploads');
    return;
  }
  const btn = $('#edUpload');
  btn.disabled = true;
  $('#edUploadBar').classList.remove('hidden');
  setBar('#edUploadBar', 0);
  try {
    const done = await guard(async () => {
      await vor.cloud.upload(c.id, { title: $('#edTitle').value.trim(), privacy: $('#edPrivacy').value });
      return true;
    }, 'Upload mislukt');
    if (done) {
      await loadClips();
      if (state.current && state.current.id === c.id) {
        state.current = state.clips.find((x) => x.id === c.id) || state.current;
        renderShare();
      }
    }
  } finally {
    btn.disabled = false;
  }
});

$('#edLinkCopy').addEventListener('click', () => {
  vor.app.copy($('#edLink').value).then(() => toast('Link gekopieerd'), () => {});
});
$('#edLinkOpen').addEventListener('click', () => vor.app.open($('#edLink').value).catch(() => {}));
$('#edLinkDiscord').addEventListener('click', () => {
  const m = /\/c\/([A-Za-z0-9_-]+)/.exec($('#edLink').value);
  if (m) hook('pickDiscord', m[1]);
});
