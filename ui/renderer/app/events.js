// The events view (contests, quests, profile items and clip goals) and the
// stories: the row of rings on the home view and the full-window viewer.

state.stories = [];
state.storyPos = [0, 0];

// Load counters: only the latest answer of each list is drawn.
let evContestSeq = 0;
let evQuestSeq = 0;
let storySeq = 0;
let evContests = [];
let evQuestData = null;

// Style values from the service are set one property at a time through the
// DOM, and only when they pass the shared check.
function evSetStyle(el, prop, kind, value) {
  const v = safeStyleValue(kind, value);
  if (v) el.style[prop] = v;
  return !!v;
}

const evRoute = (base, id, tail) => base + routePart(String(id)) + tail;
const evList = (v) => (Array.isArray(v) ? v : []);
const meUser = () => (state.settings && state.settings.user) || {};

// ---- contests

// The time left of a contest, or that it is over: an ended contest is not
// "1 min" away from ending.
function contestLeft(endsAt) {
  return Number(endsAt) * 1000 <= Date.now() ? 'Afgelopen' : 'Nog ' + timeLeft(endsAt);
}

function contestCard(c, i) {
  const ended = Number(c.ends_at) * 1000 <= Date.now();
  return (
    `<div class="ev-card${ended ? ' ended' : ''}"><div class="ev-art">🏆` +
    (c.game ? `<span class="ev-tag">${esc(c.game)}</span>` : '') +
    `</div><div class="ev-body"><b>${esc(c.title)}</b>` +
    `<div class="ev-left muted small">${esc(contestLeft(c.ends_at))}${c.prize ? ' · 🎁 ' + esc(c.prize) : ''}</div>` +
    (c.description ? `<p>${esc(c.description)}</p>` : '') +
    `<button class="btn primary sm" data-contest="${i}">Meedoen</button></div></div>`
  );
}

function drawContests() {
  const grid = $('#evContests');
  if (!grid) return;
  const data = state.home.data;
  evContests = evList(data && data.contests);
  grid.innerHTML = evContests.length
    ? evContests.map(contestCard).join('')
    : '<div class="ev-none"><b>Er loopt nu geen wedstrijd</b>' +
      '<div class="muted">Hou deze pagina in de gaten: hier verschijnen de clip-wedstrijden met prijzen.</div></div>';
}

// ---- clip goals

function clipGoals() {
  const all = evList(state.clips);
  const counted = all.filter((c) => c && c.kind !== 'screenshot');
  const today = dayKey(Date.now());
  const games = new Set(counted.map((c) => c.game).filter((g) => g));
  const streak = clipStreak();
  return [
    ['🎬', 'Je eerste clip', 'Druk op F8 tijdens het gamen', Math.min(counted.length, 1), 1],
    ['⚡', '3 clips vandaag', 'Clip drie mooie momenten op één dag',
      Math.min(counted.filter((c) => dayKey(c.createdAt) === today).length, 3), 3],
    ['🔥', '3 dagen op rij', 'Maak drie dagen achter elkaar een clip', Math.min(Number(streak.n) || 0, 3), 3],
    ['🎮', '3 verschillende games', 'Clip in drie verschillende games', Math.min(games.size, 3), 3],
    ['☁️', 'Deel je eerste clip', 'Upload een clip of gebruik de link na F8', Math.min(all.filter((c) => c && c.upload).length, 1), 1],
    ['💯', '100 clips', 'Een echte clipper', Math.min(counted.length, 100), 100],
  ];
}

function drawGoals() {
  const box = $('#evGoals');
  if (!box) return;
  box.innerHTML = clipGoals()
    .map(([icon, title, line, v, goal]) => {
      const done = v >= goal;
      return (
        `<div class="ev-row goal${done ? ' done' : ''}"><div class="ev-icon">${icon}</div>` +
        `<div class="ev-text"><b>${esc(title)}</b><div class="muted small">${esc(line)}</div>` +
        `<div class="ev-bar"><i style="width:${((v / goal) * 100).toFixed(1)}%"></i></div></div>` +
        `<div class="ev-count">${done ? '✓' : v + '/' + goal}</div></div>`
      );
    })
    .join('');
}

async function loadEvents() {
  loadQuests();
  drawGoals();
  const seq = ++evContestSeq;
  if (!state.home.data) {
    try {
      const data = await vor.cloud.req('GET', '/api/home');
      if (data && typeof data === 'object' && !state.home.data) state.home.data = data;
    } catch (e) {
      // No contests then.
    }
  }
  if (seq === evContestSeq) drawContests();
}

// ---- quests and profile items

const pct = (a, b) => Math.max(0, Math.min(100, ((Number(a) || 0) / (Number(b) || 1)) * 100)).toFixed(1);

function questRow(q, i) {
  const r = q.reward || {};
  const preview =
    r.type === 'bg' ? '<div class="qp-bg" data-sv="q' + i + '"></div>' :
    r.type === 'frame' ? '<div class="qp-frame" data-sv="q' + i + '"><i></i></div>' : '🏅';
  const right = q.claimed
    ? '<span class="ev-count">✓ Opgehaald</span>'
    : q.done
      ? `<button class="btn primary sm" data-claim="${i}">Ophalen</button>`
      : `<span class="ev-count">${esc(q.progress)}/${esc(q.goal)}</span>`;
  return (
    `<div class="ev-row quest${q.claimed ? ' claimed' : q.done ? ' done' : ''}"><div class="ev-icon">${preview}</div>` +
    `<div class="ev-text"><b>${esc(q.title)}</b><div class="muted small">${esc(q.description)}</div>` +
    `<div class="ev-bar"><i style="width:${pct(q.progress, q.goal)}%"></i></div>` +
    `<div class="small">🎁 ${esc(r.label)}</div></div>${right}</div>`
  );
}

const COSM_KINDS = [
  ['bg', 'Achtergronden'],
  ['frame', 'Randen om je foto'],
  ['namecolor', 'Naamkleuren'],
];

function cosmCard(it, idx, inUse) {
  const me = meUser();
  const preview =
    it.kind === 'bg' ? `<div class="cm-bg" data-sv="c${idx}"></div>` :
    it.kind === 'frame' ? `<div class="cm-frame" data-sv="c${idx}">${avatarHtml(me)}</div>` :
    `<b class="cm-name" data-sv="c${idx}">${esc(me.username || 'Naam')}</b>`;
  const action = !it.owned
    ? '<span class="muted small">🔒 Quest</span>'
    : inUse
      ? `<button class="btn sm" data-cosm="${idx}">✓ Aan</button>`
      : `<button class="btn primary sm" data-cosm="${idx}">Gebruiken</button>`;
  return `<div class="cm-card${inUse ? ' on' : ''}${it.owned ? '' : ' locked'}">${preview}<div class="cm-label">${esc(it.name)}</div>${action}</div>`;
}

function drawCosmetics(data) {
  const box = $('#evCosm');
  if (!box) return;
  const items = evList(data.items);
  const current = data.current && typeof data.current === 'object' ? data.current : {};
  const using = (it) => {
    const cur = current[it.kind];
    return !!cur && cur.key !== undefined && cur.key === it.key;
  };
  let html = '';
  for (const [kind, title] of COSM_KINDS) {
    const of = items.map((it, idx) => [it, idx]).filter(([it]) => it && it.kind === kind);
    if (!of.length) continue;
    html += `<h3>${esc(title)}</h3><div class="cm-grid">${of.map(([it, idx]) => cosmCard(it, idx, using(it))).join('')}</div>`;
  }
  box.innerHTML = html;
  for (const el of $$('[data-sv]', box)) {
    const it = items[Number(el.dataset.sv.slice(1))];
    if (it.kind === 'namecolor' && /gradient/.test(String(it.value))) {
      if (evSetStyle(el, 'background', 'paint', it.value)) {
        el.style.webkitBackgroundClip = 'text';
        el.style.backgroundClip = 'text';
        el.style.color = 'transparent';
      }
    } else if (it.kind === 'namecolor') evSetStyle(el, 'color', 'color', it.value);
    else evSetStyle(el, 'background', it.kind === 'bg' ? 'background' : 'paint', it.value);
  }
}

async function loadQuests() {
  const box = $('#evQuests');
  if (!box) return;
  const seq = ++evQuestSeq;
  if (!signedIn()) {
    evQuestData = null;
    box.innerHTML = '<div class="muted">Log in om quests te doen en beloningen te verdienen.</div>';
    const cosm = $('#evCosm');
    if (cosm) cosm.innerHTML = '';
    return;
  }
  let data;
  try {
    data = await vor.cloud.req('GET', '/api/quests');
  } catch (e) {
    if (seq === evQuestSeq) box.innerHTML = `<div class="muted">${esc(friendlyErr(e && e.message))}</div>`;
    return;
  }
  if (seq !== evQuestSeq) return;
  evQuestData = data && typeof data === 'object' ? data : {};
  const quests = evList(evQuestData.quests);
  box.innerHTML = quests.map(questRow).join('');
  for (const el of $$('[data-sv]', box)) {
    const q = quests[Number(el.dataset.sv.slice(1))];
    evSetStyle(el, 'background', q.reward.type === 'bg' ? 'background' : 'paint', q.reward.css);
  }
  drawCosmetics(evQuestData);
}

async function claimQuest(q) {
  const done = await guard(async () => {
    await vor.cloud.req('POST', evRoute('/api/quests/', q.id, '/claim'), {});
    return true;
  });
  if (!done) return;
  toast('🎁 Beloning opgehaald!', 'Zet hem aan bij "Je profiel"');
  loadQuests();
}

async function chooseCosmetic(it, on) {
  const done = await guard(async () => {
    await vor.cloud.req('POST', '/api/me/cosmetics', { [it.kind]: on ? it.key : '' });
    return true;
  });
  if (!done) return;
  toast('Profiel bijgewerkt');
  loadQuests();
}

$('#view-events').addEventListener('click', (e) => {
  const join = e.target.closest('[data-contest]');
  if (join) {
    const c = evContests[Number(join.dataset.contest)];
    if (c && c.url) vor.app.open(c.url).catch(() => {});
    return;
  }
  const claim = e.target.closest('[data-claim]');
  if (claim && evQuestData) {
    const q = evList(evQuestData.quests)[Number(claim.dataset.claim)];
    if (q) claimQuest(q);
    return;
  }
  const pick = e.target.closest('[data-cosm]');
  if (pick && evQuestData) {
    const it = evList(evQuestData.items)[Number(pick.dataset.cosm)];
    if (it) chooseCosmetic(it, !pick.closest('.cm-card').classList.contains('on'));
  }
});

// ---- the stories row

const ownGroup = () => state.stories.findIndex((g) => g && g.mine);

async function loadStories() {
  const seq = ++storySeq;
  let list = [];
  try {
    const a = await vor.cloud.req('GET', '/api/stories');
    list = evList(a && a.stories).filter((g) => g && typeof g === 'object');
  } catch (e) {
    list = [];
  }
  if (seq !== storySeq) return;
  state.stories = list;
  drawStories();
}

function drawStories() {
  const row = $('#homeStories');
  if (!row) return;
  let html = '';
  if (signedIn()) {
    const live = ownGroup() >= 0;
    html +=
      `<button class="story${live ? ' live' : ''}" id="storyAdd"><span class="ring">${avatarHtml(meUser())}` +
      '<span class="story-plus">+</span></span><span class="story-name">Jouw story</span></button>';
  }
  state.stories.forEach((g, gi) => {
    if (g.mine) return;
    html +=
      `<button class="story live" data-story="${gi}"><span class="ring">${avatarHtml(g)}</span>` +
      `<span class="story-name">${esc(g.username)}</span></button>`;
  });
  row.innerHTML = html;
  for (const b of $$('[data-story]', row)) {
    const g = state.stories[Number(b.dataset.story)];
    if (g.frame && g.frame.color) evSetStyle($('.ring', b), 'background', 'paint', g.frame.color);
  }
  row.classList.toggle('hidden', !html);
}

async function addToStory(btn) {
  let clips = [];
  try {
    const a = await vor.cloud.req('GET', '/api/clips/mine');
    clips = evList(a && a.clips);
  } catch (e) {
    clips = [];
  }
  if (!clips.length) {
    toast('Nog geen geüploade clips', 'Upload eerst een clip, dan kun je hem in je story zetten', 'warn');
    return;
  }
  const r = btn.getBoundingClientRect();
  const items = clips
    .filter((c) => c && c.type === 'video')
    .slice(0, 15)
    .map((c) => ({ label: '⭕ ' + Array.from(String(c.title || '')).slice(0, 42).join(''), fn: () => postStory(c.slug) }));
  popMenu(r.left, r.bottom + 6, items);
}

async function postStory(slug) {
  const done = await guard(async () => {
    await vor.cloud.req('POST', '/api/stories', { clip: slug });
    return true;
  });
  if (!done) return;
  toast('In je story gezet', '24 uur zichtbaar');
  loadStories();
}

document.addEventListener('click', (e) => {
  const add = e.target.closest('#homeStories #storyAdd');
  if (add) {
    const own = ownGroup();
    if (own >= 0 && !e.target.closest('.story-plus')) openStory(own, 0);
    else addToStory(add);
    return;
  }
  const ring = e.target.closest('#homeStories [data-story]');
  if (ring) openStory(Number(ring.dataset.story), 0);
});

// ---- the story viewer

function storyView() {
  let v = $('#storyView');
  if (v) return v;
  v = document.createElement('div');
  v.id = 'storyView';
  v.className = 'story-view hidden';
  v.innerHTML =
    '<div class="sv-box"><div class="sv-bars"></div>' +
    '<div class="sv-top"><div class="sv-who"></div>' +
    '<button class="btn ghost sm sv-del" title="Uit je story halen">🗑 Verwijderen</button>' +
    '<button class="sv-x" title="Sluiten">✕</button></div>' +
    '<video class="sv-video" playsinline></video>' +
    '<button class="sv-nav sv-prev">‹</button><button class="sv-nav sv-next">›</button>' +
    '<div class="sv-title"></div></div>';
  document.body.appendChild(v);
  const video = $('.sv-video', v);
  video.addEventListener('timeupdate', () => {
    const bar = $('.sv-bars .cur i', v);
    if (bar && video.duration > 0) bar.style.width = Math.min(100, (video.currentTime / video.duration) * 100) + '%';
  });
  video.addEventListener('ended', () => storyStep(1));
  v.addEventListener('click', (e) => {
    if (e.target === v || e.target.closest('.sv-x')) closeStory();
    else if (e.target.closest('.sv-next')) storyStep(1);
    else if (e.target.closest('.sv-prev')) storyStep(-1);
    else if (e.target.closest('.sv-del')) deleteStoryItem();
    else if (e.target.closest('.sv-who')) {
      const g = state.stories[state.storyPos[0]];
      closeStory();
      if (g && g.username) hook('openProfile', g.username);
    }
  });
  return v;
}

function openStory(gi, ii = 0) {
  const g = state.stories[gi];
  if (!g) return;
  const items = evList(g.items);
  const item = items[ii];
  if (!item) return;
  state.storyPos = [gi, ii];
  const v = storyView();
  const clip = item.clip || {};
  $('.sv-del', v).classList.toggle('hidden', !g.mine);
  $('.sv-who', v).innerHTML =
    `${avatarHtml(g)}<b>${esc(g.username)}</b><span class="muted small">${esc(ago(Number(clip.created_at) * 1000))}</span>`;
  $('.sv-bars', v).innerHTML = items
    .map((_, i) => `<span class="${i < ii ? 'full' : i === ii ? 'cur' : ''}"><i></i></span>`)
    .join('');
  $('.sv-title', v).textContent = clip.title || '';
  v.classList.remove('hidden');
  const video = $('.sv-video', v);
  video.src = clip.video_url || '';
  const p = video.play();
  if (p && p.catch) p.catch(() => {});
  // Shown is seen: the view counts whether or not the video starts.
  if (clip.slug) vor.cloud.view(clip.slug).catch(() => {});
}

function storyStep(d) {
  const [gi, ii] = state.storyPos;
  const g = state.stories[gi];
  if (g && evList(g.items)[ii + d]) return openStory(gi, ii + d);
  const next = state.stories[gi + d];
  if (next && evList(next.items).length) return openStory(gi + d, d > 0 ? 0 : next.items.length - 1);
  closeStory();
}

function closeStory() {
  const v = $('#storyView');
  if (!v) return;
  $('.sv-video', v).pause();
  v.classList.add('hidden');
}

async function deleteStoryItem() {
  const [gi, ii] = state.storyPos;
  const g = state.stories[gi];
  const item = g && g.mine && evList(g.items)[ii];
  if (!item) return;
  const done = await guard(async () => {
    await vor.cloud.req('POST', evRoute('/api/stories/', item.id, '/delete'), {});
    return true;
  });
  if (!done) return;
  toast('Uit je story gehaald');
  const at = g.items.indexOf(item);
  if (at >= 0) g.items.splice(at, 1);
  // The row may have been loaded again meanwhile: follow the group there.
  const now = state.stories.indexOf(g);
  if (!g.items.length || now < 0) closeStory();
  else openStory(now, Math.min(ii, g.items.length - 1));
  loadStories();
}
