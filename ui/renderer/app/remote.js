// The service's configuration of the pages: accent colours, features switched
// off, a notice banner and the lowest program version still in use. Each
// configuration is applied whole, so a switch no longer off comes back on.

let remoteCfg = {};
let remoteRun = 0;

// Features that hide single elements while off.
const REMOTE_HIDE = {
  discover: '#topNav a[data-view="discover"]',
  uploads: '.tb-icons a[data-view="uploads"]',
  record: '#btnRecord',
  screenshot: '#btnShot',
  camera: '#setNav a[data-panel="camera"]',
};
// Features whose body class "no-KEY" the style sheet acts on (the last
// three are set alike; nothing acts on them yet).
const REMOTE_CLASSES = ['ranking', 'chat', 'share', 'invites', 'subtitles', 'autoclip', 'contests', 'collections', 'register'];
// Views that close when their feature goes off.
const REMOTE_VIEWS = ['ranking', 'chat', 'discover', 'uploads'];

// Dotted versions compared on their first three parts; a missing or
// non-numeric part counts as 0.
function cmpVer(a, b) {
  const parts = (v) => String(v === null || v === undefined ? '' : v).split('.');
  const num = (p) => (/^\d+$/.test(p || '') ? Number(p) : 0);
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) {
    const d = num(x[i]) - num(y[i]);
    if (d) return d;
  }
  return 0;
}

function remoteColours(cfg) {
  const root = document.documentElement.style;
  const a = typeof cfg.accent === 'string' && HEX_COLOUR.test(cfg.accent) ? cfg.accent : null;
  const b = typeof cfg.accent2 === 'string' && HEX_COLOUR.test(cfg.accent2) ? cfg.accent2 : null;
  if (a) root.setProperty('--accent', a);
  else root.removeProperty('--accent');
  if (b) root.setProperty('--accent2', b);
  else root.removeProperty('--accent2');
  if (a || b) root.setProperty('--grad', `linear-gradient(135deg, ${a || '#7c5cff'} 0%, ${b || '#22d3ee'} 100%)`);
  else root.removeProperty('--grad');
}

function remoteFeatures(cfg) {
  const f = cfg.features && typeof cfg.features === 'object' ? cfg.features : {};
  const off = (k) => Object.hasOwn(f, k) && f[k] === false;
  for (const [k, sel] of Object.entries(REMOTE_HIDE)) $$(sel).forEach((el) => el.classList.toggle('rc-off', off(k)));
  for (const k of REMOTE_CLASSES) document.body.classList.toggle('no-' + k, off(k));
  if (REMOTE_VIEWS.some((v) => off(v) && state.view === v)) go('clips');
}

function bannerClosed() {
  try {
    return localStorage.getItem('rb-closed');
  } catch (e) {
    return null;
  }
}

function showBanner(text, warn, label, action) {
  const box = $('#remoteBanner');
  $('#rbText').textContent = text || '';
  box.classList.toggle('warn', !!warn);
  box.classList.toggle('hidden', !text);
  const act = $('#rbAct');
  act.textContent = label || '';
  act.classList.toggle('hidden', !action);
  act.onclick = action || null;
}

async function remoteBanner(cfg, run) {
  // A version that cannot be read says nothing about being too old.
  const info = await vor.app.info().catch(() => null);
  if (run !== remoteRun) return;
  const version = info && typeof info.version === 'string' && info.version ? info.version : null;
  const min = cfg.minVersion ? String(cfg.minVersion) : '';
  if (min && version && cmpVer(version, min) < 0) {
    showBanner(`Er is een belangrijke update (versie ${min} of nieuwer). Werk Vorlek bij om alles te blijven gebruiken.`, true, 'Nu bijwerken', () => {
      vor.upd.check().catch(() => {});
      openSettings('app');
    });
    $('#rbClose').classList.add('hidden');
    return;
  }
  $('#rbClose').classList.remove('hidden');
  const b = cfg.banner && typeof cfg.banner === 'object' ? cfg.banner : {};
  const text = typeof b.text === 'string' ? b.text : '';
  if (!text || text === bannerClosed()) return showBanner('', false, '', null);
  const url = typeof b.url === 'string' && /^https?:\/\//.test(b.url) ? b.url : '';
  showBanner(text, b.kind === 'warn', (typeof b.button === 'string' && b.button) || 'Bekijken', url ? () => vor.app.open(url).catch(() => {}) : null);
}

// Applies one configuration; the banner waits for the program's version,
// and only the latest configuration's banner is drawn.
function applyRemote(cfg) {
  remoteCfg = cfg && typeof cfg === 'object' ? cfg : {};
  const run = ++remoteRun;
  remoteColours(remoteCfg);
  remoteFeatures(remoteCfg);
  return remoteBanner(remoteCfg, run);
}

$('#rbClose').addEventListener('click', () => {
  try {
    localStorage.setItem('rb-closed', $('#rbText').textContent);
  } catch (e) {
    // The banner still goes; it may come back at the next start.
  }
  $('#remoteBanner').classList.add('hidden');
});
vor.on('remote:config', (cfg) => applyRemote(cfg));
