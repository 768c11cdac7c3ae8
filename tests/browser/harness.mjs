// The browser tests' harness: panel_sim with its view and a host program, and Debian's Chromium
// driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const PANEL_SIM = need('PANEL_SIM');
export const OSTREL = need('OSTREL');
export const OSTREL_TEMPCTL = need('OSTREL_TEMPCTL');
// Screenshots and the like go here (the build tree).
export const OUT_DIR = process.env.BROWSER_OUT || tmpdir();
// Waits leave room for a loaded machine; the speed itself is only measured and printed.
export const WAIT_MS = 10000;

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name the program (CTest sets it)`);
  return value;
}

export function scratchDir(prefix) {
  return mkdtempSync(join(tmpdir(), `ostrel-${prefix}-`));
}

// panel_sim with --web on a free loopback port: its output lines, its URL, and a stop. A wrap
// (a command and its arguments, prlimit say) runs panel_sim under it.
export async function startSim(args, { wrap = [], env = process.env } = {}) {
  const command = [...wrap, PANEL_SIM, ...args];
  const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], env });
  const sim = { child, lines: [], stderr: '', url: null, exited: null };
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    partial += chunk;
    const parts = partial.split('\n');
    partial = parts.pop();
    sim.lines.push(...parts);
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (sim.stderr += chunk));
  sim.done = new Promise((resolve) =>
    child.on('exit', (code, signal) => resolve((sim.exited = { code, signal }))),
  );
  const line = await until(() => sim.lines.find((l) => l.startsWith('Panel view: ')) || sim.exited, WAIT_MS,
    () => `panel_sim printed no "Panel view:" line; stderr: ${sim.stderr}`);
  if (typeof line !== 'string')
    throw new Error(`panel_sim exited with ${JSON.stringify(sim.exited)}: ${sim.stderr}`);
  sim.url = line.slice('Panel view: '.length);
  sim.stop = async () => {
    if (!sim.exited) child.kill('SIGTERM');
    return sim.done;
  };
  // Waits for a line of panel_sim's own output (the host's console comes as "[host stdout   ] ...").
  sim.awaitLine = (text) =>
    until(() => sim.lines.includes(text), WAIT_MS, () => `no line ${JSON.stringify(text)} in:\n${sim.lines.join('\n')}`);
  return sim;
}

// Polls check() until it gives something truthy; fails with why() after ms.
export async function until(check, ms, why) {
  const limit = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > limit) throw new Error(why());
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium not found on PATH (Debian package chromium; or set CHROMIUM)');
  }
}

async function playwright() {
  try {
    return await import('playwright-core');
  } catch (error) {
    throw new Error(`playwright-core is missing: run "npm ci" in tests/browser (tools/test does): ${error.message}`);
  }
}

// A headless Chromium with a fresh profile; close() also removes the profile.
export async function openBrowser() {
  const { chromium } = await playwright();
  const profile = scratchDir('chromium');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  // Chromium's sandbox cannot run as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args,
    viewport: { width: 1300, height: 640 },
  });
  return {
    context,
    page: context.pages()[0] || (await context.newPage()),
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The processor time panel_sim has used so far, all its threads, in milliseconds.
export function cpuMs(pid) {
  let ns = 0;
  for (const task of readdirSync(`/proc/${pid}/task`))
    ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
  return ns / 1e6;
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// A GIF of one pixel, for pictures the view finds in --images.
export const GIF = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');
