// Passing an uploaded clip on to friends: the send dialog, and the editor's
// social block (send, story, tags) for the user's own clip once it is online.
// Slugs come from the service and are percent-encoded into the routes.

function slugPath(slug) {
  return routePart(slug);
}

function signedIn() {
  return !!(state.settings && state.settings.loggedIn);
}

// A round picture of the user, or the first letter of the name without one.
function sendAvatar(u) {
  if (typeof avatarHtml === 'function') return avatarHtml(u);
  const name = String((u && u.username) || '?');
  return `<span class="av-letter">${esc(name.slice(0, 1).toUpperCase())}</span>`;
}

async function sendClipDialog(slug, title) {
  if (!signedIn()) {
    toast('Log eerst in', 'Om clips te sturen heb je een account nodig', 'warn');
    return;
  }
  let friends = [];
  try {
    const r = await vor.cloud.req('GET', '/api/friends');
    if (r && Array.isArray(r.friends)) friends = r.friends.filter((f) => f && f.username);
  } catch (e) {
    // Without the list the user can still type a name.
  }
  const modal = document.createElement('div');
  modal.className = 'modal';
  const list = friends.length
    ? friends
        .map(
          (f) =>
            `<label class="chk send-row"><input type="checkbox" value="${esc(f.username)}">${sendAvatar(f)}<b>${esc(f.username)}</b></label>`
        )
        .join('')
    : '<div class="muted small">Je hebt nog geen vrienden op Vorlek. Typ hieronder een gebruikersnaam.</div>';
  modal.innerHTML =
    '<div class="box ask send-box"><h3>📨 Clip sturen</h3>' +
    `<div class="muted small">${esc(title)}</div><div class="send-list">${list}</div>` +
    '<input class="send-extra" type="text" placeholder="Of typ een gebruikersnaam" autocomplete="off">' +
    '<input class="send-note" type="text" maxlength="200" placeholder="Berichtje (mag leeg)" autocomplete="off">' +
    '<div class="row end"><button class="btn ghost" data-send="cancel">Annuleren</button>' +
    '<button class="btn primary" data-send="go">Sturen</button></div></div>';
  document.body.appendChild(modal);
  modal.addEventListener('click', async (e) => {
    const act = e.target.closest('[data-send]');
    if (e.target === modal || (act && act.dataset.send === 'cancel')) {
      modal.remove();
      return;
    }
    if (!act || act.disabled) return;
    // Each name once: a ticked friend typed again in the field is one recipient.
    const to = [];
    for (const b of $$('.send-list input:checked', modal)) if (!to.includes(b.value)) to.push(b.value);
    const extra = $('.send-extra', modal).value.trim();
    if (extra && !to.includes(extra)) to.push(extra);
    if (!to.length) {
      toast('Kies iemand', '', 'warn');
      return;
    }
    act.disabled = true;
    const note = $('.send-note', modal).value.trim();
    const sent = await guard(async () => {
      await vor.cloud.req('POST', '/api/clips/' + slugPath(slug) + '/send', { to, note });
      return true;
    });
    act.disabled = false;
    if (!sent) return;
    toast('Verstuurd', 'Naar ' + to.join(', '));
    modal.remove();
  });
}

// ---- the editor's social block

function edSlug() {
  const c = state.current;
  return c && c.upload && c.upload.slug ? String(c.upload.slug) : '';
}

function drawEdTags(answer, slug) {
  const box = $('#edTags');
  if (!box || slug !== edSlug()) return;
  const tags = answer && Array.isArray(answer.tags) ? answer.tags.filter((t) => t && t.username) : [];
  box.innerHTML = tags
    .map((t) => `<span class="tag-chip" data-name="${esc(t.username)}">@${esc(t.username)}<button title="Weghalen">×</button></span>`)
    .join('');
}

function renderEdSocial() {
  const box = $('#edSocial');
  if (!box) return;
  const slug = edSlug();
  if (!slug || !signedIn()) {
    box.innerHTML = '<div class="muted small">Upload je clip eerst om vrienden te taggen of hem te sturen.</div>';
    return;
  }
  box.innerHTML =
    '<div class="row"><button id="edSend" class="btn sm">📨 Naar vriend sturen</button>' +
    '<button id="edStory" class="btn sm">⭕ In je story</button></div>' +
    '<div class="row"><input id="edTagName" type="text" placeholder="Vriend taggen (gebruikersnaam)" autocomplete="off">' +
    '<button id="edTagAdd" class="btn sm">Taggen</button></div><div id="edTags" class="ed-tags"></div>';
  vor.cloud.req('GET', '/api/clips/' + slugPath(slug) + '/tags').then((a) => drawEdTags(a, slug), () => {});
}

// Every drawing of the editor's share column (an opening, a finished upload)
// draws the social block too.
const renderShareAlone = renderShare;
renderShare = function () {
  renderShareAlone();
  renderEdSocial();
};

$('#edSocial').addEventListener('click', async (e) => {
  const slug = edSlug();
  if (!slug) return;
  if (e.target.closest('#edSend')) {
    sendClipDialog(slug, (state.current && state.current.title) || '');
  } else if (e.target.closest('#edStory')) {
    const done = await guard(async () => {
      await vor.cloud.req('POST', '/api/stories', { clip: slug });
      return true;
    });
    if (done) toast('In je story gezet', '24 uur zichtbaar voor je volgers');
  } else if (e.target.closest('#edTagAdd')) {
    const field = $('#edTagName');
    const name = field.value.trim();
    if (!name) return;
    const a = await guard(() => vor.cloud.req('POST', '/api/clips/' + slugPath(slug) + '/tag', { username: name, on: true }));
    if (!a) return;
    field.value = '';
    drawEdTags(a, slug);
  } else if (e.target.closest('.tag-chip button')) {
    const name = e.target.closest('.tag-chip').dataset.name;
    const a = await guard(() => vor.cloud.req('POST', '/api/clips/' + slugPath(slug) + '/tag', { username: name, on: false }));
    if (a) drawEdTags(a, slug);
  }
});

// ---- the clip window of a cloud clip: bookmark, send, the people tagged

// The clip the window was last opened for.
let fmShown = null;

function fmOpened(clip) {
  fmShown = clip && typeof clip === 'object' ? clip : null;
  const save = $('#fmSave');
  if (save) {
    save.classList.remove('on');
    save.textContent = '🔖 Opslaan';
  }
  const line = $('#fmTags');
  if (!line) return;
  line.innerHTML = '';
  if (!fmShown || !fmShown.slug) return;
  const slug = String(fmShown.slug);
  vor.cloud.req('GET', '/api/clips/' + slugPath(slug) + '/tags').then(
    (a) => {
      if (!fmShown || String(fmShown.slug) !== slug) return;
      const tags = a && Array.isArray(a.tags) ? a.tags.filter((t) => t && t.username) : [];
      if (tags.length) line.innerHTML = 'Met ' + tags.map((t) => `<a href="#" data-user="${esc(t.username)}">@${esc(t.username)}</a>`).join(', ');
    },
    () => {}
  );
}

// Every opening of the clip window ends with its own resets and tag line.
if (typeof openFeedClip === 'function') {
  const openFeedClipAlone = openFeedClip;
  openFeedClip = async function (clip, ...rest) {
    const r = await openFeedClipAlone(clip, ...rest);
    fmOpened(clip);
    return r;
  };
}

document.addEventListener('click', async (e) => {
  const save = e.target.closest('#fmSave');
  const send = e.target.closest('#fmSend');
  const tag = e.target.closest('#fmTags a[data-user]');
  if (!(save || send || tag) || !fmShown) return;
  e.preventDefault();
  const slug = String(fmShown.slug || '');
  if (send) {
    sendClipDialog(slug, fmShown.title || '');
  } else if (tag) {
    hook('closeModal');
    hook('openProfile', tag.dataset.user);
  } else {
    if (!signedIn()) {
      toast('Log in om op te slaan', '', 'warn');
      return;
    }
    const on = !save.classList.contains('on');
    const done = await guard(async () => {
      await vor.cloud.req('POST', '/api/clips/' + slugPath(slug) + '/save', { on });
      return true;
    });
    if (!done) return;
    save.classList.toggle('on', on);
    save.textContent = on ? '🔖 Opgeslagen' : '🔖 Opslaan';
    if (on) toast('Opgeslagen', 'Terug te vinden in Bibliotheek → Opgeslagen');
    else toast('Niet meer opgeslagen');
  }
});
