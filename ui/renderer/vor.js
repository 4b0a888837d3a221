// The bridge between the pages and the program. Every page script reaches the
// program only through what this installs: window.vor (one method per
// channel), window.vorMedia, window.overlay and the outside-link rule.
(function () {
  const host = window.__VORLEK_HOST__;
  const invoke = host.invoke;
  const listen = host.listen;
  const convertFileSrc = host.convertFileSrc;

  function call(ch, ...args) {
    const list = args.map((a) => (a === undefined ? null : a));
    return invoke('call', { ch, args: list }).catch((e) => {
      let msg;
      if (typeof e === 'string') msg = e;
      else if (e && e.message) msg = e.message;
      else msg = String(e);
      throw new Error(msg);
    });
  }

  function on(name, cb) {
    let ended = false;
    let unlisten = null;
    listen(name, (ev) => cb(ev.payload)).then(
      (fn) => {
        if (ended) fn();
        else unlisten = fn;
      },
      () => {}
    );
    return () => {
      if (ended) return;
      ended = true;
      if (unlisten) {
        const fn = unlisten;
        unlisten = null;
        fn();
      }
    };
  }

  function toBytes(data) {
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    return Array.from(bytes);
  }

  window.vor = {
    on,
    win: {
      min: () => call('win:min'),
      max: () => call('win:max'),
      close: () => call('win:close'),
    },
    app: {
      info: () => call('app:info'),
      open: (url) => call('app:openExternal', url),
      copy: (text) => call('app:copy', text),
      openLog: () => call('app:openLog'),
      metrics: () => call('app:metrics'),
      testSound: () => call('app:testSound'),
      remote: () => call('app:remote'),
      pickAudio: () => call('app:pickFile', 'audio'),
    },
    auto: {
      status: () => call('auto:status'),
      install: (game) => call('auto:install', game),
    },
    settings: {
      get: () => call('settings:get'),
      set: (patch) => call('settings:set', patch),
      chooseDir: () => call('settings:chooseDir'),
      displays: () => call('settings:displays'),
      encoders: () => call('settings:encoders'),
      devices: () => call('settings:devices'),
      discordStatus: () => call('discord:status'),
      voiceState: () => call('voice:state'),
      discordRetry: () => call('discord:retry'),
      testCam: (id) => call('settings:testCam', id),
      audioAvailable: () => call('audio:available'),
      audioApps: () => call('audio:apps'),
    },
    rec: {
      status: () => call('rec:status'),
      start: () => call('rec:start'),
      stop: () => call('rec:stop'),
      save: (seconds, title) => call('rec:save', seconds, title),
      youtube: (channel) => call('chat:youtube', channel || ''),
      toggleRecord: () => call('rec:toggleRecord'),
      screenshot: () => call('rec:screenshot'),
      restart: () => call('rec:restart'),
    },
    lib: {
      list: () => call('lib:list'),
      scan: () => call('lib:scan'),
      update: (id, patch) => call('lib:update', id, patch),
      remove: (ids) => call('lib:delete', ids),
      show: (id) => call('lib:show', id),
      openDir: () => call('lib:openDir'),
      copyFile: (id) => call('lib:copyFile', id),
      exportEdit: (id, opts) => call('lib:export', id, opts),
      previewTracks: (id) => call('lib:previewTracks', id),
      folders: () => call('lib:folders'),
      folderCreate: (name, color) => call('lib:folderCreate', name, color),
      folderRename: (id, name) => call('lib:folderRename', id, name),
      folderDelete: (id) => call('lib:folderDelete', id),
      move: (ids, folder) => call('lib:move', ids, folder),
      previewFrame: (id, opts, t) => call('lib:previewFrame', id, opts, t),
      drag: (id) => call('lib:drag', id),
      transcribe: (id, opts) => call('lib:transcribe', id, opts),
      importFiles: (files) => call('lib:import', files && files.length ? files : null),
      gif: (id, opts) => call('lib:gif', id, opts),
      montage: (ids, opts) => call('lib:montage', ids, opts),
      sfx: () => call('lib:sfx'),
      fxAssets: () => call('lib:fxAssets'),
    },
    acc: {
      login: (login, password) => call('acc:login', login, password),
      register: (user, email, password) => call('acc:register', user, email, password),
      logout: () => call('acc:logout'),
      me: () => call('acc:me'),
      browserLogin: (provider) => call('acc:browserLogin', provider),
      avatar: (data, type) => call('acc:avatar', toBytes(data), type),
    },
    cloud: {
      mine: () => call('cloud:mine'),
      feed: (page, sort) => call('cloud:feed', page, sort),
      remove: (slug) => call('cloud:delete', slug),
      update: (slug, patch) => call('cloud:update', slug, patch),
      like: (slug) => call('cloud:like', slug),
      view: (slug) => call('cloud:view', slug),
      search: (q) => call('cloud:search', q),
      profile: (name, page) => call('cloud:profile', name, page),
      upload: (id, opts) => call('cloud:upload', id, opts),
      req: (method, route, body) => call('cloud:req', method, route, body),
    },
    notif: {
      read: () => call('notif:read'),
    },
    share: {
      upload: (id, provider, opts) => call('share:upload', id, provider, opts),
    },
    admin: {
      stats: () => call('admin:stats'),
      users: (q, filter) => call('admin:users', q, filter),
      action: (id, action, days) => call('admin:action', id, action, days),
    },
    upd: {
      status: () => call('upd:status'),
      check: () => call('upd:check'),
      install: () => call('upd:install'),
    },
  };

  window.vorMedia = function (path, v = '') {
    let url = convertFileSrc(path, 'vor');
    if (v) url += '?v=' + encodeURIComponent(v);
    return url;
  };

  window.overlay = {
    onShow: (cb) => on('overlay:show', cb),
    onSfx: (cb) => on('overlay:sfx', cb),
  };

  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    const href = a.getAttribute('href') || '';
    if (/^https?:\/\//i.test(href)) {
      e.preventDefault();
      call('app:openExternal', href).catch(() => {});
    }
  });
})();
