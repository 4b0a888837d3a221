// Settings panels "Per game", "Opslag" and "Prestaties", and the webcam test
// of "Camera & overlays".

const PG_FIELDS = [
  ['resolution', 'Resolutie', [['', 'Standaard'], ['native', 'Origineel'], ['2160', '4K'], ['1440', '1440p'], ['1080', '1080p'], ['720', '720p']]],
  ['fps', 'FPS', [['', 'Standaard'], [30, '30'], [60, '60'], [120, '120'], [144, '144'], [240, '240']]],
  ['quality', 'Kwaliteit', [['', 'Standaard'], ['high', 'Hoog'], ['medium', 'Gemiddeld'], ['low', 'Laag']]],
  ['clipSeconds', 'Cliplengte', [['', 'Standaard'], [15, '15 s'], [30, '30 s'], [60, '1 min'], [120, '2 min'], [300, '5 min'], [600, '10 min'],
    [1800, '30 min'], [3600, '1 uur']]],
  ['captureSource', 'Opnemen', [['', 'Standaard'], ['screen', 'Hele scherm'], ['game', 'Alleen game']]],
];
const PG_NUMBERS = ['fps', 'clipSeconds'];
const PERF_ENC = { h264_nvenc: 'NVIDIA', h264_amf: 'AMD', h264_qsv: 'Intel', libx264: 'CPU' };

function pergameHtml() {
  return sPanel('pergame', 'Instellingen per game',
    'Bijv. 4K 60 fps in GTA en 1080p 120 fps in CS2. Leeg = je gewone instellingen. Vorlek wisselt vanzelf als de game start.',
    '<div class="group" id="pgList"></div><div class="pg-add"><select id="pgAdd" class="sm"></select><button id="pgAddBtn" class="btn sm">+ Game toevoegen</button></div>');
}

function opslagHtml() {
  return sPanel('opslag', 'Opslag', '',
    '<div class="group">' + sRow('Clipmap', '', '<button id="sDirPick" class="btn sm">Wijzig</button><button id="sDirOpen" class="btn sm">Openen</button>', 'sDirShow') +
    '</div><div class="group">' +
    sRow('Oude clips automatisch opruimen', 'Als je clipmap groter wordt dan dit, gaan de oudste clips weg. Favorieten en clips in een map blijven altijd staan.',
      sSelect('storageLimitGB', [[0, 'Nooit'], [25, 'Boven 25 GB'], [50, 'Boven 50 GB'], [100, 'Boven 100 GB'], [250, 'Boven 250 GB'], [500, 'Boven 500 GB']], 'data-num')) +
    '</div><input type="hidden" id="sDir" data-s="saveDir"><h3>Online opslag</h3><div class="group" id="sCloud">' +
    sRow('Na F8 meteen een link', 'Je clip wordt als verborgen geüpload en de link staat op je klembord.', sSwitch('linkAfterClip')) +
    sRow('Clips automatisch uploaden', 'Elke nieuwe clip gaat op de achtergrond naar je Vorlek-cloud', sSwitch('autoUpload')) +
    sRow('Welke clips', null, sSelect('autoUploadKinds', [['all', 'Alle clips'], ['auto', 'Alleen automatische clips (⚡)']])) +
    sRow('Zichtbaarheid', 'Privé = alleen jij ziet ze (back-up)',
      sSelect('autoUploadPrivacy', [['private', 'Privé'], ['unlisted', 'Verborgen (alleen met link)'], ['public', 'Openbaar']])) +
    sRow('Ook lange opnames', 'Volledige opnames kunnen veel ruimte kosten', sSwitch('autoUploadRecordings')) +
    sRow('Gebruikt', '—', '<button id="sCloudOpen" class="btn sm">Mijn uploads</button>', 'sCloudUse') +
    '</div>');
}

function prestatiesHtml() {
  const tile = (cap, id) => `<div class="perf"><small>${cap}</small><b id="${id}">–</b></div>`;
  return sPanel('prestaties', 'Prestaties', 'Vorlek gebruikt de hardware-encoder van je videokaart en draait met lage prioriteit, zodat je game voorgaat.',
    '<div class="perf-tiles">' + tile('CPU (Vorlek)', 'pfCpu') + tile('Geheugen', 'pfRam') + tile('Encoder', 'pfEnc') + '</div>' +
    '<p class="muted small">Tip: sluit het venster tijdens het gamen. Vorlek blijft opnemen in het systeemvak en gebruikt dan het minst.</p>' +
    '<button id="sOpenLog" class="btn sm">Logbestand openen</button>');
}

// ---- per-game profiles
function gameProfiles() {
  const p = state.settings && state.settings.gameProfiles;
  return p && typeof p === 'object' && !Array.isArray(p) ? p : {};
}

function renderPerGame() {
  const prof = gameProfiles();
  const games = Object.keys(prof);
  const list = $('#pgList');
  if (!list) return;
  list.innerHTML = games.length
    ? games.map((g) => {
      const p = prof[g] || {};
      const cols = PG_FIELDS.map(([k, cap, opts]) => {
        const cur = p[k] === undefined || p[k] === null ? '' : String(p[k]);
        return `<label class="pg-f"><small>${cap}</small><select data-k="${k}">` +
          opts.map(([v, l]) => `<option value="${esc(v)}"${String(v) === cur ? ' selected' : ''}>${esc(l)}</option>`).join('') + '</select></label>';
      }).join('');
      return `<div class="pg-row" data-g="${esc(g)}"><b class="pg-name" title="${esc(g)}">${esc(g)}</b>${cols}` +
        '<button class="sub-x" data-del title="Verwijderen">×</button></div>';
    }).join('')
    : '<span class="muted small">Nog geen games. Voeg er hieronder een toe.</span>';
  const known = new Set();
  if (state.rec && state.rec.game) known.add(String(state.rec.game));
  for (const c of state.clips || []) if (c && c.game) known.add(String(c.game));
  const add = [...known].filter((g) => g && !Object.prototype.hasOwnProperty.call(prof, g)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  $('#pgAdd').innerHTML = add.map((g) => `<option value="${esc(g)}">${esc(g)}</option>`).join('') + '<option value="__other">Andere game…</option>';
}

// A failed save is shown and the view reloaded, as for every other setting.
async function savePerGame(prof) {
  try {
    state.settings = await vor.settings.set({ gameProfiles: prof });
  } catch (e) {
    settingsSaveFailed(e);
    return;
  }
  renderPerGame();
  toast('Opgeslagen', 'Geldt vanaf de volgende keer dat je deze game speelt', 'ok');
}

function copyProfiles() {
  const out = {};
  for (const [g, p] of Object.entries(gameProfiles())) out[g] = Object.assign({}, p);
  return out;
}

// ---- online storage
async function renderCloud() {
  const line = $('#sCloudUse');
  if (!line) return;
  if (!(state.settings && state.settings.loggedIn)) {
    line.textContent = 'Log in om te gebruiken';
    return;
  }
  const mine = await vor.cloud.mine().catch(() => null);
  if (!mine) return;
  const n = Array.isArray(mine.clips) ? mine.clips.length : 0;
  line.textContent = fmtSize(mine.usage) + ' van ' + fmtSize(mine.quota) + ' · ' + n + ' clips online';
}

// ---- performance readings: only while the settings view is shown
let perfTimer = null;

function startPerf() {
  clearInterval(perfTimer);
  perfTimer = null;
  const tick = () => {
    if (state.view !== 'settings') {
      clearInterval(perfTimer);
      perfTimer = null;
      return;
    }
    vor.app.metrics().then((m) => {
      if (!m) return;
      $('#pfCpu').textContent = m.cpu + '%';
      $('#pfRam').textContent = m.ramMb + ' MB';
    }, () => {});
  };
  perfTimer = setInterval(tick, 2000);
  tick();
  vor.settings.encoders().then((list) => {
    if (Array.isArray(list) && list.length) $('#pfEnc').textContent = PERF_ENC[list[0]] || String(list[0]);
  }, () => {});
}

function setUpPerGame() {
  const view = $('#view-settings');
  view.addEventListener('change', (e) => {
    const sel = e.target.closest('#pgList select[data-k]');
    if (!sel) return;
    const game = sel.closest('.pg-row').dataset.g;
    const k = sel.dataset.k;
    const prof = copyProfiles();
    const p = Object.assign({}, prof[game] || {});
    if (sel.value === '') delete p[k];
    else p[k] = PG_NUMBERS.includes(k) ? Number(sel.value) : sel.value;
    prof[game] = p;
    savePerGame(prof);
  });
  view.addEventListener('click', async (e) => {
    const del = e.target.closest('#pgList [data-del]');
    if (del) {
      const prof = copyProfiles();
      delete prof[del.closest('.pg-row').dataset.g];
      savePerGame(prof);
      return;
    }
    if (e.target.closest('#pgAddBtn')) {
      let game = $('#pgAdd').value;
      if (game === '__other') {
        const a = await askText('Naam van de game (zoals Vorlek hem toont)');
        game = a ? a.text.trim().slice(0, 40) : '';
      }
      if (!game) return;
      const prof = copyProfiles();
      if (!prof[game]) prof[game] = {};
      savePerGame(prof);
      return;
    }
    const camBtn = e.target.closest('#btnCamTest');
    if (camBtn) {
      camBtn.disabled = true;
      camBtn.textContent = 'Bezig…';
      const img = $('#camTestImg');
      img.classList.add('hidden');
      const r = (await guard(() => vor.settings.testCam($('#sCam').value))) || { ok: false, error: 'Test mislukt.' };
      camBtn.disabled = false;
      camBtn.textContent = 'Opnieuw testen';
      const msg = $('#camTestMsg');
      if (r.ok && r.live) msg.textContent = '✓ Je camera werkt en zit al in je replay-buffer.';
      else if (r.ok) {
        msg.textContent = '✓ ' + r.name + ' werkt.';
        img.src = vorMedia(r.path, String(Date.now()));
        img.classList.remove('hidden');
      } else msg.textContent = String(r.error || 'Test mislukt.');
      return;
    }
    if (e.target.closest('#sDirPick')) {
      const dir = await guard(() => vor.settings.chooseDir());
      if (!dir) return;
      $('#sDir').value = dir;
      $('#sDirShow').textContent = dir;
      saveSetting({ saveDir: dir });
      return;
    }
    if (e.target.closest('#sDirOpen')) guard(() => vor.lib.openDir());
    else if (e.target.closest('#sCloudOpen')) go('uploads');
    else if (e.target.closest('#sOpenLog')) guard(() => vor.app.openLog());
  });
}
