// Waits on the page's own state, never on a fixed time, so that a loaded
// machine only makes a test slower. What a check that something did NOT
// happen waits for: every bridge call answered, no transition or finite
// animation running, and the same calls and answers over two frames in a
// row: anything the page was about to do has been done by then.
export async function settled(page) {
  await page.evaluate(() => delete window.__settledState);
  await page.waitForFunction(() => {
    const pending = window.__pending ?? 0;
    const moving = document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity);
    const state = `${window.__calls?.length ?? 0}:${pending}`;
    const same = window.__settledState === state;
    window.__settledState = state;
    return pending === 0 && !moving && same;
  }, undefined, { polling: 'raf' });
}
