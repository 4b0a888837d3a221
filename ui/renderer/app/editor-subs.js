// Subtitles in the editor: the program's speech recognition turns the speech
// of the trim range into lines, which the user corrects; the current line is
// shown over the player and the lines go into the export.

const SUBS_NOTE = 'Vorlek luistert naar het geluid in je selectie en zet de tekst eronder. Je kunt elke regel nog aanpassen.';
const subs = { lines: [], forId: null };

$('#edSubsSlot').outerHTML = `
<div class="subs-feat">
  <label class="ed-check"><input type="checkbox" id="edSubs"> Ondertitels (automatisch)</label>
  <div id="edSubsBox" class="subs-box hidden">
    <div class="row">
      <select id="edSubsLang"><option value="auto">Taal: automatisch</option><option value="nl">Nederlands</option><option value="en">Engels</option><option value="tr">Turks</option><option value="de">Duits</option></select>
      <select id="edSubsStyle"><option value="tiktok">TikTok-stijl</option><option value="classic">Klassiek</option></select>
      <button id="edSubsGen" class="btn sm">Maak ondertitels</button>
    </div>
    <div id="edSubsBar" class="bar hidden"><i></i></div>
    <div id="edSubsNote" class="muted small">${SUBS_NOTE}</div>
    <div id="edSubsList" class="subs-list"></div>
  </div>
</div>`;

function subsMine() {
  return !!state.current && subs.forId === state.current.id;
}

function subsActive() {
  return $('#edSubs').checked && subsMine() && subs.lines.some((l) => String(l.t || '').trim() !== '');
}

function subsExport() {
  if (!subsActive()) return null;
  return {
    style: $('#edSubsStyle').value,
    lines: subs.lines.filter((l) => String(l.t || '').trim() !== '').map((l) => ({ s: l.s, e: l.e, t: l.t })),
  };
}

// At an opening: the lines of another clip are neither shown nor exported.
function subsForClip(clip) {
  if (subs.forId !== clip.id) {
    $('#edSubs').checked = false;
    $('#edSubsBox').classList.add('hidden');
    $('#edSubsNote').textContent = SUBS_NOTE;
  }
  renderSubs();
  updateSubLive();
}

function renderSubs() {
  const list = $('#edSubsList');
  if (!subsMine()) {
    list.innerHTML = '';
    return;
  }
  list.innerHTML = subs.lines
    .map(
      (l, i) =>
        `<div class="sub-row" data-i="${i}"><button class="sub-t" title="Hierheen springen">${fmtTime(l.s)}</button>` +
        `<input type="text" maxlength="120" value="${esc(l.t)}">` +
        '<button class="sub-x" title="Regel weghalen">×</button></div>'
    )
    .join('');
}

function updateSubLive() {
  const live = $('#edSubLive');
  const active = subsActive();
  live.classList.toggle('hidden', !active);
  live.classList.toggle('classic', $('#edSubsStyle').value === 'classic');
  if (!active) return;
  const now = edVideo.currentTime || 0;
  const line = subs.lines.find((l) => l.s <= now && now <= l.e);
  const text = line ? String(line.t || '').trim() : '';
  const span = $('span', live);
  span.textContent = text;
  span.style.visibility = text ? '' : 'hidden';
}

$('#edSubsList').addEventListener('input', (e) => {
  const row = e.target.closest('.sub-row');
  if (!row || e.target.tagName !== 'INPUT') return;
  const line = subs.lines[Number(row.dataset.i)];
  if (line) line.t = e.target.value;
  updateSubLive();
});

$('#edSubsList').addEventListener('click', (e) => {
  const row = e.target.closest('.sub-row');
  if (!row) return;
  const i = Number(row.dataset.i);
  if (e.target.closest('.sub-t')) {
    const line = subs.lines[i];
    if (line) seekTo(line.s);
  } else if (e.target.closest('.sub-x')) {
    subs.lines.splice(i, 1);
    renderSubs();
    updateSubLive();
  }
});

$('#edSubs').addEventListener('change', (e) => {
  $('#edSubsBox').classList.toggle('hidden', !e.target.checked);
  updateSubLive();
});
$('#edSubsStyle').addEventListener('change', updateSubLive);
edVideo.addEventListener('timeupdate', updateSubLive);

$('#edSubsGen').addEventListener('click', async () => {
  const c = state.current;
  if (!c) return;
  const btn = $('#edSubsGen');
  btn.disabled = true;
  $('#edSubsBar').classList.remove('hidden');
  setBar('#edSubsBar', 0);
  $('#edSubsNote').textContent = 'Bezig met luisteren…';
  const opts = { lang: $('#edSubsLang').value, start: state.sel.start, end: state.sel.end };
  try {
    const lines = await guard(() => vor.lib.transcribe(c.id, opts), 'Ondertitels maken mislukt');
    if (Array.isArray(lines)) {
      subs.lines = lines.map((l) => ({ s: Number(l.s) || 0, e: Number(l.e) || 0, t: String(l.t == null ? '' : l.t) }));
      subs.forId = c.id;
      renderSubs();
      updateSubLive();
      // The note belongs to the clip the recognition ran for.
      if (subsMine()) {
        $('#edSubsNote').textContent = lines.length
          ? lines.length + ' regels gevonden. Pas de tekst aan als dat nodig is, daarna Opslaan als nieuwe clip.'
          : 'Geen spraak gevonden in deze selectie.';
      }
    }
  } finally {
    btn.disabled = false;
    $('#edSubsBar').classList.add('hidden');
  }
});

vor.on('subs:progress', (p) => {
  const pct = Math.round((Number(p && p.progress) || 0) * 100);
  setBar('#edSubsBar', pct / 100);
  $('#edSubsNote').textContent =
    p && p.stage === 'model' ? 'Spraakherkenning downloaden (eenmalig)… ' + pct + '%' : 'Tekst herkennen… ' + pct + '%';
});
