// The home view, the one the main page opens on: a greeting, the user's own
// clip counts, latest clips and daily clip streak, and what the cloud service
// offers (game chips with a feed, contests, an invite link, people to follow).
// Also the coin balance chip of the title bar.

state.home = { game: '', data: null, items: [] };
state.coins = 0;

// Load counters: an answer is drawn only when no newer visit or feed load
// has started since (and, for a game's feed, while that game is still chosen).
let homeSeq = 0;
let homeFeedSeq = 0;

const HOME_DAYS = ['Ma', 'Di', 'Wo', 'Do', 'Vr', 'Za', 'Zo'];
const HOME_FRESH_MS = 15 * 60 * 1000;
const HOME_DATE = new Intl.DateTimeFormat('nl-NL', { weekday: 'long', day: 'numeric', month: 'long' });

const homeList = (v) => (Array.isArray(v) ? v : []);

// Screenshots count for nothing here: counts, streak and latest clips are clips.
function countedClips() {
  return state.clips.filter((c) => c && c.kind !== 'screenshot');
}

// The local calendar date of a time in milliseconds, as one comparable number.
function dayKey(t) {
  const d = new Date(Number(t));
  return d.getFullYear() * 10000 + (d.getMonth() + 1) * 100 + d.getDate();
}

// Days are stepped through as calendar dates, not as 24-hour blocks, so a
// change to or from summer time neither skips nor repeats a day.
function clipStreak() {
  const days = new Set(countedClips().map((c) => dayKey(c.createdAt)));
  const now = new Date();
  const day = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  // A streak is not broken before a whole day has passed without a clip.
  if (!days.has(dayKey(day.getTime()))) day.setDate(day.getDate() - 1);
  let n = 0;
  while (days.has(dayKey(day.getTime()))) {
    n++;
    day.setDate(day.getDate() - 1);
  }
  const today = dayKey(now.getTime());
  const monday = now.getDate() - ((now.getDay() + 6) % 7);
  const week = HOME_DAYS.map((_, i) => {
    const k = dayKey(new Date(now.getFullYear(), now.getMonth(), monday + i).getTime());
    return { on: days.has(k), today: k === today };
  });
  return { n, week };
}

const daysText = (n) => n + (n === 1 ? ' dag' : ' dagen');

function homeUserName() {
  const u = accountUser();
  return u && u.username ? String(u.username) : '';
}

function homeGreeting() {
  const h = new Date().getHours();
  const word = h < 6 ? 'Goedenacht' : h < 12 ? 'Goedemorgen' : h < 18 ? 'Goedemiddag' : 'Goedenavond';
  const name = homeUserName();
  return name ? word + ', ' + name : word;
}

const homeMeta = (c) => (c.game || 'Clip') + ' · ' + ago(c.createdAt);

function homeThumb(c) {
  return c.thumb ? `<img loading="lazy" src="${esc(media(c.thumb, c.createdAt))}" alt="">` : '';
}

function recentHtml(clips) {
  if (!clips.length) {
    const key = (state.settings && state.settings.hotkeyClip) || 'F8';
    return (
      '<div class="home-card hr-empty"><b>Nog geen clips</b>' +
      `<p>Start een game en druk op <b class="kbdtext">${esc(key)}</b>. Je clip verschijnt dan hier.</p></div>`
    );
  }
  const [first, ...rest] = clips;
  const fresh = Date.now() - Number(first.createdAt) < HOME_FRESH_MS;
  const rows = rest.length
    ? rest
        .map(
          (c) =>
            `<div class="hr-row" data-id="${esc(c.id)}"><div class="hr-pic">${homeThumb(c)}` +
            `<span class="badge dur">${fmtDur(c.duration)}</span></div>` +
            `<div class="hr-text"><b class="hr-t">${esc(c.title)}</b><div class="muted small">${esc(homeMeta(c))}</div></div></div>`
        )
        .join('')
    : '<div class="muted small">Je andere clips verschijnen hier.</div>';
  return (
    `<div class="home-card hr-big" data-id="${esc(first.id)}"><div class="hr-pic">${homeThumb(first)}` +
    (fresh ? '<span class="hr-new"><i></i>NET GECLIPT</span>' : '') +
    `<span class="badge dur">${fmtDur(first.duration)}</span></div>` +
    `<div class="hr-body"><b class="hr-t">${esc(first.title)}</b><div class="muted small">${esc(homeMeta(first))}</div>` +
    `<button class="btn primary" data-id="${esc(first.id)}">Bewerken</button></div></div>` +
    '<div class="home-card hr-list"><div class="hr-head"><b>Eerder</b><a data-home="all">Alles →</a></div>' +
    rows +
    '</div>'
  );
}

function renderHomeTop() {
  $('#homeDate').textContent = HOME_DATE.format(new Date()).toUpperCase();
  $('#homeHi').textContent = homeGreeting();
  const clips = countedClips();
  const weekAgo = Date.now() - 7 * 24 * 3600 * 1000;
  const week = clips.filter((c) => Number(c.createdAt) >= weekAgo).length;
  const n = clipStreak().n;
  const stat = (fig, cap) => `<div class="hs"><b>${esc(fig)}</b><span>${esc(cap)}</span></div>`;
  $('#homeStats').innerHTML =
    stat(week, 'clips deze week') + stat(clips.length, 'clips totaal') + stat('🔥 ' + n, (n === 1 ? 'dag' : 'dagen') + ' op rij');
  // Newest first; sort keeps library order among equal times.
  const latest = clips.slice().sort((a, b) => Number(b.createdAt) - Number(a.createdAt)).slice(0, 5);
  $('#homeRecent').innerHTML = recentHtml(latest);
}

function renderStreak() {
  const { n, week } = clipStreak();
  $('#homeStreak').innerHTML =
    `<div class="hs-top"><span class="flame${n > 0 ? ' on' : ''}">🔥</span>` +
    `<div><b>${esc(daysText(n))}</b><div class="muted small">op rij geclipt</div></div></div>` +
    '<div class="hs-week">' +
    week
      .map((d, i) => `<div class="hs-day${d.today ? ' today' : ''}"><span>${HOME_DAYS[i]}</span><i${d.on ? ' class="on"' : ''}></i></div>`)
      .join('') +
    '</div>';
}

// The chips' games: the service's, else the games of the local library.
function homeGames(data) {
  const offered = homeList(data && data.games).filter((g) => g && g.name);
  if (offered.length) return offered;
  const seen = new Set();
  const local = [];
  for (const c of state.clips) {
    if (c && c.game && !seen.has(c.game)) {
      seen.add(c.game);
      local.push({ name: c.game });
    }
  }
  return local;
}

function renderHomeChips(data) {
  const chip = (game, label, thumb) =>
    `<button class="hchip${game === state.home.game ? ' on' : ''}" data-game="${esc(game)}">` +
    (thumb ? `<img src="${esc(thumb)}" alt="">` : '') +
    `<span>${esc(label)}</span></button>`;
  $('#homeGames').innerHTML =
    chip('', 'Populair') +
    homeGames(data)
      .slice(0, 8)
      .map((g) => chip(String(g.name), g.name, g.thumb))
      .join('');
}

function renderHomeContests(data) {
  const contests = homeList(data && data.contests).slice(0, 2);
  let html = '<h3>🏆 Events</h3>';
  if (contests.length) {
    html += contests
      .map(
        (c, i) =>
          `<div class="hev-row" data-ci="${i}"><b>${esc(c.title)}</b><div class="muted small">` +
          (c.game ? esc(c.game) + ' · ' : '') +
          // A contest that has just ended is over, not "1 min" away from ending.
          (Number(c.ends_at) * 1000 <= Date.now() ? 'afgelopen' : 'nog ' + esc(timeLeft(c.ends_at))) +
          (c.prize ? ' · 🎁 ' + esc(c.prize) : '') +
          '</div></div>'
      )
      .join('');
    html += '<button class="btn sm full" data-home="events">Alle events</button>';
  } else {
    html += '<div class="muted">Er loopt nu geen wedstrijd.</div><button class="btn sm full" data-home="events">Bekijk je doelen</button>';
  }
  $('#homeEvents').innerHTML = html;
}

function renderHomeInvite(data) {
  const card = $('#homeInvite');
  const link = data && data.me && data.me.invite;
  card.classList.toggle('hidden', !link);
  card.innerHTML = link
    ? '<h3>🎁 Nodig een vriend uit</h3><button id="homeInvBtn" class="btn primary full">Link kopiëren</button>'
    : '';
}

function renderHomePeople(data) {
  const people = homeList(data && data.people).filter((p) => p && p.username);
  $('#homePeopleHead').classList.toggle('hidden', !people.length);
  $('#homePeople').innerHTML = people
    .map(
      (p) =>
        `<div class="home-card hp-row"><span class="hp-av" data-user="${esc(p.username)}">` +
        avatarHtml({ username: p.username, avatar_url: p.avatar }) +
        `</span><div class="hp-text"><b data-user="${esc(p.username)}">${esc(p.username)}</b>` +
        `<div class="muted small">${esc(Number(p.clips) || 0)} clips · ${esc(Number(p.followers) || 0)} volgers</div></div>` +
        `<button class="btn hp-follow" data-name="${esc(p.username)}">Volgen</button></div>`
    )
    .join('');
}

async function loadHome() {
  const seq = ++homeSeq;
  const name = homeUserName();
  $('#homeHi').textContent = name ? 'Welkom terug, ' + name : 'Welkom bij Vorlek';
  renderStreak();
  // The stories row draws itself; it is not waited for.
  Promise.resolve(hook('loadStories')).catch(() => {});
  let data = null;
  try {
    data = await vor.cloud.req('GET', '/api/home');
  } catch (e) {
    data = null;
  }
  // A later visit has started meanwhile: its answer draws the view.
  if (seq !== homeSeq) return;
  state.home.data = data && typeof data === 'object' ? data : null;
  renderHomeChips(state.home.data);
  renderHomeTop();
  renderHomeContests(state.home.data);
  renderHomeInvite(state.home.data);
  renderHomePeople(state.home.data);
  loadHomeFeed();
}

async function loadHomeFeed() {
  const seq = ++homeFeedSeq;
  const game = state.home.game;
  $('#homeFeedTitle').textContent = 'Voor jou';
  $('#homeFeedAll').classList.toggle('hidden', !game);
  let items = [];
  if (game) {
    try {
      const a = await vor.cloud.req('GET', '/api/feed?sort=top&game=' + routePart(game));
      items = homeList(a && a.clips);
    } catch (e) {
      items = [];
    }
    if (seq !== homeFeedSeq || game !== state.home.game) return;
  } else {
    items = homeList(state.home.data && state.home.data.top);
  }
  state.home.items = items;
  replaceList($('#homeFeed'), items.length ? feedCards(items) : '<div class="muted">Nog geen openbare clips hier.</div>');
}

async function homeFollow(btn) {
  if (!(state.settings && state.settings.loggedIn === true)) {
    toast('Log eerst in', 'Om mensen te volgen heb je een account nodig');
    return;
  }
  const on = !btn.classList.contains('on');
  const done = await guard(async () => {
    await vor.cloud.req('POST', '/api/users/' + routePart(btn.dataset.name) + '/follow', { on });
    return true;
  });
  if (!done) return;
  btn.classList.toggle('on', on);
  btn.textContent = on ? 'Volgend ✓' : 'Volgen';
}

// Dutch digit grouping: a point before every group of three digits.
function groupDigits(n) {
  const v = Math.trunc(Number(n) || 0);
  return (v < 0 ? '-' : '') + String(Math.abs(v)).replace(/\B(?=(\d{3})+$)/g, '.');
}

async function loadCoins() {
  const chip = $('#coinChip');
  if (!(state.settings && state.settings.loggedIn === true)) {
    chip.classList.add('hidden');
    return;
  }
  let a;
  try {
    a = await vor.cloud.req('GET', '/api/coins');
  } catch (e) {
    return;
  }
  state.coins = Math.trunc(Number(a && a.coins) || 0);
  $('#coinNum').textContent = groupDigits(state.coins);
  chip.classList.remove('hidden');
}

setTimeout(loadCoins, 2500);
setInterval(loadCoins, 5 * 60 * 1000);

$('#coinChip').addEventListener('click', () => {
  go('events');
  setTimeout(() => {
    const el = $('#evCosm');
    if (el) el.scrollIntoView({ behavior: 'smooth' });
  }, 400);
});

$('#homeRecent').addEventListener('click', (e) => {
  if (e.target.closest('[data-home="all"]')) return go('clips');
  const el = e.target.closest('[data-id]');
  if (el) openEditor(el.dataset.id);
});

$('#homeGames').addEventListener('click', (e) => {
  const chip = e.target.closest('.hchip');
  if (!chip) return;
  state.home.game = chip.dataset.game;
  $$('#homeGames .hchip').forEach((c) => c.classList.toggle('on', c === chip));
  loadHomeFeed();
});

$('#homeGames').addEventListener('dblclick', (e) => {
  const chip = e.target.closest('.hchip');
  if (chip && chip.dataset.game) openGame(chip.dataset.game);
});

$('#homeFeedAll').addEventListener('click', () => {
  state.home.game = '';
  $$('#homeGames .hchip').forEach((c) => c.classList.remove('on'));
  loadHomeFeed();
});

$('#homeFeed').addEventListener('click', (e) => {
  const user = e.target.closest('[data-user]');
  if (user) return openProfile(user.dataset.user);
  const card = e.target.closest('[data-idx]');
  if (card) openFeedClip(state.home.items[Number(card.dataset.idx)]);
});

$('#view-home .home-cards').addEventListener('click', (e) => {
  if (e.target.closest('[data-home="events"]')) return go('events');
  const row = e.target.closest('.hev-row');
  if (row) {
    const c = homeList(state.home.data && state.home.data.contests)[Number(row.dataset.ci)];
    if (c && c.url) vor.app.open(String(c.url)).catch(() => {});
    return;
  }
  const inv = e.target.closest('#homeInvBtn');
  if (inv) {
    const link = String((state.home.data && state.home.data.me && state.home.data.me.invite) || '');
    try {
      navigator.clipboard.writeText(link).catch(() => {});
    } catch (err) {
      // A page without clipboard access: the button still confirms.
    }
    inv.textContent = 'Gekopieerd ✓';
  }
});

$('#homePeople').addEventListener('click', (e) => {
  const follow = e.target.closest('.hp-follow');
  if (follow) return homeFollow(follow);
  const user = e.target.closest('[data-user]');
  if (user) openProfile(user.dataset.user);
});

vor.on('lib:changed', () =>
  setTimeout(() => {
    if (state.view === 'home') renderHomeTop();
  }, 400)
);
