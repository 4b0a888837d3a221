// Helpers every view uses: lookup, escaping, formats, toasts and guard.

function $(sel, root) {
  return (root || document).querySelector(sel);
}

function $$(sel, root) {
  return Array.from((root || document).querySelectorAll(sel));
}

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every outside text goes through here before it meets markup.
function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

function media(path, version) {
  return vorMedia(path, version === undefined || version === null ? '' : String(version));
}

const KIND_LABEL = {
  clip: 'Clip',
  recording: 'Opname',
  edit: 'Bewerkt',
  screenshot: 'Screenshot',
  montage: 'Project',
  gif: 'GIF',
  import: 'Geïmporteerd',
};

const FOLDER_COLORS = ['#7c5cff', '#22d3ee', '#22c55e', '#f5a524', '#ff4d6d', '#ec4899', '#94a3b8'];
// The one colour form a style may take from stored or outside data.
const HEX_COLOUR = /^#[0-9a-f]{6}$/i;

const pad2 = (n) => String(n).padStart(2, '0');

function fmtDur(s) {
  let t = Math.round(Number(s) || 0);
  if (t < 0) t = 0;
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const sec = t % 60;
  return h > 0 ? h + ':' + pad2(m) + ':' + pad2(sec) : m + ':' + pad2(sec);
}

function fmtTime(s) {
  // Whole tenths first, so 59.96 carries into the next minute.
  const tenths = Math.max(0, Math.round((Number(s) || 0) * 10));
  const m = Math.floor(tenths / 600);
  const rest = (tenths - m * 600) / 10;
  return m + ':' + rest.toFixed(1).padStart(4, '0');
}

function fmtSize(b) {
  const n = Number(b) || 0;
  const one = (x) => x.toFixed(1).replace(/\.0$/, '');
  if (n >= 1024 ** 3) return one(n / 1024 ** 3) + ' GB';
  if (n >= 1024 ** 2) return one(n / 1024 ** 2) + ' MB';
  return Math.round(n / 1024) + ' kB';
}

// One formatter: building one per call costs about a millisecond each.
const DATE_NL = new Intl.DateTimeFormat('nl-NL', { day: 'numeric', month: 'short', year: 'numeric' });

function ago(ts) {
  const d = Date.now() - Number(ts);
  if (!(d >= 60000)) return 'zojuist';
  if (d < 3600000) return Math.floor(d / 60000) + ' min geleden';
  if (d < 86400000) return Math.floor(d / 3600000) + ' uur geleden';
  if (d < 7 * 86400000) return Math.floor(d / 86400000) + ' d geleden';
  return DATE_NL.format(new Date(Number(ts)));
}

function fmtLen(s) {
  let n = Number(s);
  if (!n || !isFinite(n)) n = 30;
  if (n >= 3600 && n % 3600 === 0) return n / 3600 + ' uur';
  if (n >= 60 && n % 60 === 0) return n / 60 + ' min';
  return n + 's';
}

function timeLeft(ts) {
  const left = Math.max(0, Number(ts) - Date.now() / 1000);
  if (left > 86400) return Math.floor(left / 86400) + ' dagen';
  if (left > 3600) return Math.floor(left / 3600) + ' uur';
  return Math.max(1, Math.floor(left / 60)) + ' min';
}

function toast(title, sub = '', kind = 'ok') {
  const el = document.createElement('div');
  el.className = 'toast ' + esc(kind);
  el.innerHTML = '<b>' + esc(title) + '</b>' + (sub ? '<div class="sub">' + esc(sub) + '</div>' : '');
  $('#toasts').appendChild(el);
  setTimeout(() => el.remove(), 4200);
}

function friendlyErr(message) {
  const text = message === null || message === undefined ? '' : String(message);
  if (/onbekend api-pad/i.test(text)) {
    const site = (state.settings && state.settings.serverUrl) || 'https://vorlek.app';
    return 'Deze functie staat nog niet op de server. Upload de nieuwste website-update op ' + site + '.';
  }
  return text;
}

// Replaces what a list shows. The pictures of the drawing it replaces let go
// of their decoded images at once: otherwise each stays in memory until the
// script collector reaches its element, and views drawn again and again grow
// the page by tens of megabytes a pass.
function replaceList(el, html) {
  const old = el.getElementsByTagName('img');
  const gone = old.length ? Array.from(old) : null;
  el.innerHTML = html;
  if (gone) for (const img of gone) img.removeAttribute('src');
}

// Runs a user-started call; a failure becomes an error toast and null.
async function guard(action, errTitle = 'Er ging iets mis') {
  try {
    return await action();
  } catch (e) {
    toast(errTitle, friendlyErr(e && e.message), 'err');
    return null;
  }
}

// The program's own notices. "busy" and "game" are for the overlay window only.
vor.on('toast', (t) => {
  if (!t || t.kind === 'busy' || t.kind === 'game') return;
  toast(t.title, t.sub || '', t.kind === 'rec' ? 'warn' : t.kind || 'ok');
});

// One part of a cloud route (a user name, a slug, a game). The program's
// route rule refuses ' ( ) ! ~ * as they are, so those are encoded as well.
function routePart(text) {
  const s = text === null || text === undefined ? '' : String(text);
  return encodeURIComponent(s).replace(/[!'()*~]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

// ---- style values from the cloud service
// Backgrounds, frame and name colours come from other users' profiles. They
// are accepted only in a few plain forms and then set on one style property
// through the DOM, never pasted into a style attribute.

const STYLE_NUM = '-?(?:\\d+\\.?\\d*|\\.\\d+)%?';
const STYLE_COLOUR = new RegExp(
  '^(?:#(?:[0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})' +
    `|(?:rgba?|hsla?)\\(\\s*${STYLE_NUM}(?:\\s*[,\\s]\\s*${STYLE_NUM}){2}(?:\\s*[,/]\\s*${STYLE_NUM})?\\s*\\))$`,
  'i'
);
const STYLE_STOP_AT = new RegExp(`^(?:\\s+${STYLE_NUM}){0,2}$`);
const STYLE_LINEAR_DIR = /^(?:-?(?:\d+\.?\d*|\.\d+)(?:deg|turn|rad)|to\s+(?:left|right|top|bottom)(?:\s+(?:left|right|top|bottom))?)$/i;
const STYLE_RADIAL_SHAPE = /^(?:circle|ellipse)(?:\s+at\s+(?:center|left|right|top|bottom)(?:\s+(?:center|left|right|top|bottom))?)?$/i;

// Splits at the commas that are not inside parentheses.
function styleArgs(text) {
  const out = [];
  let depth = 0;
  let from = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '(') depth++;
    else if (c === ')') depth--;
    else if (c === ',' && depth === 0) {
      out.push(text.slice(from, i).trim());
      from = i + 1;
    }
    if (depth < 0) return null;
  }
  if (depth !== 0) return null;
  out.push(text.slice(from).trim());
  return out;
}

function styleColour(v) {
  return STYLE_COLOUR.test(v) ? v : '';
}

// A colour stop: a colour with at most two percentages after it.
function styleStop(part) {
  const m = /^((?:#[0-9a-f]+)|(?:(?:rgba?|hsla?)\([^()]*\)))(.*)$/i.exec(part);
  return !!m && !!styleColour(m[1]) && STYLE_STOP_AT.test(m[2]);
}

function styleGradient(v) {
  const m = /^(linear|radial)-gradient\((.*)\)$/i.exec(v);
  if (!m) return '';
  const parts = styleArgs(m[2]);
  if (!parts) return '';
  const first = m[1].toLowerCase() === 'linear' ? STYLE_LINEAR_DIR : STYLE_RADIAL_SHAPE;
  const stops = first.test(parts[0]) ? parts.slice(1) : parts;
  return stops.length >= 2 && stops.every(styleStop) ? v : '';
}

// A picture on the cloud service's own host. The service is https, or plain
// http only when the program itself reaches it that way (a local server).
function stylePicture(v) {
  const m = /^url\(\s*(["']?)([^"'()\\\s]+)\1\s*\)$/i.exec(v);
  const url = serviceUrl(m ? m[2] : v);
  if (!url || url.username || url.password) return '';
  return url.href;
}

// The address as a URL when it lies on the cloud service's own site (the
// serverUrl setting: same scheme, host and port, http or https), else null.
function serviceUrl(address) {
  try {
    const url = new URL(String(address));
    const home = new URL((state.settings && state.settings.serverUrl) || 'https://vorlek.app');
    return url.origin === home.origin && (url.protocol === 'https:' || url.protocol === 'http:') ? url : null;
  } catch (e) {
    return null;
  }
}

// The value of one style property, or '' when the service's value is not one
// of the plain forms. kind: "color" (a colour), "paint" (a colour or a
// gradient), "background" (a colour, a gradient or a picture, as a CSS
// background) and "image" (a picture, as its address).
function safeStyleValue(kind, value) {
  if (typeof value !== 'string') return '';
  const v = value.trim();
  if (!v || v.length > 600) return '';
  if (kind === 'color') return styleColour(v);
  if (kind === 'paint') return styleColour(v) || styleGradient(v);
  if (kind === 'image') return stylePicture(v);
  if (kind === 'background') {
    const pic = stylePicture(v);
    return styleColour(v) || styleGradient(v) || (pic ? 'url(' + JSON.stringify(pic) + ')' : '');
  }
  return '';
}
