// The view under steady traffic: a host sets a text 1000 times a second for 5 s, each set
// carrying the time it was sent. The page must keep up: every state it draws is measured against
// that time, and the last one must be on the screen soon after the last set.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { median, openBrowser, scratchDir, startSim } from './harness.mjs';

const RATE = 1000;
const SECONDS = 5;
// The page drew each state within about 100 ms on an idle machine; the bounds leave room for a
// loaded one and still catch a page that falls seconds behind (it once was 39 s).
const FINAL_BOUND_MS = 2000;
const TYPICAL_BOUND_MS = 1000;
const RUN_LIMIT_MS = (SECONDS + 20) * 1000;

describe('the view at 1000 sets a second', () => {
  let sim;
  let browser;
  let page;
  let dir;

  before(async () => {
    dir = scratchDir('flood');
    const layout = join(dir, 'flood.layout');
    writeFileSync(layout, 'panel 480 272\npage main\ntext t 20 20 440 60 text=""\nnumber n 20 100 200 80 value=0\n');
    sim = await startSim(['--web', '0', '--serve', '--layout', layout, '-s', '/dev/null', '--',
      process.execPath, new URL('./flood_host.mjs', import.meta.url).pathname, String(RATE), String(SECONDS)]);
    browser = await openBrowser();
    page = browser.page;
    // Each change of t is stamped with the time of the frame that shows it.
    await page.addInitScript(() => {
      window.drawn = [];
      const waiting = [];
      const stamp = () => {
        const at = Date.now() % 1e9;
        for (const value of waiting.splice(0)) window.drawn.push([value, at]);
      };
      new MutationObserver(() => {
        const t = document.querySelector('[data-object="t"]');
        if (!t || !/^\d+$/.test(t.textContent)) return;
        if (!waiting.length) requestAnimationFrame(stamp);
        waiting.push(Number(t.textContent));
      }).observe(document, { childList: true, characterData: true, subtree: true });
    });
    await page.goto(sim.url);
    // And the moment each state reached the page, as it goes to be drawn.
    await page.evaluate(() => {
      window.arrived = new Map();
      const draw = drawScreen;
      window.drawScreen = (state) => {
        const shown = state.objects.t?.shows;
        if (/^\d+$/.test(shown ?? '')) window.arrived.set(Number(shown), Date.now() % 1e9);
        return draw(state);
      };
    });
  });

  after(async () => {
    await browser?.close();
    await sim?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('draws every state soon after it was set, and the last one within the bound', async () => {
    const done = /^\[host stdout {3}\] last set (\d+) after (\d+) sets in (\d+) ms$/;
    const deadline = Date.now() + RUN_LIMIT_MS;
    let told;
    while (!(told = sim.lines.map((l) => done.exec(l)).find(Boolean))) {
      assert.ok(Date.now() < deadline, `the host did not finish: ${sim.stderr}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const [, last, sets, took] = told.map(Number);
    assert.equal(sets, RATE * SECONDS);
    await page.waitForFunction((v) => window.drawn.some(([value]) => value === v), last, { timeout: FINAL_BOUND_MS * 5 });
    const [drawn, arrived] = await page.evaluate(() => [window.drawn, [...window.arrived]]);
    const reached = new Map(arrived);
    const figures = (lags) => {
      const sorted = [...lags].sort((a, b) => a - b);
      return { median: median(sorted), p95: sorted[Math.floor(sorted.length * 0.95)], max: sorted[sorted.length - 1] };
    };
    const fromSet = figures(drawn.map(([value, at]) => at - value));
    const inPage = figures(drawn.filter(([value]) => reached.has(value)).map(([value, at]) => at - reached.get(value)));
    const final = drawn.find(([value]) => value === last)[1] - last;
    console.log(`${sets} sets in ${took} ms: ${drawn.length} states drawn; from the set to the frame ` +
      `median ${fromSet.median} ms, 95% ${fromSet.p95} ms, max ${fromSet.max} ms; from the stream to the frame ` +
      `median ${inPage.median} ms, 95% ${inPage.p95} ms, max ${inPage.max} ms; the last set drawn after ${final} ms`);
    assert.ok(final < FINAL_BOUND_MS, `the last set was drawn ${final} ms after it was sent`);
    assert.ok(fromSet.p95 < TYPICAL_BOUND_MS, `95% of the states were drawn within ${fromSet.p95} ms of their set`);
    assert.ok(inPage.p95 < TYPICAL_BOUND_MS, `95% of the states were drawn within ${inPage.p95} ms of reaching the page`);
    // The page kept drawing all along, not only at the end.
    assert.ok(drawn.length >= SECONDS * 10, `${drawn.length} states drawn`);
  });

  it('keeps the log bounded and up to date', async () => {
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll('#log .log-line');
      return rows.length && rows[rows.length - 1].textContent.includes('last set ');
    }, null, { timeout: FINAL_BOUND_MS * 5 });
    const rows = await page.locator('#log .log-line').count();
    assert.ok(rows <= 2000, `${rows} rows`);
  });

  it('says so over the screen and in the status line when the simulator ends with its host', async () => {
    assert.deepEqual(await sim.done, { code: 0, signal: null });
    await page.waitForSelector('#overlay[data-why="gone"]:not([hidden])', { timeout: 10000 });
    assert.match(await page.textContent('#overlay'), /The simulator is gone/);
    assert.match(await page.textContent('#status'), /^simulator gone since \d\d:\d\d:\d\d/);
  });
});
