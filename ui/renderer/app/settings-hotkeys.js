// Settings panel "Sneltoetsen" (hotkeys, extra clip keys, voice, notices,
// Discord) and the key-overlay row of "Camera & overlays". The page only
// writes accelerator texts; the program registers them when they are saved.

// The accelerator text of a key-down: modifiers in a fixed order, then one
// key name the program's hotkey grammar knows.
function keyToAcc(e) {
  const parts = [];
  if (e.ctrlKey) parts.push('CommandOrControl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  parts.push(accKeyName(e));
  return parts.join('+');
}

const ACC_NAMED = { ' ': 'Space', ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right', '+': 'Plus' };

function accKeyName(e) {
  const code = String(e.code || '');
  const key = String(e.key || '');
  // The physical F keys, whatever text the layout gives them.
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  if (Object.prototype.hasOwnProperty.call(ACC_NAMED, key)) return ACC_NAMED[key];
  if (code.startsWith('Numpad') && code.length > 6) return 'num' + code.slice(6).toLowerCase();
  if ([...key].length === 1) return key.toUpperCase();
  return key;
}

const HK_WAIT = 'Druk een toets…';
const HK_MODIFIERS = ['Control', 'Shift', 'Alt', 'Meta', 'OS'];

// Turns a read-only field into a capture field; `done(acc)` per accepted key.
function bindHotkey(input, done) {
  let old = input.value;
  input.addEventListener('focus', () => {
    input.classList.add('listening');
    old = input.value;
    input.value = HK_WAIT;
  });
  input.addEventListener('keydown', (e) => {
    e.preventDefault();
    if (HK_MODIFIERS.includes(e.key)) return;
    if (e.key === 'Escape') {
      input.blur();
      return;
    }
    const acc = keyToAcc(e);
    input.value = acc;
    old = acc;
    input.blur();
    done(acc);
  });
  input.addEventListener('blur', () => {
    input.classList.remove('listening');
    if (input.value === HK_WAIT) input.value = old;
  });
}

function hotkeyField(key) {
  return `<input type="text" readonly class="hotkey" data-s="${key}">`;
}

function hotkeysHtml() {
  const tap = '<select data-s="clipHold" data-bool><option value="false">Tikken</option><option value="true">Ingedrukt houden</option></select>';
  return sPanel('sneltoetsen', 'Sneltoetsen', 'Klik op een veld en druk de gewenste toets(combinatie).',
    '<div class="group">' +
    sRow('✂️ Clip', 'Bewaar het laatste stuk van je game',
      '<div class="hk-ctl">' + hotkeyField('hotkeyClip') + tap + sSelect('clipSeconds', LEN_OPTS, 'data-num') + '</div>') +
    sRow('📷 Screenshot', 'Direct een screenshot van je game', hotkeyField('hotkeyScreenshot')) +
    sRow('🎬 Lange opname', 'Start of stop een volledige opname van je game', hotkeyField('hotkeyRecord')) +
    '<div id="extraClips"></div>' +
    sRow('<button id="sAddHotkey" class="btn sm">＋ Sneltoets toevoegen</button>',
      'Bijv. Shift+F8 voor een clip van 2 minuten. Tijdens een lange opname zet je clip-toets ook een 🔖 bladwijzer.', '') +
    '</div><h3>Clippen met je stem</h3><div class="group">' +
    sRow('Zeg "clip dat"', 'Vorlek luistert alleen naar dit zinnetje, op je eigen pc. Er gaat niets naar internet.', sSwitch('voiceClip')) +
    sRow('Zinnetje', null, sSelect('voicePhrase', [['clip dat', '"clip dat"'], ['clip that', '"clip that"'], ['vorlek clip', '"vorlek clip"']])) +
    sRow('Status', '—', '', 'sVoiceState') +
    '</div><h3>Meldingen</h3><div class="group">' +
    sRow('Melding in beeld', 'Kort pop-upje rechtsboven bij opslaan', sSwitch('overlay')) +
    sRow('Bureaubladmeldingen', 'Nieuwe volgers, reacties, likes en clips die viral gaan', sSwitch('winNotifs')) +
    sRow('Ping bij clippen', 'Geluidje zodra je op je clip-, opname- of screenshottoets drukt', sSwitch('clipSound')) +
    sRow('Volume ping', null, '<input type="range" min="0.1" max="1" step="0.05" data-s="soundVolume" data-num><button id="sTestSound" class="btn sm">Testen</button>') +
    '</div><h3>Discord</h3><div class="group">' +
    sRow('Toon Vorlek in Discord', 'Je Discord-status laat zien dat je met Vorlek clipt, plus welke game je speelt', sSwitch('discordPresence')) +
    sRow('Discord-status', 'Controleren…', '<button id="sDcRetry" class="btn sm">Opnieuw verbinden</button>', 'sDcState') +
    '</div>');
}

function keyOverlayHtml() {
  return sRow('Toetsenbord & muis in je clips', 'Kijkers zien welke toetsen je indrukt, linksonder in beeld. Werkt voor clips tot 15 minuten.', sSwitch('keyOverlay')) +
    '<div class="ko-wrap"><div id="koBoard" class="ko-board"></div></div>';
}

// ---- extra clip hotkeys
function extraList() {
  const list = state.settings && Array.isArray(state.settings.extraClips) ? state.settings.extraClips : [];
  return list.map((x) => Object.assign({}, x));
}

function renderExtraClips() {
  const box = $('#extraClips');
  if (!box) return;
  box.innerHTML = extraList().map((x, i) =>
    `<div class="set-row" data-i="${i}"><div class="sr-label"><b>✂️ Clip ${i + 2}</b><span>Extra clip-toets met een eigen lengte</span></div>` +
    `<div class="sr-ctl hk-ctl"><input type="text" readonly class="hotkey" placeholder="Kies toets" value="${esc(x.key || '')}">` +
    `<select data-x="seconds">${LEN_OPTS.map(([v, l]) => `<option value="${v}"${Number(x.seconds) === v ? ' selected' : ''}>${l}</option>`).join('')}</select>` +
    `<select data-x="hold"><option value="0">Tikken</option><option value="1"${x.hold ? ' selected' : ''}>Ingedrukt houden</option></select>` +
    '<button class="btn sm ghost" data-x="del" title="Weghalen">✕</button></div></div>').join('');
  // A length no option carries shows no choice rather than a wrong one.
  $$('select[data-x="seconds"]', box).forEach((sel, i) => {
    if (!LEN_OPTS.some(([v]) => v === Number(extraList()[i].seconds))) sel.selectedIndex = -1;
  });
  $$('input.hotkey', box).forEach((inp) => {
    const i = Number(inp.closest('[data-i]').dataset.i);
    bindHotkey(inp, (acc) => saveExtra(i, { key: acc }));
  });
}

async function saveExtra(i, patch) {
  const list = extraList();
  if (i === -1) list.push({ key: '', seconds: 120, hold: false });
  else if (patch === null) list.splice(i, 1);
  else Object.assign(list[i], patch);
  await saveSetting({ extraClips: list });
  renderExtraClips();
}

// ---- Discord status: a background poll, so its errors stay off the screen
async function renderDcState(userStarted = false) {
  const line = $('#sDcState');
  const ask = () => vor.settings.discordStatus();
  const st = userStarted ? await guard(ask) : await ask().catch(() => null);
  if (!st || !line) return;
  line.textContent = st.ok ? '✓ ' + st.text : String(st.text || '');
  line.style.color = st.ok ? '#4ade80' : '';
}

// ---- key-overlay preview
const KO_KEYS = [
  ['esc', 'Esc', 0, 0], ['1', '1', 1.1, 0], ['2', '2', 2.2, 0], ['3', '3', 3.3, 0], ['4', '4', 4.4, 0], ['5', '5', 5.5, 0],
  ['tab', 'Tab', 0, 1.1, 1.5], ['q', 'Q', 1.6, 1.1], ['w', 'W', 2.7, 1.1], ['e', 'E', 3.8, 1.1], ['r', 'R', 4.9, 1.1], ['t', 'T', 6, 1.1],
  ['caps', 'Caps', 0, 2.2, 1.8], ['a', 'A', 1.9, 2.2], ['s', 'S', 3, 2.2], ['d', 'D', 4.1, 2.2], ['f', 'F', 5.2, 2.2], ['g', 'G', 6.3, 2.2],
  ['shift', 'Shift', 0, 3.3, 2.3], ['z', 'Z', 2.4, 3.3], ['x', 'X', 3.5, 3.3], ['c', 'C', 4.6, 3.3], ['v', 'V', 5.7, 3.3],
  ['ctrl', 'Ctrl', 0, 4.4, 1.5], ['alt', 'Alt', 1.6, 4.4, 1.2], ['space', '', 2.9, 4.4, 3.8],
  ['lmb', 'L', 8, 1.1], ['rmb', 'R', 9.1, 1.1],
];
const KO_DEMO = ['w', 'w', 'a', 'd', 'space', 'lmb', 'lmb', 'shift', 'rmb', 'e', 's'];
const KO_UNIT = 30;
let koStep = 0;

function buildKeyBoard() {
  const board = $('#koBoard');
  if (!board) return;
  const px = (u) => Math.round(u * KO_UNIT) + 'px';
  board.style.width = px(10.1);
  board.style.height = px(5.4);
  board.innerHTML = `<div class="ko-mouse" style="left:${px(8)};top:${px(2.2)};width:${px(2.1)};height:${px(2.1)}"></div>` +
    KO_KEYS.map(([id, label, x, y, w = 1]) =>
      `<div class="ko-key" data-k="${id}" style="left:${px(x)};top:${px(y)};width:${px(w)};height:${px(1)}">${esc(label)}</div>`).join('');
}

function koTick() {
  const board = $('#koBoard');
  if (!board || board.offsetParent === null) return;
  $$('.ko-key.lit', board).forEach((k) => k.classList.remove('lit'));
  const k = $(`.ko-key[data-k="${KO_DEMO[koStep % KO_DEMO.length]}"]`, board);
  if (k) k.classList.add('lit');
  koStep++;
}

function setUpHotkeys() {
  const koGroup = $('#sKeyOverlayGroup');
  if (koGroup) koGroup.innerHTML = keyOverlayHtml();
  buildKeyBoard();
  $$('#view-settings input.hotkey[data-s]').forEach((inp) => bindHotkey(inp, (acc) => saveSetting({ [inp.dataset.s]: acc })));
  const view = $('#view-settings');
  view.addEventListener('change', (e) => {
    const sel = e.target.closest('#extraClips select[data-x]');
    if (!sel) return;
    const i = Number(sel.closest('[data-i]').dataset.i);
    if (sel.dataset.x === 'seconds') saveExtra(i, { seconds: Number(sel.value) });
    else saveExtra(i, { hold: sel.value === '1' });
  });
  view.addEventListener('click', (e) => {
    const del = e.target.closest('#extraClips [data-x="del"]');
    if (del) saveExtra(Number(del.closest('[data-i]').dataset.i), null);
    else if (e.target.closest('#sAddHotkey')) saveExtra(-1, {});
    else if (e.target.closest('#sTestSound')) guard(() => vor.app.testSound());
    else if (e.target.closest('#sDcRetry')) {
      $('#sDcState').textContent = 'Opnieuw verbinden…';
      guard(() => vor.settings.discordRetry()).then(() => setTimeout(() => renderDcState(), 2500));
    }
  });
  vor.on('voice:state', (text) => {
    const el = $('#sVoiceState');
    if (el && text) el.textContent = String(text);
  });
  setTimeout(() => {
    vor.settings.voiceState().then((t) => {
      if (t) $('#sVoiceState').textContent = String(t);
    }, () => {});
  }, 1500);
  setInterval(() => {
    if (state.view === 'settings') renderDcState();
  }, 3000);
  setInterval(koTick, 420);
}

// ---- posting an uploaded clip to a Discord server through the service's bot
// (the pick dialog belongs to the collections feature; without it nothing opens)
async function pickDiscord(slug) {
  if (typeof openPick !== 'function') return;
  openPick('Posten in Discord');
  const list = $('#pkList');
  const ans = await guard(() => vor.cloud.req('GET', '/api/discord/servers', null));
  if (!ans) return;
  if (!ans.enabled) {
    list.innerHTML = '<div class="muted">De Vorlek-bot staat nog niet aan op de website.</div>';
    return;
  }
  const servers = (Array.isArray(ans.servers) ? ans.servers : []).filter((s) => s && s.ready);
  list.innerHTML = servers.map((s, i) =>
    `<button class="pk-item" data-srv="${i}"><b>${esc(s.name)}</b><div class="small muted"># ${esc(s.channel || '')}</div></button>`).join('') +
    '<button class="pk-item" data-add><b>+ Server toevoegen</b><div class="small muted">Zet de Vorlek-bot in je Discord-server</div></button>';
  list.onclick = async (e) => {
    if (e.target.closest('[data-add]')) {
      guard(() => vor.app.open(ans.add_url));
      return;
    }
    const b = e.target.closest('[data-srv]');
    if (!b) return;
    const srv = servers[Number(b.dataset.srv)];
    const r = await guard(() => vor.cloud.req('POST', '/api/discord/share', { server: Number(srv.id), clip: slug }));
    if (!r) return;
    if (r.error) {
      toast('Niet gelukt', String(r.error), 'err');
      return;
    }
    $('#pickModal').classList.add('hidden');
    toast('Gepost in Discord', 'Met knoppen om te kijken en Vorlek te downloaden', 'ok');
  };
}
