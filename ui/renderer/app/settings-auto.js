// Settings panel "Automatisch clippen": the one setting autoClip and, per
// game, what the program's game-event side reports.

const AC_DEFAULTS = { enabled: true, kills: true, multiOnly: false, wins: true, deaths: false, pre: 15, post: 5, games: {} };
const AC_GAMES = [
  ['cs2', 'Counter-Strike 2', 'Officiële Game State Integration', true],
  ['fivem', 'FiveM', 'Werkt op servers met de Vorlek-resource (vorlek-autoclip)', false],
  ['lol', 'League of Legends', 'Werkt vanzelf via de Live Client API', false],
  ['dota', 'Dota 2', 'Game State Integration + startoptie -gamestateintegration', true],
];

function autoHtml() {
  const secs = (list) => list.map((n) => [n, n + ' sec']);
  const acSwitch = (f) => `<label class="switch"><input type="checkbox" data-ac="${f}"><i></i></label>`;
  const acSelect = (f, list) => `<select data-ac="${f}">${sOpts(secs(list))}</select>`;
  return sPanel('auto', 'Automatisch clippen', 'Vorlek maakt zelf een clip bij een kill, multi-kill of overwinning. Kills kort na elkaar worden één clip.',
    '<div class="group">' +
    sRow('Automatisch clippen', 'Hoofdschakelaar', acSwitch('enabled')) +
    sRow('Bij kills', null, acSwitch('kills')) +
    sRow('Alleen multi-kills', 'Pas clippen vanaf 2 kills achter elkaar', acSwitch('multiOnly')) +
    sRow('Bij overwinningen', 'Gewonnen potje / ace', acSwitch('wins')) +
    sRow('Ook als je doodgaat', 'Handig om terug te kijken wat er misging', acSwitch('deaths')) +
    sRow('Seconden vóór het moment', null, acSelect('pre', [10, 15, 20, 30])) +
    sRow('Seconden erna', null, acSelect('post', [3, 5, 8, 12])) +
    '</div><h3>Games</h3><div class="group" id="acGames"></div>' +
    '<p class="muted small">Valorant, Fortnite en losse GTA V geven geen officiële events vrij aan andere programma\'s; daar clip je met je sneltoets.</p>');
}

function acCfg() {
  const stored = state.settings && state.settings.autoClip && typeof state.settings.autoClip === 'object' ? state.settings.autoClip : {};
  const cfg = Object.assign({}, AC_DEFAULTS, stored);
  cfg.games = stored.games && typeof stored.games === 'object' ? Object.assign({}, stored.games) : {};
  return cfg;
}

// No toast on success; a failure is shown and the view reloaded, as for every
// other setting.
async function saveAc(patch) {
  try {
    state.settings = await vor.settings.set({ autoClip: Object.assign(acCfg(), patch) });
  } catch (e) {
    settingsSaveFailed(e);
  }
}

async function renderAuto() {
  const cfg = acCfg();
  $$('#view-settings [data-ac]').forEach((el) => {
    if (el.type === 'checkbox') el.checked = cfg[el.dataset.ac] === true;
    else el.value = String(cfg[el.dataset.ac]);
  });
  const st = (await vor.auto.status().catch(() => null)) || {};
  $('#acGames').innerHTML = AC_GAMES.map(([key, name, line, linkable]) => {
    const g = st[key] || {};
    let badge = '';
    if (g.live) badge = '<span class="pill ok">● Actief</span>';
    else if (!linkable) badge = '';
    else if (g.installed) badge = '<span class="pill">Gekoppeld</span>';
    else if (g.found) badge = `<button class="btn sm primary" data-link="${key}">Koppelen</button>`;
    else badge = '<span class="pill dim">Niet gevonden</span>';
    const on = cfg.games[key] === false ? '' : ' checked';
    return sRow(esc(name), esc(line), badge + `<label class="switch"><input type="checkbox" data-acgame="${key}"${on}><i></i></label>`);
  }).join('');
}

function setUpAuto() {
  const view = $('#view-settings');
  view.addEventListener('change', (e) => {
    const el = e.target.closest('[data-ac]');
    if (el) {
      saveAc({ [el.dataset.ac]: el.type === 'checkbox' ? el.checked : Number(el.value) });
      return;
    }
    const g = e.target.closest('[data-acgame]');
    if (g) saveAc({ games: Object.assign({}, acCfg().games, { [g.dataset.acgame]: g.checked }) });
  });
  view.addEventListener('click', async (e) => {
    const b = e.target.closest('#acGames [data-link]');
    if (!b) return;
    b.disabled = true;
    try {
      const text = await vor.auto.install(b.dataset.link);
      toast(String(text), '', 'ok');
    } catch (err) {
      toast('Koppelen mislukt', (err && err.message) || String(err), 'err');
    }
    renderAuto();
  });
}
