// The view under floods of actions: each page's actions are bounded on their own, so that
// another page's clicks are carried out while eight links flood; panel_sim's memory stays
// bounded under a long flood with the widget demo as host and with a host that stops reading,
// and what cannot be queued for that host is refused, the page's click marked.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { OSTREL, WAIT_MS, openBrowser, startSim, until } from './harness.mjs';
import { memoryMiB, openLink } from './link.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const FLOODS = 8;
// Actions each flooding link sends at a time, as fast as its socket takes them.
const BATCH = 200;
const RATE = 700; // actions a second a panel's line carries, the most a page is taken at
// A sanitizer's quarantine holds freed memory back by the hundred MiB; kept small here so that
// what panel_sim itself keeps is what is measured.
const env = { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:quarantine_size_mb=16` };

// Links that click as fast as they can until stopped; the answers they had, by text.
async function flood(url, object) {
  const links = [];
  for (let i = 0; i < FLOODS; i++) links.push(await openLink(url));
  const answers = new Map();
  let on = true;
  for (const link of links) {
    const more = () => {
      if (!on || link.closed) return;
      for (let k = 0; k < BATCH; k++)
        link.act({ do: 'click', object }).then((a) => {
          const text = a.done ? 'done' : a.text;
          answers.set(text, (answers.get(text) || 0) + 1);
        });
      if (link.socket.bufferedAmount > 1 << 20) setTimeout(more, 5);
      else setImmediate(more);
    };
    more();
  }
  const started = Date.now();
  return {
    answers,
    seconds: () => (Date.now() - started) / 1000,
    stop: async () => {
      on = false;
      for (const link of links) link.socket.terminate();
    },
  };
}

const told = (answers) => [...answers].map(([text, n]) => `${n} ${text === 'done' ? 'done' : `"${text}"`}`).join(', ');

describe('eight links flooding clicks', () => {
  let sim;
  let browser;
  let floods;

  before(async () => {
    sim = await startSim(['--web', '0', '--serve', '-q', '-s', '/dev/null', '--', OSTREL], { env });
    browser = await openBrowser();
    await browser.page.goto(sim.url);
    await browser.page.waitForSelector('#connection[data-connected="1"]', { timeout: WAIT_MS });
  });
  after(async () => {
    await floods?.stop();
    await browser?.close();
    await sim?.stop();
  });

  it('refuse the flooding links alone: another page\'s clicks are carried out', async () => {
    floods = await flood(sim.url, 'b2');
    await sleep(1000);
    const before = [...floods.answers.values()].reduce((a, b) => a + b, 0);
    // The page's own way: act() over its link, one click every 50 ms, each answered.
    const outcomes = await browser.page.evaluate(async () => {
      const got = [];
      for (let i = 0; i < 100; i++) {
        const answer = await act({ do: 'click', object: 'b1' });
        got.push(answer.done ? 'done' : answer.text);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      return got;
    });
    const seconds = floods.seconds();
    await floods.stop();
    const done = outcomes.filter((o) => o === 'done').length;
    const answered = [...floods.answers.values()].reduce((a, b) => a + b, 0);
    console.log(`eight links flooding: another page's clicks ${done} of 100 carried out; the floods had ` +
      `${told(floods.answers)} in ${seconds.toFixed(1)} s`);
    assert.equal(done, 100, `not carried out: ${[...new Set(outcomes.filter((o) => o !== 'done'))].join('; ')}`);
    // Each flood was held to what a panel's line carries: 700 actions a second, after a burst.
    assert.ok(answered > before, 'the floods went on');
    assert.ok(answered < FLOODS * (RATE * seconds + 64) * 1.1, `${answered} actions answered in ${seconds} s`);
  });
});

describe('panel_sim\'s memory under floods', () => {
  const SECONDS = 20;
  const WARM_SECONDS = 4;
  // What grows after the first seconds: the bounded lists are full by then.
  const GROWTH_MiB = 16;

  it('stays bounded with the widget demo as host', async () => {
    const sim = await startSim(['--web', '0', '--serve', '-q', '-s', '/dev/null', '--', OSTREL], { env });
    let floods;
    try {
      await openLink(sim.url).then((link) => link.close());
      floods = await flood(sim.url, 'b1');
      await sleep(WARM_SECONDS * 1000);
      const warm = memoryMiB(sim.child.pid);
      await sleep((SECONDS - WARM_SECONDS) * 1000);
      const peak = memoryMiB(sim.child.pid);
      await floods.stop();
      console.log(`panel_sim's peak memory under ${SECONDS} s of eight links flooding clicks, the widget demo as host: ` +
        `${peak.toFixed(1)} MiB (${warm.toFixed(1)} MiB after ${WARM_SECONDS} s); ${told(floods.answers)}`);
      assert.ok(peak - warm < GROWTH_MiB, `grew from ${warm.toFixed(1)} to ${peak.toFixed(1)} MiB`);
      assert.ok((floods.answers.get('done') || 0) > SECONDS * 100, 'the floods were carried out');
    } finally {
      await floods?.stop();
      await sim.stop();
    }
  });

  it('stays bounded with a host that stops reading, and the page is told its click was not sent', async () => {
    // The host opens its port, says one line, and never reads.
    const host = 'exec 3<>"$0"; printf \'e1.text="deaf"\\r\' >&3; exec sleep 600';
    const sim = await startSim(['--web', '0', '--serve', '-q', '-s', '/dev/null', '--', 'sh', '-c', host, '{tty}'], { env });
    let floods;
    let browser;
    try {
      browser = await openBrowser();
      const { page } = browser;
      await page.goto(sim.url);
      await page.waitForFunction(() => document.querySelector('[data-object="e1"]')?.textContent === 'deaf', null,
        { timeout: WAIT_MS });
      floods = await flood(sim.url, 'b1');
      const notRead = /^not sent, the host does not read its port \(\d+ bytes wait for it\)$/;
      await until(() => [...floods.answers.keys()].some((t) => notRead.test(t)), WAIT_MS * 2,
        () => `no refusal for the host that does not read: ${told(floods.answers)}`);
      const warm = memoryMiB(sim.child.pid);
      await sleep(10000);
      // The page's clicks, until one is marked (the port's buffer takes a few first).
      const failure = await page.evaluate(async () => {
        for (let i = 0; i < 40; i++) {
          document.querySelector('[data-object="b1"]').click();
          for (let t = 0; t < 10; t++) {
            await new Promise((resolve) => setTimeout(resolve, 50));
            const b1 = document.querySelector('[data-object="b1"]');
            if (b1.dataset.delivery === 'failed') return b1.dataset.failure;
          }
        }
        return 'no click marked';
      });
      const peak = memoryMiB(sim.child.pid);
      await floods.stop();
      console.log(`panel_sim's peak memory under 10 s of eight links flooding clicks at a host that does not read: ` +
        `${peak.toFixed(1)} MiB (${warm.toFixed(1)} MiB at the first refusal); ${told(floods.answers)}`);
      assert.match(failure, notRead);
      assert.ok(peak - warm < GROWTH_MiB, `grew from ${warm.toFixed(1)} to ${peak.toFixed(1)} MiB`);
    } finally {
      await floods?.stop();
      await browser?.close();
      await sim.stop();
    }
  });
});
