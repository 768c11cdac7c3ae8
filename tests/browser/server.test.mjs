// The view's server and the layout files: a layout of one's own drawn and worked in Chromium;
// bad layout files, a port in use and bad --web values refused with a clear message; nothing
// served outside the page's files and --images, whatever path is asked for.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { GIF, OSTREL, PANEL_SIM, WAIT_MS, openBrowser, scratchDir, startSim } from './harness.mjs';
import { openLink, request } from './link.mjs';

function runSim(args) {
  return spawnSync(PANEL_SIM, args, { encoding: 'utf8', timeout: WAIT_MS, stdio: ['ignore', 'pipe', 'pipe'] });
}

describe('layout files', () => {
  let dir;
  before(() => (dir = scratchDir('layouts')));
  after(() => rmSync(dir, { recursive: true, force: true }));

  // Each bad file names its line and what is wrong, and panel_sim exits 2 before it starts.
  const BAD = [
    ['unknown kind', 'page main\nknob k1 0 0 10 10\n', 2, 'unknown word "knob"'],
    ['object before a page', 'text t0 0 0 10 10\n', 1, 'an object before the first page'],
    ['missing size', 'page main\n\n# a comment\ntext t0 0 0 10\n', 4, 'expected "text NAME X Y WIDTH HEIGHT'],
    ['not a number', 'page main\nbutton ok 0 zero 10 10\n', 2, 'X Y WIDTH HEIGHT must be whole numbers'],
    ['off the panel', 'panel 100 100\npage main\nbutton ok 50 50 60 10\n', 3, '"ok" does not fit on the panel (100x100)'],
    ['duplicate name', 'page main\ntext t0 0 0 10 10\nbutton t0 0 20 10 10\n', 3, '"t0" is already defined on line 2'],
    ['bad name', 'page main\ntext t.0 0 0 10 10\n', 2, '"t.0" is not a name'],
    ['open quote', 'page main\ntext t0 0 0 10 10 text="open\n', 2, 'a double quote without its closing one'],
    ['not a property', 'page main\ntext t0 0 0 10 10 hello\n', 2, 'expected PROPERTY=VALUE, got "hello"'],
    ['panel after a page', 'page main\npanel 10 10\n', 2, '"panel WIDTH HEIGHT" comes once'],
  ];
  for (const [name, text, line, why] of BAD) {
    it(`refuses a layout with ${name}`, () => {
      const file = join(dir, `${name.replaceAll(' ', '_')}.layout`);
      writeFileSync(file, text);
      const run = runSim(['--layout', file, '--web', '0', '-s', '/dev/null']);
      assert.equal(run.status, 2, run.stderr + run.stdout);
      const told = `panel_sim: ${file}:${line}: ${why}`;
      assert.ok(run.stderr.startsWith(told), `expected "${told}...", got "${run.stderr}"`);
      assert.ok(!run.stdout.includes('Panel view:'), 'nothing is served');
    });
  }

  it('refuses a file without pages and one that is not there', () => {
    const empty = join(dir, 'empty.layout');
    writeFileSync(empty, '# nothing\n');
    let run = runSim(['--layout', empty, '-s', '/dev/null']);
    assert.equal(run.status, 2);
    assert.match(run.stderr, /empty\.layout: no page/);
    run = runSim(['--layout', join(dir, 'missing.layout'), '-s', '/dev/null']);
    assert.equal(run.status, 2);
    assert.match(run.stderr, /cannot read .*missing\.layout: No such file or directory/);
  });
});

describe('the --web option and a port in use', () => {
  for (const bad of ['', 'x', '65536', '127.0.0.1:', ':80', '1.2.3.4:5:6', '[::1]80'])
    it(`refuses --web "${bad}"`, () => {
      const run = runSim(['--web', bad, '-s', '/dev/null']);
      assert.equal(run.status, 2);
      assert.match(run.stderr, /--web needs \[ADDRESS:\]PORT/);
    });

  it('says so when the port is taken, and serves nothing', async () => {
    const taken = net.createServer();
    await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
    const { port } = taken.address();
    try {
      const run = runSim(['--web', `127.0.0.1:${port}`, '-s', '/dev/null', '--', OSTREL]);
      assert.equal(run.status, 3, run.stderr);
      assert.equal(run.stderr, `panel_sim: cannot listen on 127.0.0.1:${port}: Address already in use\n`);
      assert.ok(!run.stdout.includes('started'), 'the host is not started');
    } finally {
      taken.close();
    }
  });
});

describe('what the server hands out', () => {
  let sim;
  let dir;
  before(async () => {
    dir = scratchDir('serve');
    const images = join(dir, 'images');
    mkdirSync(join(images, 'sub'), { recursive: true });
    writeFileSync(join(images, '1.gif'), GIF);
    writeFileSync(join(images, 'sub', '2.gif'), GIF);
    writeFileSync(join(dir, 'secret.gif'), 'SECRET');
    symlinkSync(join(dir, 'secret.gif'), join(images, 'escape.gif'));
    symlinkSync(dir, join(images, 'up'));
    sim = await startSim(['--web', '0', '--serve', '--images', images, '-s', '/dev/null', '--', OSTREL]);
  });
  after(async () => {
    await sim?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('serves the page files and the pictures inside --images', async () => {
    for (const [path, type] of [['/', 'text/html'], ['/view.js', 'text/javascript'], ['/view.css', 'text/css']]) {
      const got = await request(sim.url, path);
      assert.equal(got.status, 200, path);
      assert.ok(got.headers['content-type'].startsWith(type), path);
    }
    for (const path of ['/images/1.gif', '/images/sub/2.gif']) {
      const got = await request(sim.url, path);
      assert.equal(got.status, 200, path);
      assert.deepEqual(got.body, GIF);
    }
  });

  it('serves nothing outside them', async () => {
    const outside = ['/../../../etc/passwd', '/images/../../../etc/passwd', '/images/..%2f..%2f..%2fetc%2fpasswd',
      '/images/%2e%2e/secret.gif', '/images//etc/passwd', '/images/%2fetc%2fpasswd', '/images/escape.gif',
      '/images/up/secret.gif', '/images/sub/../1.gif', '/images/./1.gif', '/images/1.gif%00.png',
      '/view.js/../../sim.h', '/viewXjs', '/sim_web.cpp', '/web/view.js', '/index.html/..', '/images/', '/images/sub'];
    for (const path of outside) {
      const got = await request(sim.url, path);
      assert.ok(got.status >= 400, `${path}: status ${got.status}`);
      assert.ok(!got.body.includes('SECRET') && !got.body.includes('root:'), path);
    }
  });

  it('answers only requests for its own address, and actions only from its page', async () => {
    let got = await request(sim.url, '/', { headers: { Host: 'attacker.example:80' } });
    assert.equal(got.status, 403);
    got = await request(sim.url, '/act?do=click&object=b1', { method: 'POST', headers: { 'Content-Length': '0' } });
    assert.equal(got.status, 403);
    const page = { 'X-Panel-View': '1', 'Content-Length': '0' };
    for (const [query, why] of [['do=click&object=e1', 'no button "e1"'], ['do=value&object=p&value=1%0d', 'the value must'],
      ['do=value&object=p&value=99999999999', 'the value must'], ['do=send&object=b1', 'unknown action'],
      ['do=acks&value=maybe', 'acks needs on or off']]) {
      got = await request(sim.url, `/act?${query}`, { method: 'POST', headers: page });
      assert.equal(got.status, 400, query);
      assert.ok(got.body.toString().startsWith(why), `${query}: ${got.body}`);
    }
    got = await request(sim.url, '/act?do=click&object=b1', { method: 'POST', headers: page });
    assert.equal(got.status, 202);
    await sim.awaitLine('[host  -> panel] e1.text="button1 clicked"');
  });
});

describe('the view beside a script', () => {
  it('shows what a scripted run does, and the run ends as its script says', async () => {
    const dir = scratchDir('scripted');
    const script = join(dir, 'tour.script');
    writeFileSync(script, [
      'expect e1.text="Test get started, please click button"',
      'click b1',
      'expect e1.text="button1 clicked"',
      'expect a1.value=1.gif',
      'pause 1500',
    ].join('\n'));
    const sim = await startSim(['--web', '0', '--strict', '-s', script, '--', OSTREL]);
    try {
      const link = await openLink(sim.url);
      await link.until((name, data) => name === 'state' && data.objects.e1.shows === 'button1 clicked' &&
        data.objects.a1.shows === '1.gif', WAIT_MS);
      await link.until((name, data) => name === 'log' && data.some((l) => l.who === 'panel' && l.text === 'E+b1.clicked=1'),
        WAIT_MS);
      assert.deepEqual(await sim.done, { code: 0, signal: null });
      assert.ok(sim.lines.includes('[sim] all expectations held'), sim.lines.join('\n'));
      await link.close();
    } finally {
      await sim.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a layout of ones own in the view', () => {
  let sim;
  let browser;
  let page;
  let dir;
  before(async () => {
    dir = scratchDir('own');
    const file = join(dir, 'own.layout');
    writeFileSync(file, [
      '# a page of my own',
      'panel 320 240',
      'page home',
      'text title 10 10 300 40 text="Hello there"',
      'button go 10 60 100 50 text="Go on"',
      'picture logo 120 60 190 100 value=logo.png',
      'number count 10 170 100 60 value=7',
      'page other',
      'text t1 10 10 300 40 text="Other"',
    ].join('\n'));
    sim = await startSim(['--web', '0', '--serve', '--layout', file, '-s', '/dev/null', '--', OSTREL]);
    browser = await openBrowser();
    page = browser.page;
    await page.goto(sim.url);
  });
  after(async () => {
    await browser?.close();
    await sim?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('draws its objects where the file puts them and sends its button to the program', async () => {
    await page.waitForSelector('#screen[data-page="home"]', { timeout: WAIT_MS });
    assert.equal(await page.textContent('[data-object="title"]'), 'Hello there');
    assert.equal(await page.textContent('[data-object="go"]'), 'Go on');
    assert.equal(await page.textContent('[data-object="logo"]'), 'logo.png');
    assert.equal(await page.getAttribute('[data-object="logo"]', 'data-value'), 'logo.png');
    assert.equal(await page.textContent('[data-object="count"]'), '7');
    assert.equal(await page.locator('[data-object="t1"]').count(), 0, 'the other page is hidden');
    const screen = await page.locator('#screen').boundingBox();
    const button = await page.locator('[data-object="go"]').boundingBox();
    const scale = button.width / 100;
    assert.ok(Math.abs(button.height - 50 * scale) < 1 && scale >= 1, JSON.stringify(button));
    // Inside the screen's 10-pixel frame, at x 10 and y 60 of the layout.
    assert.ok(Math.abs(button.x - screen.x - 10 - 10 * scale) < 2, `x ${button.x - screen.x}`);
    assert.ok(Math.abs(button.y - screen.y - 10 - 60 * scale) < 2, `y ${button.y - screen.y}`);
    await page.click('[data-object="go"]');
    await sim.awaitLine('[panel -> host ] E+go.clicked=1');
    await sim.awaitLine('[host stdout   ] ->E+go.clicked=1');
    // The host's own sets are drawn too, and an object the layout lacks is refused.
    await page.waitForFunction(() =>
      [...document.querySelectorAll('.log-line[data-who="panel"] .text')].some((e) => e.textContent === 'C-'), null,
    { timeout: WAIT_MS });
  });
});
