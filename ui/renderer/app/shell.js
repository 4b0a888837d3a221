// The main page's frame: its one state object, view switching, the title bar
// and the splash. Views of later features hook in through the functions that
// go() calls when they exist.

const startedAt = Date.now();
setTimeout(hideSplash, 6000);

const state = {
  settings: null,
  clips: [],
  rec: null,
  view: 'clips',
  current: null,
  sel: { start: 0, end: 0 },
  feed: { page: 1, sort: 'new', items: [], more: false },
  upd: null,
  folders: [],
  folder: 'all',
  picked: new Set(),
};

// Calls a page function by name when the feature that owns it is present.
function hook(name, ...args) {
  const fn = window[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

function go(view) {
  state.view = view;
  $$('.view').forEach((s) => s.classList.add('hidden'));
  const section = $('#view-' + view);
  if (section) section.classList.remove('hidden');
  const marked = view === 'editor' ? 'clips' : view;
  $$('#topNav a[data-view], .tb-icons a[data-view]').forEach((a) => a.classList.toggle('active', a.dataset.view === marked));
  if (view !== 'editor') {
    const v = $('#edVideo');
    if (v) v.pause();
    hook('stopMixerAudio');
    const cam = $('#edCam');
    if (cam) cam.pause();
    hook('releaseEditorMedia');
  }
  if (view === 'discover') {
    const q = $('#findQ');
    if (q) q.value = '';
    for (const id of ['#findPeople', '#findClipsTitle']) {
      const el = $(id);
      if (el) el.classList.add('hidden');
    }
    hook('loadFeed', true);
  }
  if (view === 'settings') hook('renderHealth');
  if (view === 'uploads') hook('loadUploads');
  if (view === 'ranking') hook('loadRanking');
  document.body.dataset.view = view;
  const enter = {
    home: 'loadHome',
    discover: 'loadGames',
    events: 'loadEvents',
    notifs: 'loadNotifs',
    chat: 'loadChat',
    settings: 'loadSettingsView',
  }[view];
  if (enter) hook(enter);
  $('#main').scrollTop = 0;
}

function hideSplash() {
  const el = document.getElementById('splash');
  if (!el || el.classList.contains('out') || el.dataset.going) return;
  el.dataset.going = '1';
  const wait = Math.max(0, 1100 - (Date.now() - startedAt));
  setTimeout(() => {
    el.classList.add('out');
    setTimeout(() => el.remove(), 500);
  }, wait);
}

function setCounter(id, n) {
  const el = $(id);
  const num = Number(n) || 0;
  el.textContent = num > 9 ? '9+' : String(num);
  el.classList.toggle('hidden', num <= 0);
}

function setNotifCount(n) {
  state.unread = Number(n) || 0;
  setCounter('#notifCount', n);
}

function setChatCount(n) {
  setCounter('#chatCount', n);
}

document.querySelector('.titlebar').addEventListener('click', (e) => {
  const a = e.target.closest('a[data-view]');
  if (!a) return;
  e.preventDefault();
  go(a.dataset.view);
});
document.getElementById('tbSearch').addEventListener('click', () => {
  go('discover');
  setTimeout(() => {
    const q = $('#findQ');
    if (q) q.focus();
  }, 50);
});
document.getElementById('wMin').addEventListener('click', () => vor.win.min().catch(() => {}));
document.getElementById('wMax').addEventListener('click', () => vor.win.max().catch(() => {}));
document.getElementById('wClose').addEventListener('click', () => vor.win.close().catch(() => {}));

// Images that fail to load: hidden, or tried once more from their data-fb.
// Capture phase on the document, so this runs before the image's own handlers.
document.addEventListener(
  'error',
  (e) => {
    const img = e.target;
    if (!(img instanceof HTMLImageElement)) return;
    if (!img.hasAttribute('data-fb')) img.style.visibility = 'hidden';
  },
  true
);
document.addEventListener(
  'error',
  (e) => {
    const img = e.target;
    if (!(img instanceof HTMLImageElement) || !img.hasAttribute('data-fb')) return;
    const fb = img.getAttribute('data-fb');
    if (fb && !img.dataset.fbUsed && fb !== img.getAttribute('src')) {
      img.dataset.fbUsed = '1';
      img.style.visibility = 'hidden';
      img.addEventListener('load', () => (img.style.visibility = ''), { once: true });
      img.src = fb;
    } else {
      img.remove();
    }
  },
  true
);

// The title bar keeps every tab and icon clear of the others. Its sides grow
// with what they show (the coin chip, the account, an update), so whether the
// tabs keep their names is measured, not guessed from the window's width.
const TITLEBAR_STEPS = ['tb-tight', 'tb-tighter'];
function fitTitlebar() {
  const bar = $('.titlebar');
  if (!bar) return;
  bar.classList.remove(...TITLEBAR_STEPS);
  for (const step of TITLEBAR_STEPS) {
    if (bar.scrollWidth <= bar.clientWidth) break;
    bar.classList.add(step);
  }
}

let titlebarFitQueued = false;
function queueFitTitlebar() {
  if (titlebarFitQueued) return;
  titlebarFitQueued = true;
  requestAnimationFrame(() => {
    titlebarFitQueued = false;
    fitTitlebar();
  });
}
window.addEventListener('resize', queueFitTitlebar);
// Only the sides change their width; the bar's own class is what the fit sets.
for (const side of $$('.titlebar .tb-left, .titlebar .tb-right')) {
  new MutationObserver(queueFitTitlebar).observe(side, { subtree: true, childList: true, characterData: true, attributeFilter: ['class'] });
}
if (document.fonts) document.fonts.ready.then(queueFitTitlebar);
queueFitTitlebar();
