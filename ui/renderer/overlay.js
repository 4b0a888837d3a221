// The overlay page: one toast card at a time, and short synthesised cue
// sounds. The program shows, shapes and hides the window itself.
const ICONS = { ok: '\u2713', err: '!', warn: '!', rec: '\u25CF', busy: '\u2026', game: '\uD83C\uDFAE' };

const SOUNDS = {
  clip: [{ f: 1318.5, t: 0 }, { f: 1975.5, t: 0.075 }],
  recStart: [{ f: 880, t: 0 }, { f: 1318.5, t: 0.11 }],
  recStop: [{ f: 1318.5, t: 0 }, { f: 880, t: 0.11 }],
  shot: [{ f: 2093, t: 0 }],
  ok: [{ f: 1975.5, t: 0, len: 0.35, gain: 0.5 }],
  err: [{ f: 392, t: 0 }, { f: 311, t: 0.13 }],
};

const card = document.getElementById('t');
const icon = document.getElementById('i');
const title = document.getElementById('a');
const sub = document.getElementById('b');
let hideTimer = null;
let audio = null;

overlay.onShow((p) => {
  const kind = p && p.kind ? String(p.kind) : '';
  card.className = 't ' + kind;
  icon.textContent = Object.prototype.hasOwnProperty.call(ICONS, kind) ? ICONS[kind] : '\u2713';
  title.textContent = (p && p.title) || '';
  sub.textContent = (p && p.sub) || '';
  requestAnimationFrame(() => card.classList.add('show'));
  clearTimeout(hideTimer);
  hideTimer = setTimeout(() => card.classList.remove('show'), 2400);
});

function bell(ctx, out, f, t, len, gain) {
  const partials = [
    [1, 1],
    [2.01, 0.28],
    [3.0, 0.08],
  ];
  for (const [mult, peak] of partials) {
    const osc = ctx.createOscillator();
    const g = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = f * mult;
    g.gain.setValueAtTime(0.0001, t);
    g.gain.exponentialRampToValueAtTime(peak * gain, t + 0.006);
    g.gain.exponentialRampToValueAtTime(0.0001, t + len / mult);
    osc.connect(g);
    g.connect(out);
    osc.start(t);
    osc.stop(t + len + 0.05);
  }
}

function play(name, volume = 0.7) {
  const notes = SOUNDS[name];
  if (!Object.prototype.hasOwnProperty.call(SOUNDS, name) || !(volume > 0)) return;
  try {
    if (!audio) audio = new AudioContext({ latencyHint: 'interactive' });
    if (audio.state === 'suspended') audio.resume();
    const master = audio.createGain();
    master.gain.value = 0.22 * Math.min(1, volume);
    master.connect(audio.destination);
    const delay = audio.createDelay();
    delay.delayTime.value = 0.09;
    const feedback = audio.createGain();
    feedback.gain.value = 0.18;
    master.connect(delay);
    delay.connect(feedback);
    feedback.connect(delay);
    feedback.connect(audio.destination);
    const start = audio.currentTime + 0.01;
    for (const n of notes) bell(audio, master, n.f, start + n.t, n.len || 0.7, n.gain || 1);
  } catch (e) {
    // no sound then
  }
}

overlay.onSfx((cue) => {
  if (!cue) return;
  play(cue.kind, cue.volume === undefined ? 0.7 : cue.volume);
});
