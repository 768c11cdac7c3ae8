// The temperature-control demo against the simulated panel: the set-point moved in the page
// reaches the demo, whose console traces it, and the wire log shows it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { OSTREL_TEMPCTL, WAIT_MS, openBrowser, startSim } from './harness.mjs';

describe('the temperature demo in the panel view', () => {
  let sim;
  let browser;
  let page;

  before(async () => {
    sim = await startSim(['--web', '0', '--serve', '--layout', 'tempctl', '-s', '/dev/null', '--', OSTREL_TEMPCTL]);
    browser = await openBrowser();
    page = browser.page;
    await page.goto(sim.url);
    await page.waitForSelector('#screen[data-page="tempctl"]', { timeout: WAIT_MS });
  });

  after(async () => {
    await browser?.close();
    await sim?.stop();
  });

  const logged = (who, text) =>
    page.waitForFunction(
      ([w, t]) => [...document.querySelectorAll(`.log-line[data-who="${w}"] .text`)].some((e) => e.textContent === t),
      [who, text],
      { timeout: WAIT_MS },
    );
  const shows = (text) =>
    page.waitForFunction((t) => document.querySelector('[data-object="p"]').textContent === t, text, { timeout: WAIT_MS });

  it('draws the set-point page, and unplug needs a --link', async () => {
    await shows('25');
    assert.equal(await page.textContent('[data-object="t0"]'), 'Set-point');
    await page.waitForSelector('#status:has-text("host running")', { timeout: WAIT_MS });
    assert.ok(await page.isDisabled('#unplug'));
  });

  it('takes a set-point typed in the field', async () => {
    // The demo says nothing on the wire; only its console traces the event.
    await page.fill('[data-field="p"]', '33');
    await page.press('[data-field="p"]', 'Enter');
    await logged('panel', 'E+p.value=33');
    await sim.awaitLine('[host stdout   ] ->E+p.value=33');
    await logged('stdout', '->E+p.value=33');
    await shows('33');
  });

  it('takes a set-point from the slider, within its range', async () => {
    assert.equal(await page.getAttribute('[data-range="p"]', 'max'), '50');
    await page.fill('[data-range="p"]', '41');
    await logged('panel', 'E+p.value=41');
    await sim.awaitLine('[host stdout   ] ->E+p.value=41');
    await shows('41');
    assert.equal(await page.inputValue('[data-field="p"]'), '41');
  });
});
