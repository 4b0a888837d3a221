// Start-up: by now every handler, subscription and timer of the page exists.

(async () => {
  state.settings = await vor.settings.get();
  vor.app.remote().then((cfg) => hook('applyRemote', cfg), () => {});
  if (state.settings && state.settings.loggedIn) {
    vor.cloud.req('GET', '/api/notifications?since=999999999').then(
      (a) => {
        if (a && typeof a.unread === 'number') setNotifCount(a.unread);
      },
      () => {}
    );
  }
  renderMe();
  state.rec = await vor.rec.status();
  renderRec();
  // The update box's feature owns this step; without it there is nothing to draw.
  if (typeof renderUpd === 'function') {
    state.upd = await vor.upd.status();
    renderUpd();
  }
  await loadClips();
  go(typeof loadHome === 'function' ? 'home' : 'clips');
  hideSplash();
  setTimeout(() => hook('maybeOnboard'), 1200);
  vor.lib.scan().then(() => loadClips(), () => {});
  if (state.settings && state.settings.loggedIn) vor.acc.me().catch(() => {});
})().catch(() => {});
