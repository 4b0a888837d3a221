// The settings view: navigation, panels, and the one binding of controls to
// settings keys. A control marked data-s shows that key; data-num and
// data-bool say how its value is saved; one change handler on the view saves
// every bound control through saveSetting (also controls that other panels
// add later).

const LEN_OPTS = [
  [15, '15 seconden'], [30, '30 seconden'], [45, '45 seconden'], [60, '1 minuut'], [120, '2 minuten'],
  [180, '3 minuten'], [300, '5 minuten'], [600, '10 minuten'], [1800, '30 minuten'], [3600, '1 uur'],
];

const ENCODER_LABEL = { h264_nvenc: 'NVIDIA NVENC', h264_amf: 'AMD AMF', h264_qsv: 'Intel Quick Sync', libx264: 'CPU (x264)' };

const PRESETS = {
  '4k60': { label: '4K · 60 fps', resolution: '2160', fps: 60, quality: 'high', sub: 'Werkt op een 4K-scherm; ±650 MB per minuut' },
  '1440p60': { label: '1440p · 60', resolution: '1440', fps: 60, quality: 'high', sub: '' },
  '1080p60': { label: '1080p · 60', resolution: '1080', fps: 60, quality: 'high', sub: '' },
};

// ---- markup builders (every text here is the page's own)
function sOpts(list) {
  return list.map(([v, label]) => `<option value="${esc(v)}">${esc(label)}</option>`).join('');
}
function sSelect(key, list, attrs = '') {
  return `<select data-s="${key}" ${attrs}>${sOpts(list)}</select>`;
}
function sSwitch(key) {
  return `<label class="switch"><input type="checkbox" data-s="${key}"><i></i></label>`;
}
function sRow(label, desc, control, descId = '') {
  const d = desc === null ? '' : `<span${descId ? ` id="${descId}"` : ''}>${desc}</span>`;
  return `<div class="set-row"><div class="sr-label"><b>${label}</b>${d}</div><div class="sr-ctl">${control}</div></div>`;
}
function sPanel(name, title, intro, body) {
  return `<div class="panel" data-panel="${name}"><h2>${title}</h2>${intro ? `<p class="muted intro">${intro}</p>` : ''}${body}</div>`;
}

const SET_NAV = [
  ['Opnemen', [['opname', '🔴', 'Opname'], ['audio', '🎧', 'Audio'], ['camera', '📷', 'Camera & overlays'], ['pergame', '🎮', 'Per game'],
    ['sneltoetsen', '⌨', 'Sneltoetsen'], ['chatclip', '💬', 'Stream-chat (!clip)'], ['auto', '⚡', 'Automatisch clippen']]],
  ['Algemeen', [['opslag', '📁', 'Opslag'], ['account', '👤', 'Account'], ['app', '⚙', 'App & updates'], ['prestaties', '⚡', 'Prestaties']]],
  ['Beheer', [['beheer', '🛡', 'Gebruikers']]],
];

function settingsNavHtml() {
  return SET_NAV.map(([group, links]) => {
    const admin = group === 'Beheer' ? ' admin-only hidden' : '';
    return `<div class="set-group${admin}">${group}</div>` +
      links.map(([p, icon, label]) => `<a data-panel="${p}" class="${p === 'opname' ? 'on' : ''}${admin}"><i>${icon}</i>${label}</a>`).join('');
  }).join('');
}

function opnameHtml() {
  return sPanel('opname', 'Opname', 'Wanneer en hoe Vorlek opneemt.',
    '<div id="recHealthSlot"></div><div class="group">' +
    sRow('Wanneer opnemen', 'Altijd = je kunt op elk moment clippen',
      sSelect('recordMode', [['always', 'Altijd (aanbevolen)'], ['games', 'Alleen als er een game draait'], ['manual', 'Handmatig']])) +
    sRow('Cliplengte', 'Hoe ver terug een clip gaat', sSelect('clipSeconds', LEN_OPTS, 'data-num'), 'sClipInfo') +
    sRow('Wat opnemen', 'Alleen de game = geen meldingen, Discord of andere vensters in je clip',
      sSelect('captureSource', [['screen', 'Het hele scherm'], ['game', 'Alleen het gamevenster (bèta)']])) +
    sRow('Scherm', 'Welk scherm wordt opgenomen', '<select id="sMonitor" data-s="monitorId"></select>') +
    '</div><h3>Beeld</h3><div class="group">' +
    sRow('Snelkeuze', 'Zet resolutie, framerate en kwaliteit in één keer',
      '<div class="presets">' + Object.entries(PRESETS).map(([k, p]) => `<button class="btn sm" data-preset="${k}">${p.label}</button>`).join('') + '</div>') +
    sRow('Resolutie', '1080p is de beste balans',
      sSelect('resolution', [['native', 'Origineel (je scherm)'], ['2160', '4K (2160p)'], ['1440', '1440p'], ['1080', '1080p'], ['720', '720p']]), 'sResInfo') +
    sRow('Framerate', null, sSelect('fps', [[30, '30 fps'], [60, '60 fps'], [120, '120 fps']], 'data-num')) +
    sRow('Kwaliteit', 'Hoger = scherper, maar grotere bestanden', sSelect('quality', [['high', 'Hoog'], ['medium', 'Gemiddeld'], ['low', 'Laag']])) +
    sRow('Encoder', 'Voor bewerken', '<select id="sEncoder" data-s="encoder"></select>') +
    '</div>');
}

function audioHtml() {
  return '<div class="panel" data-panel="audio"><h2>Audio</h2><p class="muted small intro" id="sAudioState">Per-app audio controleren…</p><div class="group">' +
    sRow('Game- en systeemgeluid', 'Geluid van je pc opnemen', sSwitch('systemAudio')) +
    sRow('Wat neem je op', 'Alleen de game houdt muziek en andere apps eruit',
      sSelect('audioSource', [['game', 'Alleen de game (aanbevolen)'], ['system', 'Al het systeemgeluid']])) +
    sRow('Discord', 'Als aparte track kun je hem in de editor dempen',
      sSelect('discordAudio', [['separate', 'Aparte track'], ['off', 'Niet opnemen'], ['mix', 'Mee in systeemgeluid']])) +
    '</div><h3>Extra apps als eigen track</h3><div class="group pad"><div id="sApps" class="s-apps"><span class="muted">Laden…</span></div>' +
    '<button id="sAppsRefresh" class="btn sm">↻ Apps verversen</button></div><h3>Microfoon</h3><div class="group">' +
    sRow('Microfoon opnemen', 'Komt op een eigen track', sSwitch('mic')) +
    sRow('Apparaat', null, '<select id="sMic" data-s="micDeviceId"></select>') +
    sRow('Volume', null, '<input type="range" min="0" max="2" step="0.05" data-s="micVolume" data-num>') +
    '</div></div>';
}

function cameraHtml() {
  const corners = [['tl', '↖'], ['tr', '↗'], ['bl', '↙'], ['br', '↘']];
  return sPanel('camera', 'Camera & overlays', 'Je webcam en je toetsenbord in je clips. In TikTok-formaat zet Vorlek de webcam automatisch bovenin.',
    '<h3>Toetsenbord-overlay</h3><div class="group" id="sKeyOverlayGroup"></div><h3>Webcam</h3><div class="group">' +
    sRow('Virtuele camera toestaan', 'Zoals OBS Virtual Camera of Elgato. Uit = Vorlek kiest liever je echte webcam.', sSwitch('allowVirtualCam')) +
    sRow('Webcam opnemen', null, sSwitch('camera')) +
    sRow('Camera', null, '<select id="sCam" data-s="cameraDeviceId"></select>') +
    sRow('Camera testen', 'Maakt één foto om te kijken of je camera werkt', '<button id="btnCamTest" class="btn sm">Testen</button>', 'camTestMsg') +
    '<img id="camTestImg" class="cam-test hidden" alt="Testfoto van je camera">' +
    sRow('Positie', null, '<div class="corners" data-corner-for="cameraPos">' +
      corners.map(([v, a]) => `<button class="btn sm" data-v="${v}">${a}</button>`).join('') + '</div>') +
    sRow('Grootte', null, '<input type="range" min="0.12" max="0.4" step="0.01" data-s="cameraSize" data-num>') +
    sRow('Direct in de clip zetten', 'Uit = los bewaren en per clip kiezen in de editor', sSwitch('cameraBake')) +
    '</div>');
}

// Panels of other features start empty; they fill them when they exist.
function settingsViewHtml() {
  return '<div class="toolbar set-bar"><h1>Instellingen</h1></div><div class="set-layout">' +
    `<nav id="setNav" class="set-nav">${settingsNavHtml()}</nav><div id="setPanels" class="set-panels">` +
    opnameHtml() + audioHtml() + cameraHtml() +
    (typeof pergameHtml === 'function' ? pergameHtml() : sPanel('pergame', 'Instellingen per game', '', '')) +
    (typeof hotkeysHtml === 'function' ? hotkeysHtml() : sPanel('sneltoetsen', 'Sneltoetsen', '', '')) +
    '<div class="panel" data-panel="chatclip" id="sChatPanel"></div>' +
    (typeof autoHtml === 'function' ? autoHtml() : sPanel('auto', 'Automatisch clippen', '', '')) +
    (typeof opslagHtml === 'function' ? opslagHtml() : sPanel('opslag', 'Opslag', '', '')) +
    sPanel('account', 'Account', '', '') + sPanel('app', 'App & updates', '', '') +
    (typeof prestatiesHtml === 'function' ? prestatiesHtml() : sPanel('prestaties', 'Prestaties', '', '')) +
    '<div class="panel admin-only" data-panel="beheer"><h2>Gebruikers</h2></div>' +
    '</div></div>';
}

// ---- loading
let settingsLoad = 0;

async function loadSettingsView() {
  const run = ++settingsLoad;
  setTimeout(() => hook('renderExtraClips'), 0);
  state.settings = await vor.settings.get();
  const s = Object.assign({}, state.settings);

  const displays = (await guard(() => vor.settings.displays())) || [];
  $('#sMonitor').innerHTML = displays.map((d) => `<option value="${esc(d.id)}">${esc(d.label)}</option>`).join('');
  if ((s.monitorId === null || s.monitorId === undefined || s.monitorId === '') && displays.length) {
    const main = displays.find((d) => String(d.label).includes('hoofdscherm')) || displays[0];
    s.monitorId = main.id;
  }

  const encoders = (await guard(() => vor.settings.encoders())) || [];
  $('#sEncoder').innerHTML = sOpts([['auto', 'Automatisch (GPU als het kan)'], ...encoders.map((e) => [e, ENCODER_LABEL[e] || e])]);

  try {
    const dev = (await guard(() => vor.settings.devices())) || {};
    const mics = Array.isArray(dev.mics) ? dev.mics : [];
    const cams = Array.isArray(dev.cams) ? dev.cams : [];
    $('#sMic').innerHTML = sOpts([['default', 'Standaard (systeem)'], ...mics.map((m) => [m.id, m.name + (m.default ? ' (standaard)' : '')])]);
    $('#sCam').innerHTML = sOpts([['default', cams.length ? 'Eerste camera' : 'Geen camera gevonden'], ...cams.map((c) => [c.id, c.name])]);
    if (s.micDeviceId && s.micDeviceId !== 'default' && !mics.some((m) => m.id === s.micDeviceId)) s.micDeviceId = 'default';
    if (s.cameraDeviceId && s.cameraDeviceId !== 'default' && !cams.some((c) => c.id === s.cameraDeviceId)) s.cameraDeviceId = 'default';
  } catch (e) {
    // A broken device list leaves the selects as they are.
  }

  vor.settings.audioAvailable().then((ok) => {
    const el = $('#sAudioState');
    if (ok === true) el.textContent = '✓ Per-app audio actief: game, Discord, microfoon en extra apps komen op aparte tracks.';
    else if (ok === false) el.textContent = 'Per-app audio niet beschikbaar (vereist PulseAudio of de PulseAudio-server van PipeWire). Er wordt al het systeemgeluid opgenomen.';
  }, () => {});

  // A newer load has taken over; its values win.
  if (run !== settingsLoad) return;
  renderHealth();
  $('#sDirShow') && ($('#sDirShow').textContent = s.saveDir || '');
  $$('[data-corner-for]').forEach((g) => {
    $$('[data-v]', g).forEach((b) => b.classList.toggle('on', b.dataset.v === String(s[g.dataset.cornerFor])));
  });
  hook('startPerf');
  $$('#view-settings [data-s]').forEach((el) => {
    const v = s[el.dataset.s];
    if (el.type === 'checkbox') el.checked = !!v;
    else el.value = v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : v;
  });
  renderMe();
  hook('renderCloud');
  renderResInfo();
  hook('renderPerGame');
  const info = await vor.app.info().catch(() => null);
  const ver = $('#sVersion');
  if (info && ver) ver.textContent = 'Versie ' + info.version;
  hook('renderUpd');
}

async function saveSetting(patch) {
  try {
    state.settings = await vor.settings.set(patch);
    renderMe();
    toast('Opgeslagen', '', 'ok');
  } catch (e) {
    settingsSaveFailed(e);
  }
}

// Every failed settings write looks alike: a toast, then the stored values again.
function settingsSaveFailed(e) {
  toast('Niet opgeslagen', (e && e.message) || String(e), 'err');
  loadSettingsView().catch(() => {});
}

function showPanel(panel) {
  $$('#setNav a[data-panel], #setPanels .panel').forEach((el) => el.classList.toggle('on', el.dataset.panel === panel));
  if (panel === 'beheer') hook('loadAdmin');
  if (panel === 'prestaties') hook('startPerf');
  if (panel === 'audio') renderApps();
  if (panel === 'auto') hook('renderAuto');
  if (panel === 'chatclip') hook('chatStatus');
  $('#main').scrollTop = 0;
}

function openSettings(panel) {
  go('settings');
  showPanel(panel);
}

// ---- description lines of "Resolutie" and "Cliplengte"
async function renderResInfo() {
  const s = state.settings || {};
  const displays = (await vor.settings.displays().catch(() => [])) || [];
  const d = displays.find((x) => String(x.id) === String(s.monitorId)) || displays.find((x) => x.primary) || displays[0];
  let line = '1080p is de beste balans';
  if (d) {
    const hz = d.hz ? Math.round(d.hz) : 0;
    line = 'Je scherm: ' + d.width + '×' + d.height + (hz ? ' · ' + hz + ' Hz' : '');
    if (String(s.resolution) === '2160' && d.height < 2160) line += ' — 4K vraagt een 4K-scherm, je neemt op in ' + d.height + 'p';
    if (hz && Number(s.fps) > d.hz + 1) line += ' — je scherm doet max ' + hz + ' fps';
  }
  $('#sResInfo').textContent = line;
  const secs = Number(s.clipSeconds) || 30;
  const kbps = (state.rec && Number(state.rec.kbps)) || 12000;
  let clip = 'Hoe ver terug een clip gaat';
  if (secs >= 600) {
    const gb = ((kbps + 400) / 8 / 1e6) * secs;
    clip = 'Buffer gebruikt ±' + (gb < 10 ? gb.toFixed(1) : String(Math.round(gb))) + ' GB schijfruimte, opslaan duurt langer';
  }
  $('#sClipInfo').textContent = clip;
}

// ---- extra apps on their own track
async function renderApps() {
  const s = state.settings || {};
  const chosen = (Array.isArray(s.extraApps) ? s.extraApps : []).map((a) => String(a).toLowerCase());
  let apps = (await vor.settings.audioApps().catch(() => [])) || [];
  apps = apps.filter((a) => a && String(a.name).toLowerCase() !== 'discord.exe');
  for (const c of chosen) {
    if (!apps.some((a) => String(a.name).toLowerCase() === c)) apps.push({ name: c, active: false });
  }
  const box = $('#sApps');
  if (!apps.length) {
    box.innerHTML = '<span class="muted">Geen apps met geluid gevonden. Start bv. Spotify en klik op verversen.</span>';
    return;
  }
  box.innerHTML = apps.map((a) => {
    const on = chosen.includes(String(a.name).toLowerCase()) ? ' checked' : '';
    const dot = a.active ? '<i class="live" title="Speelt nu geluid af"></i>' : '';
    return `<label class="chk"><input type="checkbox" data-app="${esc(a.name)}"${on}><span>${esc(String(a.name).replace(/\.exe$/i, ''))}</span>${dot}</label>`;
  }).join('');
}

// ---- set-up, once (settings-init.js, after every settings file)
function setUpSettingsView() {
  const view = $('#view-settings');
  const health = $('#recHealth');
  view.innerHTML = settingsViewHtml();
  if (health) $('#recHealthSlot').replaceWith(health);

  for (const p of $$('#setPanels .panel')) {
    if ($('.ph-ico', p)) continue;
    const link = $(`#setNav a[data-panel="${p.dataset.panel}"] i`);
    const ico = document.createElement('div');
    ico.className = 'ph-ico';
    ico.textContent = link ? link.textContent : '';
    p.prepend(ico);
  }
  const first = $('#setPanels .panel[data-panel="opname"]');
  if (first) first.classList.add('on');

  view.addEventListener('change', async (e) => {
    const el = e.target.closest('[data-s]');
    if (el && !el.classList.contains('hotkey') && view.contains(el)) {
      const key = el.dataset.s;
      let v = el.type === 'checkbox' ? el.checked : el.value;
      if (el.hasAttribute('data-num')) v = Number(v);
      else if (el.hasAttribute('data-bool')) v = v === 'true';
      else if (key === 'monitorId') v = String(v);
      else if (key === 'serverUrl') v = String(v).trim().replace(/\/+$/, '');
      await saveSetting({ [key]: v });
      // The same key can have a control on two panels (the clip length).
      if (state.settings && state.settings[key] === v) {
        $$(`#view-settings [data-s="${key}"]`).forEach((o) => {
          if (o !== el && o.type !== 'checkbox') o.value = String(v);
        });
      }
      if (['clipSeconds', 'resolution', 'fps', 'quality'].includes(key)) renderResInfo();
      return;
    }
    if (e.target.closest('#sApps input[data-app]')) {
      const list = $$('#sApps input[data-app]').filter((b) => b.checked).map((b) => b.dataset.app);
      saveSetting({ extraApps: list });
    }
  });

  view.addEventListener('click', async (e) => {
    const link = e.target.closest('#setNav a[data-panel]');
    if (link) {
      e.preventDefault();
      showPanel(link.dataset.panel);
      return;
    }
    const corner = e.target.closest('[data-corner-for] [data-v]');
    if (corner) {
      const group = corner.closest('[data-corner-for]');
      $$('[data-v]', group).forEach((b) => b.classList.toggle('on', b === corner));
      saveSetting({ [group.dataset.cornerFor]: corner.dataset.v });
      return;
    }
    const pre = e.target.closest('[data-preset]');
    if (pre) {
      const p = PRESETS[pre.dataset.preset];
      if (!p) return;
      let ok = true;
      try {
        state.settings = await vor.settings.set({ resolution: p.resolution, fps: p.fps, quality: p.quality });
        renderMe();
        toast('Opgeslagen', '', 'ok');
      } catch (err) {
        ok = false;
        settingsSaveFailed(err);
      }
      if (!ok) return;
      for (const k of ['resolution', 'fps', 'quality']) $$(`#view-settings [data-s="${k}"]`).forEach((el) => (el.value = String(p[k])));
      toast('Opname-instelling: ' + p.label, p.sub, 'ok');
      renderResInfo();
      return;
    }
    if (e.target.closest('#sAppsRefresh')) renderApps();
  });
}
