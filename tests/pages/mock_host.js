// A stand-in of the program for the page tests: window.__VORLEK_HOST__ with a
// small in-memory library and recorder that answer like the real channels and
// announce their changes with the same events. Tests steer it through
// window.mock (seed data, make a channel fail, emit events, read the calls).
(function () {
  const listeners = new Map();
  const calls = [];
  const failures = {};
  const answers = {};
  const M = {
    calls,
    settings: { hotkeyClip: 'F8', hotkeyRecord: 'F10', hotkeyScreenshot: 'F9', clipSeconds: 30, storageLimitGB: 0, loggedIn: false,
      onboarded: true },
    rec: { state: 'off', clipSeconds: 30, recording: false, recordingSince: null, game: null, tracks: [], camera: false,
           cameraMsg: null, degraded: 0, disabled: [], lastError: null, kbps: 0 },
    clips: [],
    folders: [],
    undeletable: [],
    nextId: 1,
    emit(name, payload) {
      const m = listeners.get(name);
      if (m) for (const fn of Array.from(m.values())) fn({ event: name, id: 0, payload });
    },
    fail(ch, text) { failures[ch] = text; },
    answer(ch, fn) { answers[ch] = fn; },
    clip(over) {
      const id = 'c' + M.nextId++;
      return Object.assign({ id, title: 'Clip ' + id, game: '', kind: 'clip', type: 'video', folder: null, favorite: false,
        upload: null, thumb: '/save/.vorlek/thumbs/' + id + '.jpg', path: '/save/' + id + '.mp4',
        createdAt: Date.now() - 3600000, duration: 30, size: 25 * 1024 * 1024 }, over);
    },
    toast(title, sub, kind) { M.emit('toast', { title, sub, kind }); },
    status() { M.emit('rec:status', JSON.parse(JSON.stringify(M.rec))); },
    changed() { M.emit('lib:changed', null); },
  };
  const ids = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string') : typeof v === 'string' ? [v] : []);
  const list = () => JSON.parse(JSON.stringify(M.clips.slice().sort((a, b) => b.createdAt - a.createdAt)));
  const handlers = {
    'settings:get': () => M.settings,
    'app:remote': () => ({}),
    'rec:status': () => M.rec,
    'upd:status': () => ({ status: 'idle', version: '2.3.2', available: null, progress: 0, error: null }),
    'lib:list': list,
    'lib:scan': list,
    'lib:folders': () => M.folders.map((f) => Object.assign({}, f, { count: M.clips.filter((c) => c.folder === f.id).length })),
    'lib:update': (id, patch) => {
      const c = M.clips.find((x) => x.id === id);
      if (!c) throw 'Clip niet gevonden';
      for (const k of ['title', 'favorite', 'game', 'upload', 'folder']) if (patch && k in patch) c[k] = patch[k];
      M.changed();
      return c;
    },
    'lib:delete': (v) => {
      const gone = ids(v);
      const kept = [];
      M.clips = M.clips.filter((c) => {
        if (!gone.includes(c.id)) return true;
        if (M.undeletable.includes(c.id)) kept.push(c.path);
        return false;
      });
      M.changed();
      return kept.length ? kept : null;
    },
    'lib:folderCreate': (name, color) => {
      const n = String(name || '').trim();
      if (!n) throw 'Geef de map een naam.';
      if (M.folders.some((f) => f.name.toLowerCase() === n.toLowerCase())) throw 'Er bestaat al een map met deze naam.';
      const f = { id: 'f' + M.nextId++, name: n, color: color || null, createdAt: Date.now() };
      M.folders.push(f);
      return f;
    },
    'lib:folderRename': (id, name) => {
      const f = M.folders.find((x) => x.id === id);
      if (!f) throw 'Map niet gevonden';
      if (!String(name || '').trim()) throw 'Geef de map een naam.';
      f.name = String(name).trim();
      return f;
    },
    'lib:folderDelete': (id) => {
      M.folders = M.folders.filter((f) => f.id !== id);
      for (const c of M.clips) if (c.folder === id) c.folder = null;
      return null;
    },
    'lib:move': (v, folder) => {
      if (folder !== null && !M.folders.some((f) => f.id === folder)) throw 'Map niet gevonden';
      for (const c of M.clips) if (ids(v).includes(c.id)) c.folder = folder;
      M.changed();
      return null;
    },
    'lib:copyFile': () => null,
    'lib:show': () => null,
    'lib:openDir': () => null,
    'lib:drag': () => {
      M.toast('Bestand gekopieerd', 'Plak het met Ctrl+V in Discord of een map', 'ok');
      return null;
    },
    'rec:start': () => {
      if (M.rec.state === 'off') {
        M.rec.state = 'starting';
        M.status();
        setTimeout(() => { M.rec.state = 'buffering'; M.status(); }, 150);
      }
      return null;
    },
    'rec:stop': () => { M.rec.state = 'off'; M.status(); return null; },
    // Only the call is checked here; saving itself is tested on the real
    // program (tests/e2e/clip_e2e_test.cpp).
    'rec:save': () => null,
    'rec:toggleRecord': () => {
      M.rec.recording = !M.rec.recording;
      M.rec.recordingSince = M.rec.recording ? Date.now() : null;
      M.status();
      return null;
    },
    'rec:screenshot': () => null,
    'rec:restart': () => null,
    'win:min': () => null,
    'win:max': () => null,
    'win:close': () => null,
    'cloud:req': () => ({}),
    'acc:me': () => null,
  };
  function invoke(cmd, req) {
    calls.push({ ch: req.ch, args: req.args });
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        try {
          if (failures[req.ch]) throw failures[req.ch];
          const h = answers[req.ch] || handlers[req.ch];
          if (!h) throw 'Onbekende functie: ' + req.ch;
          Promise.resolve(h.apply(null, req.args || [])).then(resolve, reject);
        } catch (e) {
          reject(e);
        }
      }, 5);
    });
  }
  let nextListener = 1;
  function listen(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Map());
    const id = nextListener++;
    listeners.get(name).set(id, fn);
    return Promise.resolve(() => listeners.get(name).delete(id));
  }
  window.mock = M;
  window.__VORLEK_HOST__ = {
    invoke,
    listen,
    convertFileSrc: (path) => location.origin + '/media/' + encodeURIComponent(String(path)),
    minimize: () => Promise.resolve(),
    toggleMaximize: () => Promise.resolve(),
    startDrag: () => Promise.resolve(),
  };
})();
