// Clicks the way a user can: only on what is drawn on top at that moment.
// Playwright's own click scrolls any box to bring its target in and clicks
// through whatever clips it, so a menu cut off by a scrolling strip would
// still be "clicked". Here nothing is scrolled: the centre of the target
// must lie in the window and the element drawn there must be the target or
// one of its descendants.

const WAIT_MS = 5000;

// Where the target is drawn on top, or why it is not (the reason names what covers it).
function topmost(el) {
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  if (r.width === 0 || r.height === 0) return { reason: 'it has no size' };
  if (el.disabled) return { reason: 'it is disabled' };
  if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return { reason: `its centre ${Math.round(x)},${Math.round(y)} is outside the window` };
  const hit = document.elementFromPoint(x, y);
  if (hit && (hit === el || el.contains(hit))) return { x, y };
  const name = (n) => (n ? `${n.tagName.toLowerCase()}${n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\s+/).join('.') : ''}` : 'nothing');
  return { reason: `${name(hit)} is drawn at its centre` };
}

const topmostAt = (locator) => locator.evaluate(topmost);

// Drawn on top at the same place on two frames in a row: the target is not
// still moving (a menu sliding in). `topmost` comes as its source: a page
// function carries none of this module with it.
function restingPoint([el, topmostSource]) {
  const at = (0, eval)(`(${topmostSource})`)(el);
  const last = el.__lastSeenAt;
  el.__lastSeenAt = at;
  return !at.reason && last && !last.reason && last.x === at.x && last.y === at.y ? at : null;
}

async function seenPoint(page, target) {
  const locator = typeof target === 'string' ? page.locator(target) : target;
  await locator.waitFor({ state: 'visible', timeout: WAIT_MS });
  const element = await locator.elementHandle({ timeout: WAIT_MS });
  try {
    await element.evaluate((el) => delete el.__lastSeenAt);
    const point = await page.waitForFunction(restingPoint, [element, topmost.toString()], { polling: 'raf', timeout: WAIT_MS });
    return { locator, ...(await point.jsonValue()) };
  } catch (error) {
    if (error?.name !== 'TimeoutError') throw error;
    const last = await topmostAt(locator);
    throw new Error(`cannot click ${locator}: ${last.reason ?? 'it keeps moving'}`, { cause: error });
  } finally {
    await element.dispose();
  }
}

/** Clicks a selector or locator at its centre once a user could see it there. */
export async function click(page, target, { clickCount = 1, button = 'left' } = {}) {
  const { x, y } = await seenPoint(page, target);
  await page.mouse.click(x, y, { clickCount, button });
}

export const dblclick = (page, target) => click(page, target, { clickCount: 2 });

/** Clicks at a point, after checking that what is drawn there lies within `within`. */
export async function clickAt(page, x, y, within) {
  const locator = typeof within === 'string' ? page.locator(within) : within;
  const inside = await locator.evaluate((el, [px, py]) => {
    const hit = document.elementFromPoint(px, py);
    return !!hit && (hit === el || el.contains(hit));
  }, [x, y]);
  if (!inside) throw new Error(`cannot click at ${Math.round(x)},${Math.round(y)}: nothing of ${locator} is drawn there`);
  await page.mouse.click(x, y);
}

/** The element's centre is covered by something else, or lies outside the window. */
export async function hiddenFromUser(page, target) {
  const locator = typeof target === 'string' ? page.locator(target) : target;
  return !!(await topmostAt(locator)).reason;
}

/** What a user does with the wheel before clicking further down a long list or page. */
export async function scrollTo(page, target) {
  const locator = typeof target === 'string' ? page.locator(target) : target;
  await locator.waitFor({ state: 'attached' });
  await locator.evaluate((el) => el.scrollIntoView({ block: 'center', inline: 'nearest' }));
}

/** Tab and Shift+Tab, more times than the modal has controls: the focus never leaves `selector`. */
export async function staysInside(page, selector, presses, equal) {
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press(key);
      const where = await page.evaluate((sel) => {
        const el = document.activeElement;
        return el?.closest(sel) ? null : `${el?.tagName} ${el?.className ?? ''} ${el?.textContent?.slice(0, 30) ?? ''}`;
      }, selector);
      equal(where, null, `${key} ${i + 1} stays in ${selector}`);
    }
  }
}
