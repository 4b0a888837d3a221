// "Mijn uploads": the clips the signed-in user has on the cloud service, the
// storage they take, and per upload its visibility, its link and its removal.
// Every load asks the service again and replaces the whole list.

const PRIVACY_OPTIONS = [['public', 'Openbaar'], ['unlisted', 'Verborgen'], ['private', 'Privé']];
const DATE_NUM_NL = new Intl.DateTimeFormat('nl-NL', { day: 'numeric', month: 'numeric', year: 'numeric' });
const NUM_NL = new Intl.NumberFormat('nl-NL');

// Loads are numbered: an answer that arrives after a newer load started is
// dropped, so the list always shows the newest answer.
let uploadsLoad = 0;
// The uploads of the last drawn answer, by slug (a row is redrawn from them).
let uploadsShown = new Map();

function uploadsViewHtml() {
  return '<div class="toolbar"><h1>Mijn uploads</h1><span class="spacer"></span>' +
    '<button id="upReload" class="btn ghost">↻ Vernieuwen</button></div>' +
    loginCardHtml() +
    '<div id="upUsage" class="usage hidden"></div>' +
    '<div id="upNote" class="muted up-note hidden"></div>' +
    '<div id="upList" class="up-list"></div>' +
    '<div id="upEmpty" class="empty hidden"><h3>Nog niets geüpload</h3><p>Open een clip en klik op <b>Uploaden</b>.</p></div>';
}

function uploadDate(secs) {
  const t = Number(secs);
  return secs !== null && secs !== undefined && isFinite(t) ? DATE_NUM_NL.format(new Date(t * 1000)) : '';
}

function uploadRowHtml(c) {
  const privacy = String(c.privacy || '');
  const opts = PRIVACY_OPTIONS.map(([v, l]) => `<option value="${v}"${v === privacy ? ' selected' : ''}>${l}</option>`).join('');
  const meta = (c.game ? String(c.game) : 'Geen game') + ' · ' + fmtDur(c.duration) + ' · ' + NUM_NL.format(Number(c.views) || 0) +
    ' weergaven · ♥ ' + NUM_NL.format(Number(c.likes) || 0) + ' · ' + uploadDate(c.created_at);
  return `<div class="up-row" data-slug="${esc(c.slug)}" data-url="${esc(c.url)}">` +
    `<div class="up-thumb">${c.thumb_url ? `<img src="${esc(c.thumb_url)}" loading="lazy" alt="">` : ''}</div>` +
    `<div class="up-body"><div class="t">${esc(c.title)}</div><div class="muted up-meta">${esc(meta)}</div>` +
    `<div class="muted up-link">${esc(c.url)}</div><div class="up-acts">` +
    `<select data-privacy>${opts}</select>` +
    '<button class="btn sm" data-a="copy">Kopieer link</button>' +
    (privacy !== 'private' ? '<button class="btn sm dc" data-a="discord" title="Posten in je Discord-server">Discord</button>' : '') +
    '<button class="btn sm" data-a="collection" title="Opslaan in een collectie">📁 Collectie</button>' +
    '<button class="btn sm" data-a="chat" title="Delen in een chat met vrienden">💬 Chat</button>' +
    (privacy === 'public' ? '<button class="btn sm" data-a="contest" title="Meedoen aan een wedstrijd">🏆 Wedstrijd</button>' : '') +
    '<button class="btn sm" data-a="open">Open</button>' +
    '<button class="btn sm danger" data-a="delete">Verwijder</button></div></div></div>';
}

function usageHtml(mine, user) {
  const usage = Number(mine.usage) || 0;
  const quota = Number(mine.quota) || 0;
  const max = user && Number(user.max_clip);
  const pct = Math.min(100, (usage / Math.max(1, quota)) * 100);
  return '<div class="usage-top"><b>Online opslag</b><span>' + fmtSize(usage) + ' van ' + fmtSize(quota) +
    (max ? ' · max ' + fmtSize(max) + ' per clip' : '') + '</span></div>' +
    `<div class="meter"><i style="width:${+pct.toFixed(4)}%"></i></div>`;
}

async function loadUploads() {
  const run = ++uploadsLoad;
  const s = state.settings || {};
  const signedIn = s.loggedIn === true;
  const note = $('#upNote');
  $('#upLogin').classList.toggle('hidden', signedIn);
  $('#upUsage').classList.add('hidden');
  replaceList($('#upList'), '');
  $('#upEmpty').classList.add('hidden');
  note.classList.add('hidden');
  uploadsShown = new Map();
  if (!signedIn) return;
  // The user (and its limits) as they were when this load started.
  const user = s.user;
  note.textContent = 'Laden…';
  note.classList.remove('hidden');
  let mine;
  try {
    mine = await vor.cloud.mine();
  } catch (e) {
    if (run !== uploadsLoad) return;
    const text = friendlyErr(e && e.message);
    toast('Er ging iets mis', text, 'err');
    note.textContent = 'Je uploads konden niet worden geladen: ' + text;
    return;
  }
  if (run !== uploadsLoad) return;
  note.classList.add('hidden');
  // Refreshes the account (its storage limits) for the next load.
  vor.acc.me().then(() => vor.settings.get()).then((fresh) => {
    if (!fresh) return;
    state.settings = fresh;
    renderMe();
  }, () => {});

  const clips = mine && Array.isArray(mine.clips) ? mine.clips.filter((c) => c && typeof c === 'object') : [];
  $('#upUsage').innerHTML = usageHtml(mine || {}, user);
  $('#upUsage').classList.remove('hidden');
  $('#upEmpty').classList.toggle('hidden', clips.length > 0);
  for (const c of clips) uploadsShown.set(String(c.slug), c);
  replaceList($('#upList'), clips.map(uploadRowHtml).join(''));
}

// A changed visibility: the row is drawn again from the service's answer, so
// it offers the actions of the new visibility.
async function changeVisibility(select) {
  const row = select.closest('.up-row');
  const slug = row.dataset.slug;
  const privacy = select.value;
  const run = uploadsLoad;
  const answer = await guard(() => vor.cloud.update(slug, { privacy }));
  if (answer === null) return;
  toast('Zichtbaarheid aangepast');
  if (run !== uploadsLoad || !row.isConnected) return;
  const told = answer && answer.clip && typeof answer.clip === 'object' && String(answer.clip.slug) === slug ? answer.clip : { privacy };
  const clip = Object.assign({}, uploadsShown.get(slug) || { slug, url: row.dataset.url }, told);
  uploadsShown.set(slug, clip);
  row.outerHTML = uploadRowHtml(clip);
}

async function uploadAction(button) {
  const row = button.closest('.up-row');
  const slug = row.dataset.slug;
  const url = row.dataset.url;
  switch (button.dataset.a) {
    case 'copy':
      vor.app.copy(url).then(() => toast('Link gekopieerd'), () => {});
      break;
    case 'open':
      vor.app.open(url).catch(() => {});
      break;
    case 'collection':
      hook('pickCollection', slug, $('.t', row).textContent);
      break;
    case 'chat':
      hook('pickChatForClip', slug);
      break;
    case 'contest':
      hook('pickContest', slug);
      break;
    case 'discord':
      hook('pickDiscord', slug);
      break;
    case 'delete':
      if (!(await askConfirm('Deze upload verwijderen van de server?', 'Verwijderen'))) return;
      await guard(() => vor.cloud.remove(slug));
      loadUploads();
      break;
  }
}

function setUpUploadsView() {
  $('#view-uploads').innerHTML = uploadsViewHtml();
  setUpLoginCard();
  $('#upReload').addEventListener('click', () => loadUploads());
  $('#upList').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-a]');
    if (b) uploadAction(b);
  });
  $('#upList').addEventListener('change', (e) => {
    const sel = e.target.closest('select[data-privacy]');
    if (sel) changeVisibility(sel);
  });
}

setUpUploadsView();
