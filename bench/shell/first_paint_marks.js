// Injected by the first-paint bench (CORVANE_TEST_SCRIPT): notes in the page's
// console, as epoch milliseconds, when the page reaches each step of its start.
(() => {
  const at = (ms) => (performance.timeOrigin + ms).toFixed(1);
  const mark = (step, ms = performance.now()) => console.log(`page-mark ${step} ${at(ms)}`);
  mark('navigation', 0);
  mark('script');
  document.addEventListener('DOMContentLoaded', () => mark('dom-ready'));
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) if (entry.name === 'first-contentful-paint') mark('first-paint', entry.startTime);
    }).observe({ type: 'paint', buffered: true });
  } catch {
    // No paint timing in this engine: the bench reads the screen instead.
  }
  // The first frame a user can use: the landing view, or the open project's
  // history (the landing view shows while the open projects are restored).
  const views = { landing: '.landing h2', project: '.project-view:not([hidden]) .sp-row' };
  const watch = new MutationObserver(() => {
    for (const [view, selector] of Object.entries(views)) {
      if (!document.querySelector(selector)) continue;
      delete views[view];
      mark(`content-${view}`);
      requestAnimationFrame(() => requestAnimationFrame(() => mark(`meaningful-${view}`)));
    }
    if (!Object.keys(views).length) watch.disconnect();
  });
  watch.observe(document, { childList: true, subtree: true });
})();
