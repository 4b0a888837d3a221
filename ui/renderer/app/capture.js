// The floating capture bar and the recorder health card, both drawn from the
// last recorder status in state.rec.

let recTick = null;

const isRunning = (rec) => !!rec && (rec.state === 'buffering' || rec.state === 'starting');

function renderRec() {
  const r = state.rec;
  if (!r) return;
  const pill = $('#statusPill');
  const text = $('#statusText');
  pill.className = 'status';
  if (r.state === 'starting') {
    text.textContent = 'Buffer starten…';
  } else if (r.state === 'buffering') {
    pill.classList.add('on');
    text.textContent = 'Replay-buffer actief · ' + fmtLen(r.clipSeconds);
  } else {
    text.textContent = 'Buffer uit';
  }
  if (r.recording) {
    pill.classList.add('rec');
    const secs = Math.max(0, Math.floor((Date.now() - Number(r.recordingSince)) / 1000));
    text.textContent = 'Opname · ' + fmtDur(secs);
  }

  const buf = $('#btnBuffer');
  buf.innerHTML = isRunning(r) ? ico('pause') + '<span>Pauze</span>' : ico('play') + '<span>Buffer aan</span>';
  buf.title = r.state === 'buffering' ? 'Replay-buffer pauzeren (dan kun je niet clippen)' : 'Replay-buffer starten';
  buf.classList.toggle('on', r.state === 'buffering');

  $('#btnClip').disabled = r.state !== 'buffering';

  const recBtn = $('#btnRecord');
  recBtn.classList.toggle('recording', !!r.recording);
  $('#recLabel').textContent = r.recording ? 'Stop' : 'Opnemen';

  const game = $('#gamePill');
  game.classList.toggle('hidden', !r.game);
  $('#gameName').textContent = r.game || '';

  clearInterval(recTick);
  recTick = r.recording ? setInterval(renderRec, 1000) : null;
}

const DISABLED_LABEL = { discord: 'Discord-audio', game: 'game-audio' };

function renderHealth() {
  const card = $('#recHealth');
  const r = state.rec;
  if (!card || !r) return;
  let cls;
  let title;
  let sub;
  const disabled = Array.isArray(r.disabled) ? r.disabled : [];
  if (r.state === 'starting') {
    cls = 'warn';
    title = 'Buffer start op…';
    sub = r.lastError ? 'Herstellen na: ' + r.lastError : 'Even geduld';
  } else if (r.state !== 'buffering') {
    cls = 'err';
    title = 'Buffer staat uit';
    sub = 'Zet hem aan om clips te kunnen maken';
  } else if (Number(r.degraded) >= 2 || disabled.length) {
    cls = 'warn';
    title = 'Actief in herstelmodus — clippen werkt gewoon';
    let reduced;
    if (Number(r.degraded) >= 3) reduced = 'Veilige modus (zonder camera, standaard-audio)';
    else if (Number(r.degraded) === 2) reduced = 'Standaard-audio in plaats van audio per app';
    else reduced = 'Uitgezet: ' + disabled.map((k) => DISABLED_LABEL[k] || k).join(', ');
    sub = reduced + '. Klik op Herstarten om alles opnieuw te proberen.';
  } else {
    cls = 'ok';
    title = 'Replay-buffer actief — je kunt altijd clippen';
    const tracks = Array.isArray(r.tracks) && r.tracks.length ? r.tracks.join(', ') : 'geen audio';
    sub = 'Laatste ' + fmtLen(r.clipSeconds) + ' · ' + tracks + (r.camera ? ' · camera' : '') + (r.cameraMsg ? ' · camera uit' : '');
  }
  card.className = 'status-card ' + cls;
  card.dataset.running = isRunning(r) ? '1' : '';
  card.innerHTML =
    '<span class="sc-dot"></span><div class="sc-text"><b>' + esc(title) + '</b><div class="muted small">' + esc(sub) +
    '</div></div><button class="btn sm" id="recRestart">' + (r.state === 'buffering' ? 'Herstarten' : 'Aanzetten') + '</button>';
}

// Account Part wraps this to draw the account box as well.
function renderMe() {
  const s = state.settings || {};
  $('#kbdClip').textContent = s.hotkeyClip || '—';
  $('#kbdShot').textContent = s.hotkeyScreenshot || '—';
  $('#kbdRec').textContent = s.hotkeyRecord || '—';
  $('#clipLen').textContent = 'Clip ' + fmtLen(s.clipSeconds);
  $$('.kbdtext').forEach((el) => (el.textContent = s.hotkeyClip || 'F8'));
}

vor.on('rec:status', (st) => {
  state.rec = st;
  renderRec();
  renderHealth();
});
vor.on('game:changed', (game) => {
  if (!state.rec) return;
  state.rec.game = game;
  renderRec();
});
vor.on('rec:processing', (busy) => {
  if (busy === true) toast('Lange video verwerken…', 'Dit kan even duren, je kunt gewoon doorgaan', 'ok');
});

$('#btnBuffer').addEventListener('click', () => guard(() => (isRunning(state.rec) ? vor.rec.stop() : vor.rec.start())));
$('#btnClip').addEventListener('click', () => guard(() => vor.rec.save()));
$('#btnRecord').addEventListener('click', () => guard(() => vor.rec.toggleRecord()));
$('#btnShot').addEventListener('click', () => guard(() => vor.rec.screenshot()));
document.addEventListener('click', (e) => {
  const b = e.target.closest('#recRestart');
  if (!b) return;
  const running = b.closest('.status-card').dataset.running === '1';
  guard(() => (running ? vor.rec.restart() : vor.rec.start()));
});
