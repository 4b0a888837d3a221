// A windowed list for the long lists that grow with the user's data: only the
// rows in sight, plus about a screen above and below, exist in the page; the
// box's padding stands in for the rows that are not drawn, so the scroll
// height stays that of the whole list. As the user scrolls, the rows that
// leave the window are drawn again from the data for the rows that enter it,
// reusing their elements, so the page's cost no longer grows with the list.
//
// const win = windowedList(box, { scroller, make, draw, free, overscan, unmeasured })
//   box: the element whose children are the items; a CSS grid (columns are
//     read from its tracks) or a single column. Every item has the same height.
//   scroller: the scrolling ancestor of box.
//   make(): a new, empty item element.
//   draw(el, i): makes el (new, or showing another item before) show item i.
//   free(el): optional; called before el shows another item or leaves the page.
//   overscan: screens drawn above and below the one in sight (1).
//   unmeasured: items drawn while the box is not laid out (hidden) (40).
// win.set(count): the list changed (new data, a filter, an order); draws the
//   items of the window again from the data. The scroll position stays.
// win.stop(): hands the box back to other content (drawn items forgotten).
function windowedList(box, { scroller, make, draw, free = null, overscan = 1, unmeasured = 40 }) {
  let on = false;
  let count = 0;
  let from = 0; // the item of els[0]
  let els = [];
  let cols = 1;
  let stride = 0; // from the top of one row to the top of the next
  let gap = 0;
  let width = -1;

  const drop = (el) => {
    if (free) free(el);
    el.remove();
  };

  const measure = () => {
    width = box.clientWidth;
    stride = 0;
    if (!width || !els.length) return false;
    const tracks = getComputedStyle(box).gridTemplateColumns;
    cols = tracks && tracks !== 'none' ? Math.max(1, tracks.trim().split(/\s+/).length) : 1;
    const top = els[0].getBoundingClientRect();
    // The first item of the next row, when it is drawn.
    const next = els[cols - (from % cols)];
    stride = next ? next.getBoundingClientRect().top - top.top : top.height + (parseFloat(getComputedStyle(box).rowGap) || 0);
    gap = Math.max(0, stride - top.height);
    return stride > 0;
  };

  // Makes the drawn elements those of items [a, b), keeping the elements of
  // the items drawn already and reusing the others.
  const sync = (a, b) => {
    const pool = [];
    if (b <= from || a >= from + els.length) {
      pool.push(...els);
      els = [];
    }
    while (els.length && from < a) {
      pool.push(els.shift());
      from++;
    }
    while (els.length && from + els.length > b) pool.push(els.pop());
    if (!els.length) from = a;
    const fresh = (i) => {
      const el = pool.pop() || make();
      if (free && el.isConnected) free(el);
      draw(el, i);
      return el;
    };
    const before = [];
    for (let i = a; i < from; i++) before.push(fresh(i));
    const after = [];
    for (let i = from + els.length; i < b; i++) after.push(fresh(i));
    const first = els[0] || null;
    for (const el of before) box.insertBefore(el, first);
    for (const el of after) box.appendChild(el);
    for (const el of pool) drop(el);
    els = before.concat(els, after);
    from = a;
  };

  const pad = () => {
    if (!stride) {
      box.style.paddingTop = box.style.paddingBottom = '';
      return;
    }
    const rows = Math.ceil(count / cols);
    const first = Math.floor(from / cols);
    const last = Math.ceil((from + els.length) / cols);
    box.style.paddingTop = first * stride + 'px';
    box.style.paddingBottom = Math.max(0, (rows - last) * stride - (last > first ? 0 : gap)) + 'px';
  };

  // The items for the box as it lies in the scroller now.
  const wanted = () => {
    const view = scroller.clientHeight;
    const top = scroller.getBoundingClientRect().top - box.getBoundingClientRect().top;
    const extra = view * overscan;
    const rows = Math.ceil(count / cols);
    const r0 = Math.min(rows, Math.max(0, Math.floor((top - extra) / stride)));
    const r1 = Math.min(rows, Math.max(r0, Math.ceil((top + view + extra) / stride)));
    return [Math.min(count, r0 * cols), Math.min(count, r1 * cols)];
  };

  // measureAgain: the box's size changed, and with it maybe the items'.
  const update = (measureAgain = false) => {
    if (!on) return;
    if (!box.clientWidth) {
      // Not laid out: keep a window at the same place, so what was drawn stays.
      const a = from < count ? from : 0;
      const b = Math.min(count, a + Math.max(unmeasured, els.length));
      if (a !== from || b !== from + els.length) sync(a, b);
      pad();
      return;
    }
    if (measureAgain === true || box.clientWidth !== width || !stride) {
      if (!els.length) sync(0, Math.min(count, unmeasured));
      if (!measure()) return pad();
    }
    const [a, b] = wanted();
    if (a !== from || b !== from + els.length) sync(a, b);
    pad();
  };

  scroller.addEventListener('scroll', () => update(), { passive: true });
  const watch = new ResizeObserver(() => update(true));
  watch.observe(box, { box: 'border-box' });
  watch.observe(scroller);

  return {
    set(n) {
      if (!on) {
        box.textContent = '';
        els = [];
        from = 0;
        on = true;
      }
      count = Math.max(0, n);
      while (els.length && from + els.length > count) drop(els.pop());
      els.forEach((el, k) => {
        if (free) free(el);
        draw(el, from + k);
      });
      update();
    },
    stop() {
      on = false;
      for (const el of els) if (free) free(el);
      els = [];
      from = 0;
      count = 0;
      box.style.paddingTop = box.style.paddingBottom = '';
    },
  };
}
