// The view on an address other machines reach: a warning and the usable addresses; every
// request, the page's files and its link alike, needs the token (or a peer on --web-allow);
// requests naming a foreign Host are refused even with it. Other machines are stood in for by
// an address of this machine's own beyond loopback.
import assert from 'node:assert/strict';
import { networkInterfaces } from 'node:os';
import { after, before, describe, it } from 'node:test';
import { OSTREL, WAIT_MS, openBrowser, startSim, until } from './harness.mjs';
import { openLink, request } from './link.mjs';

const OWN = Object.values(networkInterfaces()).flat().find((a) => a.family === 'IPv4' && !a.internal)?.address;
const skip = OWN ? false : 'this machine has no IPv4 address beyond loopback';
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

  it('refuses every request without the token, or with a wrong one', async () => {
    const page = `http://${url.host}/`;
    for (const [path, options] of [['/', {}], ['/view.js', {}], ['/link.js', {}],
      ['/act?do=click&object=b1', { method: 'POST', headers: { 'X-Panel-View': '1', 'Content-Length': '0' } }],
      [`/?token=${'0'.repeat(32)}`, {}], ['/', { headers: { Cookie: `panel_view_${url.port}=${'0'.repeat(32)}` } }]]) {
      const got = await request(page, path, options);
      assert.equal(got.status, 403, path);
      assert.match(got.body.toString(), /this view needs its token/, path);
    }
    await assert.rejects(openLink(page), (error) => error.status === 403);
    assert.ok(!sim.lines.includes('[panel -> host ] E+b1.clicked=1'));
  });

  it('answers with the token in the query, a header or the cookie it gave', async () => {
    const first = await request(sim.url, `/?token=${token}`);
    assert.equal(first.status, 200);
    const cookie = first.headers['set-cookie'][0];
    assert.match(cookie, new RegExp(`^panel_view_${url.port}=${token}; Path=/; HttpOnly; SameSite=Strict`));
    assert.equal((await request(sim.url, '/view.js', { headers: { Cookie: cookie.split(';')[0] } })).status, 200);
    assert.equal((await request(sim.url, '/link.js', { headers: { 'X-Panel-Token': token } })).status, 200);
    const link = await openLink(sim.url);
    assert.deepEqual(await link.act({ do: 'click', object: 'b2' }), { id: 1, done: true, text: '', logged: true });
    await sim.awaitLine('[host  -> panel] e1.text="button2 clicked"');
    await link.close();
  });

  it('refuses a foreign Host, token or not', async () => {
    const got = await request(sim.url, `/?token=${token}`, { headers: { Host: `rebound.example:${url.port}` } });
    assert.equal(got.status, 403);
    assert.match(got.body.toString(), /unknown Host/);
  });

  it('works in Chromium from the address it printed', async () => {
    const browser = await openBrowser();
    try {
      await browser.page.goto(sim.url);
      await browser.page.waitForSelector('#connection[data-connected="1"]', { timeout: WAIT_MS });
      await browser.page.click('[data-object="b1"]');
      await browser.page.waitForFunction(() => document.querySelector('[data-object="e1"]').textContent === 'button1 clicked',
        null, { timeout: WAIT_MS });
    } finally {
      await browser.close();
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
    assert.equal((await request(bare(OWN), '/', { localAddress: OWN })).status, 200);
    assert.equal((await request(bare('127.0.0.1'), '/', { localAddress: '127.0.0.1' })).status, 403);
    const token = new URL(sim.url).searchParams.get('token');
    assert.equal((await request(bare('127.0.0.1'), `/?token=${token}`, { localAddress: '127.0.0.1' })).status, 200);
  });
});
