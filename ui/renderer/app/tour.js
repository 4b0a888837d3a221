// First-run tour: a new user picks the clip hotkey, tests the microphone,
// picks the clip length and makes a first clip. Every confirmed choice is
// saved at once, so the program applies it while the tour is still open.

const ob = { step: 0, stream: null, raf: 0, ctx: null, clipsAt: 0, mics: [], gen: 0 };

const OB_LENS = [[15, '15 sec'], [30, '30 sec'], [60, '1 min'], [120, '2 min'], [300, '5 min']];

function obStep(i, body) {
  return `<div class="ob-step${i ? ' hidden' : ''}" data-step="${i}">${body}</div>`;
}

$('#onboard').innerHTML =
  '<div class="ob-box">' +
  '<div class="ob-dots"><i class="on"></i><i></i><i></i><i></i></div>' +
  obStep(0, '<div class="ob-ic">⌨️</div><h2>Welkom bij Vorlek!</h2>' +
    '<p>Met één toets bewaar je het laatste stuk van je game. Welke toets wil je gebruiken?</p>' +
    '<input id="obKey" type="text" readonly class="hotkey ob-key">' +
    '<p class="muted small">Klik op het vak en druk op een toets. F8 is prima.</p>') +
  obStep(1, '<div class="ob-ic">🎙️</div><h2>Test je microfoon</h2><p>Kies je microfoon en zeg even iets.</p>' +
    '<select id="obMic"></select>' +
    '<div class="ob-meter"><div id="obMeter"></div></div>' +
    '<label class="ob-check"><input type="checkbox" id="obMicOn"> ' +
    'Mijn microfoon opnemen (op een eigen spoor, achteraf zachter te zetten)</label>') +
  obStep(2, '<div class="ob-ic">⏱️</div><h2>Hoe lang moet een clip zijn?</h2>' +
    '<p>Vorlek bewaart altijd zoveel van je game. Je kunt het later aanpassen.</p>' +
    '<div id="obLen" class="ob-len">' +
    OB_LENS.map(([v, label]) => `<button class="ob-choice${v === 30 ? ' on' : ''}" data-v="${v}">${label}</button>`).join('') +
    '</div>') +
  obStep(3, '<div id="obClipIc" class="ob-ic big">🎬</div><h2 id="obClipTitle">Maak je eerste clip</h2>' +
    '<p id="obClipText">Druk nu op <b id="obKeyName" class="kbdtext">F8</b>. Je hoeft er geen game voor open te hebben.</p>') +
  '<div class="ob-nav"><button id="obSkip" class="btn ghost">Overslaan</button><span class="ob-spacer" data-drag-region></span>' +
  '<button id="obBack" class="btn ghost hidden">Terug</button><button id="obNext" class="btn primary">Volgende</button></div>' +
  '</div>';

function obOpen() {
  return !$('#onboard').classList.contains('hidden');
}

async function maybeOnboard() {
  const s = state.settings || {};
  if (s.onboarded === true) return;
  if (state.clips.length > 0) {
    // An existing user: there was nothing to show.
    rememberOnboarded();
    return;
  }
  $('#onboard').classList.remove('hidden');
  $('#obKey').value = s.hotkeyClip || 'F8';
  const dev = await vor.settings.devices().catch(() => null);
  if (dev) {
    ob.mics = Array.isArray(dev.mics) ? dev.mics : [];
    $('#obMic').innerHTML = [['default', 'Standaard (systeem)'], ...ob.mics.map((m) => [m.id, m.name])]
      .map(([v, t]) => `<option value="${esc(v)}">${esc(t)}</option>`).join('');
    $('#obMic').value = ob.mics.some((m) => m.id === s.micDeviceId) ? s.micDeviceId : 'default';
  }
  $('#obMicOn').checked = s.mic !== false;
  const len = Number(s.clipSeconds) || 30;
  $$('#obLen .ob-choice').forEach((b) => b.classList.toggle('on', Number(b.dataset.v) === len));
  obShow(0);
}

function obShow(i) {
  ob.step = i;
  $$('#onboard .ob-step').forEach((el) => el.classList.toggle('hidden', Number(el.dataset.step) !== i));
  $$('#onboard .ob-dots i').forEach((d, n) => d.classList.toggle('on', n <= i));
  $('#obBack').classList.toggle('hidden', i === 0);
  $('#obNext').textContent = i === 3 ? 'Klaar' : 'Volgende';
  if (i === 1) obMicStart();
  else obMicStop();
  if (i === 3) {
    const name = $('#obKeyName');
    if (name) name.textContent = (state.settings && state.settings.hotkeyClip) || 'F8';
    ob.clipsAt = state.clips.length;
  }
}

// Remembered quietly: the user changed no setting by seeing or skipping the tour.
function rememberOnboarded() {
  vor.settings.set({ onboarded: true }).then((next) => (state.settings = next), () => {});
}

function obFinish() {
  obMicStop();
  $('#onboard').classList.add('hidden');
  rememberOnboarded();
}

// The web view names its inputs by the sound server's description of the
// device: the program's list gives that name for each id it records from.
// "default" is the device the sound server marks as its default.
function obMicLabel(choice) {
  const m = choice === 'default' ? ob.mics.find((x) => x.default) : ob.mics.find((x) => x.id === choice);
  return m ? m.name : null;
}

async function obInputId(label) {
  const inputs = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput');
  const hit = inputs.find((d) => d.label === label);
  return hit ? hit.deviceId : null;
}

// A stream of the chosen microphone, or null when the web view has no input
// by that name (the meter would show another device's level).
async function obOpenMic(choice) {
  const label = obMicLabel(choice);
  if (!label) return choice === 'default' ? navigator.mediaDevices.getUserMedia({ audio: true }) : null;
  // Names are only given out once the page may hear a microphone.
  let id = await obInputId(label);
  let stream = null;
  if (!id) {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    id = await obInputId(label);
  }
  const track = stream && stream.getAudioTracks()[0];
  if (stream && id && track && track.getSettings().deviceId === id) return stream;
  if (stream) stream.getTracks().forEach((t) => t.stop());
  if (!id) return null;
  return navigator.mediaDevices.getUserMedia({ audio: { deviceId: { exact: id } } });
}

async function obMicStart() {
  obMicStop();
  const gen = ob.gen;
  const meter = $('#onboard .ob-meter');
  if (meter.dataset.denied) return;
  let stream = null;
  try {
    stream = await obOpenMic($('#obMic').value);
  } catch (e) {
    // No permission or no device: the step works without the meter.
    meter.dataset.denied = '1';
    meter.classList.add('hidden');
    return;
  }
  if (gen !== ob.gen || ob.step !== 1 || !obOpen()) {
    if (stream) stream.getTracks().forEach((t) => t.stop());
    return;
  }
  meter.classList.toggle('hidden', !stream);
  if (!stream) return;
  ob.stream = stream;
  ob.ctx = new AudioContext();
  const an = ob.ctx.createAnalyser();
  an.fftSize = 512;
  ob.ctx.createMediaStreamSource(stream).connect(an);
  ob.ctx.resume().catch(() => {});
  const buf = new Uint8Array(512);
  const bar = $('#obMeter');
  const frame = () => {
    an.getByteTimeDomainData(buf);
    let peak = 0;
    for (const v of buf) peak = Math.max(peak, Math.abs(v - 128));
    bar.style.width = Math.min(100, (peak / 128) * 160) + '%';
    ob.raf = requestAnimationFrame(frame);
  };
  ob.raf = requestAnimationFrame(frame);
}

function obMicStop() {
  ob.gen++;
  cancelAnimationFrame(ob.raf);
  ob.raf = 0;
  if (ob.stream) ob.stream.getTracks().forEach((t) => t.stop());
  if (ob.ctx) ob.ctx.close().catch(() => {});
  ob.stream = null;
  ob.ctx = null;
  $('#obMeter').style.width = '0%';
}

bindHotkey($('#obKey'), (acc) => saveSetting({ hotkeyClip: acc }));

$('#obMic').addEventListener('change', () => {
  if (ob.step === 1 && obOpen()) obMicStart();
});

$('#obLen').addEventListener('click', (e) => {
  const b = e.target.closest('.ob-choice');
  if (!b) return;
  $$('#obLen .ob-choice').forEach((x) => x.classList.toggle('on', x === b));
});

$('#obNext').addEventListener('click', () => {
  if (ob.step === 0) obShow(1);
  else if (ob.step === 1) {
    saveSetting({ micDeviceId: $('#obMic').value, mic: $('#obMicOn').checked });
    obShow(2);
  } else if (ob.step === 2) {
    const marked = $('#obLen .ob-choice.on');
    saveSetting({ clipSeconds: marked ? Number(marked.dataset.v) : 30 });
    obShow(3);
  } else obFinish();
});
$('#obBack').addEventListener('click', () => obShow(Math.max(0, ob.step - 1)));
$('#obSkip').addEventListener('click', () => obFinish());

// The first clip: the library's own reload on the same event is done by then.
vor.on('lib:changed', () =>
  setTimeout(() => {
    if (!obOpen() || ob.step !== 3 || state.clips.length <= ob.clipsAt) return;
    $('#obClipIc').textContent = '🎉';
    $('#obClipTitle').textContent = 'Je eerste clip!';
    $('#obClipText').textContent = 'Hij staat in je bibliotheek. Zo makkelijk is het: druk op je toets als er iets gebeurt.';
    $('#obNext').textContent = 'Naar mijn clips';
    $('#onboard').classList.add('party');
  }, 600)
);
