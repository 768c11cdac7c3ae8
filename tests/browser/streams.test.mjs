// Many pages on one view: eight tabs of one browser all follow a click in any of them; links
// opened and closed in numbers leave the page and its clicks answering, and are noticed as closed;
// past the bound on links a page is told why; an action whose asker went away is not done; and
// framing is forbidden on every answer.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { OSTREL, WAIT_MS, openBrowser, startSim, until } from './harness.mjs';
import { linkUrl, openLink, rawSocket, request } from './link.mjs';

const GREETING = 'Test get started, please click button';
const PANEL_CLICK = (button) => `[panel -> host ] E+${button}.clicked=1`;

// Each page notes when its e1 changes, so that times are read from the pages themselves. The
// screen is watched, not the element: a page whose link dropped draws its objects anew.
async function watchText(page) {
  await page.evaluate(() => {
    window.changes = [];
    let last = null;
    new MutationObserver(() => {
      const text = document.querySelector('[data-object="e1"]')?.textContent;
      if (text !== undefined && text !== last) window.changes.push({ text: (last = text), at: Date.now() });
    }).observe(document.getElementById('screen'), { childList: true, characterData: true, subtree: true });
  });
}

async function shows(page, text) {
  await page.waitForFunction((t) => document.querySelector('[data-object="e1"]')?.textContent === t, text,
    { timeout: WAIT_MS, polling: 50 });
}

// True once every thread of the process is stopped (a signal takes a moment to stop them all).
function stopped(pid) {
  return readdirSync(`/proc/${pid}/task`).every((task) =>
    /^\S+ \(.*\) [tT] /.test(readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8')));
}

// Opens links until the server refuses one; the links and the refusal.
async function fillLinks(url) {
  const links = [];
  for (let i = 0; i < 300; i++) {
    try {
      links.push(await openLink(url));
    } catch (error) {
      return { links, refusal: error };
    }
  }
  throw new Error('300 links and no refusal');
}

describe('eight tabs of one browser', () => {
  let sim;
  let browser;
  const pages = [];

  before(async () => {
    sim = await startSim(['--web', '0', '--serve', '-s', '/dev/null', '--', OSTREL]);
    browser = await openBrowser();
    pages.push(browser.page);
    while (pages.length < 8) pages.push(await browser.context.newPage());
    for (const page of pages) await page.goto(sim.url);
    for (const page of pages) {
      await shows(page, GREETING);
      await watchText(page);
    }
  });
  after(async () => {
    await browser?.close();
    await sim?.stop();
  });

  it('draws a click in any tab in all of them within a second', async () => {
    let slowest = 0;
    for (const [i, page] of pages.entries()) {
      const [button, wanted] = i % 2 ? ['b2', 'button2 clicked'] : ['b1', 'button1 clicked'];
      const clicked = await page.evaluate((b) => {
        document.querySelector(`[data-object="${b}"]`).click();
        return Date.now();
      }, button);
      for (const [j, other] of pages.entries()) {
        // Polled on a timer: a tab in the background gets no animation frames.
        await other.waitForFunction(([w, t]) => window.changes.some((c) => c.text === w && c.at >= t), [wanted, clicked],
          { timeout: WAIT_MS, polling: 50 });
        const drawn = await other.evaluate(([w, t]) => window.changes.find((c) => c.text === w && c.at >= t).at,
          [wanted, clicked]);
        slowest = Math.max(slowest, drawn - clicked);
        assert.ok(drawn - clicked < 1000, `tab ${j} drew the click in tab ${i} after ${drawn - clicked} ms`);
      }
    }
    console.log(`eight tabs: a click drawn in all of them within ${slowest} ms`);
  });
});

describe('links in numbers', () => {
  let sim;
  let browser;
  let page;

  before(async () => {
    sim = await startSim(['--web', '0', '--serve', '-s', '/dev/null', '--', OSTREL]);
    browser = await openBrowser();
    page = browser.page;
    await page.goto(sim.url);
    await shows(page, GREETING);
  });
  after(async () => {
    await browser?.close();
    await sim?.stop();
  });

  it('answers the page and a click within 2 s of twenty links closing, and sees them closed', async () => {
    const links = [];
    for (let i = 0; i < 20; i++) links.push(await openLink(sim.url));
    // Half say goodbye, half just drop their connection.
    const closed = Date.now();
    await Promise.all(links.map((link, i) => (i % 2 ? link.close() : link.socket.terminate())));
    const got = await request(sim.url, '/');
    assert.equal(got.status, 200);
    await page.click('[data-object="b1"]');
    await shows(page, 'button1 clicked');
    const answered = Date.now() - closed;
    assert.ok(answered < 2000, `the page and a click took ${answered} ms`);
    // Closed links are let go at once: the bound's worth of new ones can be had.
    const { links: again, refusal } = await fillLinks(sim.url);
    const bound = Number(/too many pages are open \((\d+)\)/.exec(refusal.body)?.[1]);
    assert.equal(refusal.status, 503);
    assert.equal(again.length + 1, bound, `${again.length} links besides the page's, bound ${bound}`);
    console.log(`twenty links closed: the page and a click answered in ${answered} ms; ` +
      `${again.length} new links then, of ${bound}`);
    for (const link of again) link.socket.terminate();
  });

  it('tells a page past the bound why it has no link, and links it once there is room', async () => {
    const { links } = await fillLinks(sim.url);
    const late = await browser.context.newPage();
    await late.goto(sim.url);
    await late.waitForSelector('#connection:has-text("too many pages are open")', { timeout: WAIT_MS });
    links.pop().socket.terminate();
    await late.waitForSelector('#connection[data-connected="1"]', { timeout: WAIT_MS });
    await shows(late, 'button1 clicked');
    for (const link of links) link.socket.terminate();
    await late.close();
  });

  it('does not do an action whose asker has gone before the server could read it', async () => {
    const before = (button) => sim.lines.filter((l) => l === PANEL_CLICK(button)).length;
    const counts = { b2: before('b2'), b3: before('b3') };
    const link = await openLink(sim.url);
    // Stopped, the server cannot read; the askers go meanwhile.
    process.kill(sim.child.pid, 'SIGSTOP');
    try {
      await until(() => stopped(sim.child.pid), WAIT_MS, () => 'panel_sim did not stop');
      link.socket.send(JSON.stringify({ id: 1, do: 'click', object: 'b2' }));
      const raw = await rawSocket(sim.url);
      raw.socket.write(`POST /act?do=click&object=b3 HTTP/1.1\r\nHost: ${new URL(sim.url).host}\r\n` +
        'X-Panel-View: 1\r\nContent-Length: 0\r\n\r\n');
      await new Promise((resolve) => setTimeout(resolve, 200));
      raw.socket.destroy();
      link.socket.terminate();
      await new Promise((resolve) => setTimeout(resolve, 200));
    } finally {
      process.kill(sim.child.pid, 'SIGCONT');
    }
    const resumed = Date.now();
    await page.click('[data-object="b1"]');
    await until(() => sim.lines.filter((l) => l === PANEL_CLICK('b1')).length >= 2, WAIT_MS,
      () => `no second b1 click in:\n${sim.lines.join('\n')}`);
    assert.ok(Date.now() - resumed < 2000, `a click took ${Date.now() - resumed} ms after the stop`);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(before('b2'), counts.b2, 'the link\'s click was not done');
    assert.equal(before('b3'), counts.b3, 'the request\'s click was not done');
  });
});

describe('framing', () => {
  let sim;
  let browser;
  let framer;

  before(async () => {
    sim = await startSim(['--web', '0', '--serve', '-s', '/dev/null', '--', OSTREL]);
  });
  after(async () => {
    await browser?.close();
    framer?.close();
    await sim?.stop();
  });

  it('is forbidden on every answer', async () => {
    const host = new URL(sim.url).host;
    const answers = [
      ['page', '/', {}, 200], ['script', '/view.js', {}, 200], ['link script', '/link.js', {}, 200],
      ['missing', '/nothing.html', {}, 404], ['picture without --images', '/images/1.gif', {}, 404],
      ['foreign Host', '/', { Host: 'attacker.example' }, 403], ['action from elsewhere', '/act', {}, 403],
      ['link without upgrade', '/link', {}, 426],
    ];
    for (const [what, path, headers, status] of answers) {
      const got = await request(sim.url, path, { headers: { Host: host, ...headers } });
      assert.equal(got.status, status, what);
      assert.equal(got.headers['x-frame-options'], 'DENY', what);
      assert.match(got.headers['content-security-policy'], /frame-ancestors 'none'/, what);
    }
    // The link's own handshake, too.
    const upgrade = await new Promise((resolve, reject) => {
      const req = http.request(linkUrl(sim.url).replace('ws:', 'http:'), {
        headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' },
      });
      req.on('upgrade', (res, socket) => {
        socket.destroy();
        resolve(res);
      });
      req.on('error', reject);
      req.end();
    });
    assert.equal(upgrade.statusCode, 101);
    assert.equal(upgrade.headers['x-frame-options'], 'DENY');
    assert.match(upgrade.headers['content-security-policy'], /frame-ancestors 'none'/);
  });

  it('keeps the page out of another site\'s frame', async () => {
    framer = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end(`<iframe id="view" src="${sim.url}"></iframe>`);
    });
    await new Promise((resolve) => framer.listen(0, '127.0.0.1', resolve));
    browser = await openBrowser();
    // Another origin: the same address on another port.
    await browser.page.goto(`http://127.0.0.1:${framer.address().port}/`);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const frame = browser.page.frames().find((f) => f !== browser.page.mainFrame());
    const drawn = frame ? await frame.evaluate(() => !!document.querySelector('#screen')).catch(() => false) : false;
    assert.equal(drawn, false, 'the view was drawn inside another site\'s frame');
  });
});
