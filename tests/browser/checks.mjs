// Checks of how the page looks, run in the page: contrast, and what sticks out or overlaps.

// Texts on the page whose contrast with what is behind them is under 4.5:1.
export function lowContrast(page) {
  return page.evaluate(() => {
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return [r, g, b, a];
    };
    const luminance = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const behind = (element) => {
      for (let e = element; e; e = e.parentElement) {
        const color = rgba(getComputedStyle(e).backgroundColor);
        if (color[3] >= 0.5) return color;
      }
      return [255, 255, 255, 1];
    };
    const found = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node; (node = walk.nextNode());) {
      const element = node.parentElement;
      if (!node.textContent.trim() || element.closest('select') || !element.checkVisibility()) continue;
      const [a, b] = [luminance(rgba(getComputedStyle(element).color)), luminance(behind(element))];
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < 4.5) found.push(`${JSON.stringify(node.textContent.trim().slice(0, 30))}: ${ratio.toFixed(2)}`);
    }
    return found;
  });
}

// What sticks out or overlaps, as a list of findings (empty when the page fits).
export function misfits(page) {
  return page.evaluate(() => {
    const found = [];
    const box = (e) => e.getBoundingClientRect();
    const root = document.documentElement;
    if (root.scrollWidth > innerWidth) found.push(`the page is ${root.scrollWidth} px wide in a ${innerWidth} px window`);
    const screen = box(document.getElementById('screen'));
    if (screen.left < 0 || screen.right > innerWidth) found.push(`the screen spans ${screen.left} to ${screen.right}`);
    for (const object of document.querySelectorAll('#screen [data-object]')) {
      const b = box(object);
      if (b.left < screen.left - 1 || b.right > screen.right + 1 || b.top < screen.top - 1 || b.bottom > screen.bottom + 1)
        found.push(`${object.dataset.object} sticks out of the screen`);
    }
    const controls = [...document.querySelectorAll('#controls > *, #log-tools button, #log-tools label')].map((e) => [e, box(e)]);
    for (let i = 0; i < controls.length; i++) {
      const [e, a] = controls[i];
      if (a.right > innerWidth + 1) found.push(`${e.textContent.trim()} runs out of the window`);
      for (const [f, b] of controls.slice(i + 1))
        if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1)
          found.push(`${e.textContent.trim()} overlaps ${f.textContent.trim()}`);
    }
    const log = box(document.getElementById('log'));
    if (log.height < 200 || log.width < 300) found.push(`the log is only ${log.width}x${log.height}`);
    return found;
  });
}
