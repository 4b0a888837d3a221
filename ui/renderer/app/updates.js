// The program's own updates: the box in the title bar and the panel
// "App & updates" of the settings, both drawn from the last UpdateStatus
// (state.upd). The program checks, downloads and installs; the page only
// shows where it stands and passes the user's two clicks on.

function updPct(p) {
  return Math.round((Number(p) || 0) * 100);
}

const UPD_LINE = {
  checking: () => 'Zoeken naar updates…',
  uptodate: () => 'Je hebt de nieuwste versie.',
  downloading: (u) => 'Update ' + (u.available || '') + ' downloaden (' + updPct(u.progress) + '%)…',
  ready: (u) => 'Versie ' + (u.available || '') + ' is gedownload en wordt geïnstalleerd bij herstarten.',
  error: (u) => 'Updatefout: ' + (u.error || ''),
};

function renderUpd() {
  const u = state.upd;
  if (!u) return;
  const ready = u.status === 'ready';
  $('#updateBox').classList.toggle('hidden', !(ready || u.status === 'downloading'));
  $('#updTitle').textContent = ready ? 'Versie ' + (u.available || '') + ' staat klaar' : 'Update ' + (u.available || '') + ' downloaden…';
  $('#updBar i').style.width = updPct(u.progress) + '%';
  $('#updBar').classList.toggle('hidden', ready);
  $('#updInstall').classList.toggle('hidden', !ready);
  const line = $('#sUpdState');
  if (line) line.textContent = Object.hasOwn(UPD_LINE, u.status) ? UPD_LINE[u.status](u) : '';
}

// The rows of the panel "App & updates"; the switches are bound like every
// other settings control.
function appPanelHtml() {
  return (
    '<div class="group">' +
    sRow('Starten bij inloggen', 'Vorlek start vanzelf als je je pc aanzet of herstart', sSwitch('autoStart')) +
    sRow('Venster openen bij opstarten', 'Uit = Vorlek start stil op de achtergrond (icoon rechtsonder bij de klok)', sSwitch('autoStartShow')) +
    sRow('Automatisch updaten', null, sSwitch('autoUpdate')) +
    '<div class="set-row"><div class="sr-label"><b id="sVersion">Versie —</b><span id="sUpdState"></span></div>' +
    '<div class="sr-ctl"><button id="sCheckUpd" class="btn sm">Zoek naar updates</button></div></div>' +
    '</div>'
  );
}

$('#setPanels .panel[data-panel="app"]').insertAdjacentHTML('beforeend', appPanelHtml());
$('#sCheckUpd').addEventListener('click', () => vor.upd.check().catch(() => {}));
$('#updInstall').addEventListener('click', () => vor.upd.install().catch(() => {}));
vor.on('upd:status', (st) => {
  state.upd = st;
  renderUpd();
});
