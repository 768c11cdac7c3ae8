// The widget demo against the simulated panel, worked from its view in Chromium: what the page
// draws after each click, the wire log, unplug and replug, acks and replies, and the figures.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { OSTREL, OUT_DIR, WAIT_MS, cpuMs, median, openBrowser, scratchDir, startSim } from './harness.mjs';

const GREETING = 'Test get started, please click button';

// Waits until the object shows text (and, for a picture, holds it as its value).
async function shows(page, name, text) {
  await page.waitForFunction(
    ([n, t]) => {
      const element = document.querySelector(`[data-object="${n}"]`);
      return element && element.textContent === t && (element.dataset.kind !== 'picture' || element.dataset.value === t);
    },
    [name, text],
    { timeout: WAIT_MS },
  );
}

// Waits until the wire log holds a line from who ("host", "panel", "stdout", "sim") that is text,
// at least count times.
async function logged(page, who, text, count = 1) {
  await page.waitForFunction(
    ([w, t, c]) =>
      [...document.querySelectorAll(`.log-line[data-who="${w}"] .text`)].filter((e) => e.textContent === t).length >= c,
    [who, text, count],
    { timeout: WAIT_MS },
  );
}

function countLogged(page, who, text) {
  return page.evaluate(
    ([w, t]) => [...document.querySelectorAll(`.log-line[data-who="${w}"] .text`)].filter((e) => e.textContent === t).length,
    [who, text],
  );
}

async function onPage(page, name) {
  await page.waitForSelector(`#screen[data-page="${name}"]`, { timeout: WAIT_MS });
}

describe('the widget demo in the panel view', () => {
  let sim;
  let browser;
  let page;
  let dir;

  before(async () => {
    dir = scratchDir('widget');
    const images = join(dir, 'images');
    mkdirSync(images);
    // The demo's pictures but 0.gif, which is drawn as a placeholder.
    for (const name of ['1.gif', '2.gif'])
      copyFileSync(new URL(`../../tools/panel_sim/demo_images/${name}`, import.meta.url), join(images, name));
    sim = await startSim(['--web', '127.0.0.1:0', '--serve', '--images', images, '--link', join(dir, 'panel'),
      '-s', '/dev/null', '--', OSTREL, '--reconnect']);
    browser = await openBrowser();
    page = browser.page;
    await page.goto(sim.url);
  });

  after(async () => {
    await browser?.close();
    await sim?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('draws the first page with the greeting, without the quotes it was sent in', async () => {
    await onPage(page, 'ostrel_demo');
    await shows(page, 'e1', GREETING);
    await shows(page, 'a1', '0.gif');
    await logged(page, 'host', `e1.text="${GREETING}"`);
    await logged(page, 'stdout', 'Ostrel get started!');
    for (const button of ['b1', 'b2', 'b3', 'next'])
      assert.equal(await page.locator(`[data-object="${button}"]`).count(), 1, button);
    // The picture that is not in --images is a placeholder naming it.
    assert.equal(await page.locator('[data-object="a1"] img').count(), 0);
  });

  it('b1 sets the text and the picture, drawn from --images; the screenshot', async () => {
    await page.click('[data-object="b1"]');
    await shows(page, 'e1', 'button1 clicked');
    await shows(page, 'a1', '1.gif');
    await page.waitForSelector('[data-object="a1"].drawn img', { timeout: WAIT_MS });
    await logged(page, 'panel', 'E+b1.clicked=1');
    await logged(page, 'host', 'e1.text="button1 clicked"');
    await logged(page, 'host', 'a1.value=1.gif');
    await logged(page, 'stdout', '->E+b1.clicked=1');
    await page.screenshot({ path: join(OUT_DIR, 'panel-view.png') });
  });

  it('b3 puts the picture the panel reports into the text', async () => {
    await page.click('[data-object="b3"]');
    await logged(page, 'host', 'a1.value?');
    await logged(page, 'panel', 'Q+a1.value=1.gif');
    await shows(page, 'e1', '1.gif');
    await page.click('[data-object="b2"]');
    await shows(page, 'a1', '2.gif');
    await page.click('[data-object="b3"]');
    await shows(page, 'e1', '2.gif');
    await logged(page, 'panel', 'Q+a1.value=2.gif');
  });

  it('next and previous flip the page; plus counts 0, 1, 2 and minus goes back', async () => {
    await page.click('[data-object="next"]');
    await onPage(page, 'ostrel_demo2');
    await logged(page, 'host', 'ostrel_demo2.visible=1');
    assert.equal(await page.locator('[data-object="e1"]').count(), 0, 'the first page is hidden');
    for (const shown of ['0', '1', '2']) {
      await page.click('[data-object="plus"]');
      await shows(page, 'p', shown);
      await logged(page, 'host', `p.value=${shown}`);
    }
    await page.click('[data-object="minus"]');
    await logged(page, 'host', 'p.value=2', 2);
    await page.click('[data-object="previous"]');
    await onPage(page, 'ostrel_demo');
    await logged(page, 'host', 'ostrel_demo.visible=1');
    await shows(page, 'e1', '2.gif');
  });

  it('measures a click in the page to the answer drawn in it', async () => {
    const times = [];
    for (let i = 0; i < 20; i++) {
      const button = i % 2 ? 'b2' : 'b1';
      const wanted = i % 2 ? 'button2 clicked' : 'button1 clicked';
      times.push(
        await page.evaluate(
          ([b, w]) =>
            new Promise((resolve) => {
              const text = document.querySelector('[data-object="e1"]');
              const start = performance.now();
              const seen = new MutationObserver(() => {
                if (text.textContent === w) {
                  seen.disconnect();
                  resolve(performance.now() - start);
                }
              });
              seen.observe(text, { childList: true, characterData: true, subtree: true });
              document.querySelector(`[data-object="${b}"]`).click();
            }),
          [button, wanted],
        ),
      );
    }
    const middle = median(times);
    console.log(`click in the page to the answer drawn: median ${middle.toFixed(1)} ms ` +
      `(min ${Math.min(...times).toFixed(1)}, max ${Math.max(...times).toFixed(1)}, ${times.length} clicks)`);
    assert.ok(middle < 1000, `median ${middle} ms`);
  });

  it('uses no processor while nothing happens', async () => {
    await new Promise((resolve) => setTimeout(resolve, 500));
    const before = cpuMs(sim.child.pid);
    await new Promise((resolve) => setTimeout(resolve, 5000));
    const used = cpuMs(sim.child.pid) - before;
    console.log(`panel_sim idle with the view open: ${used.toFixed(2)} ms of processor time in 5 s`);
    assert.ok(used < 10, `${used} ms`);
  });

  it('replies off: the query goes unanswered; acks off: sets get no status line', async () => {
    await page.uncheck('#replies');
    await logged(page, 'sim', 'replies off');
    const asked = await countLogged(page, 'host', 'a1.value?');
    await page.click('[data-object="b3"]');
    await logged(page, 'host', 'a1.value?', asked + 1);
    await sim.awaitLine('[host stdout   ] Error: query a1.value? timed out');
    await page.check('#replies');
    await logged(page, 'sim', 'replies on');

    await page.uncheck('#acks');
    await logged(page, 'sim', 'acks off');
    const acked = await countLogged(page, 'panel', 'C+');
    const sets = await countLogged(page, 'host', 'a1.value=1.gif');
    await page.click('[data-object="b1"]');
    await logged(page, 'host', 'a1.value=1.gif', sets + 1);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await countLogged(page, 'panel', 'C+'), acked, 'no C+ while acks are off');
    await page.check('#acks');
    await logged(page, 'sim', 'acks on');
  });

  it('unplug makes the demo wait; replug makes it greet again, drawn in the page', async () => {
    const greeted = await countLogged(page, 'host', `e1.text="${GREETING}"`);
    await page.click('#unplug');
    await logged(page, 'sim', `unplugged: ${join(dir, 'panel')} is gone`);
    await sim.awaitLine(`[host stdout   ] Waiting for serial port ${join(dir, 'panel')}...`);
    await logged(page, 'stdout', `Waiting for serial port ${join(dir, 'panel')}...`);
    assert.ok(await page.isDisabled('#unplug'));
    // A click with the cable out reaches nobody.
    await page.click('[data-object="b2"]');
    await logged(page, 'sim', 'not sent, the device is unplugged: E+b2.clicked=1');
    await page.click('#replug');
    await logged(page, 'host', `e1.text="${GREETING}"`, greeted + 1);
    await shows(page, 'e1', GREETING);
    await sim.awaitLine(`[host stdout   ] Serial port ${join(dir, 'panel')} reopened`);
    await page.click('[data-object="b2"]');
    await shows(page, 'e1', 'button2 clicked');
  });

  it('ends on SIGTERM with status 0, the page told so', async () => {
    assert.deepEqual(await sim.stop(), { code: 0, signal: null });
    await page.waitForSelector('#connection[data-connected="0"]', { timeout: WAIT_MS });
    await page.waitForSelector('#overlay[data-why="gone"]:not([hidden])', { timeout: WAIT_MS });
    assert.match(await page.textContent('#status'), /^simulator gone since/);
  });
});
