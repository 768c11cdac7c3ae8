// The view's server under small abuse: slow clients are cut off at the request's deadline while
// the page answers, and SIGINT ends panel_sim at once whatever they do; huge bodies and floods of
// header fields are refused before they are read; connections leave descriptors for a replug;
// a host line without end is kept cut.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { OSTREL, WAIT_MS, openBrowser, scratchDir, startSim, until } from './harness.mjs';
import { memoryMiB, openLink, rawSocket, request } from './link.mjs';

const MiB = 1 << 20;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Clients that send a request's header one byte every 2 s.
async function slowClients(url, count) {
  const clients = [];
  for (let i = 0; i < count; i++) {
    const raw = await rawSocket(url);
    raw.socket.on('error', () => {});
    raw.socket.write(`GET / HTTP/1.1\r\nHost: ${new URL(url).host}\r\nX-Slow: `);
    raw.timer = setInterval(() => raw.closed || raw.socket.write('x'), 2000);
    clients.push(raw);
  }
  return clients;
}

function stopClients(clients) {
  for (const raw of clients) {
    clearInterval(raw.timer);
    raw.socket.destroy();
  }
}

// Sends the head, then chunks of what() as the socket takes them, until total bytes or until the
// server ends the connection; how much went out.
async function pour(url, head, what, total) {
  const raw = await rawSocket(url);
  raw.socket.on('error', () => {});
  raw.socket.write(head);
  let sent = 0;
  while (sent < total && !raw.closed && !raw.socket.destroyed) {
    const chunk = what(sent);
    sent += chunk.length;
    if (!raw.socket.write(chunk))
      await Promise.race([new Promise((resolve) => raw.socket.once('drain', resolve)), until(() => raw.closed, 10000, () => '')]);
  }
  await until(() => raw.closed || raw.received.includes('\r\n\r\n'), WAIT_MS, () => 'no answer');
  raw.socket.destroy();
  return { sent, received: raw.received };
}

describe('slow clients', () => {
  let sim;
  let browser;
  let clients = [];

  before(async () => {
    sim = await startSim(['--web', '0', '--serve', '-s', '/dev/null', '--', OSTREL]);
  });
  after(async () => {
    stopClients(clients);
    await browser?.close();
    await sim?.stop();
  });

  it('are cut off at the deadline while the page and its clicks answer', async () => {
    clients = await slowClients(sim.url, 16);
    const started = Date.now();
    browser = await openBrowser();
    await browser.page.goto(sim.url);
    await browser.page.click('[data-object="b1"]');
    await browser.page.waitForFunction(() => document.querySelector('[data-object="e1"]').textContent === 'button1 clicked',
      null, { timeout: WAIT_MS });
    const answered = Date.now() - started;
    await until(() => clients.every((c) => c.closed), 15000, () => 'slow clients still connected');
    const cut = Date.now() - started;
    console.log(`sixteen slow clients: page and click answered in ${answered} ms; all cut off after ${cut} ms`);
    assert.ok(answered < WAIT_MS);
    stopClients(clients);
  });

  it('cannot keep SIGINT from ending panel_sim within a second', async () => {
    clients = await slowClients(sim.url, 16);
    const link = await openLink(sim.url);
    await sleep(300);
    const signalled = Date.now();
    sim.child.kill('SIGINT');
    const ended = await sim.done;
    const took = Date.now() - signalled;
    console.log(`SIGINT with sixteen slow clients, a link and a page: panel_sim ended in ${took} ms`);
    // Ctrl-C is how a --serve run ends: status 0.
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.ok(took < 1000, `${took} ms`);
    await until(() => link.closed && clients.every((c) => c.closed), WAIT_MS, () => 'a client socket stayed open');
  });
});

describe('bodies and header fields', () => {
  let sim;
  before(async () => {
    sim = await startSim(['--web', '0', '--serve', '-s', '/dev/null', '--', OSTREL]);
  });
  after(async () => sim?.stop());

  const host = () => new URL(sim.url).host;
  const block = Buffer.alloc(MiB, 'a');

  it('refuses a 100 MiB body before reading it, declared or chunked', async () => {
    for (const [what, head, chunk] of [
      ['declared', `POST /act?do=click&object=b1 HTTP/1.1\r\nHost: ${host()}\r\nContent-Length: ${100 * MiB}\r\n\r\n`, () => block],
      ['chunked', `POST /act?do=click&object=b1 HTTP/1.1\r\nHost: ${host()}\r\nX-Panel-View: 1\r\n` +
        'Transfer-Encoding: chunked\r\n\r\n', () => Buffer.concat([Buffer.from(`${MiB.toString(16)}\r\n`), block, Buffer.from('\r\n')])],
    ]) {
      const { sent, received } = await pour(sim.url, head, chunk, 100 * MiB);
      assert.match(received, /^HTTP\/1\.1 413 /, `${what}: ${received.slice(0, 200)}`);
      assert.ok(sent < 100 * MiB, `${what}: all ${sent} bytes went in`);
      console.log(`a 100 MiB body, ${what}: 413 after ${(sent / MiB).toFixed(0)} MiB had been sent`);
    }
  });

  it('refuses a flood of header fields, and more fields than the bound', async () => {
    const line = Buffer.from('X-Flood: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n'.repeat(MiB / 42));
    const { sent, received } = await pour(sim.url, `GET / HTTP/1.1\r\nHost: ${host()}\r\n`, () => line, 100 * MiB);
    assert.match(received, /^HTTP\/1\.1 431 /);
    assert.ok(sent < 100 * MiB, `all ${sent} bytes went in`);
    console.log(`a flood of header fields: 431 after ${(sent / MiB).toFixed(0)} MiB had been sent`);
    const many = {};
    for (let i = 0; i < 100; i++) many[`x-f${i}`] = '1';
    const got = await request(sim.url, '/', { headers: many });
    assert.equal(got.status, 431);
    assert.match(got.body.toString(), /more than 64 header fields/);
  });

  it('stays under 100 MB all the while, and answers after', async () => {
    const peak = memoryMiB(sim.child.pid);
    console.log(`panel_sim's peak memory after the bodies and floods: ${peak.toFixed(1)} MiB`);
    assert.ok(peak < 100, `${peak} MiB`);
    assert.equal((await request(sim.url, '/')).status, 200);
  });
});

describe('descriptors', () => {
  it('keeps enough for a replug whatever the connections take', async () => {
    const dir = scratchDir('fds');
    const device = join(dir, 'panel');
    const sim = await startSim(['--web', '0', '--serve', '--link', device, '-s', '/dev/null', '--', OSTREL, '--reconnect'],
      { wrap: ['prlimit', '--nofile=64:64', '--'] });
    const idle = [];
    try {
      const link = await openLink(sim.url);
      for (let i = 0; i < 60; i++) {
        const raw = await rawSocket(sim.url).catch(() => null);
        if (raw) {
          raw.socket.on('error', () => {});
          idle.push(raw);
        }
      }
      await until(() => idle.filter((r) => r.closed).length > 0, WAIT_MS, () => 'no connection was refused');
      await sleep(300);
      const refused = idle.filter((r) => r.closed);
      assert.ok(refused.every((r) => r.received.startsWith('HTTP/1.1 503 ') && r.received.includes('too many connections')),
        refused.map((r) => r.received).join('|'));
      assert.equal((await link.act({ do: 'unplug' })).done, true);
      const replugged = await link.act({ do: 'replug' });
      assert.deepEqual([replugged.done, replugged.text], [true, '']);
      await sim.awaitLine(`[host stdout   ] Serial port ${device} reopened`);
      assert.ok(!sim.lines.some((l) => l.includes('Too many open files')), sim.lines.join('\n'));
      console.log(`ulimit -n 64: ${idle.length - refused.length} idle connections taken, ${refused.length} refused, ` +
        'the replug worked');
      await link.close();
    } finally {
      for (const raw of idle) raw.socket.destroy();
      await sim.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a host line without end', () => {
  it('is kept cut, said so in the log, and not taken by the panel', async () => {
    const size = 100 * MiB;
    const host = `sleep 1; head -c ${size} /dev/zero | tr '\\0' a > "$0"; printf '\\r' > "$0"; sleep 3`;
    const sim = await startSim(['--web', '0', '--serve', '-q', '-s', '/dev/null', '--', 'sh', '-c', host, '{tty}']);
    try {
      const link = await openLink(sim.url);
      const note = `a line from the host of ${size} bytes is shown cut to its first 4096`;
      await link.until((name, data) => name === 'log' && data.some((l) => l.text === note), 30000);
      const lines = link.events.filter((e) => e.name === 'log').flatMap((e) => e.data);
      assert.ok(lines.some((l) => l.who === 'host' && l.text === 'a'.repeat(4096)), 'the line cut to 4096 bytes');
      assert.ok(lines.some((l) => l.text === 'a line from the host passes 4096 bytes; the rest of it is counted, not kept'));
      assert.ok(lines.some((l) => l.who === 'panel' && l.text === 'C?'), 'the panel does not take it');
      const peak = memoryMiB(sim.child.pid);
      console.log(`a host line of 100 MiB: panel_sim's peak memory ${peak.toFixed(1)} MiB`);
      assert.ok(peak < 100, `${peak} MiB`);
      await link.close();
    } finally {
      await sim.stop();
    }
  });
});
