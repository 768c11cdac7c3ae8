// The page's link to the simulator: one WebSocket that carries the panel's news to the page and
// the person's actions to the panel, so that no number of open pages can hold an action up.
//
//   openLink({ onHello(layout), onState(state), onLog(lines), onStatus({ state, text }) })
//     connects, and connects again after a loss; onStatus tells 'connecting', 'live', 'lost'
//     (retrying), 'refused' (the server said why in text, e.g. too many pages open) and 'gone'
//     (no simulator answers there any more).
//   linkAct(params) -> Promise<{ done, text, logged }>
//     asks for an action ({ do: 'click', object: 'b1' }, ...); done once the simulator has
//     carried it out, else text says why not (refused, not delivered, no answer) and logged
//     whether the wire log has said so already.
//   linkAddress(path) -> the path with the view's token, where it needs one (its pictures)
// Only openLink, linkAct and linkAddress are seen outside.
//
// The token of a view beyond loopback comes in the address panel_sim printed. The page keeps it
// for this tab in sessionStorage (its own origin's: no other server of the host sees it, as it
// would a cookie) and takes it out of the address bar, so that history, bookmarks and
// screenshots lack it; a reload finds it kept. It goes only to the view's own server.
(() => {
  'use strict';

  const LINK_ANSWER_MS = 5000; // an action unanswered this long is taken as not delivered
  const LINK_RETRY_MS = [250, 500, 1000, 2000, 4000]; // waits between attempts to connect again

  const TOKEN_KEY = 'panel-view-token';

  function takeToken() {
    const params = new URLSearchParams(location.search);
    let token = params.get('token');
    if (token) {
      try {
        sessionStorage.setItem(TOKEN_KEY, token);
      } catch {
        // No storage: the token lasts as long as the page.
      }
      params.delete('token');
      const rest = params.toString();
      history.replaceState(history.state, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
    } else {
      try {
        token = sessionStorage.getItem(TOKEN_KEY);
      } catch {
        token = null;
      }
    }
    return token || '';
  }

  const link = {
    token: takeToken(),
    socket: null,
    live: false,
    handlers: null,
    nextId: 1,
    pending: new Map(), // id -> { resolve, timer }
    attempt: 0,
  };

  function linkAddress(path) {
    if (!link.token) return path;
    return `${path}${path.includes('?') ? '&' : '?'}token=${encodeURIComponent(link.token)}`;
  }

  function linkUrl(scheme) {
    return `${scheme}//${location.host}${linkAddress('/link')}`;
  }

  function linkSettle(id, answer) {
    const waiting = link.pending.get(id);
    if (!waiting) return;
    link.pending.delete(id);
    clearTimeout(waiting.timer);
    waiting.resolve(answer);
  }

  // Why the link could not be had: the server's own words when it answered, else it is gone.
  async function linkWhy() {
    try {
      const response = await fetch(linkUrl(location.protocol), { cache: 'no-store' });
      if (response.status === 503 || response.status === 403)
        return { state: 'refused', text: (await response.text()).trim() };
      return { state: 'lost', text: 'the link to the simulator was lost; connecting again' };
    } catch {
      return { state: 'gone', text: 'the simulator is not running' };
    }
  }

  function linkConnect() {
    const handlers = link.handlers;
    const socket = new WebSocket(linkUrl(location.protocol === 'https:' ? 'wss:' : 'ws:'));
    link.socket = socket;
    let greeted = false;
    socket.addEventListener('message', (message) => {
      let events;
      try {
        events = JSON.parse(message.data);
      } catch {
        return;
      }
      for (const { event, data } of events) {
        if (event === 'hello') {
          greeted = true;
          link.live = true;
          link.attempt = 0;
          handlers.onHello?.(data);
          handlers.onStatus?.({ state: 'live', text: 'live' });
        } else if (event === 'state') {
          handlers.onState?.(data);
        } else if (event === 'log') {
          handlers.onLog?.(data);
        } else if (event === 'done') {
          linkSettle(data.id, { done: data.done, text: data.text, logged: data.logged });
        }
      }
    });
    socket.addEventListener('close', async () => {
      link.live = false;
      link.socket = null;
      // An action that had no answer may or may not have been done; the page is told so.
      for (const id of [...link.pending.keys()])
        linkSettle(id, { done: false, text: 'no answer: the link closed before the simulator answered' });
      const status = greeted
        ? { state: 'lost', text: 'the link to the simulator was lost; connecting again' }
        : await linkWhy();
      handlers.onStatus?.(status);
      const wait = LINK_RETRY_MS[Math.min(link.attempt++, LINK_RETRY_MS.length - 1)];
      setTimeout(linkConnect, wait);
    });
  }

  function openLink(handlers) {
    link.handlers = handlers;
    handlers.onStatus?.({ state: 'connecting', text: 'connecting…' });
    linkConnect();
  }

  function linkAct(params) {
    if (!link.live || !link.socket) return Promise.resolve({ done: false, text: 'not sent: no link to the simulator' });
    const id = link.nextId++;
    return new Promise((resolve) => {
      const timer = setTimeout(
        () => linkSettle(id, { done: false, text: `no answer within ${LINK_ANSWER_MS / 1000} s` }),
        LINK_ANSWER_MS,
      );
      link.pending.set(id, { resolve, timer });
      link.socket.send(JSON.stringify({ id, ...params }));
    });
  }

  window.openLink = openLink;
  window.linkAct = linkAct;
  window.linkAddress = linkAddress;
})();
