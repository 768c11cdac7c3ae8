// A host for the view's load test: sets t.text to the time of the moment, RATE times a second
// for SECONDS, reading the panel's answers as they come; then prints when it sent its last set.
// Usage: node flood_host.mjs RATE SECONDS DEVICE
import { closeSync, openSync, read, writeSync } from 'node:fs';

const [rate, seconds, device] = [Number(process.argv[2]), Number(process.argv[3]), process.argv[4]];
const fd = openSync(device, 'r+');
const sink = Buffer.alloc(65536);
let reading = true;
const drain = () => read(fd, sink, 0, sink.length, null, (error, n) => (reading && !error && n > 0 ? drain() : null));
drain();

// The time as a whole number the panel takes, the same clock the page reads.
const now = () => Date.now() % 1e9;
const start = Date.now();
const total = rate * seconds;
let sent = 0;
let last = 0;
await new Promise((resolve) => {
  const tick = setInterval(() => {
    const due = Math.min(total, Math.floor(((Date.now() - start) * rate) / 1000));
    let lines = '';
    for (; sent < due; sent++) lines += `t.text="${(last = now())}"\r`;
    if (lines) writeSync(fd, lines);
    if (sent === total) {
      clearInterval(tick);
      resolve();
    }
  }, 5);
});
console.log(`last set ${last} after ${sent} sets in ${Date.now() - start} ms`);
reading = false;
setTimeout(() => {
  closeSync(fd);
  process.exit(0);
}, 1500);
