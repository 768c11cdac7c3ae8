// The view's link as a test sees it: a WebSocket (from npm's ws) that gathers the events the
// server sends and answers the actions sent over it; plain requests and raw sockets beside it.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import WebSocket from 'ws';

// The link's URL for the page at url (its token, if any, comes along).
export function linkUrl(url) {
  const page = new URL(url);
  const token = page.searchParams.get('token');
  return `ws://${page.host}/link${token ? `?token=${token}` : ''}`;
}

// Opens a link; resolves once the server greeted it, with its events so far and a way to act.
export function openLink(url, { headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(linkUrl(url), { headers });
    const link = { socket, events: [], answers: new Map(), nextId: 1, closed: false };
    link.act = (params) => {
      const id = link.nextId++;
      socket.send(JSON.stringify({ id, ...params }));
      return new Promise((done) => link.answers.set(id, done));
    };
    // Waits until one of the events satisfies found(name, data).
    link.until = (found, ms) =>
      new Promise((done, fail) => {
        const check = () => link.events.find(({ name, data }) => found(name, data));
        const timer = setTimeout(() => fail(new Error(`no such event in ${ms} ms; had ${link.events.length}`)), ms);
        const poll = setInterval(() => {
          const hit = check();
          if (hit) {
            clearTimeout(timer);
            clearInterval(poll);
            done(hit);
          }
        }, 10);
      });
    link.close = () => new Promise((done) => {
      if (link.closed) return done();
      socket.once('close', done);
      socket.close();
    });
    socket.on('message', (message) => {
      for (const { event: name, data } of JSON.parse(message.toString())) {
        link.events.push({ name, data });
        if (name === 'hello') resolve(link);
        if (name === 'done') link.answers.get(data.id)?.(data);
      }
    });
    socket.on('unexpected-response', (request, response) => {
      let body = '';
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => reject(Object.assign(new Error(`link refused: ${response.statusCode} ${body}`),
        { status: response.statusCode, body })));
    });
    socket.on('error', reject);
    socket.on('close', () => (link.closed = true));
  });
}

// One request with the path exactly as given (no normalising of "..").
export function request(url, path, { method = 'GET', headers = {}, localAddress } = {}) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: hostname.replace(/^\[|\]$/g, ''), port, path, method, headers, localAddress,
      agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks), headers: res.headers }));
    });
    req.on('error', reject);
    req.end();
  });
}

// A raw connection to the view's port (from localAddress, if given): what it received, and
// whether it has closed.
export function rawSocket(url, { localAddress } = {}) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: hostname, port: Number(port), localAddress }, () => resolve(raw));
    const raw = { socket, received: '', closed: false, error: null };
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => (raw.received += chunk));
    socket.on('close', () => (raw.closed = true));
    socket.on('error', (error) => {
      raw.error = error;
      reject(error);
    });
  });
}

// The process's memory at its peak and now, in MiB.
export function memoryMiB(pid, field = 'VmHWM') {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  return kb / 1024;
}
