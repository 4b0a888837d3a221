// The editor's mixer (a player per separate sound track beside the video),
// the camera picture-in-picture and the still preview of the vertical format.

const mixer = { tracks: [], audios: [] };
const camOpts = { show: true, pos: 'br', size: 0.22 };
let vertTimer = null;
let vertBusy = false;
// Bumped at every set-up: an answer for an earlier opening is dropped.
let mixerSeq = 0;

function trackIcon(title) {
  const t = String(title || '').toLowerCase();
  if (t.includes('discord')) return '💬';
  if (t.includes('micro')) return '🎙';
  if (t.includes('systeem') || t.includes('geluid')) return '🔊';
  return '🎮';
}

function singleTrack() {
  mixer.tracks = [{ title: 'Geluid', volume: 1, muted: false }];
  mixer.audios = [];
  edVideo.muted = false;
}

async function setupMixer(clip) {
  stopMixerAudio();
  const seq = ++mixerSeq;
  const video = !!clip && clip.type === 'video';
  $('#edMixer').classList.toggle('hidden', !video);
  if (!video) {
    mixer.tracks = [];
    $('#edTracks').innerHTML = '';
    return;
  }
  // The video carries the whole mix until the separate tracks are in, and
  // again when they cannot be had.
  singleTrack();
  if (Array.isArray(clip.tracks) && clip.tracks.length > 1) {
    $('#edTracks').innerHTML = '<div class="muted small">Tracks laden…</div>';
    applyMixer();
    let list = [];
    let failure = null;
    try {
      list = await vor.lib.previewTracks(clip.id);
    } catch (e) {
      failure = e;
    }
    const stillOpen = seq === mixerSeq && state.current && state.current.id === clip.id && state.view === 'editor';
    if (!stillOpen) return;
    if (failure) toast('Er ging iets mis', friendlyErr(failure.message), 'err');
    const usable = (Array.isArray(list) ? list : []).filter((t) => t && typeof t.path === 'string' && t.path);
    if (usable.length) {
      mixer.tracks = usable.map((t) => ({ title: String(t.title || ''), volume: 1, muted: false }));
      mixer.audios = usable.map((t) => {
        const a = new Audio();
        a.preload = 'auto';
        a.src = media(t.path);
        return a;
      });
      edVideo.muted = true;
    }
  }
  renderTracks();
  applyMixer();
  syncMedia(true);
}

function renderTracks() {
  $('#edTracks').innerHTML = mixer.tracks
    .map(
      (t, i) =>
        `<div class="track" data-i="${i}"><button class="mute${t.muted ? ' off' : ''}" title="Dempen">${trackIcon(t.title)}</button>` +
        `<b title="${esc(t.title)}">${esc(t.title)}</b>` +
        `<input type="range" min="0" max="1.5" step="0.05" value="${t.volume}">` +
        `<span class="pct">${Math.round(t.volume * 100)}%</span></div>`
    )
    .join('');
}

$('#edTracks').addEventListener('input', (e) => {
  const row = e.target.closest('.track');
  if (!row || e.target.type !== 'range') return;
  const t = mixer.tracks[Number(row.dataset.i)];
  if (!t) return;
  t.volume = Number(e.target.value);
  $('.pct', row).textContent = Math.round(t.volume * 100) + '%';
  applyMixer();
});

$('#edTracks').addEventListener('click', (e) => {
  const btn = e.target.closest('.mute');
  if (!btn) return;
  const t = mixer.tracks[Number(btn.closest('.track').dataset.i)];
  if (!t) return;
  t.muted = !t.muted;
  btn.classList.toggle('off', t.muted);
  applyMixer();
});

// A player's volume stops at 1: above 100 % a track is louder only in the export.
function applyMixer() {
  const m = Number($('#edVol').value);
  mixer.tracks.forEach((t, i) => {
    const v = t.muted ? 0 : Math.min(1, t.volume * m);
    if (mixer.audios[i]) mixer.audios[i].volume = v;
    else if (!mixer.audios.length && i === 0) edVideo.volume = v;
  });
}

function mixerVolumes() {
  return mixer.tracks.map((t) => (t.muted ? 0 : t.volume));
}

function stopMixerAudio() {
  for (const a of mixer.audios) {
    a.pause();
    a.removeAttribute('src');
    a.load();
  }
  mixer.audios = [];
}

function syncMedia(force) {
  const members = mixer.audios.slice();
  const cam = $('#edCam');
  if (cam.getAttribute('src')) members.push(cam);
  const now = edVideo.currentTime;
  for (const m of members) {
    if (force || Math.abs(m.currentTime - now) > 0.12) {
      try {
        m.currentTime = now;
      } catch (e) {
        // not loaded yet: the next event tries again
      }
    }
    if (edVideo.paused) {
      if (!m.paused) m.pause();
    } else if (m.paused) {
      const p = m.play();
      if (p) p.catch(() => {});
    }
  }
}

edVideo.addEventListener('play', () => syncMedia(true));
edVideo.addEventListener('pause', () => syncMedia(true));
edVideo.addEventListener('seeked', () => {
  syncMedia(true);
  if (edVideo.paused) queueVertPreview();
});
edVideo.addEventListener('timeupdate', () => syncMedia(false));

function setupCamera(clip) {
  camOpts.show = true;
  const cam = $('#edCam');
  const usable = !!clip && clip.type === 'video' && !!clip.camera && !!clip.camPath && !clip.camBaked;
  $('#edCamCol').classList.toggle('hidden', !usable);
  if (!usable) {
    cam.pause();
    cam.removeAttribute('src');
    cam.load();
    cam.classList.add('hidden');
    return;
  }
  const s = state.settings || {};
  camOpts.pos = s.cameraPos || 'br';
  camOpts.size = Number(s.cameraSize) || 0.22;
  $('#edCamShow').checked = true;
  $('#edCamSize').value = String(camOpts.size);
  cam.preload = 'auto';
  cam.src = media(clip.camPath);
  renderCam();
}

function renderCam() {
  const cam = $('#edCam');
  cam.className = 'cam-pip ' + camOpts.pos + (camOpts.show ? '' : ' hidden');
  cam.style.width = camOpts.size * 100 + '%';
  $$('#edCamPos [data-v]').forEach((b) => b.classList.toggle('on', b.dataset.v === camOpts.pos));
}

$('#edCamShow').addEventListener('change', (e) => {
  camOpts.show = e.target.checked;
  renderCam();
  queueVertPreview();
});
$('#edCamPos').addEventListener('click', (e) => {
  const b = e.target.closest('[data-v]');
  if (!b) return;
  camOpts.pos = b.dataset.v;
  renderCam();
  queueVertPreview();
});
$('#edCamSize').addEventListener('input', (e) => {
  camOpts.size = Number(e.target.value);
  renderCam();
  queueVertPreview();
});

$('#edVertical').addEventListener('change', (e) => {
  $('#edVertBox').classList.toggle('hidden', !e.target.checked);
  if (e.target.checked) queueVertPreview();
});
$('#edLayout').addEventListener('change', () => queueVertPreview());

function queueVertPreview() {
  if (!$('#edVertical').checked || !state.current) return;
  clearTimeout(vertTimer);
  vertTimer = setTimeout(runVertPreview, 350);
}

async function runVertPreview() {
  vertTimer = null;
  if (vertBusy) {
    queueVertPreview();
    return;
  }
  const clip = state.current;
  if (!clip) return;
  vertBusy = true;
  const chosen = $('#edLayout').value;
  const auto = chosen === 'auto';
  try {
    const a = await vor.lib.previewFrame(clip.id, exportOpts(), edVideo.currentTime || 0);
    // A frame of a clip that is no longer open is not this clip's preview.
    if (!state.current || state.current.id !== clip.id) return;
    $('#edVertPrev').style.visibility = '';
    $('#edVertPrev').src = media(a.path, a.v);
    const label = (ED_LAYOUTS.find(([v]) => v === a.layout) || [null, a.layout == null ? '' : String(a.layout)])[1];
    $('#edVertNote').textContent =
      (auto ? 'Automatisch: ' : '') +
      label +
      (auto && a.layout === 'camtop' ? ' — camera gevonden en bovenaan gezet' : '') +
      (!clip.camera && auto ? ' — geen camera in deze clip' : '');
  } catch (e) {
    if (state.current && state.current.id === clip.id) $('#edVertNote').textContent = e && e.message ? e.message : String(e);
  } finally {
    vertBusy = false;
  }
}
