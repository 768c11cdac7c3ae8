// How the view fits the screen: at a phone's width and at 1280 px, nothing sticks out of the
// window, the panel's objects stay inside its screen, no two controls overlap, the log is there;
// the zoom, the favicon and the contrast of every text. Leaves the screenshots that docs/ holds.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { OSTREL, OUT_DIR, WAIT_MS, openBrowser, scratchDir, startSim } from './harness.mjs';
import { lowContrast, misfits } from './checks.mjs';

const SIZES = [
  ['phone', 390, 844],
  ['1280', 1280, 800],
];

describe('the view at a phone\'s width and at 1280 px', () => {
  let sim;
  let browser;
  let page;
  let dir;

  before(async () => {
    dir = scratchDir('look');
    const images = join(dir, 'images');
    mkdirSync(images);
    for (const name of ['1.gif', '2.gif'])
      copyFileSync(new URL(`../../tools/panel_sim/demo_images/${name}`, import.meta.url), join(images, name));
    sim = await startSim(['--web', '0', '--serve', '--images', images, '-s', '/dev/null', '--', OSTREL]);
    browser = await openBrowser();
    page = browser.page;
    await page.goto(sim.url);
    await page.waitForSelector('#screen[data-page="ostrel_demo"]', { timeout: WAIT_MS });
    await page.click('[data-object="b1"]');
    await page.waitForSelector('[data-object="a1"].drawn img', { timeout: WAIT_MS });
    await page.mouse.move(0, 0);
  });

  after(async () => {
    await browser?.close();
    await sim?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  for (const [name, width, height] of SIZES)
    it(`fits a window ${width} px wide, the panel scaled to it; the screenshot`, async () => {
      await page.setViewportSize({ width, height });
      await page.waitForFunction((w) => {
        const screen = document.getElementById('screen').getBoundingClientRect();
        return screen.width > 0 && screen.right <= w;
      }, width, { timeout: WAIT_MS });
      await page.waitForTimeout(200);
      assert.deepEqual(await misfits(page), []);
      const screen = await page.locator('#screen').boundingBox();
      // Fit: the screen takes most of the width a phone has, and stands whole in the window.
      if (width < 900) assert.ok(screen.width > width * 0.8, `screen ${screen.width} px`);
      assert.ok(screen.y + screen.height <= height, 'the screen is in the window without scrolling');
      if (width >= 900) {
        const log = await page.locator('#log').boundingBox();
        assert.ok(log.y + log.height > height - 60, `the log ends at ${log.y + log.height} of ${height}`);
      }
      assert.deepEqual(await lowContrast(page), []);
      await page.screenshot({ path: join(OUT_DIR, `panel-view-${name}.png`) });
    });

  it('zooms: 100% draws a panel pixel as a pixel, fit scales it back', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.selectOption('#zoom', '1');
    await page.waitForFunction(() => document.getElementById('screen').getBoundingClientRect().width === 480 + 20, null,
      { timeout: WAIT_MS });
    const button = await page.locator('[data-object="b1"]').boundingBox();
    assert.equal(Math.round(button.width), 76);
    await page.selectOption('#zoom', 'fit');
    await page.waitForFunction(() => document.getElementById('screen').getBoundingClientRect().width > 600, null,
      { timeout: WAIT_MS });
  });

  it('has a favicon, and tooltips that say what acks and replies do', async () => {
    const icon = await page.evaluate(async () => {
      const link = document.querySelector('link[rel="icon"]');
      const response = await fetch(link.href);
      return [response.status, response.headers.get('content-type')];
    });
    assert.deepEqual(icon, [200, 'image/svg+xml']);
    assert.match(await page.getAttribute('#acks-switch', 'title'), /answers each set with C\+/);
    assert.match(await page.getAttribute('#replies-switch', 'title'), /query times out/);
  });
});
