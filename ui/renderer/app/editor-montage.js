// New library entries from the page: importing files, a montage of selected
// clips (the "project" dialog) and a GIF of the editor's selection.

const mt = { ids: [], music: null, trims: {} };
let mtDragFrom = null;

document.body.insertAdjacentHTML(
  'beforeend',
  `<div id="montageModal" class="modal hidden">
  <div class="box ask montage">
    <h3>🎬 Nieuw project</h3>
    <div class="muted small">Zet clips achter elkaar op één tijdlijn. Sleep om de volgorde te wijzigen en kies per clip het begin en eind.</div>
    <div id="mtList" class="mt-list"></div>
    <button id="mtAddClip" class="btn sm ghost">＋ Clip toevoegen</button>
    <div class="mt-cols">
      <label><span class="muted small">Overgang</span><select id="mtTrans"><option value="fade">Vervagen</option><option value="black">Via zwart</option><option value="slide">Schuiven</option><option value="zoom">Inzoomen</option><option value="wipe">Vegen</option><option value="none">Geen</option></select></label>
      <label><span class="muted small">Formaat</span><select id="mtFormat"><option value="wide">Breed (16:9)</option><option value="vertical">TikTok (9:16)</option></select></label>
    </div>
    <div class="row">
      <select id="mtBuiltinMusic" class="sm"></select>
      <button id="mtMusic" class="btn sm">📁 Eigen muziek</button>
      <span id="mtMusicName" class="muted small">Geen muziek</span>
    </div>
    <div id="mtVolRow" class="row hidden">
      <span class="small">Muziek</span><input id="mtVol" type="range" min="0" max="1" step="0.05" value="0.35">
      <label class="ed-check"><input type="checkbox" id="mtMute"> Game-geluid uit</label>
    </div>
    <input id="mtTitle" type="text" maxlength="80" placeholder="Naam van de montage">
    <div id="mtBar" class="bar hidden"><i></i></div>
    <div class="row end">
      <button class="btn ghost" data-close>Annuleren</button>
      <button id="mtGo" class="btn primary">Project maken</button>
    </div>
  </div>
</div>`
);

function mtClip(id) {
  return state.clips.find((c) => c.id === id) || null;
}

function mtPair(c) {
  return mt.trims[c.id] ? mt.trims[c.id].slice() : [0, Number(c.duration) || 0];
}

function renderMontageList() {
  $('#mtList').innerHTML = mt.ids
    .map((id, i) => {
      const c = mtClip(id);
      if (!c) return '';
      const [s, e] = mtPair(c);
      const field = (w, v) => `<input type="number" step="0.5" min="0" data-tid="${esc(c.id)}" data-w="${w}" value="${v.toFixed(1)}">`;
      return (
        `<div class="mt-item" draggable="true" data-i="${i}"><img src="${esc(media(c.thumb, c.createdAt))}" alt="">` +
        `<div class="mt-info"><b>${esc(c.title)}</b><div class="small muted">van ${field(0, s)} tot ${field(1, e)} s · ${fmtDur(e - s)}</div></div>` +
        `<button class="btn sm ghost" data-up="${i}" title="Omhoog">↑</button><button class="btn sm ghost" data-rm="${i}" title="Weghalen">×</button></div>`
      );
    })
    .join('');
}

$('#selMontage').addEventListener('click', () => {
  mt.trims = {};
  $('#mtBuiltinMusic').innerHTML =
    '<option value="">🎵 Ingebouwde muziek…</option>' + fxAssets.music.map((m, i) => `<option value="${i}">${esc(m.name)}</option>`).join('');
  mt.ids = state.clips
    .filter((c) => state.picked.has(c.id) && c.type === 'video')
    .sort((a, b) => (Number(a.createdAt) || 0) - (Number(b.createdAt) || 0))
    .map((c) => c.id);
  if (mt.ids.length < 2) {
    toast('Kies minimaal 2 clips', 'Selecteer clips met het vinkje linksboven', 'warn');
    return;
  }
  mt.music = null;
  $('#mtMusicName').textContent = 'Geen muziek';
  $('#mtVolRow').classList.add('hidden');
  $('#mtTitle').value = '';
  $('#mtBar').classList.add('hidden');
  renderMontageList();
  $('#montageModal').classList.remove('hidden');
});

$('#mtList').addEventListener('change', (e) => {
  const f = e.target;
  if (!f.dataset || f.dataset.tid === undefined) return;
  const c = mtClip(f.dataset.tid);
  if (!c) return;
  const pair = mtPair(c);
  const max = Number(c.duration) || 9999;
  let v = parseFloat(f.value);
  if (!isFinite(v)) v = 0;
  v = Math.max(0, Math.min(max, v));
  const end = f.dataset.w === '1';
  pair[end ? 1 : 0] = v;
  if (pair[1] - pair[0] < 0.5) {
    if (end) pair[1] = pair[0] + 0.5;
    else pair[0] = Math.max(0, pair[1] - 0.5);
  }
  mt.trims[c.id] = pair;
  renderMontageList();
});

$('#mtList').addEventListener('click', (e) => {
  const up = e.target.closest('[data-up]');
  const rm = e.target.closest('[data-rm]');
  if (up) {
    const i = Number(up.dataset.up);
    if (i > 0) [mt.ids[i - 1], mt.ids[i]] = [mt.ids[i], mt.ids[i - 1]];
  } else if (rm) {
    mt.ids.splice(Number(rm.dataset.rm), 1);
  } else return;
  renderMontageList();
});

$('#mtList').addEventListener('dragstart', (e) => {
  const item = e.target.closest ? e.target.closest('.mt-item') : null;
  if (!item) return;
  mtDragFrom = Number(item.dataset.i);
  if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
});
$('#mtList').addEventListener('dragover', (e) => {
  if (mtDragFrom !== null) e.preventDefault();
});
$('#mtList').addEventListener('drop', (e) => {
  e.preventDefault();
  const item = e.target.closest ? e.target.closest('.mt-item') : null;
  const from = mtDragFrom;
  mtDragFrom = null;
  if (!item || from === null) return;
  const to = Number(item.dataset.i);
  const [id] = mt.ids.splice(from, 1);
  mt.ids.splice(to, 0, id);
  renderMontageList();
});
$('#mtList').addEventListener('dragend', () => (mtDragFrom = null));

$('#mtAddClip').addEventListener('click', (e) => {
  const have = new Set(mt.ids);
  const cands = state.clips.filter((c) => c.type === 'video' && !have.has(c.id)).slice(0, 40);
  if (!cands.length) {
    toast('Geen andere clips', 'Alle video-clips zitten al in je project', 'ok');
    return;
  }
  e.stopPropagation();
  const r = e.currentTarget.getBoundingClientRect();
  popMenu(
    r.left,
    r.bottom + 4,
    cands.map((c) => ({
      label: '🎬 ' + String(c.title || '').slice(0, 40) + ' · ' + fmtDur(c.duration),
      fn: () => {
        mt.ids.push(c.id);
        renderMontageList();
      },
    }))
  );
});

function mtSetMusic(path, name) {
  mt.music = path;
  $('#mtMusicName').textContent = name;
  $('#mtVolRow').classList.remove('hidden');
}

$('#mtBuiltinMusic').addEventListener('change', (e) => {
  const m = e.target.value === '' ? null : fxAssets.music[Number(e.target.value)];
  if (m) mtSetMusic(m.path, m.name);
});

$('#mtMusic').addEventListener('click', () => {
  guard(async () => {
    const path = await vor.app.pickAudio();
    if (path) mtSetMusic(path, String(path).split(/[\\/]/).pop());
  });
});

$('#montageModal').addEventListener('click', (e) => {
  if (e.target !== e.currentTarget && !e.target.closest('[data-close]')) return;
  if ($('#mtGo').disabled) return;
  $('#montageModal').classList.add('hidden');
});

$('#mtGo').addEventListener('click', async () => {
  if (mt.ids.length < 2) {
    toast('Kies minimaal 2 clips', '', 'warn');
    return;
  }
  const go_ = $('#mtGo');
  go_.disabled = true;
  $('#mtBar').classList.remove('hidden');
  setBar('#mtBar', 0);
  const opts = {
    transition: $('#mtTrans').value,
    vertical: $('#mtFormat').value === 'vertical',
    music: mt.music,
    musicVolume: Number($('#mtVol').value),
    muteClips: $('#mtMute').checked,
    trims: Object.assign({}, mt.trims),
    title: $('#mtTitle').value.trim(),
  };
  try {
    const made = await guard(() => vor.lib.montage(mt.ids.slice(), opts), 'Montage mislukt');
    if (made && made.id) {
      $('#montageModal').classList.add('hidden');
      state.picked.clear();
      renderSel();
      await loadClips();
      openEditor(made.id);
    }
  } finally {
    go_.disabled = false;
  }
});

vor.on('montage:progress', (p) => setBar('#mtBar', p && p.progress));

$('#btnImport').addEventListener('click', () => {
  guard(async () => {
    const got = await vor.lib.importFiles(null);
    if (Array.isArray(got) && got.length) await loadClips();
  }, 'Importeren mislukt');
});

$('#edGif').addEventListener('click', async () => {
  const c = state.current;
  if (!c || c.type !== 'video') return;
  const { start, end } = state.sel;
  if (end - start > 15) toast('GIF wordt 15 seconden', 'Kies met [ In en Uit ] een korter stuk voor een kleinere GIF', 'warn');
  const btn = $('#edGif');
  btn.disabled = true;
  $('#edExportBar').classList.remove('hidden');
  try {
    await guard(async () => {
      await vor.lib.gif(c.id, { start, end });
      await loadClips();
    }, 'GIF maken mislukt');
  } finally {
    btn.disabled = false;
    $('#edExportBar').classList.add('hidden');
  }
});
