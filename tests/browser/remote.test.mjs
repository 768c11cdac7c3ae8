// The view on an address other machines reach: a warning and the usable addresses; what shows
// or works the panel (its link, actions and pictures) needs the token (or a peer on
// --web-allow), the page's own files do not; requests naming a foreign Host are refused even
// with it. The token goes to no other server of the address, leaves the address bar, and a
// reload still works; a peer without it cannot lock out one that has it. Other machines are
// stood in for by an address of this machine's own beyond loopback.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { networkInterfaces } from 'node:os';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { OSTREL, WAIT_MS, openBrowser, startSim, until } from './harness.mjs';
import { openLink, rawSocket, request } from './link.mjs';

// An address of this machine beyond loopback; without one (and as root) the tests run again in a
// network namespace of their own whose loopback device also holds such an address. Setting
// OSTREL_REMOTE_NETNS takes that way here too.
const NETNS_ADDRESS = '192.0.2.77';
const OWN = process.env.OSTREL_OWN_ADDRESS || (process.env.OSTREL_REMOTE_NETNS ? undefined
  : Object.values(networkInterfaces()).flat().find((a) => a.family === 'IPv4' && !a.internal)?.address);
const skip = OWN ? false : 'this machine has no IPv4 address beyond loopback';
const asRoot = process.getuid?.() === 0 && spawnSync('unshare', ['--version']).status === 0;

const netnsSkip = OWN ? 'an address beyond loopback is at hand' : !asRoot && 'a network namespace needs root and unshare';
describe('the view beyond loopback, in a network namespace of its own', { skip: netnsSkip }, () => {
  it('passes there', () => {
    const setup = `ip link set lo up && ip addr add ${NETNS_ADDRESS}/32 dev lo && exec "$0" "$1"`;
    // The file run plainly (a test runner does not nest), with the address it is to use.
    const env = { ...process.env, OSTREL_OWN_ADDRESS: NETNS_ADDRESS };
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync('unshare', ['-n', 'sh', '-c', setup, process.execPath, fileURLToPath(import.meta.url)],
      { encoding: 'utf8', env, timeout: 120000 });
    console.log(run.stdout + run.stderr);
    assert.equal(run.status, 0);
    assert.match(run.stdout, /# fail 0\b/);
    assert.doesNotMatch(run.stdout, /# pass 0\b/);
  });
});
const WARNING = /^panel_sim: warning: the view on .* can be reached from other machines; it answers only requests that bring its token/;
// The warning comes on standard error, which may be read after the address on standard output.
const warned = (sim) => until(() => WARNING.test(sim.stderr), WAIT_MS, () => `no warning in: ${sim.stderr}`);

describe('the view beyond loopback', { skip }, () => {
  let sim;
  let url;
  let token;
  before(async () => {
    sim = await startSim(['--web', `${OWN}:0`, '--serve', '-s', '/dev/null', '--', OSTREL]);
    url = new URL(sim.url);
    token = url.searchParams.get('token');
  });
  after(async () => sim?.stop());

  it('warns, and prints its address with the token', async () => {
    await warned(sim);
    assert.equal(url.hostname, OWN);
    assert.match(token, /^[0-9a-f]{32}$/);
  });

  it('refuses what shows or works the panel without the token, or with a wrong one', async () => {
    const page = `http://${url.host}/`;
    const act = { method: 'POST', headers: { 'X-Panel-View': '1', 'Content-Length': '0' } };
    for (const [path, options] of [['/images/1.gif', {}], ['/act?do=click&object=b1', act],
      [`/act?do=click&object=b1&token=${'0'.repeat(32)}`, act],
      ['/link', { headers: { Cookie: `panel_view_${url.port}=${token}` } }]]) {
      const got = await request(page, path, options);
      assert.equal(got.status, 403, path);
      assert.match(got.body.toString(), /this view needs its token/, path);
    }
    await assert.rejects(openLink(page), (error) => error.status === 403);
    // Nor does a cookie with the right token open the link: the token never goes in one.
    await assert.rejects(openLink(page, { headers: { Cookie: `panel_view_${url.port}=${token}` } }),
      (error) => error.status === 403);
    assert.ok(!sim.lines.includes('[panel -> host ] E+b1.clicked=1'));
    // The page's own files hold nothing of the panel's, and set no cookie.
    for (const path of ['/', '/view.js', '/link.js']) {
      const got = await request(page, path);
      assert.equal(got.status, 200, path);
      assert.equal(got.headers['set-cookie'], undefined, path);
    }
  });

  it('answers with the token in the query or a header', async () => {
    assert.equal((await request(sim.url, `/act?do=click&object=b1&token=${token}`,
      { method: 'POST', headers: { 'X-Panel-View': '1', 'Content-Length': '0' } })).status, 202);
    assert.equal((await request(sim.url, '/images/1.gif', { headers: { 'X-Panel-Token': token } })).status, 404);
    const link = await openLink(sim.url);
    assert.deepEqual(await link.act({ do: 'click', object: 'b2' }), { id: 1, done: true, text: '', logged: true });
    await sim.awaitLine('[host  -> panel] e1.text="button2 clicked"');
    await link.close();
  });

  it('serves the token holder while a peer without it holds every connection it can', async () => {
    // Two hundred connections from another address (loopback's) that trickle a header and come
    // back when cut off.
    const holders = [];
    let holding = true;
    const hold = async () => {
      if (!holding) return;
      const raw = await rawSocket(`http://${url.host}/`, { localAddress: '127.0.0.1' }).catch(() => null);
      if (!raw) return holding && setTimeout(hold, 50);
      raw.socket.on('error', () => {});
      raw.socket.on('close', () => holding && setTimeout(hold, 10));
      if (!holding) raw.socket.destroy();
      raw.socket.write(`GET / HTTP/1.1\r\nHost: ${url.host}\r\nX-Slow: `);
      raw.timer = setInterval(() => raw.closed || raw.socket.write('x'), 1000);
      holders.push(raw);
    };
    try {
      for (let i = 0; i < 200; i++) await hold();
      await new Promise((resolve) => setTimeout(resolve, 500));
      const statuses = [];
      const started = Date.now();
      for (let i = 0; i < 20; i++) {
        statuses.push((await request(sim.url, '/', { headers: { 'X-Panel-Token': token } })).status);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const link = await openLink(sim.url);
      assert.equal((await link.act({ do: 'click', object: 'b1' })).done, true);
      await link.close();
      const took = Date.now() - started;
      console.log(`two hundred connections without the token: the token holder had ${statuses.filter((s) => s === 200).length} ` +
        `of 20 requests answered and a click carried out in ${took} ms`);
      assert.deepEqual(statuses, Array(20).fill(200));
    } finally {
      holding = false;
      for (const raw of holders) {
        clearInterval(raw.timer);
        raw.socket.destroy();
      }
    }
  });

  it('refuses a foreign Host, token or not', async () => {
    const got = await request(sim.url, `/?token=${token}`, { headers: { Host: `rebound.example:${url.port}` } });
    assert.equal(got.status, 403);
    assert.match(got.body.toString(), /unknown Host/);
  });

  it('works in Chromium from the address it printed, takes the token out of it, and after a reload', async () => {
    const browser = await openBrowser();
    const { page } = browser;
    try {
      await page.goto(sim.url);
      await page.waitForSelector('#connection[data-connected="1"]', { timeout: WAIT_MS });
      assert.ok(!page.url().includes(token), `the address bar holds the token: ${page.url()}`);
      await page.reload();
      await page.waitForSelector('#connection[data-connected="1"]', { timeout: WAIT_MS });
      await page.click('[data-object="b1"]');
      await page.waitForFunction(() => document.querySelector('[data-object="e1"]').textContent === 'button1 clicked',
        null, { timeout: WAIT_MS });
      assert.ok(!page.url().includes(token));
    } finally {
      await browser.close();
    }
  });

  it('sends the token to no other server of the same address', async () => {
    // A throwaway server on the same address, another port, visited in the same browser.
    const seen = [];
    const other = http.createServer((req, res) => {
      seen.push(`${req.url} ${JSON.stringify(req.headers)}`);
      res.setHeader('Content-Type', 'text/html');
      res.end('<img src="/picture.gif">');
    });
    await new Promise((resolve) => other.listen(0, OWN, resolve));
    const browser = await openBrowser();
    try {
      await browser.page.goto(sim.url);
      await browser.page.waitForSelector('#connection[data-connected="1"]', { timeout: WAIT_MS });
      await browser.page.goto(`http://${OWN}:${other.address().port}/`);
      await browser.page.waitForLoadState('networkidle');
      assert.ok(seen.length > 0);
      assert.deepEqual(seen.filter((s) => s.includes(token)), []);
    } finally {
      await browser.close();
      other.close();
    }
  });
});

describe('the view on every address', { skip }, () => {
  let sim;
  before(async () => {
    sim = await startSim(['--web', '0.0.0.0:0', '--web-allow', OWN, '--serve', '-s', '/dev/null', '--', OSTREL]);
  });
  after(async () => sim?.stop());

  it('prints each address one can use, beyond loopback first', async () => {
    await warned(sim);
    assert.match(sim.stderr, new RegExp(`or come from ${OWN.replaceAll('.', '\\.')}`));
    const urls = sim.lines.filter((l) => l.startsWith('Panel view: ')).map((l) => new URL(l.slice(12)));
    assert.equal(urls[0].hostname, OWN);
    assert.ok(urls.some((u) => u.hostname === '127.0.0.1'), urls.join(' '));
    assert.ok(!urls.some((u) => u.hostname === '0.0.0.0'), urls.join(' '));
  });

  it('takes a peer on --web-allow without the token, and no other', async () => {
    const port = new URL(sim.url).port;
    const bare = (host) => `http://${host}:${port}/`;
    // A picture that is not there: 404 once past the token, 403 before.
    assert.equal((await request(bare(OWN), '/images/1.gif', { localAddress: OWN })).status, 404);
    assert.equal((await request(bare('127.0.0.1'), '/images/1.gif', { localAddress: '127.0.0.1' })).status, 403);
    const token = new URL(sim.url).searchParams.get('token');
    assert.equal((await request(bare('127.0.0.1'), `/images/1.gif?token=${token}`, { localAddress: '127.0.0.1' })).status,
      404);
  });
});
