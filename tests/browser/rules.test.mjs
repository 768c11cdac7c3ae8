// The panel's own rules, kept by the page and by the simulator: what is hidden is neither drawn
// nor worked, a slider takes whole numbers within its range, a number too wide is drawn whole or
// marked cut, bad sliders in a layout file are refused with their line; and the page's log,
// overlay and marks for clicks that did not reach the host.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, ftruncateSync, mkdirSync, openSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { lowContrast } from './checks.mjs';
import { OSTREL, PANEL_SIM, WAIT_MS, openBrowser, scratchDir, startSim } from './harness.mjs';

function runSim(args) {
  return spawnSync(PANEL_SIM, args, { encoding: 'utf8', timeout: WAIT_MS, stdio: ['ignore', 'pipe', 'pipe'] });
}

describe('sliders and byte-order marks in layout files', () => {
  let dir;
  before(() => (dir = scratchDir('slider-layouts')));
  after(() => rmSync(dir, { recursive: true, force: true }));

  const write = (name, text) => {
    const file = join(dir, name);
    writeFileSync(file, text);
    return file;
  };

  it('reads a file that starts with a byte-order mark', () => {
    const file = write('bom.layout', '\uFEFFpanel 320 240\r\npage main\r\nslider s 0 0 100 50 value=5 min=0 max=9\r\n');
    const run = runSim(['--layout', file, '-s', '/dev/null']);
    assert.equal(run.status, 0, run.stderr);
  });

  const BAD = [
    ['a value that is not a number', 'slider s 0 0 100 50 value=abc', 'the value of slider "s" must be a whole number, not "abc"'],
    ['a fraction', 'slider s 0 0 100 50 value=12.5 min=0 max=50', 'the value of slider "s" must be a whole number, not "12.5"'],
    ['a max that is not a number', 'slider s 0 0 100 50 value=1 max=lots', 'the max of slider "s" must be a whole number, not "lots"'],
    ['min above max', 'slider s 0 0 100 50 value=5 min=60 max=50', 'the min of slider "s" (60) is above its max (50)'],
    ['a value outside the range', 'slider s 0 0 100 50 value=70 min=0 max=50', 'the value of slider "s" (70) is outside its range 0 to 50'],
    ['a value past the default max', 'slider s 0 0 100 50 value=101', 'the value of slider "s" (101) is outside its range 0 to 100'],
  ];
  for (const [name, line, why] of BAD)
    it(`refuses a slider with ${name}, naming its line`, () => {
      const file = write(`${name.replaceAll(' ', '_')}.layout`, `# sliders\npage main\ntext t 0 60 10 10\n${line}\n`);
      const run = runSim(['--layout', file, '--web', '0', '-s', '/dev/null']);
      assert.equal(run.status, 2, run.stderr + run.stdout);
      assert.equal(run.stderr.split('\n')[0], `panel_sim: ${file}:4: ${why}`);
      assert.ok(!run.stdout.includes('Panel view:'), 'nothing is served');
    });
});

describe('the panel rules in the page', () => {
  let sim;
  let browser;
  let page;
  let dir;
  const LONG = '1234567890'.repeat(4);

  before(async () => {
    dir = scratchDir('rules');
    const images = join(dir, 'images');
    mkdirSync(images);
    // A picture past the view's 16 MiB bound (a sparse file: it takes no room).
    const big = openSync(join(images, 'big.gif'), 'w');
    ftruncateSync(big, 17 << 20);
    closeSync(big);
    const layout = join(dir, 'rules.layout');
    writeFileSync(layout, [
      'panel 320 240',
      'page home',
      'button go 10 10 100 40',
      'button ghost 120 10 100 40 visible=0',
      'number wide 10 60 90 40 value=-2147483648',
      `number huge 110 60 60 40 value=${LONG}`,
      'picture pic 180 60 130 50 value=big.gif',
      'slider s 10 120 300 100 value=20 min=0 max=50',
      'page other',
      'button away 10 10 100 40',
    ].join('\n'));
    sim = await startSim(['--web', '0', '--serve', '--layout', layout, '--images', images, '--link', join(dir, 'panel'),
      '-s', '/dev/null', '--', OSTREL, '--reconnect']);
    browser = await openBrowser();
    page = browser.page;
    await page.goto(sim.url);
    await page.waitForSelector('#screen[data-page="home"]', { timeout: WAIT_MS });
  });

  after(async () => {
    await browser?.close();
    await sim?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const noLine = async (text) => {
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.ok(!sim.lines.includes(text), `${text} came`);
  };
  const rows = (text) =>
    page.evaluate((t) => [...document.querySelectorAll('#log .log-line .text')].filter((e) => e.textContent === t).length, text);

  it('neither draws nor sends what is hidden, even when asked anyway', async () => {
    assert.equal(await page.locator('[data-object="away"]').count(), 0, 'the hidden page is not drawn');
    assert.ok(await page.isHidden('[data-object="ghost"]'), 'visible=0 is not drawn');
    assert.ok(await page.isVisible('[data-object="go"]'));
    // Requests the page would not make: the simulator refuses them all the same.
    for (const [object, why] of [['away', 'away is on the hidden page other'], ['ghost', 'ghost is set visible=0']]) {
      await page.evaluate((o) => act({ do: 'click', object: o }), object);
      await sim.awaitLine(`[sim] not sent, ${why}: E+${object}.clicked=1`);
      assert.ok(!sim.lines.includes(`[panel -> host ] E+${object}.clicked=1`));
    }
    await page.click('[data-object="go"]');
    await sim.awaitLine('[panel -> host ] E+go.clicked=1');
  });

  it('keeps the slider field to whole numbers within min and max, and says why not', async () => {
    for (const [typed, why] of [['999', '999 is above the maximum 50'], ['-5', '-5 is below the minimum 0'],
      ['12.5', '12.5 is not a whole number']]) {
      await page.fill('[data-field="s"]', typed);
      await page.press('[data-field="s"]', 'Enter');
      await page.waitForSelector(`[data-why="s"]:visible:has-text("${why}")`, { timeout: WAIT_MS });
      assert.equal(await page.getAttribute('[data-field="s"]', 'aria-invalid'), 'true');
      await noLine(`[panel -> host ] E+s.value=${typed}`);
    }
    await page.evaluate(() => act({ do: 'value', object: 's', value: '999' }));
    await sim.awaitLine('[sim] not sent, 999 is outside the range 0 to 50 of s: E+s.value=999');
    await page.fill('[data-field="s"]', '50');
    await page.press('[data-field="s"]', 'Enter');
    await sim.awaitLine('[panel -> host ] E+s.value=50');
    assert.ok(await page.isHidden('[data-why="s"]'));
    await page.waitForFunction(() => document.querySelector('[data-object="s"]').textContent === '50', null, { timeout: WAIT_MS });
  });

  it('draws a wide number whole, smaller; one that cannot fit is marked cut', async () => {
    const fitted = (name) =>
      page.evaluate((n) => {
        const shown = document.querySelector(`[data-object="${n}"]`);
        const label = shown.querySelector('.label');
        return { text: shown.textContent, whole: label.scrollWidth <= label.clientWidth + 1, cut: shown.dataset.cut || '', title: shown.title };
      }, name);
    await page.waitForFunction(() => document.querySelector('[data-object="wide"]').style.getPropertyValue('--fit'), null, { timeout: WAIT_MS });
    assert.deepEqual(await fitted('wide'), { text: '-2147483648', whole: true, cut: '', title: '' });
    const huge = await fitted('huge');
    assert.equal(huge.text, LONG);
    assert.equal(huge.cut, '1');
    assert.ok(huge.title.startsWith(LONG), huge.title);
  });

  it('says a picture is too large rather than missing', async () => {
    await page.waitForSelector('[data-object="pic"][data-problem]', { timeout: WAIT_MS });
    assert.match(await page.getAttribute('[data-object="pic"]', 'data-problem'), /larger than 16 MiB/);
    assert.equal(await page.textContent('[data-object="pic"]'), 'big.gif');
  });

  it('highlights negative answers and shows one long line cut, with its length', async () => {
    // The widget demo sets objects this layout lacks: the panel answers C-.
    await page.waitForSelector('.log-line[data-who="panel"][data-flag="negative"]', { timeout: WAIT_MS });
    await page.evaluate(() => addLog([{ time: Date.now(), who: 'host', text: 'x'.repeat(1000000) }]));
    const last = page.locator('#log .log-line').last();
    await last.locator('.cut').waitFor({ timeout: WAIT_MS });
    assert.equal(await last.locator('.cut').textContent(), '… cut: 1000000 characters in all');
    // A few rows of the log's 13 px type, not the thousands the whole line would take.
    const box = await last.boundingBox();
    assert.ok(box.height < 250, `the long line takes ${box.height} px`);
  });

  it('filters the log by source, pauses, resumes and clears it', async () => {
    const visible = (who) =>
      page.evaluate((w) => [...document.querySelectorAll(`.log-line[data-who="${w}"]`)].filter((e) => e.checkVisibility()).length, who);
    await page.uncheck('[data-show="sim"]');
    assert.equal(await visible('sim'), 0);
    assert.ok((await visible('host')) > 0);
    await page.check('[data-show="sim"]');
    assert.ok((await visible('sim')) > 0);

    const before = await rows('E+go.clicked=1');
    await page.click('#pause');
    await page.click('[data-object="go"]');
    await sim.awaitLine('[host stdout   ] ->E+go.clicked=1');
    await page.waitForSelector('#log-note:has-text("paused:")', { timeout: WAIT_MS });
    assert.equal(await rows('E+go.clicked=1'), before, 'nothing is added while paused');
    await page.click('#pause');
    await page.waitForFunction((n) => [...document.querySelectorAll('#log .log-line .text')]
      .filter((e) => e.textContent === 'E+go.clicked=1').length > n, before, { timeout: WAIT_MS });

    await page.click('#clear');
    assert.equal(await page.locator('#log .log-line').count(), 0);
    await page.click('[data-object="go"]');
    await page.waitForFunction(() => document.querySelectorAll('#log .log-line').length > 0, null, { timeout: WAIT_MS });
  });

  it('marks a click that did not reach the host, and shows the unplugged port over the screen', async () => {
    await page.click('#unplug');
    await page.waitForSelector('#overlay[data-why="unplugged"]:not([hidden])', { timeout: WAIT_MS });
    assert.match(await page.textContent('#overlay'), /Unplugged.*Replug puts it back/s);
    await page.click('[data-object="go"]');
    await page.waitForSelector('[data-object="go"][data-delivery="failed"]', { timeout: WAIT_MS });
    assert.equal(await page.getAttribute('[data-object="go"]', 'data-failure'), 'not sent, the device is unplugged');
    assert.deepEqual(await lowContrast(page), [], 'with the overlay and flagged lines');
    await page.click('#replug');
    await page.waitForSelector('#overlay', { state: 'hidden', timeout: WAIT_MS });
    await sim.awaitLine(`[host stdout   ] Serial port ${join(dir, 'panel')} reopened`);
    await page.click('[data-object="go"]');
    await page.waitForSelector('[data-object="go"]:not([data-delivery])', { timeout: WAIT_MS });
  });
});

describe('a host that ends before the simulator', () => {
  it('is shown over the screen; so is the simulator once it has gone', async () => {
    const dir = scratchDir('ended');
    const script = join(dir, 'wait.script');
    writeFileSync(script, 'pause 4000\n');
    const sim = await startSim(['--web', '0', '-s', script, '--', '/bin/sh', '-c', 'exit 3']);
    const browser = await openBrowser();
    try {
      const { page } = browser;
      await page.goto(sim.url);
      await page.waitForSelector('#overlay[data-why="host-ended"]:not([hidden])', { timeout: WAIT_MS });
      assert.match(await page.textContent('#overlay'), /The host has ended.*exited with status 3/s);
      await sim.done;
      await page.waitForSelector('#overlay[data-why="gone"]:not([hidden])', { timeout: WAIT_MS });
      assert.match(await page.textContent('#status'), /^simulator gone since .* last seen: .*host exited with status 3/);
    } finally {
      await browser.close();
      await sim.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a click after the host has ended', () => {
  it('is marked not delivered, with the reason, and the mark is announced', async () => {
    const dir = scratchDir('ended-click');
    const script = join(dir, 'wait.script');
    writeFileSync(script, 'pause 60000\n');
    // The host opens its port, speaks, and ends.
    const host = 'printf \'e1.text="bye"\\r\' > "$0"; sleep 0.3';
    const sim = await startSim(['--web', '0', '-s', script, '--', 'sh', '-c', host, '{tty}']);
    const browser = await openBrowser();
    try {
      const { page } = browser;
      await page.goto(sim.url);
      await page.waitForSelector('#overlay[data-why="host-ended"]:not([hidden])', { timeout: WAIT_MS });
      await page.evaluate(() => document.querySelector('[data-object="b1"]').click());
      await page.waitForSelector('[data-object="b1"][data-delivery="failed"]', { timeout: WAIT_MS });
      const why = 'not sent, the host has ended (it exited with status 0)';
      assert.equal(await page.getAttribute('[data-object="b1"]', 'data-failure'), why);
      assert.equal(await page.getAttribute('#announce', 'aria-live'), 'polite');
      assert.equal(await page.textContent('#announce'), `b1: not delivered, ${why}`);
      assert.ok(!sim.lines.includes('[panel -> host ] E+b1.clicked=1'));
    } finally {
      await browser.close();
      await sim.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('what a screen reader is told', () => {
  let sim;
  let browser;
  let page;
  let dir;

  before(async () => {
    dir = scratchDir('reader');
    const layout = join(dir, 'reader.layout');
    writeFileSync(layout, [
      'page ostrel_demo',
      'text e1 10 10 200 40',
      'picture a1 220 10 100 40',
      'slider p1 10 60 300 60 value=5 min=0 max=10',
      'slider p2 10 130 300 60 value=6 min=0 max=10',
      'button next 330 60 100 50',
      'page ostrel_demo2',
      'button previous 10 10 100 50',
    ].join('\n'));
    sim = await startSim(['--web', '0', '--serve', '--layout', layout, '-s', '/dev/null', '--', OSTREL]);
    browser = await openBrowser();
    page = browser.page;
    await page.goto(sim.url);
    await page.waitForSelector('#screen[data-page="ostrel_demo"]', { timeout: WAIT_MS });
  });
  after(async () => {
    await browser?.close();
    await sim?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('names each slider and its field by its object', async () => {
    // The names Chromium's own accessibility tree gives.
    const cdp = await browser.context.newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const named = (role) => nodes.filter((n) => n.role?.value === role).map((n) => n.name?.value).sort();
    assert.deepEqual(named('slider'), ['p1 slider', 'p2 slider']);
    assert.deepEqual(named('spinbutton'), ['p1 value', 'p2 value']);
    assert.ok(named('button').includes('next'), named('button').join(', '));
  });

  it('keeps the focus on the screen when the page flips', async () => {
    const focused = () => page.evaluate(() => {
      const at = document.activeElement;
      return at.closest('#screen') ? at.dataset.object || at.dataset.range || at.id : at.tagName;
    });
    await page.focus('[data-object="next"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#screen[data-page="ostrel_demo2"]', { timeout: WAIT_MS });
    assert.equal(await focused(), 'previous');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#screen[data-page="ostrel_demo"]', { timeout: WAIT_MS });
    // The first control of the page: the slider p1.
    assert.equal(await focused(), 'p1');
  });
});
