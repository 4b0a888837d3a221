// The user's account as the page shows it: the sign-in card, the account box
// and its menu in the title bar, the settings panel "Account" (profile
// picture, server address) and the invitation dialog. The program keeps the
// session token; the page only sees `loggedIn` and `user` in the settings.

const AVATAR_MAX = 5 * 1024 * 1024;
const SERVER_PLACEHOLDER = 'https://vorlek.app';

function accountUser() {
  const s = state.settings;
  return s && s.loggedIn && s.user ? s.user : null;
}

function initialOf(user) {
  const name = user && user.username ? String(user.username) : '';
  return name ? Array.from(name)[0].toUpperCase() : '?';
}

// A round avatar: the picture, or the first letter of the name.
function avatarHtml(user, cls = 'av-img') {
  if (user && user.avatar_url) return `<img class="${esc(cls)}" src="${esc(user.avatar_url)}" alt="">`;
  return `<span class="av">${esc(initialOf(user))}</span>`;
}

function userBadges(user) {
  return typeof badgeHtml === 'function' ? badgeHtml(user.badges, false) || '' : '';
}

// ---- the sign-in card (shown by the uploads view while nobody is signed in)
function loginCardHtml() {
  return `<div id="upLogin" class="card narrow hidden">
  <h2>Inloggen bij Vorlek</h2>
  <div class="tabs"><button type="button" data-tab="login" class="on">Inloggen</button><button type="button" data-tab="register">Registreren</button></div>
  <form id="fLogin" class="auth-form">
    <input id="lLogin" type="text" placeholder="Gebruikersnaam of e-mail" required autocomplete="username">
    <input id="lPass" type="password" placeholder="Wachtwoord" required autocomplete="current-password">
    <button class="btn primary" type="submit">Inloggen</button>
  </form>
  <form id="fRegister" class="auth-form hidden">
    <input id="rUser" type="text" placeholder="Gebruikersnaam (3-24 tekens)" required pattern="[A-Za-z0-9_.\\-]{3,24}" autocomplete="username">
    <input id="rMail" type="email" placeholder="E-mail" required autocomplete="email">
    <input id="rPass" type="password" placeholder="Wachtwoord (min. 8 tekens)" required minlength="8" pattern=".{8,}" autocomplete="new-password">
    <button class="btn primary" type="submit">Account maken</button>
  </form>
  <div id="authErr" class="err"></div>
</div>`;
}

function errText(e) {
  return e && e.message !== undefined ? String(e.message) : String(e);
}

async function afterAuth() {
  state.settings = await vor.settings.get();
  renderMe();
  const u = state.settings && state.settings.user;
  toast('Welkom, ' + ((u && u.username) || '') + '!');
  hook('loadUploads');
}

// Both forms: the call, then the common end; a refusal stays in the error line.
async function submitAuth(call, passField) {
  try {
    await call();
    $(passField).value = '';
    $('#authErr').textContent = '';
    await afterAuth();
  } catch (e) {
    $('#authErr').textContent = errText(e);
  }
}

function setUpLoginCard() {
  const card = $('#upLogin');
  card.addEventListener('click', (e) => {
    const tab = e.target.closest('.tabs [data-tab]');
    if (!tab) return;
    $$('.tabs [data-tab]', card).forEach((b) => b.classList.toggle('on', b === tab));
    $('#fLogin').classList.toggle('hidden', tab.dataset.tab !== 'login');
    $('#fRegister').classList.toggle('hidden', tab.dataset.tab !== 'register');
    $('#authErr').textContent = '';
  });
  $('#fLogin').addEventListener('submit', (e) => {
    e.preventDefault();
    submitAuth(() => vor.acc.login($('#lLogin').value.trim(), $('#lPass').value), '#lPass');
  });
  $('#fRegister').addEventListener('submit', (e) => {
    e.preventDefault();
    submitAuth(() => vor.acc.register($('#rUser').value.trim(), $('#rMail').value.trim(), $('#rPass').value), '#rPass');
  });
}

// ---- the account box, the administrator-only parts and the settings box
const renderMeLabels = renderMe;
renderMe = function () {
  const u = accountUser();
  const chev = '<span class="chev">⌃</span>';
  $('#meBox').innerHTML = u
    ? avatarHtml(u) + `<div class="who"><b>${esc(u.username)}</b>${u.is_admin ? '<span class="pro admin">ADMIN</span>' : ''}</div>` + chev
    : '<span class="av">?</span><div class="who"><b>Niet ingelogd</b><span>Klik om in te loggen</span></div>' + chev;
  const admin = !!(u && u.is_admin);
  $$('.admin-only').forEach((el) => el.classList.toggle('hidden', !admin));
  renderAccountBox();
  renderMeLabels();
};

function renderAccountBox() {
  const box = $('#sAccount');
  if (!box) return;
  const u = accountUser();
  if (!u) {
    box.innerHTML = '<p class="muted">Je bent niet ingelogd. Log in om je clips te delen.</p>' +
      '<div class="row"><button id="accLoginMail" class="btn primary">Inloggen</button></div>';
    return;
  }
  const pic = u.avatar_url
    ? `<img id="avPick" class="av-lg" src="${esc(u.avatar_url)}" alt="" title="Profielfoto wijzigen">`
    : `<span id="avPick" class="av av-pick" title="Profielfoto wijzigen">${esc(initialOf(u))}</span>`;
  box.innerHTML = `<div class="acc-row">${pic}<div class="acc-who"><div><b>${esc(u.username)}</b>` +
    (u.is_admin ? '<span class="pro admin">ADMIN</span>' : '') + userBadges(u) + '</div>' +
    '<div class="acc-links"><a id="avPick2">Profielfoto wijzigen</a> · <a id="accProfile">Profiel openen</a></div></div></div>';
}

// ---- the account menu, rebuilt at each opening
function meMenuHtml() {
  const u = accountUser();
  if (!u) return '<a data-me="login">Inloggen of registreren</a>';
  return '<a data-me="profile">👤 Mijn profiel</a><a data-me="account">⚙ Account &amp; profielfoto</a>' +
    '<a data-me="invite" class="inv-only">🎁 Vrienden uitnodigen</a>' +
    (u.is_admin ? '<a data-me="admin">🛡 Beheer</a>' : '') +
    '<div class="sep"></div><a data-me="logout" class="danger">Uitloggen</a>';
}

async function signOut() {
  await vor.acc.logout().catch(() => {});
  state.settings = await vor.settings.get().catch(() => state.settings);
  renderMe();
  if (state.view === 'uploads') hook('loadUploads');
}

const ME_ACTIONS = {
  profile: () => hook('openProfile', accountUser() && accountUser().username),
  account: () => openSettings('account'),
  invite: () => openInvite(),
  admin: () => openSettings('beheer'),
  login: () => go('uploads'),
  logout: () => signOut(),
};

$('#meBox').addEventListener('click', (e) => {
  e.stopPropagation();
  const menu = $('#meMenu');
  if (!menu.classList.contains('hidden')) {
    menu.classList.add('hidden');
    return;
  }
  menu.innerHTML = meMenuHtml();
  menu.classList.remove('hidden');
});
document.addEventListener('click', (e) => {
  const menu = $('#meMenu');
  if (menu.classList.contains('hidden')) return;
  const item = e.target.closest('#meMenu [data-me]');
  menu.classList.add('hidden');
  if (item && ME_ACTIONS[item.dataset.me]) ME_ACTIONS[item.dataset.me]();
});

// ---- the invitation dialog
function inviteModalHtml() {
  return `<div id="inviteModal" class="modal hidden">
  <div class="box invite-box">
    <div class="inv-pic">🎁</div>
    <h3>Nodig je vrienden uit</h3>
    <div class="row"><input id="invLink" type="text" readonly><button id="invCopy" class="btn primary">Kopiëren</button></div>
    <div class="muted"><b id="invJoined">0</b> aangemeld</div>
    <div class="row end"><button id="invClose" class="btn ghost">Sluiten</button></div>
  </div>
</div>`;
}

async function openInvite() {
  const a = await guard(() => vor.cloud.req('GET', '/api/invite', null));
  if (!a) return;
  $('#invLink').value = a.link === undefined || a.link === null ? '' : String(a.link);
  $('#invJoined').textContent = String(Number(a.joined) || 0);
  $('#invCopy').textContent = 'Kopiëren';
  $('#inviteModal').classList.remove('hidden');
}

function setUpInvite() {
  document.body.insertAdjacentHTML('beforeend', inviteModalHtml());
  const modal = $('#inviteModal');
  modal.addEventListener('click', (e) => {
    if (e.target === modal || e.target.closest('#invClose')) modal.classList.add('hidden');
  });
  // "Gekopieerd ✓" only once the program has put the link on the clipboard.
  $('#invCopy').addEventListener('click', async () => {
    const btn = $('#invCopy');
    const done = await guard(async () => {
      await vor.app.copy($('#invLink').value);
      return true;
    });
    if (!done) return;
    btn.textContent = 'Gekopieerd ✓';
    setTimeout(() => (btn.textContent = 'Kopiëren'), 1800);
  });
}

// ---- the settings panel "Account"
function setUpAccountPanel() {
  const panel = $('#setPanels .panel[data-panel="account"]');
  if (!panel) return;
  panel.insertAdjacentHTML('beforeend',
    '<div id="sAccount" class="acc-box"></div>' +
    '<input type="file" id="avatarFile" class="hidden" accept="image/png,image/jpeg,image/webp">' +
    '<details class="adv"><summary class="muted">Geavanceerd: server</summary><div class="group">' +
    sRow('Server', null, `<input type="text" data-s="serverUrl" placeholder="${esc(SERVER_PLACEHOLDER)}" autocomplete="off" spellcheck="false">`) +
    '</div></details>');
  panel.addEventListener('click', (e) => {
    if (e.target.closest('#avPick, #avPick2')) $('#avatarFile').click();
    else if (e.target.closest('#accProfile')) {
      const u = accountUser();
      if (u && u.profile_url) vor.app.open(u.profile_url).catch(() => {});
    } else if (e.target.closest('#accLoginMail')) go('uploads');
  });
  $('#avatarFile').addEventListener('change', () => changeAvatar($('#avatarFile')));
}

async function changeAvatar(input) {
  const file = input.files && input.files[0];
  input.value = '';
  if (!file) return;
  if (file.size > AVATAR_MAX) {
    toast('Te groot', 'Maximaal 5 MB', 'err');
    return;
  }
  await guard(async () => {
    await vor.acc.avatar(new Uint8Array(await file.arrayBuffer()), file.type);
    state.settings = await vor.settings.get();
    renderMe();
    toast('Profielfoto bijgewerkt');
  }, 'Uploaden mislukt');
}

// A new server address ends the session in the program (the token belongs to
// the old server); the user learns it here rather than at the next call.
const saveSettingPlain = saveSetting;
saveSetting = async function (patch) {
  const wasIn = !!(state.settings && state.settings.loggedIn);
  await saveSettingPlain(patch);
  if (wasIn && patch && 'serverUrl' in patch && !(state.settings && state.settings.loggedIn)) {
    toast('Uitgelogd', 'Je bent uitgelogd omdat het serveradres is gewijzigd. Log opnieuw in.', 'warn');
    if (state.view === 'uploads') hook('loadUploads');
  }
};

// The program signed in through a login link, refreshed the user, or the
// service configuration changed settings.
vor.on('acc:changed', (s) => {
  if (!s || typeof s !== 'object') return;
  state.settings = s;
  renderMe();
  if (state.view === 'uploads') hook('loadUploads');
});

setUpInvite();
setUpAccountPanel();
