// The share dialog: a library video to YouTube (as a short) or TikTok, with
// the accounts the user linked on the cloud service. The program does the
// upload ("share:upload") and reports the bytes sent ("share:progress").
// The dialog stays open while an upload runs, so its outcome is always seen.

let shareClip = null;
let shareBusy = false;

const SHARE_NAMES = { youtube: 'YouTube', tiktok: 'TikTok' };

function shareTip(c) {
  const vertical = c.height > c.width;
  if (vertical && c.duration > 180) return 'Let op: YouTube Shorts mogen maximaal 3 minuten zijn.';
  if (vertical) return 'Mooi in 9:16 — klaar voor Shorts en TikTok.';
  return 'Tip: open de clip in de editor en exporteer eerst in 9:16 (TikTok-formaat) voor het beste resultaat.';
}

function shareBar(pct) {
  $('#shBar').style.width = Math.max(0, Math.min(100, Number(pct) || 0)) + '%';
}

// The dialog's filling: a number per opening, so that an answer for an
// earlier opening never draws over a later one.
let shareFill = 0;

async function openShare(clip) {
  if (!(state.settings && state.settings.loggedIn)) {
    toast('Log in om te delen', 'Ga naar Mijn uploads om in te loggen', 'warn');
    return;
  }
  if (shareBusy) {
    $('#shareModal').classList.remove('hidden');
    return;
  }
  shareClip = clip;
  const size = clip.width && clip.height ? ' · ' + clip.width + '×' + clip.height : '';
  $('#shClip').textContent = (clip.title || '') + ' · ' + fmtDur(clip.duration || 0) + size;
  $('#shTitle').value = String(clip.title || '').replace(/^⚡\s*/, '');
  $('#shTip').textContent = shareTip(clip);
  $('#shMsg').textContent = '';
  $('#shBarWrap').classList.add('hidden');
  const targets = $('#shTargets');
  targets.innerHTML = '<div class="muted">Laden…</div>';
  $('#shareModal').classList.remove('hidden');
  await fillShareTargets();
}

// Asks the service which platforms are offered and linked, and draws them.
async function fillShareTargets() {
  const run = ++shareFill;
  const targets = $('#shTargets');
  let status;
  try {
    status = await vor.cloud.req('GET', '/api/share/status');
  } catch (e) {
    if (run === shareFill) targets.innerHTML = '<div class="err">' + esc(friendlyErr(e && e.message)) + '</div>';
    return;
  }
  if (run !== shareFill || shareBusy) return;
  const providers = (status && status.providers) || {};
  // Only the platforms the program can upload to; any other key would make a
  // button that can only fail.
  const keys = Object.keys(providers).filter(
    (k) => Object.hasOwn(SHARE_NAMES, k) && providers[k] && (providers[k].enabled || providers[k].connected)
  );
  if (!keys.length) {
    targets.innerHTML = '<div class="muted">Delen naar YouTube/TikTok staat nog uit op de server.</div>';
    return;
  }
  targets.innerHTML = keys
    .map((k) => {
      const p = providers[k];
      const label = k === 'youtube' ? '▶ YouTube Shorts' : '♪ TikTok';
      const sub = p.connected
        ? 'Posten als ' + (p.account || '') + (k === 'tiktok' && p.direct_post !== true ? ' (als concept)' : '')
        : 'Eerst koppelen →';
      return (
        `<button class="share-t ${esc(k)}" data-p="${esc(k)}" data-linked="${p.connected ? 1 : 0}"` +
        ` data-connect="${esc(p.connect_url || '')}"><b>${esc(label)}</b><small>${esc(sub)}</small></button>`
      );
    })
    .join('');
}

// The clip of the upload that runs, for its progress and its outcome.
let shareRunning = null;
let shareRefill = null;

async function shareTo(btn) {
  if (shareBusy || !shareClip) return;
  const key = btn.dataset.p;
  if (btn.dataset.linked !== '1') {
    // The link is made in the browser. The next click uploads; 15 s later the
    // dialog is filled again from the service, and shown, for the clip it
    // holds by then.
    vor.app.open(btn.dataset.connect).catch(() => {});
    $('#shMsg').textContent = 'Koppel je account in de browser en klik daarna nog een keer.';
    btn.dataset.linked = '1';
    clearTimeout(shareRefill);
    shareRefill = setTimeout(() => openShare(shareClip), 15000);
    return;
  }
  const clip = shareClip;
  shareRunning = clip;
  shareBusy = true;
  $$('#shTargets .share-t').forEach((b) => (b.disabled = true));
  $('#shBarWrap').classList.remove('hidden');
  shareBar(0);
  $('#shMsg').textContent = 'Uploaden naar ' + SHARE_NAMES[key] + '…';
  try {
    const r = await vor.share.upload(clip.id, key, { title: $('#shTitle').value, privacy: $('#shPrivacy').value });
    shareBar(100);
    if (r && r.inbox) {
      $('#shMsg').textContent = 'Klaar! Open de TikTok-app: je clip staat bij je meldingen/concepten om te posten.';
    } else {
      $('#shMsg').innerHTML = 'Geplaatst! <a href="#" id="shLink">Bekijk je video</a>';
      const url = r && r.url;
      $('#shLink').addEventListener('click', (e) => {
        e.preventDefault();
        if (url) vor.app.open(url).catch(() => {});
      });
    }
    toast(key === 'youtube' ? 'Op YouTube geplaatst' : 'Naar TikTok gestuurd', clip.title || '');
  } catch (e) {
    $('#shMsg').textContent = friendlyErr(e && e.message);
  } finally {
    shareBusy = false;
    shareRunning = null;
    $$('#shTargets .share-t').forEach((b) => (b.disabled = false));
  }
}

$('#shareModal').addEventListener('click', (e) => {
  const btn = e.target.closest('.share-t');
  if (btn) return shareTo(btn);
  if (shareBusy) return;
  if (e.target === $('#shareModal') || e.target.closest('[data-close]')) {
    $('#shareModal').classList.add('hidden');
  }
});

vor.on('share:progress', (p) => {
  const clip = shareRunning || shareClip;
  if (clip && p && p.id === clip.id) shareBar(Math.min(99, Number(p.pct) || 0));
});
