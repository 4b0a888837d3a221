// Stream-chat clips: viewers type a command in the stream's chat and the page
// asks the program for a clip. Twitch and Kick chat are read here over the
// page's own WebSockets; YouTube chat arrives from the program as events.
// Every line of the three goes through one filter (command, role, global
// wait, one clip per viewer per minute).

const chat = {
  ws: {},
  last: 0,
  users: new Map(),
  count: 0,
  state: {},
  // Bumped by chatStop, so a reader that was waiting on the network knows a
  // restart happened meanwhile.
  gen: 0,
};
const CHAT_VIEWER_WAIT_MS = 60000;
const CHAT_RETRY_MS = 5000;

function chatSettings() {
  return state.settings || {};
}

function chatSetState(label, text) {
  chat.state[label] = text;
  chatStatus();
}

// Settings hold the service addresses; a trailing "/" is not part of them.
function chatServer(key) {
  return String(chatSettings()[key] || '').trim().replace(/\/+$/, '');
}

// A socket, or a stand-in that only closes when the address is not one a
// WebSocket takes; either way the reader retries like after a failed connect.
function chatOpen(url) {
  try {
    return new WebSocket(url);
  } catch (e) {
    return { close() {} };
  }
}

function chatStop() {
  for (const key of Object.keys(chat.ws)) {
    const ws = chat.ws[key];
    // Without its close handler a stopped socket never reconnects.
    ws.onclose = null;
    try {
      ws.close();
    } catch (e) {
      /* already closed */
    }
  }
  chat.ws = {};
  chat.state = {};
  chat.gen++;
}

function chatStart() {
  chatStop();
  const s = chatSettings();
  const yt = s.chatClip && s.chatYoutube ? String(s.chatYoutube) : '';
  vor.rec.youtube(yt).catch(() => {});
  if (!yt) delete chat.state.YouTube;
  if (s.chatClip) {
    if (s.chatTwitch) chatTwitch(String(s.chatTwitch));
    if (s.chatKick) chatKick(String(s.chatKick));
  }
  chatStatus();
}

function chatTwitch(setting) {
  const channel = String(setting).toLowerCase().replace(/^#/, '').trim();
  const ws = chatOpen(chatServer('chatTwitchServer'));
  chat.ws.twitch = ws;
  chatSetState('Twitch', 'verbinden…');
  if (!(ws instanceof WebSocket)) {
    chatTwitchRetry(ws, setting);
    return;
  }
  ws.onopen = () => {
    ws.send('CAP REQ :twitch.tv/tags');
    ws.send('PASS ' + String(chatSettings().chatTwitchPass || ''));
    ws.send('NICK justinfan' + (10000 + Math.floor(Math.random() * 80000)));
    ws.send('JOIN #' + channel);
  };
  ws.onmessage = (ev) => {
    for (const line of String(ev.data).split('\r\n')) {
      if (line) chatTwitchLine(ws, channel, line);
    }
  };
  ws.onclose = () => chatTwitchRetry(ws, setting);
}

function chatTwitchRetry(ws, setting) {
  chatSetState('Twitch', 'opnieuw verbinden…');
  setTimeout(() => {
    if (chatSettings().chatClip && chat.ws.twitch === ws) chatTwitch(setting);
  }, CHAT_RETRY_MS);
}

const TWITCH_PRIVMSG = /^(?:@(\S*) )?:([^!\s]+)!\S+ PRIVMSG #\S+ :(.*)$/;

function chatTwitchLine(ws, channel, line) {
  if (line.startsWith('PING')) {
    ws.send('PONG :tmi.twitch.tv');
    return;
  }
  if (line.includes(' JOIN #' + channel)) chatSetState('Twitch', 'verbonden met #' + channel);
  const m = TWITCH_PRIVMSG.exec(line);
  if (!m) return;
  const tags = {};
  for (const pair of (m[1] || '').split(';')) {
    const at = pair.indexOf('=');
    if (at > 0) tags[pair.slice(0, at)] = pair.slice(at + 1);
  }
  const roles = (tags.badges || '')
    .split(',')
    .filter(Boolean)
    .map((b) => b.split('/')[0]);
  if (tags.mod === '1') roles.push('moderator');
  chatCommand(tags['display-name'] || m[2], roles, m[3], 'Twitch');
}

async function chatKick(setting) {
  const slug = String(setting).toLowerCase().trim();
  const gen = chat.gen;
  chatSetState('Kick', 'verbinden…');
  let room = null;
  try {
    const answer = await vor.cloud.req('GET', '/api/kick/' + encodeURIComponent(slug));
    if (answer && answer.chatroom !== undefined && answer.chatroom !== null && answer.chatroom !== '') room = answer.chatroom;
  } catch (e) {
    room = null;
  }
  if (gen !== chat.gen) return;
  if (room === null) {
    chatSetState('Kick', 'kanaal niet gevonden');
    return;
  }
  const url =
    chatServer('chatKickServer') +
    '/app/' +
    encodeURIComponent(String(chatSettings().chatKickKey || '')) +
    '?protocol=7&client=js&version=8.4.0&flash=false';
  const ws = chatOpen(url);
  chat.ws.kick = ws;
  if (!(ws instanceof WebSocket)) {
    chatKickRetry(ws, setting);
    return;
  }
  ws.onmessage = (ev) => chatKickMessage(ws, slug, room, ev.data);
  ws.onclose = () => chatKickRetry(ws, setting);
}

function chatKickRetry(ws, setting) {
  chatSetState('Kick', 'opnieuw verbinden…');
  setTimeout(() => {
    if (chatSettings().chatClip && chat.ws.kick === ws) chatKick(setting);
  }, CHAT_RETRY_MS);
}

const KICK_CHAT_EVENT = ['App', 'Events', 'ChatMessageEvent'].join('\\');

function chatKickMessage(ws, slug, room, raw) {
  let msg;
  try {
    msg = JSON.parse(raw);
  } catch (e) {
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  if (msg.event === 'pusher:connection_established') {
    ws.send(JSON.stringify({ event: 'pusher:subscribe', data: { auth: '', channel: 'chatrooms.' + room + '.v2' } }));
  }
  if (msg.event === 'pusher_internal:subscription_succeeded') chatSetState('Kick', 'verbonden met ' + slug);
  if (msg.event === 'pusher:ping') ws.send(JSON.stringify({ event: 'pusher:pong', data: {} }));
  if (msg.event === KICK_CHAT_EVENT) {
    let data = msg.data;
    if (typeof data === 'string') {
      try {
        data = JSON.parse(data);
      } catch (e) {
        return;
      }
    }
    if (!data || typeof data !== 'object') return;
    const sender = data.sender && typeof data.sender === 'object' ? data.sender : {};
    const identity = sender.identity && typeof sender.identity === 'object' ? sender.identity : {};
    const badges = Array.isArray(identity.badges) ? identity.badges : [];
    const roles = badges.map((b) => (b && typeof b === 'object' ? b.type : undefined)).filter((t) => typeof t === 'string');
    const user = sender.username !== undefined && sender.username !== null ? String(sender.username) : 'kijker';
    const text = data.content !== undefined && data.content !== null ? String(data.content) : '';
    chatCommand(user, roles, text, 'Kick');
  }
}

function chatAllowed(roles) {
  if (roles.includes('broadcaster')) return true;
  const who = chatSettings().chatWho;
  if (!who || who === 'all') return true;
  if (who === 'mods') return roles.includes('moderator');
  return ['moderator', 'subscriber', 'vip', 'founder', 'og'].some((r) => roles.includes(r));
}

function chatCommand(user, roles, text, platform) {
  const s = chatSettings();
  const command = String(s.chatCommand || '!clip').trim().toLowerCase();
  if (!String(text).trim().toLowerCase().startsWith(command)) return;
  if (!chatAllowed(roles)) return;
  const now = Date.now();
  const wait = (Number(s.chatCooldown) || 30) * 1000;
  if (now - chat.last < wait) return;
  const name = String(user);
  if (chat.users.has(name) && now - chat.users.get(name) < CHAT_VIEWER_WAIT_MS) return;
  chat.last = now;
  chat.users.set(name, now);
  chat.count++;
  chatStatus();
  vor.rec.save(null, '!clip door ' + name + ' (' + platform + ')').catch(() => {});
}

// The settings panel's rows; its controls are saved by the settings view's
// own binding of data-s controls.
function chatPanel() {
  const pane = $('.panel[data-panel="chatclip"]');
  if (!pane || pane.querySelector('[data-s="chatClip"]')) return;
  const row = (label, hint, control, hintId) =>
    '<div class="set-row"><div><b>' + label + '</b>' +
    (hint || hintId ? '<span' + (hintId ? ' id="' + hintId + '"' : '') + '>' + hint + '</span>' : '') +
    '</div>' + control + '</div>';
  const text = (key, ph) => '<input type="text" data-s="' + key + '" placeholder="' + ph + '" autocomplete="off" spellcheck="false">';
  pane.insertAdjacentHTML(
    'beforeend',
    '<h2>Stream-chat (!clip)</h2>' +
      '<p class="muted">Kijkers typen <b>!clip</b> in je chat op Twitch, YouTube of Kick, en Vorlek slaat dat moment meteen op. Je hoeft niet in te loggen.</p>' +
      '<div class="group">' +
      row('!clip uit de chat', 'Uit', '<label class="switch"><input type="checkbox" data-s="chatClip"><i></i></label>', 'sChatState') +
      row('Twitch-kanaal', 'Je kanaalnaam, bijv. mijnkanaal', text('chatTwitch', 'kanaalnaam')) +
      row('YouTube-kanaal', 'Je @naam of de link van je livestream. Vorlek vindt je stream zelf zodra je live gaat.', text('chatYoutube', '@kanaalnaam')) +
      row('Kick-kanaal', 'Je kanaalnaam op Kick', text('chatKick', 'kanaalnaam')) +
      row('Wie mag clippen?', '', '<select data-s="chatWho"><option value="all">Iedereen</option><option value="subs">Subs, VIP\'s en mods</option><option value="mods">Alleen mods</option></select>') +
      row('Wachttijd tussen clips', 'Zodat je chat niet 50 clips tegelijk maakt',
        '<select data-s="chatCooldown" data-num><option value="15">15 seconden</option><option value="30">30 seconden</option><option value="60">1 minuut</option><option value="120">2 minuten</option></select>') +
      row('Commando', 'Wat kijkers typen', text('chatCommand', '!clip')) +
      '</div>' +
      '<p class="muted small">Chat-clips krijgen de titel "!clip door [naam]", zodat je clippers ze makkelijk terugvinden in je bibliotheek (zoek op <b>!clip</b>).</p>'
  );
  const s = chatSettings();
  for (const el of pane.querySelectorAll('[data-s]')) {
    const v = s[el.dataset.s];
    if (el.type === 'checkbox') el.checked = !!v;
    else el.value = v === null || v === undefined ? '' : v;
  }
}

// Writes the status line under "!clip uit de chat" (drawing the panel's rows
// first when the settings view has just made room for them).
function chatStatus() {
  chatPanel();
  const el = $('#sChatState');
  if (!el) return;
  if (!chatSettings().chatClip) {
    el.textContent = 'Uit';
    return;
  }
  const parts = Object.keys(chat.state).map((label) => label + ': ' + chat.state[label]);
  let line = parts.length ? parts.join(' · ') : 'Vul hieronder je kanaal in';
  if (chat.count > 0) line += ' · ' + chat.count + ' clips';
  el.textContent = line;
}

vor.on('chat:yt', (m) => {
  if (!m || typeof m !== 'object') return;
  const roles = Array.isArray(m.roles) ? m.roles.filter((r) => typeof r === 'string') : [];
  chatCommand(m.user === undefined || m.user === null ? '' : m.user, roles, m.text === undefined || m.text === null ? '' : m.text, 'YouTube');
});
vor.on('chat:ytstate', (text) => chatSetState('YouTube', text === null || text === undefined ? '' : String(text)));

let chatKey = '';
setInterval(() => {
  const s = chatSettings();
  const key = [s.chatClip, s.chatTwitch, s.chatKick, s.chatYoutube].join('|');
  if (key === chatKey) return;
  chatKey = key;
  chatStart();
}, 2000);

chatPanel();
