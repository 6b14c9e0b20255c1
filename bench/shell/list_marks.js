// Injected by the real application's list bench (CORVANE_TEST_SCRIPT), after a
// line that sets `window.__listScene` = {count, list, rows}. Notes in the page's
// console, as epoch milliseconds:
//   list-mark opening T    the page sent its first register_project (the
//                          project's opening, before its status is asked);
//   list-mark answered T   the watched list's answer (an array of at least
//                          `count` changes) reached the page, before its parse;
//   list-mark shown T      the first frame after the one whose list has rows;
//   list-mark targets J    where the bench clicks, in page pixels;
//   list-mark frame E T ROW COUNT ROWS
//                          the next frame after each key or click E: the row in
//                          focus, the list's length and its rows in the document.
(() => {
  const scene = window.__listScene;
  const epoch = () => (performance.timeOrigin + performance.now()).toFixed(1);
  const say = (...words) => console.log(`list-mark ${words.join(' ')}`);
  const box = (selector) => {
    const rect = document.querySelector(selector)?.getBoundingClientRect();
    return rect ? [rect.x, rect.y, rect.width, rect.height] : null;
  };
  const shown = () => {
    say('shown', epoch());
    setTimeout(() => {
      const targets = {
        note: box('.composer .note-field'),
        added: box('.changes-col .chips .chip.kind-added'),
        all: box('.changes-col .chips .chip'),
        row: box(`${scene.list} li[data-row="0"]`),
      };
      say('targets', JSON.stringify(targets));
    }, 0);
  };
  // The bridge is frozen, but it encodes every call with JSON.stringify,
  // looked up at each call.
  const stringify = JSON.stringify;
  let opening = false;
  JSON.stringify = function (value, ...rest) {
    if (!opening && value && value.cmd === 'register_project') {
      opening = true;
      say('opening', epoch());
    }
    return stringify.call(this, value, ...rest);
  };
  // The bridge parses every answer with JSON.parse, looked up at each call.
  const parse = JSON.parse;
  let answered = false;
  JSON.parse = function (text, reviver) {
    const at = epoch();
    const value = parse.call(this, text, reviver);
    if (!answered && Array.isArray(value) && value.length >= scene.count && value[0] && 'kind' in value[0]) {
      answered = true;
      say('answered', at);
      const poll = () => requestAnimationFrame(document.querySelector(scene.rows) ? shown : poll);
      requestAnimationFrame(poll);
    }
    return value;
  };
  const after = (event) =>
    requestAnimationFrame(() =>
      setTimeout(() => {
        const list = document.querySelector(scene.list);
        const rows = list ? list.querySelectorAll('li:not([aria-hidden]):not(.placeholder)').length : 0;
        const row = document.activeElement?.getAttribute('data-row') ?? '-';
        say('frame', event.type, epoch(), row, list?.dataset.count ?? '-', rows);
      }, 0),
    );
  document.addEventListener('keydown', after, { capture: true });
  document.addEventListener('click', after, { capture: true });
})();
