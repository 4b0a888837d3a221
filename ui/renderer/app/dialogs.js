// The page's own dialogs: confirmation, one-line text (with colours) and the
// pop-up menu. Each exists once in the document and is filled per call.

// The caller names the red button: guessing it from the question would pick up
// words from clip titles ("Verlaten stad" would give "Verlaten").
function askConfirm(text, okLabel = 'Verwijderen') {
  const modal = $('#confirmModal');
  const ok = $('#confirmOk');
  $('#confirmText').textContent = text;
  ok.textContent = okLabel;
  modal.classList.remove('hidden');
  return new Promise((resolve) => {
    const finish = (answer) => {
      modal.classList.add('hidden');
      document.removeEventListener('keydown', onKey, true);
      modal.removeEventListener('click', onClick);
      resolve(answer);
    };
    // Capture phase, so Enter/Escape are ours first; other handlers still see them.
    const onKey = (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        finish(true);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        finish(false);
      }
    };
    const onClick = (e) => {
      if (e.target === modal || e.target.closest('#confirmCancel')) finish(false);
      else if (e.target.closest('#confirmOk')) finish(true);
    };
    document.addEventListener('keydown', onKey, true);
    modal.addEventListener('click', onClick);
    setTimeout(() => ok.focus(), 30);
  });
}

function askText(title, value = '', withColor = false) {
  const modal = $('#askModal');
  const input = $('#askInput');
  const colors = $('#askColors');
  let color = FOLDER_COLORS[0];
  $('#askTitle').textContent = title;
  input.value = value;
  colors.classList.toggle('hidden', !withColor);
  colors.innerHTML = withColor
    ? FOLDER_COLORS.map(
        (c, i) => `<button type="button" class="swatch${i ? '' : ' on'}" data-c="${esc(c)}" style="background:${esc(c)}"></button>`
      ).join('')
    : '';
  modal.classList.remove('hidden');
  return new Promise((resolve) => {
    const finish = (answer) => {
      modal.classList.add('hidden');
      input.removeEventListener('keydown', onKey);
      modal.removeEventListener('click', onClick);
      resolve(answer);
    };
    const save = () => {
      const text = input.value.trim();
      if (!text) {
        input.focus();
        return;
      }
      finish({ text, color: withColor ? color : null });
    };
    const onKey = (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        save();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        finish(null);
      }
    };
    const onClick = (e) => {
      const sw = e.target.closest('.swatch');
      if (sw) {
        color = sw.dataset.c;
        $$('.swatch', colors).forEach((b) => b.classList.toggle('on', b === sw));
      } else if (e.target.closest('#askOk')) save();
      else if (e.target.closest('#askCancel')) finish(null);
    };
    input.addEventListener('keydown', onKey);
    modal.addEventListener('click', onClick);
    setTimeout(() => {
      input.focus();
      input.select();
    }, 30);
  });
}

let popItems = [];
let popCloser = null;
let popArming = false;

function popMenu(x, y, items) {
  const el = $('#popMenu');
  popItems = items;
  el.innerHTML = items
    .map((it, i) => {
      if (it.sep) return '<div class="pm-sep"></div>';
      const cls = 'pm-item' + (it.danger ? ' danger' : '') + (it.cur ? ' cur' : '');
      const dot = it.color ? `<i class="pm-dot" style="background:${esc(it.color)}"></i>` : '';
      return `<a class="${cls}" data-i="${i}">${dot}<span>${esc(it.label)}${it.cur ? ' ✓' : ''}</span></a>`;
    })
    .join('');
  el.classList.remove('hidden');
  el.style.left = '0px';
  el.style.top = '0px';
  const r = el.getBoundingClientRect();
  el.style.left = Math.min(x, window.innerWidth - 10 - r.width) + 'px';
  el.style.top = Math.min(y, window.innerHeight - 10 - r.height) + 'px';
  // A menu opened while another is open is closed by that menu's closer at the
  // end of this same click; the next click opens it for real.
  if (popCloser || popArming) return;
  popArming = true;
  setTimeout(() => {
    popArming = false;
    popCloser = () => {
      el.classList.add('hidden');
      document.removeEventListener('click', popCloser);
      popCloser = null;
    };
    document.addEventListener('click', popCloser);
  }, 0);
}

$('#popMenu').addEventListener('click', (e) => {
  const a = e.target.closest('.pm-item');
  if (!a) return;
  $('#popMenu').classList.add('hidden');
  const it = popItems[Number(a.dataset.i)];
  if (it && it.fn) it.fn();
});
