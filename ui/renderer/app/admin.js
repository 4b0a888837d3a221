// The administrators' panel of the settings: figures, the user list with
// search and filter, and blocking and deleting accounts. The service decides
// who may do this; the page only draws what it answers.

const adm = { q: '', f: '' };
// Each load gets a number; an answer for an older load is dropped, so the
// list always shows the latest search and filter.
let admLoad = 0;
let admTimer = null;

function adminPanelHtml() {
  return (
    '<div id="admStats" class="adm-stats"></div>' +
    '<div class="adm-bar"><input id="admQ" class="search" type="search" placeholder="Zoek gebruiker op naam of e-mail…" autocomplete="off">' +
    '<div id="admF" class="seg"><button data-f="" class="on">Alle</button><button data-f="blocked">Geblokkeerd</button></div></div>' +
    '<div id="admList" class="adm-list"><div class="muted">Laden…</div></div>'
  );
}

function admTile(label, value) {
  return `<div class="adm-tile"><span class="muted small">${esc(label)}</span><b>${esc(value)}</b></div>`;
}

function admRow(u) {
  const name = String(u.username === null || u.username === undefined ? '' : u.username);
  const badges =
    (u.is_admin ? '<span class="pro admin">ADMIN</span>' : '') + (u.blocked ? '<span class="pro blocked">GEBLOKKEERD</span>' : '');
  const acts = u.is_admin
    ? '<span class="muted small">Beheerder</span>'
    : (u.blocked ? '<button class="btn sm" data-adm="unblock">Deblokkeren</button>' : '<button class="btn sm" data-adm="block">Blokkeren</button>') +
      '<button class="btn sm danger" data-adm="delete" title="Account + clips verwijderen">🗑</button>';
  return (
    `<div class="adm-row${u.blocked ? ' blocked' : ''}" data-id="${esc(u.id)}" data-name="${esc(name)}">${sendAvatar(u)}` +
    `<div class="adm-who"><div><b>${esc(name)}</b>${badges}</div>` +
    `<div class="muted small">${esc(u.email)} · ${esc(Number(u.clips) || 0)} clips · ${fmtSize(u.used)} / ${fmtSize(u.quota)}</div></div>` +
    `<div class="adm-acts">${acts}</div></div>`
  );
}

async function loadAdmin() {
  const run = ++admLoad;
  const stats = await guard(() => vor.admin.stats());
  if (run !== admLoad) return;
  const st = stats && stats.stats;
  if (st && typeof st === 'object') {
    $('#admStats').innerHTML =
      admTile('Gebruikers', Number(st.users) || 0) + admTile('Clips', Number(st.clips) || 0) + admTile('Opslag', fmtSize(st.storage));
  }
  const list = $('#admList');
  let answer;
  try {
    answer = await vor.admin.users(adm.q, adm.f);
  } catch (e) {
    if (run !== admLoad) return;
    const text = friendlyErr(e && e.message);
    toast('Er ging iets mis', text, 'err');
    // An earlier list stays; a first load that fails says why.
    if (!$('.adm-row', list)) list.innerHTML = `<div class="err">${esc(text)}</div>`;
    return;
  }
  if (run !== admLoad) return;
  const users = answer && Array.isArray(answer.users) ? answer.users.filter((u) => u && typeof u === 'object') : [];
  list.innerHTML = users.length ? users.map(admRow).join('') : '<div class="muted">Geen gebruikers gevonden.</div>';
}

async function adminAct(btn) {
  const row = btn.closest('.adm-row');
  const id = Number(row.dataset.id);
  const name = row.dataset.name;
  const action = btn.dataset.adm;
  if (!Number.isFinite(id)) return;
  if (action === 'delete' && !(await askConfirm('Account "' + name + '" en al zijn clips definitief verwijderen?', 'Verwijderen'))) return;
  if (action === 'block' && !(await askConfirm('"' + name + '" blokkeren? Hij wordt direct uitgelogd.', 'Blokkeren'))) return;
  const r = await guard(() => vor.admin.action(id, action, 0));
  if (r) toast((r && r.message) || '');
  await loadAdmin();
}

const admPanel = $('#setPanels .panel[data-panel="beheer"]');
admPanel.insertAdjacentHTML('beforeend', adminPanelHtml());
admPanel.addEventListener('input', (e) => {
  if (e.target.id !== 'admQ') return;
  adm.q = e.target.value.trim();
  clearTimeout(admTimer);
  admTimer = setTimeout(loadAdmin, 300);
});
admPanel.addEventListener('click', (e) => {
  const seg = e.target.closest('#admF [data-f]');
  if (seg) {
    $$('#admF [data-f]').forEach((b) => b.classList.toggle('on', b === seg));
    adm.f = seg.dataset.f;
    loadAdmin();
    return;
  }
  const act = e.target.closest('.adm-row [data-adm]');
  if (act) adminAct(act);
});
