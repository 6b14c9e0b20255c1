#!/usr/bin/env node
// The main window's page with long lists, in Debian's Chromium.
//
// Not a test. The page runs with the browser tests' fake shell and in-page
// project (web/e2e/fakeBridge.js, web/e2e/fixture.mjs) at the main window's
// opening size, in three scenes: 20,000 and 200,000 changed files, and a save
// point of 20,000 changes shown in the inspector. Per scene and page build it
// prints the medians over BENCH_ROUNDS rounds (default 3) of:
//   shown     ms from the answer of get_status (get_savepoint_changes for the
//             inspector scene) to the first frame that shows the list;
//   key       ms from a key press in the note field to the next frame (median of 9 keys);
//   chip      ms from a click on a kind chip to the next frame (changes scenes);
//   end       ms from End on a focused row to the frame that shows the last row;
//   rows      list rows in the document, after scrolling to the end;
//   idle      CPU of the whole browser process tree over 10 s at rest, in % of one core;
//   timers    ms of the page's main-thread work that one minute of its own timers
//             causes at rest (faked clock run forward by 60 s);
//   heap      the page's JavaScript heap at rest, MiB;
//   peak      peak proportional set size of the whole browser process tree, MiB
//             (sampled every 100 ms from /proc).
// Pairing: BENCH_BASELINE=<dist folder> adds the same figures for another
// build of the page (say, main's: `git archive main web | tar -x -C /tmp/b`,
// then `npx vite build` there); the two alternate which goes first in every
// round, each in a fresh browser. A figure that took longer than the bound
// (BENCH_BOUND_MS, default 120000) reads ">bound".
//
//   node bench/page_lists/bench.mjs [--only 20000|200000|inspector]
import { createRequire } from 'node:module';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const web = join(root, 'web');
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');
const { serve } = await import(join(web, 'e2e', 'server.mjs'));
const { withFixture } = await import(join(web, 'e2e', 'fixture.mjs'));
const { windowSizes } = await import(join(web, 'e2e', 'screens.mjs'));

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const BOUND = Number(process.env.BENCH_BOUND_MS ?? 120_000);
const bridge = readFileSync(join(web, 'e2e', 'fakeBridge.js'), 'utf8');
const viewport = windowSizes(readFileSync(join(root, 'src', 'shell', 'window_labels.cpp'), 'utf8')).main;

const SCENES = [
  { name: '20000', fx: { changeCount: 20_000 }, list: '.changes-col .crows', rows: '.changes-col .crow:not(.placeholder)' },
  { name: '200000', fx: { changeCount: 200_000 }, list: '.changes-col .crows', rows: '.changes-col .crow:not(.placeholder)' },
  { name: 'inspector', fx: { spChangeCount: 20_000, changes: [] }, list: '.insp-list .file-tree', rows: '.insp-list .file-tree li:not([aria-hidden])' },
];

// In the page: the first answer of the watched command waits until the bench
// releases it (the page has painted its loading state by then, as when the
// real engine takes a while); then the first frame whose list has rows is timed.
const PROBE = (command, rows) => `
(() => {
  const answers = window.__answers;
  const inner = answers[${JSON.stringify(command)}];
  let first = true;
  answers[${JSON.stringify(command)}] = (args) => {
    if (!first) return inner(args);
    first = false;
    return new Promise((resolve) => {
      window.__release = () => {
        window.__answeredAt = performance.now();
        resolve(inner(args));
        const poll = () => {
          if (document.querySelector(${JSON.stringify(rows)})) requestAnimationFrame(() => (window.__shownAt = performance.now()));
          else requestAnimationFrame(poll);
        };
        requestAnimationFrame(poll);
      };
    });
  };
  // The next frame after an input event: what a user waits for after a key or a click.
  window.__lastFrameAfter = null;
  window.__markFrom = (t0) => requestAnimationFrame(() => setTimeout(() => (window.__lastFrameAfter = performance.now() - t0), 0));
})();`;

function descendants(pid) {
  const kids = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(name));
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(kids.get(out[i]) ?? []));
  return out;
}
const pssKiB = (pid) => {
  try {
    return Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
  } catch {
    return 0;
  }
};
/** utime + stime in clock ticks (100 per second on Linux). */
const cpuTicks = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
};

async function waitFor(page, fn, arg) {
  const handle = await page.waitForFunction(fn, arg, { timeout: BOUND, polling: 50 }).catch(() => null);
  return handle ? handle.jsonValue() : null;
}

/** ms from an input event to the next frame, or null past the bound. */
async function frameAfter(page, act) {
  await page.evaluate(() => {
    window.__lastFrameAfter = null;
    const once = (e) => {
      window.__markFrom(e.timeStamp);
    };
    document.addEventListener('keydown', once, { capture: true, once: true });
    document.addEventListener('pointerdown', once, { capture: true, once: true });
  });
  await act();
  return waitFor(page, () => window.__lastFrameAfter);
}

const median = (xs) => {
  const v = xs.filter((x) => x !== null).sort((a, b) => a - b);
  if (v.length < xs.length) return null;
  return v.length % 2 ? v[v.length >> 1] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

/**
 * ms of main-thread work that one minute of the page's own timers causes at
 * rest (the 30 s clock, the 700 ms and 15 s polls, the 60 s reads): the clock
 * is faked and run forward a minute at once, then the page finishes its work.
 */
async function timerWork(browser, url, scene) {
  const context = await browser.newContext({ viewport, locale: 'en-US' });
  try {
    await context.clock.install();
    await context.addInitScript(`localStorage.setItem('corvane.lang', 'en'); ${withFixture(scene.fx)}`);
    await context.addInitScript(bridge);
    const page = await context.newPage();
    await page.goto(url);
    if (!(await waitFor(page, (sel) => document.querySelector(sel) && document.querySelectorAll('li.placeholder').length === 0 || null, scene.rows))) return null;
    await page.waitForTimeout(2000);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    // Work under way runs to its end while the test waits; a call then queues behind it.
    const quiet = async () => {
      await page.waitForTimeout(3000);
      await page.evaluate(() => 0);
    };
    await quiet();
    const before = await busy();
    await page.clock.runFor(60_000);
    await quiet();
    return (await busy() - before) * 1000;
  } finally {
    await context.close();
  }
}

async function measure(url, scene) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
  });
  // The browser runs as a child of this process: its tree is our descendants.
  const browserTree = () => descendants(process.pid).slice(1);
  let peak = 0;
  const sampler = setInterval(() => (peak = Math.max(peak, browserTree().reduce((s, p) => s + pssKiB(p), 0))), 100);
  const out = {};
  try {
    const context = await browser.newContext({ viewport, locale: 'en-US' });
    const command = scene.name === 'inspector' ? 'get_savepoint_changes' : 'get_status';
    await context.addInitScript(`localStorage.setItem('corvane.lang', 'en'); ${withFixture(scene.fx)}\n${PROBE(command, scene.rows)}`);
    await context.addInitScript(bridge);
    const page = await context.newPage();
    await page.goto(url);
    await waitFor(page, () => typeof window.__release === 'function' || null);
    await page.waitForTimeout(500);
    await page.evaluate(() => window.__release());
    out.shown = await waitFor(page, () => (window.__shownAt === undefined ? null : window.__shownAt - window.__answeredAt));
    if (out.shown === null) return out;
    const list = page.locator(scene.list);

    // The note field of an older build is an input.
    const note = page.locator('.composer .note-field, .composer input');
    await note.focus();
    const keys = [];
    for (const ch of 'sketches') keys.push(await frameAfter(page, () => page.keyboard.press(ch)));
    keys.push(await frameAfter(page, () => page.keyboard.press('Backspace')));
    out.key = median(keys);

    if (scene.name !== 'inspector') {
      const chip = page.locator('.changes-col .chips .chip.kind-added');
      const box = await chip.boundingBox();
      out.chip = await frameAfter(page, () => page.mouse.click(box.x + box.width / 2, box.y + box.height / 2));
      const all = await page.locator('.changes-col .chips .chip').first().boundingBox();
      await frameAfter(page, () => page.mouse.click(all.x + all.width / 2, all.y + all.height / 2));
    }

    // A build without windowed rows has no row to focus: its rows are all there anyway.
    const firstRow = list.locator('li[data-row="0"]');
    if (await firstRow.count()) {
      await firstRow.focus();
      out.end = await frameAfter(page, () => page.keyboard.press('End'));
      out.reachedEnd = await list.evaluate((el) => document.activeElement?.getAttribute('data-row') === String(Number(el.dataset.count) - 1));
    }
    out.rows = await list.evaluate((el) => el.querySelectorAll('li:not([aria-hidden]):not(.placeholder)').length);

    await page.mouse.move(0, 0);
    await page.waitForTimeout(1000);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const cpu = () => browserTree().reduce((s, p) => s + cpuTicks(p), 0);
    const before = cpu();
    const started = Date.now();
    await page.waitForTimeout(10_000);
    const ticks = cpu() - before;
    // Ticks of 10 ms over the seconds waited: per cent of one core.
    out.idle = ticks / ((Date.now() - started) / 1000);
    const metrics = (await cdp.send('Performance.getMetrics')).metrics;
    out.heap = metrics.find((m) => m.name === 'JSHeapUsedSize').value / 2 ** 20;
    await context.close();
    out.timers = await timerWork(browser, url, scene);
    return out;
  } finally {
    clearInterval(sampler);
    out.peak = peak / 1024;
    await browser.close();
  }
}

const fmt = (v, digits = 0) => (v === undefined ? '-' : v === null ? `>${BOUND}` : typeof v === 'boolean' ? String(v) : v.toFixed(digits));

async function main() {
  const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : null;
  const builds = [{ name: 'this', dist: join(web, 'dist') }];
  if (process.env.BENCH_BASELINE) builds.push({ name: 'baseline', dist: resolve(process.env.BENCH_BASELINE) });
  for (const b of builds) {
    if (!existsSync(join(b.dist, 'index.html'))) throw new Error(`no page build in ${b.dist} (npm run build in web/)`);
    b.server = await serve(b.dist);
  }
  const loadavg = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`viewport ${viewport.width}x${viewport.height}, ${ROUNDS} rounds, load average ${loadavg}`);
  console.log('scene      build     shown    key   chip    end  rows  idle%  timers  heapMiB  peakMiB  lastRow');
  try {
    for (const scene of SCENES.filter((s) => !only || s.name === only)) {
      const runs = Object.fromEntries(builds.map((b) => [b.name, []]));
      for (let round = 0; round < ROUNDS; round++) {
        const order = round % 2 ? [...builds].reverse() : builds;
        for (const b of order) runs[b.name].push(await measure(`${b.server.url}/`, scene));
      }
      for (const b of builds) {
        const r = runs[b.name];
        const m = (k) => (r.every((x) => x[k] === undefined) ? undefined : median(r.map((x) => x[k] ?? null)));
        console.log(
          `${scene.name.padEnd(10)} ${b.name.padEnd(8)} ${fmt(m('shown')).padStart(6)} ${fmt(m('key'), 1).padStart(6)} ${fmt(m('chip'), 1).padStart(6)} ` +
            `${fmt(m('end'), 1).padStart(6)} ${fmt(m('rows')).padStart(5)} ${fmt(m('idle'), 1).padStart(6)} ${fmt(m('timers')).padStart(7)} ${fmt(m('heap'), 1).padStart(8)} ${fmt(m('peak')).padStart(8)}  ${r.every((x) => x.reachedEnd) ? 'reached' : '-'}`,
        );
      }
    }
  } finally {
    for (const b of builds) await b.server.close();
  }
}

await main();
